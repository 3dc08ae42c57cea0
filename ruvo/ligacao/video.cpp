/*
 * Publishes one H.264 track that a single participant may subscribe to, and lets out only frames
 * whose encryption has been checked. PublicarVideo validates the request, builds the encryptor
 * from the key, sends the permission, creates and publishes the track, then hands it all to a
 * TrilhaVideo. Each Escrever takes a frame through AccessUnitParaCifra, CifrarConferido and
 * WriteSample under the mutex that Parar also takes. The key bytes are shared between provider and
 * track, so the failure paths and Parar wipe them through that one pointer.
 */
#include "ruvo/ligacao/video.h"

#include <utility>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "rtc/rtcp.h"
#include "ruvo/cifra/chave_video.h"

namespace ruvo::ligacao {

namespace e2ee = roomclient::e2ee;

Resultado<std::string> participanteReal::Publicar(
    const std::shared_ptr<roomclient::LocalTrack>& trilha,
    const roomclient::TrackPublicationOptions& opcoes) {
  auto pub = lp->PublishTrack(trilha, opcoes);
  if (!pub) return pub.error();
  return pub->SID;
}

Erro participanteReal::Despublicar(std::string_view sid) { return lp->UnpublishTrack(sid); }

void participanteReal::Permitir(const roomclient::SubscriptionPermission& permissao) {
  lp->SetSubscriptionPermission(permissao);
}

TrilhaVideo::TrilhaVideo(std::shared_ptr<publicadorVideo> p,
                         std::shared_ptr<roomclient::LocalTrack> t,
                         std::unique_ptr<e2ee::FrameEncryptor> c, e2ee::SharedKey k, std::string s)
    : pub(std::move(p)),
      trilha(std::move(t)),
      sid(std::move(s)),
      cif(std::move(c)),
      chave(std::move(k)) {}

// The error from Parar is dropped here; a caller that needs the result of the unpublish has to
// call Parar itself.
TrilhaVideo::~TrilhaVideo() { Parar(); }

Erro TrilhaVideo::Escrever(base::ByteView quadro, Duracao duracao) {
  std::lock_guard l(mu);
  if (parado) return ErrVideoParado;
  // Normalising comes first, so the size limit applies to the canonical bytes. A frame holding
  // just a delimiter becomes empty here and is then refused as a frame of 0 bytes.
  const base::Bytes canonico = AccessUnitParaCifra(quadro);
  auto cifrado = CifrarConferido(*cif, canonico);
  if (!cifrado) return cifrado.error();
  if (Erro e = trilha->WriteSample(roomclient::Sample{*cifrado, duracao})) return e;
  // Reached only after WriteSample succeeds, so refused or failed frames are not counted.
  ++escrito;
  return {};
}

Erro TrilhaVideo::Parar() {
  {
    std::lock_guard l(mu);
    if (parado) return {};
    // Set before the wipe and under the lock: a later Escrever stops at this flag and never
    // touches the null cif.
    parado = true;
    // Os bytes são os do provedor: apagá-los apaga a chave dele. O cifrador
    // leva consigo a chave expandida.
    if (chave) base::Wipe(*chave);
    cif.reset();
  }
  // Runs with mu released, so a slow unpublish does not hold up Escrever or Escritos. A failure is
  // reported once; the next Parar returns early with no error.
  return pub->Despublicar(sid);
}

std::int64_t TrilhaVideo::Escritos() {
  std::lock_guard l(mu);
  return escrito;
}

// The callback is invoked without an emptiness check, and an empty std::function would throw.
// PublicarVideo installs this handler only when it was given one.
roomclient::RTCPHandler ManipuladorDeChave(std::function<void()> pedirChave) {
  return [pedirChave = std::move(pedirChave)](const rtc::RtcpPacket& p) {
    // Sem limite aqui: o compressor junta pedidos repetidos num só.
    if (std::holds_alternative<rtc::PictureLossIndication>(p) ||
        std::holds_alternative<rtc::FullIntraRequest>(p)) {
      pedirChave();
    }
  };
}

Resultado<std::shared_ptr<TrilhaVideo>> PublicarVideo(std::shared_ptr<publicadorVideo> pub,
                                                      std::string_view quemPede, base::ByteView k,
                                                      int l, int a,
                                                      std::function<void()> pedirChave) {
  if (quemPede.empty() || quemPede.starts_with("ruvo:")) return ErrVideoQuemPede;
  if (l < 1 || l > LadoMaximo || a < 1 || a > LadoMaximo) {
    return Erro::Wrap("vídeo: tamanho inválido " + std::to_string(l) + "x" + std::to_string(a),
                      ErrVideoTamanho);
  }
  // The key is derived before the room is touched, so a bad key leaves no permission sent and no
  // track created.
  auto cc = novoCifradorComChave(k);
  if (!cc) return cc.error();

  // A permissão vai antes de a trilha existir: nenhum outro participante
  // chega a assiná-la.
  roomclient::SubscriptionPermission permissao;
  permissao.AllParticipants = false;
  roomclient::TrackPermission tp;
  tp.ParticipantIdentity = std::string(quemPede);
  tp.AllTracks = true;
  permissao.TrackPermissions.push_back(std::move(tp));
  pub->Permitir(permissao);

  std::vector<roomclient::LocalTrackOption> opcoesTrilha;
  if (pedirChave)
    opcoesTrilha.push_back(roomclient::WithRTCPHandler(ManipuladorDeChave(pedirChave)));
  auto trilha = roomclient::NewLocalTrack(
      {.MimeType = "video/H264", .ClockRate = 90000, .Channels = 0, .SDPFmtpLine = ""},
      std::move(opcoesTrilha));
  if (!trilha) {
    // Nobody owns a TrilhaVideo yet, so this path has to wipe the key itself.
    base::Wipe(*cc->chave);
    return trilha.error();
  }

  roomclient::TrackPublicationOptions o;
  o.Name = std::string(NomeTrilha);
  o.Source = roomclient::TrackSource::SCREEN_SHARE;
  o.Encryption = roomclient::EncryptionType::GCM;
  o.VideoWidth = static_cast<std::uint32_t>(l);
  o.VideoHeight = static_cast<std::uint32_t>(a);
  auto sid = pub->Publicar(*trilha, o);
  if (!sid) {
    (*trilha)->Close();
    base::Wipe(*cc->chave);
    return Erro::Wrap("vídeo: não publicou: %w", sid.error());
  }
  return std::make_shared<TrilhaVideo>(std::move(pub), std::move(*trilha), std::move(cc->cif),
                                       std::move(cc->chave), std::move(*sid));
}

base::Bytes CodigosDeInicio4(base::ByteView q) {
  base::Bytes out;
  // Each widened code adds one byte. This leaves room for one per 64 input bytes plus four; more
  // than that just reallocates.
  out.reserve(q.size() + q.size() / 64 + 4);
  std::size_t i = 0;
  while (i < q.size()) {
    // The look at the previous byte keeps four-byte codes intact. In 00 00 00 01 the match at i =
    // 1 is rejected because q[0] is 0, so the bytes are copied unchanged.
    if (i + 3 <= q.size() && q[i] == 0 && q[i + 1] == 0 && q[i + 2] == 1 &&
        (i == 0 || q[i - 1] != 0)) {
      out.insert(out.end(), {0, 0, 0, 1});
      i += 3;
      continue;
    }
    out.push_back(q[i++]);
  }
  return out;
}

namespace {

bool codigo4(const base::Bytes& b, std::size_t i) {
  return i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1;
}

}  // namespace

base::Bytes AccessUnitParaCifra(base::ByteView quadro) {
  base::Bytes q = CodigosDeInicio4(quadro);
  std::vector<std::size_t> inicios;
  for (std::size_t i = 0; i + 4 <= q.size(); ++i) {
    // With 01 00 00 00 00 01 the code is found at the second zero, so the first zero stays at the
    // end of the preceding unit.
    if (codigo4(q, i)) {
      inicios.push_back(i);
      i += 3;
    }
  }
  if (inicios.empty()) return q;
  base::Bytes out;
  out.reserve(q.size());
  for (std::size_t n = 0; n < inicios.size(); ++n) {
    const std::size_t ini = inicios[n];
    const std::size_t fim = n + 1 < inicios.size() ? inicios[n + 1] : q.size();
    // Four code bytes plus one header byte are needed to read a type; a bare code has none and is
    // kept. The low five bits are the type: 0x67 gives 7 and stays, 0x0C gives 12 and is dropped.
    if (fim - ini >= 5) {
      const std::uint8_t tipo = q[ini + 4] & 0x1F;
      if (tipo == 9 || tipo == 12) continue;
    }
    out.insert(out.end(), q.begin() + static_cast<std::ptrdiff_t>(ini),
               q.begin() + static_cast<std::ptrdiff_t>(fim));
  }
  return out;
}

Resultado<base::Bytes> CifrarConferido(e2ee::FrameEncryptor& cif, base::ByteView quadro) {
  if (quadro.empty() || quadro.size() > QuadroMaximo) {
    return Erro::Wrap("vídeo: quadro de " + std::to_string(quadro.size()) + " bytes",
                      ErrVideoQuadroTamanho);
  }
  auto c = cif.EncryptFrame(quadro);
  // The size test runs first, which also makes the index size - 2 valid. An 87-byte frame must
  // come back with at least 117 bytes, and the second to last byte must be the IV length, 12.
  if (!c) return Erro::Wrap("vídeo: cifra: %w", c.error());
  // O cifrador devolve como veio o quadro sem fatia: esse nunca sai.
  if (c->size() < quadro.size() + AcrescimoDaCifra || (*c)[c->size() - 2] != 12) {
    return ErrQuadroSemCifra;
  }
  return std::move(*c);
}

Resultado<ProvedorDaK> provedorDaK(base::ByteView k) {
  auto kq = ChaveQuadroDaK(k);
  if (!kq) return kq.error();
  // This one vector goes both to the provider and to the caller, which is what lets a later wipe
  // reach the provider's key.
  auto chave = std::make_shared<std::vector<std::uint8_t>>(kq->view().begin(), kq->view().end());
  auto prov = std::make_shared<e2ee::ExternalKeyProvider>();
  if (Erro e = prov->SetRawKey(chave, 0)) {
    base::Wipe(*chave);
    return e;
  }
  return ProvedorDaK{std::move(prov), std::move(chave)};
}

Resultado<CifradorComChave> novoCifradorComChave(base::ByteView k) {
  auto p = provedorDaK(k);
  if (!p) return p.error();
  auto cif = e2ee::NewFrameEncryptor(p->provedor, e2ee::kCodecH264);
  if (!cif) {
    base::Wipe(*p->chave);
    return cif.error();
  }
  return CifradorComChave{std::move(*cif), std::move(p->chave)};
}

}  // namespace ruvo::ligacao
