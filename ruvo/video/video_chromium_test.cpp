// O vídeo do agente diante de um navegador de verdade: o CompressorOpenH264
// alimenta a trilha H.264 da nossa PeerConnection e um Chromium sem cabeça,
// caixa-preta dirigida por rtc/interop/chromium_peer.mjs, recebe, decodifica
// e mostra num <video>. O Chromium só chega a nós por um coturn que o teste
// sobe em 127.0.0.1 (só candidatos de relé); entre nós e o coturn fica uma
// escuta que repassa tudo e anota os cabeçalhos RTP — o SRTP deixa o
// cabeçalho às claras, e desse lado ainda não há envelope TURN.
#include <gtest/gtest.h>

#include "rtc/h264.h"

#if !defined(_WIN32)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rtc/interop/partner.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"
#include "rtc/track.h"
#include "ruvo/tela/imagem.h"
#include "ruvo/video/compressor.h"
#include "ruvo/video/compressor_openh264.h"

namespace ruvo {
namespace {

using namespace std::chrono_literals;
using rtc::interop::json;

constexpr int kL = 640;
constexpr int kA = 360;
constexpr Duracao kQuadro = std::chrono::nanoseconds(33'333'333);

// Manchas de cor fixas na metade de baixo (64×64, cantos em x, kA − 96):
// o que o <video> mostra no centro de cada uma tem de ser essa cor.
struct Mancha {
  int x;
  std::uint8_t r, g, b;
};
constexpr Mancha kManchas[] = {{32, 200, 40, 60},
                               {160, 40, 180, 70},
                               {288, 50, 60, 200},
                               {416, 128, 128, 128},
                               {544, 235, 235, 235}};
constexpr int kManchaY = kA - 96;
constexpr int kLadoMancha = 64;
constexpr int kTolerancia = 8;

// Fundo em degradê que corre, uma barra clara que anda 8 pixels por quadro
// na metade de cima (cada quadro difere do anterior, como uma tela com algo
// em movimento) e as manchas fixas.
Imagem Quadro(int k) {
  auto im = NovaImagemRGBA(kL, kA);
  const int barra = (k * 8) % kL;
  for (int y = 0; y < kA; ++y) {
    std::uint8_t* p = im->Linha(y);
    for (int x = 0; x < kL; ++x, p += 4) {
      const bool naBarra = y < kA / 2 && x >= barra && x < barra + 24;
      p[0] = naBarra ? 250 : static_cast<std::uint8_t>((x + 2 * k) & 0xff);
      p[1] = naBarra ? 250 : static_cast<std::uint8_t>((y * 255) / kA);
      p[2] = naBarra ? 250 : 120;
      p[3] = 255;
    }
  }
  for (const Mancha& m : kManchas) {
    for (int y = kManchaY; y < kManchaY + kLadoMancha; ++y) {
      std::uint8_t* p = im->Linha(y) + 4 * m.x;
      for (int x = 0; x < kLadoMancha; ++x, p += 4) {
        p[0] = m.r;
        p[1] = m.g;
        p[2] = m.b;
      }
    }
  }
  return im;
}

bool TemIdr(const base::Bytes& unidade) {
  for (base::ByteView n : rtc::SplitAnnexB(unidade)) {
    if (!n.empty() && (n[0] & 0x1F) == 5) return true;
  }
  return false;
}

struct CabecalhoRtp {
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint32_t ssrc = 0;
  bool marcador = false;
};

// Relé UDP sem perdas entre a nossa PeerConnection e o coturn. Cada lado
// recebe o endereço da escuta no lugar do candidato do outro: `lado_nosso`
// recebe o que nós mandamos, `lado_deles` o que vem do relé do Chromium.
class Escuta {
 public:
  Escuta()
      : lado_nosso(rtc::interop::LoopbackUdpSocket()),
        lado_deles(rtc::interop::LoopbackUdpSocket()),
        thread([this] { Rodar(); }) {}
  ~Escuta() {
    parar = true;
    thread.join();
    close(lado_nosso);
    close(lado_deles);
  }

  std::uint16_t PortaDoLadoNosso() const { return rtc::interop::PortOf(lado_nosso); }
  std::uint16_t PortaDoLadoDeles() const { return rtc::interop::PortOf(lado_deles); }
  void NossaPorta(std::uint16_t p) {
    std::lock_guard l(mu);
    nossa = p;
  }
  void PortaDeles(std::uint16_t p) {
    std::lock_guard l(mu);
    deles = p;
  }
  std::vector<CabecalhoRtp> Rtp() const {
    std::lock_guard l(mu);
    return rtp;
  }
  // O último pacote de um quadro escrito ainda pode estar a caminho.
  bool EsperarMarcadores(int n, std::chrono::seconds limite) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limite, [&] { return marcadores >= n; });
  }

 private:
  void Rodar() {
    std::vector<std::uint8_t> buf(65536);
    while (!parar) {
      pollfd p[2] = {{lado_nosso, POLLIN, 0}, {lado_deles, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = recv(p[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        std::uint16_t destino = 0;
        {
          std::lock_guard l(mu);
          destino = i == 0 ? deles : nossa;
          // RTP nosso (versão 2, fora da faixa de tipos do RTCP); STUN e DTLS
          // começam com outros bytes.
          const std::uint8_t* b = buf.data();
          const int tipo = b[1] & 0x7f;
          if (i == 0 && n >= 12 && (b[0] >> 6) == 2 && !(tipo >= 64 && tipo <= 95)) {
            rtp.push_back({static_cast<std::uint16_t>((b[2] << 8) | b[3]),
                           (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) |
                               (std::uint32_t{b[6]} << 8) | b[7],
                           (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) |
                               (std::uint32_t{b[10]} << 8) | b[11],
                           (b[1] & 0x80) != 0});
            if (rtp.back().marcador) ++marcadores;
            cv.notify_all();
          }
        }
        if (destino == 0) continue;
        const sockaddr_in para = rtc::interop::Loopback(destino);
        sendto(i == 0 ? lado_deles : lado_nosso, buf.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&para), sizeof para);
      }
    }
  }

  const int lado_nosso;
  const int lado_deles;
  mutable std::mutex mu;
  std::condition_variable cv;
  int marcadores = 0;
  std::uint16_t nossa = 0;
  std::uint16_t deles = 0;
  std::vector<CabecalhoRtp> rtp;
  std::atomic<bool> parar{false};
  std::thread thread;
};

// O que o envio e o tratador de RTCP contam, e quem espera por isso.
struct Placar {
  std::mutex mu;
  std::condition_variable cv;
  bool aberto = false;  // o canal de dados abriu: transportes de pé
  int quadros = 0;      // amostras entregues à trilha
  // PLI e FIR no tratador: `iniciados` conta antes do PedirChave, `plis`
  // depois; a fonte que cada um pediu.
  int iniciados = 0;
  int plis = 0;
  std::vector<std::uint32_t> alvos;
  // Cada quadro comprimido: `plis` antes de comprimir, `iniciados` depois,
  // e se saiu IDR.
  struct Registro {
    int antes = 0;
    int depois = 0;
    bool chave = false;
  };
  std::vector<Registro> registros;
  std::vector<std::string> falhas;

  template <class F>
  bool Esperar(std::chrono::seconds limite, F cond) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limite, [&] { return cond(*this); });
  }
};

// Pasta do teste para o Chromium: HOME, TMPDIR e XDG_* apontam para ela
// (perfil, caches, configuração); some no fim.
struct PastaTemporaria {
  std::string caminho;
  PastaTemporaria() {
    char modelo[] = "/tmp/ruvo-chromium-XXXXXX";
    if (mkdtemp(modelo) != nullptr) caminho = modelo;
  }
  ~PastaTemporaria() {
    std::error_code e;
    if (!caminho.empty()) std::filesystem::remove_all(caminho, e);
  }
  std::vector<std::string> Ambiente() const {
    return {"HOME=" + caminho,
            "TMPDIR=" + caminho,
            "XDG_CONFIG_HOME=" + caminho + "/config",
            "XDG_CACHE_HOME=" + caminho + "/cache",
            "XDG_DATA_HOME=" + caminho + "/data",
            "XDG_RUNTIME_DIR=" + caminho};
  }
};

// Pede as estatísticas de recepção até `cond` valer ou o prazo acabar.
std::optional<json> EstatisticasAte(rtc::interop::Partner& chromium,
                                    std::chrono::steady_clock::time_point prazo,
                                    const std::function<bool(const json&)>& cond) {
  std::optional<json> ultima;
  for (;;) {
    chromium.Send({{"t", "stats"}});
    ultima = chromium.Next("stats", 5s);
    if (!ultima || cond(*ultima) || std::chrono::steady_clock::now() > prazo) return ultima;
    std::this_thread::sleep_for(200ms);
  }
}

int Campo(const json& j, const char* nome) { return j.value(nome, -1); }

// Sem o texto "a=candidate": todo candidato do Chromium chega pelo trickle,
// que passa pela escuta.
std::string SemCandidatos(const std::string& sdp) {
  std::string out;
  std::size_t i = 0;
  while (i < sdp.size()) {
    std::size_t fim = sdp.find('\n', i);
    fim = fim == std::string::npos ? sdp.size() : fim + 1;
    if (sdp.compare(i, 12, "a=candidate:") != 0) out.append(sdp, i, fim - i);
    i = fim;
  }
  return out;
}

// Um Chromium de verdade decodifica e mostra a trilha H.264 do OpenH264 em
// 640×360 a 30 quadros/s; o PLI que ele manda chega ao tratador, que pede
// chave ao compressor como o agente faria; no fio, o carimbo RTP anda 2999
// por quadro de 33 333 333 ns.
TEST(VideoChromium, NavegadorDecodificaOH264EPedeChave) {
  const auto inicio = std::chrono::steady_clock::now();
  PastaTemporaria pasta;
  ASSERT_FALSE(pasta.caminho.empty());
  rtc::interop::TurnServer turn;
  ASSERT_TRUE(turn.ready()) << "o coturn não respondeu";
  std::vector<std::string> ambiente = pasta.Ambiente();
  for (std::string v :
       {"TURN_URL=" + turn.url(), std::string("TURN_USER=") + rtc::interop::TurnServer::kUser,
        std::string("TURN_PASS=") + rtc::interop::TurnServer::kPass,
        std::string("PEER_SECONDS=60")}) {
    ambiente.push_back(v);
  }
  rtc::interop::Partner chromium("chromium_peer.mjs", ambiente);
  ASSERT_TRUE(chromium.Next("ready", 30s)) << "o Chromium não subiu";
  const auto pronto = std::chrono::steady_clock::now();

  Placar placar;
  auto compressor = NovoCompressorOpenH264(kL, kA, nullptr);
  Escuta escuta;

  rtc::TrackOptions opcoes;
  opcoes.rtcp_handler = [&](const rtc::RtcpPacket& p) {
    std::uint32_t alvo = 0;
    if (const auto* pli = std::get_if<rtc::PictureLossIndication>(&p)) {
      alvo = pli->media_ssrc;
    } else if (const auto* fir = std::get_if<rtc::FullIntraRequest>(&p)) {
      alvo = fir->entries.empty() ? 0 : fir->entries[0].ssrc;
    } else {
      return;
    }
    {
      std::lock_guard l(placar.mu);
      ++placar.iniciados;
    }
    // Como o agente: o pedido de chave vai direto ao compressor.
    compressor->PedirChave();
    std::lock_guard l(placar.mu);
    ++placar.plis;
    placar.alvos.push_back(alvo);
    placar.cv.notify_all();
  };
  auto trilha = rtc::LocalVideoTrack::New(rtc::H264ConstrainedBaseline(), opcoes);
  ASSERT_TRUE(trilha.ok());

  rtc::PeerConnectionConfig config;
  config.loopback_only = true;
  rtc::PeerConnection::Callbacks cb;
  cb.on_local_candidate = [&](std::string c, std::string mid) {
    if (c.empty()) return chromium.Send({{"t", "end"}});
    const auto f = rtc::interop::Fields(c);
    if (f.size() < 8 || f[4] != "127.0.0.1") return;
    escuta.NossaPorta(static_cast<std::uint16_t>(std::stoi(f[5])));
    chromium.Send({{"t", "candidate"},
                   {"candidate", rtc::interop::WithPort(c, escuta.PortaDoLadoDeles())},
                   {"mid", mid}});
  };
  auto pc = rtc::PeerConnection::Create(config, cb);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  // Só o primeiro candidato de relé do Chromium: a escuta repassa para um
  // endereço só.
  std::atomic<int> candidatosDeles{0};
  chromium.OnCandidate([&](const json& m) {
    const std::string c = m["candidate"].get<std::string>();
    const auto f = rtc::interop::Fields(c);
    if (f.size() < 8 || f[7] != "relay" || candidatosDeles++ > 0) return;
    escuta.PortaDeles(static_cast<std::uint16_t>(std::stoi(f[5])));
    (*pc)->AddRemoteCandidate(rtc::interop::WithPort(c, escuta.PortaDoLadoNosso()),
                              m.value("mid", "0"));
  });
  // Desfeito antes da PeerConnection e da escuta que ele usa.
  struct Desligar {
    rtc::interop::Partner& p;
    ~Desligar() { p.OnCandidate({}); }
  } desligar{chromium};

  ASSERT_FALSE((*pc)->AddTrack(*trilha));
  rtc::DataChannelInit init;
  init.label = "eco";
  rtc::DataChannel::Callbacks ccb;
  ccb.on_open = [&] {
    std::lock_guard l(placar.mu);
    placar.aberto = true;
    placar.cv.notify_all();
  };
  ASSERT_TRUE((*pc)->CreateDataChannel(init, ccb).ok());

  auto oferta = (*pc)->CreateOffer();
  ASSERT_TRUE(oferta.ok());
  ASSERT_FALSE((*pc)->SetLocalDescription(rtc::SdpType::kOffer, *oferta));
  chromium.Send({{"t", "sdp"}, {"type", "offer"}, {"sdp", *oferta}});
  auto resposta = chromium.Next("sdp");
  ASSERT_TRUE(resposta) << "o Chromium não respondeu à oferta";
  const std::string sdp = (*resposta)["sdp"].get<std::string>();
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos) << sdp;
  const auto respondido = std::chrono::steady_clock::now();
  ASSERT_FALSE((*pc)->SetRemoteDescription(rtc::SdpType::kAnswer, SemCandidatos(sdp)));
  ASSERT_TRUE(placar.Esperar(20s, [](Placar& p) { return p.aberto; })) << "o canal não abriu";
  ASSERT_TRUE((*trilha)->bound()) << "o Chromium não aceitou o vídeo";
  ASSERT_TRUE(chromium.Next("track", 5s)) << "o Chromium não anunciou a trilha";
  const auto conectado = std::chrono::steady_clock::now();

  // A 30 quadros/s de verdade, como a captura.
  std::atomic<bool> parar{false};
  std::thread envio([&] {
    auto proximo = std::chrono::steady_clock::now();
    for (int k = 0; !parar; ++k) {
      Placar::Registro r;
      {
        std::lock_guard l(placar.mu);
        r.antes = placar.plis;
      }
      auto unidade = compressor->Comprimir(Quadro(k), k * kQuadro);
      base::Error e = unidade.ok() ? base::Error() : unidade.error();
      if (!e && !unidade->empty()) e = (*trilha)->WriteSample(*unidade, kQuadro);
      std::lock_guard l(placar.mu);
      if (e) placar.falhas.push_back(e.Text());
      if (unidade.ok()) {
        r.depois = placar.iniciados;
        r.chave = TemIdr(*unidade);
        placar.registros.push_back(r);
        if (!unidade->empty()) ++placar.quadros;
      }
      placar.cv.notify_all();
      if (!unidade.ok()) return;
      proximo += kQuadro;
      std::this_thread::sleep_until(proximo);
    }
  });
  struct Parar {
    std::atomic<bool>& parar;
    std::thread& envio;
    ~Parar() {
      parar = true;
      if (envio.joinable()) envio.join();
    }
  } pararEnvio{parar, envio};

  // Dois segundos e meio de vídeo; depois o Chromium tem de ter decodificado
  // ao menos 60 quadros, uma chave entre eles.
  ASSERT_TRUE(placar.Esperar(10s, [](Placar& p) { return p.quadros >= 75 || !p.falhas.empty(); }));
  auto antes = EstatisticasAte(chromium, std::chrono::steady_clock::now() + 10s,
                               [](const json& s) { return s.value("framesDecoded", 0) >= 60; });
  ASSERT_TRUE(antes) << "sem estatísticas do Chromium";
  std::cout << "antes do pedido de chave: " << antes->dump() << "\n";
  EXPECT_GE(Campo(*antes, "framesDecoded"), 60);
  EXPECT_GE(Campo(*antes, "keyFramesDecoded"), 1);
  EXPECT_EQ(Campo(*antes, "frameWidth"), kL);
  EXPECT_EQ(Campo(*antes, "frameHeight"), kA);
  EXPECT_EQ(Campo(*antes, "videoWidth"), kL) << "o <video> não mostrou quadros";

  // As cores chegam à tela do navegador: a conversão para YUV do compressor
  // e a volta do Chromium combinam.
  json pontos = json::array();
  for (const Mancha& m : kManchas) {
    pontos.push_back({m.x + kLadoMancha / 2, kManchaY + kLadoMancha / 2});
  }
  chromium.Send({{"t", "pixels"}, {"points", pontos}});
  auto cores = chromium.Next("pixels", 5s);
  ASSERT_TRUE(cores) << "sem pixels do <video>";
  std::cout << "cores: " << cores->dump() << "\n";
  for (std::size_t i = 0; i < std::size(kManchas); ++i) {
    const json& c = (*cores)["rgba"][i];
    const Mancha& m = kManchas[i];
    EXPECT_NEAR(c[0].get<int>(), m.r, kTolerancia) << "mancha " << i;
    EXPECT_NEAR(c[1].get<int>(), m.g, kTolerancia) << "mancha " << i;
    EXPECT_NEAR(c[2].get<int>(), m.b, kTolerancia) << "mancha " << i;
  }

  // O Chromium pede uma chave (pelo transformador da recepção): o PLI chega
  // ao tratador com a nossa fonte, e o compressor solta um IDR.
  int plisAntes = 0;
  {
    std::lock_guard l(placar.mu);
    plisAntes = placar.plis;
  }
  chromium.Send({{"t", "pli"}});
  ASSERT_TRUE(chromium.Next("pli-sent", 10s)) << "o Chromium não pediu a chave";
  EXPECT_TRUE(placar.Esperar(10s, [&](Placar& p) { return p.plis > plisAntes; }))
      << "o PLI do Chromium não chegou ao tratador";
  EXPECT_TRUE(placar.Esperar(
      5s, [&](Placar& p) { return !p.registros.empty() && p.registros.back().antes > plisAntes; }));
  auto depois =
      EstatisticasAte(chromium, std::chrono::steady_clock::now() + 5s, [&](const json& s) {
        return Campo(s, "pliCount") + Campo(s, "firCount") >
               Campo(*antes, "pliCount") + Campo(*antes, "firCount");
      });
  ASSERT_TRUE(depois);
  std::cout << "depois do pedido de chave: " << depois->dump() << "\n";
  EXPECT_GT(Campo(*depois, "pliCount") + Campo(*depois, "firCount"),
            Campo(*antes, "pliCount") + Campo(*antes, "firCount"));
  EXPECT_GT(Campo(*depois, "framesDecoded"), Campo(*antes, "framesDecoded"));

  // Os relatórios de envio chegaram e fazem sentido: a hora NTP perto do
  // relógio desta máquina (o mesmo do Chromium); os relatórios de recepção
  // dele reconheceram a nossa fonte.
  ASSERT_TRUE(depois->contains("remote")) << "nenhum relatório de envio chegou ao Chromium";
  const json& relatorio = (*depois)["remote"];
  EXPECT_GE(relatorio.value("reportsSent", 0), 1);
  EXPECT_GT(relatorio.value("packetsSent", 0), 0);
  const double agora =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(relatorio.value("remoteTimestamp", 0.0), agora, 10'000);
  EXPECT_TRUE((*trilha)->acknowledged());

  parar = true;
  envio.join();
  {
    std::lock_guard l(placar.mu);
    EXPECT_TRUE(placar.falhas.empty()) << placar.falhas[0];
    // O pedido r é atendido pelo primeiro quadro comprimido depois do seu
    // PedirChave: não antes do primeiro quadro que, ao terminar, já via o
    // pedido iniciado; não depois do primeiro que, ao começar, já o via
    // concluído. Entre esses dois sai um IDR.
    const auto& q = placar.registros;
    for (int r = 1; r <= placar.plis; ++r) {
      std::size_t de = 0, ate = 0;
      while (de < q.size() && q[de].depois < r) ++de;
      while (ate < q.size() && q[ate].antes < r) ++ate;
      if (ate == q.size()) continue;  // chegou depois do último quadro
      bool idr = false;
      for (std::size_t k = de; k <= ate; ++k) idr = idr || q[k].chave;
      EXPECT_TRUE(idr) << "o pedido de chave " << r << " ficou sem IDR (quadros " << de << " a "
                       << ate << ")";
    }
    for (std::uint32_t alvo : placar.alvos) EXPECT_EQ(alvo, depois->value("ssrc", 0u));
    std::cout << "quadros " << placar.quadros << ", PLI/FIR no tratador " << placar.plis
              << ", candidatos de relé " << candidatosDeles << "\n";
  }

  // No fio: uma só fonte; os números de sequência, sem buracos depois de
  // tirar as retransmissões; cada quadro fecha com o marcador e o carimbo
  // anda exatamente 2999 entre quadros.
  int quadros = 0;
  {
    std::lock_guard l(placar.mu);
    quadros = placar.quadros;
  }
  EXPECT_TRUE(escuta.EsperarMarcadores(quadros, 5s));
  const std::vector<CabecalhoRtp> vistos = escuta.Rtp();
  ASSERT_FALSE(vistos.empty());
  std::map<std::int64_t, CabecalhoRtp> porSeq;
  std::int64_t seq = vistos[0].seq;  // desdobrado além de 65535
  EXPECT_EQ(vistos[0].ssrc, depois->value("ssrc", 0u));
  for (const CabecalhoRtp& h : vistos) {
    EXPECT_EQ(h.ssrc, vistos[0].ssrc);
    const auto passo = static_cast<std::uint16_t>(h.seq - static_cast<std::uint16_t>(seq));
    porSeq.emplace(seq + static_cast<std::int16_t>(passo), h);
    seq = std::max(seq, seq + static_cast<std::int16_t>(passo));
  }
  std::vector<std::uint32_t> carimbos;
  int marcadores = 0;
  std::int64_t anterior = porSeq.begin()->first - 1;
  for (const auto& [s, h] : porSeq) {
    EXPECT_EQ(s, anterior + 1) << "buraco na sequência";
    anterior = s;
    if (carimbos.empty() || carimbos.back() != h.ts) carimbos.push_back(h.ts);
    if (h.marcador) ++marcadores;
  }
  EXPECT_LE(relatorio.value("packetsSent", 0), static_cast<int>(porSeq.size()));
  {
    std::lock_guard l(placar.mu);
    EXPECT_EQ(static_cast<int>(carimbos.size()), placar.quadros);
    EXPECT_EQ(marcadores, placar.quadros);
  }
  for (std::size_t i = 1; i < carimbos.size(); ++i) {
    ASSERT_EQ(carimbos[i] - carimbos[i - 1], 2999u) << "quadro " << i;
  }

  chromium.Send({{"t", "close"}});
  EXPECT_TRUE(chromium.Next("closed", 5s));
  (*pc)->Close();
  EXPECT_TRUE(chromium.Errors().empty()) << chromium.Errors()[0];
  // Espera o fim do processo (a saída fecha), que leva o perfil junto.
  EXPECT_FALSE(chromium.Next("fim", 5s));
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "Chromium pronto " << ms(pronto - inicio) << " ms, resposta "
            << ms(respondido - pronto) << " ms, canal aberto " << ms(conectado - respondido)
            << " ms, total " << ms(std::chrono::steady_clock::now() - inicio) << " ms\n";
}

}  // namespace
}  // namespace ruvo

#endif  // !defined(_WIN32)
