/*
 * Tests the video track from byte handling up to a real room client. The first tests call the
 * normaliser, the checked encryption and the RTCP handler directly; the next ones publish through
 * PublicadorAnotado, which records the calls in order. FonteTeste then drives a FonteVideoSala
 * with hand-released ticks, so the number of frames pulled is exact. The last test joins a bench
 * room server and checks what the server saw.
 */
#include "ruvo/ligacao/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/testing/bench.h"
#include "rtc/rtcp.h"
#include "ruvo/cifra/chave_video.h"
#include "ruvo/ligacao/fonte_video.h"
#include "ruvo/ligacao/ligacao.h"

namespace ruvo::ligacao {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
namespace e2ee = roomclient::e2ee;

// Upper bound for the waits in FonteTeste::Esperar. They wake on notification, so a passing test
// does not spend this time.
constexpr auto Folga = 20s;

// A fixed 32-byte pattern, 1, 8, 15 and so on up to 218. Being repeatable, it lets a test derive
// the same frame key twice and compare both sides.
Bytes kDeTeste() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// SPS, PPS e uma fatia IDR com corpo o bastante para a cifra.
Bytes quadroIDR() {
  // 23 bytes here plus 64 below make 87. The tail runs from 0x21 to 0x60 and has no zeros, so it
  // cannot form a start code, and the frame is already in canonical form.
  Bytes q = {0,    0,    0,    1,    0x67, 0x42, 0xe0, 0x1f, 0,    0,    0,   1,
             0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84};
  for (int i = 0; i < 64; ++i) q.push_back(static_cast<std::uint8_t>(0x21 + i));
  return q;
}

// Each row fixes one rule of the normaliser, comparing whole byte strings so that a lost or extra
// byte shows up.
TEST(AccessUnitParaCifra, FormaCanonica) {
  struct Caso {
    const char* nome;
    Bytes entrada;
    Bytes saida;
  };
  const std::vector<Caso> casos = {
      {"delimitador some, códigos de 3 viram 4",
       {0, 0, 1, 9, 0xF0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC},
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}},
      {"código de 4 fica, enchimento some",
       {0, 0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0, 0, 0, 1, 0x41, 0x22},
       {0, 0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x41, 0x22}},
      {"bytes antes do primeiro código caem",
       {0xAB, 0xCD, 0, 0, 1, 0x65, 0x01},
       {0, 0, 0, 1, 0x65, 0x01}},
      {"zero do fim de uma unidade fica com ela",
       {0, 0, 0, 1, 0x65, 0x01, 0, 0, 0, 0, 1, 0x41, 0x02},
       {0, 0, 0, 1, 0x65, 0x01, 0, 0, 0, 0, 1, 0x41, 0x02}},
      {"código sem nada depois fica",
       {0, 0, 0, 1, 0x65, 0x01, 0, 0, 0, 1},
       {0, 0, 0, 1, 0x65, 0x01, 0, 0, 0, 1}},
      {"sem código nenhum: inteiro", {0x65, 0x01, 0x02}, {0x65, 0x01, 0x02}},
      {"só um delimitador: nada", {0, 0, 0, 1, 0x09, 0xF0}, {}},
  };
  for (const Caso& c : casos) EXPECT_EQ(AccessUnitParaCifra(c.entrada), c.saida) << c.nome;
  // 00 00 01 no começo também é código; 00 00 00 01 não é trocado.
  EXPECT_EQ(CodigosDeInicio4(Bytes{0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}),
            (Bytes{0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}));
}

// Checks both directions: a frame with a slice grows and decrypts back to the same bytes, while
// frames that would leave in clear or have a bad size are refused.
TEST(CifrarConferido, SoSaiOQueDeFatoSaiuCifrado) {
  auto cc = novoCifradorComChave(kDeTeste());
  ASSERT_TRUE(cc.ok()) << cc.error().Text();
  const Bytes q = quadroIDR();
  auto c = CifrarConferido(*cc->cif, q);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // 87 bytes in, so at least 117 out.
  EXPECT_GE(c->size(), q.size() + 30);
  EXPECT_EQ((*c)[c->size() - 2], 12);

  // Abre com a chave do quadro derivada por fora do cifrador.
  auto kq = ChaveQuadroDaK(kDeTeste());
  ASSERT_TRUE(kq.ok());
  auto prov = std::make_shared<e2ee::ExternalKeyProvider>();
  // An Erro is true when it holds a failure, so ASSERT_FALSE on a call returning one means that it
  // succeeded.
  ASSERT_FALSE(prov->SetRawKey(
      std::make_shared<std::vector<std::uint8_t>>(kq->view().begin(), kq->view().end()), 0));
  auto dec = e2ee::NewFrameDecryptor(prov, e2ee::kCodecH264);
  ASSERT_TRUE(dec.ok());
  auto aberto = (*dec)->DecryptFrame(*c);
  ASSERT_TRUE(aberto.ok()) << aberto.error().Text();
  EXPECT_EQ(*aberto, q);

  // Só SPS e PPS: o cifrador devolveria como veio.
  const Bytes semFatia = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  // The 16 bytes come back unchanged, short of the 46 that the check requires.
  EXPECT_EQ(CifrarConferido(*cc->cif, semFatia).error(), ErrQuadroSemCifra);
  // The two sizes just outside the accepted range, 0 and 4194305. The first never reaches the
  // encryptor's output check, where size - 2 would wrap around.
  for (const std::size_t n : {std::size_t{0}, QuadroMaximo + 1}) {
    const auto r = CifrarConferido(*cc->cif, Bytes(n, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrVideoQuadroTamanho));
    EXPECT_EQ(r.error().Text(), "vídeo: quadro de " + std::to_string(n) + " bytes");
  }
}

// Receiver reports and NACKs are ordinary RTCP traffic and must leave the counter at zero; PLI and
// FIR each add one.
TEST(ManipuladorDeChave, SoPLIEFIRPedemChave) {
  int pedidos = 0;
  auto h = ManipuladorDeChave([&] { ++pedidos; });
  h(rtc::ReceiverReport{});
  h(rtc::TransportLayerNack{});
  EXPECT_EQ(pedidos, 0);
  h(rtc::PictureLossIndication{});
  h(rtc::FullIntraRequest{});
  EXPECT_EQ(pedidos, 2);
}

// Registra, em ordem, o que a publicação pediu à sala.
class PublicadorAnotado final : public publicadorVideo {
 public:
  // Guards the fields below, since one test polls pedidos while another thread is inside Parar.
  std::mutex mu;
  std::vector<std::string> pedidos;
  roomclient::SubscriptionPermission permissao;
  roomclient::TrackPublicationOptions opcoes;
  // Empty by default, meaning success. Set before publishing, it becomes the result of Publicar.
  Erro falha;

  Resultado<std::string> Publicar(const std::shared_ptr<roomclient::LocalTrack>&,
                                  const roomclient::TrackPublicationOptions& o) override {
    std::lock_guard l(mu);
    // Recorded before the failure check, so a refused publication still appears in the list.
    pedidos.push_back("publicar");
    opcoes = o;
    if (falha) return falha;
    return std::string("TR_sid");
  }
  Erro Despublicar(std::string_view sid) override {
    std::lock_guard l(mu);
    pedidos.push_back("despublicar " + std::string(sid));
    return {};
  }
  void Permitir(const roomclient::SubscriptionPermission& p) override {
    std::lock_guard l(mu);
    pedidos.push_back("permitir");
    permissao = p;
  }
};

// Each row must fail before the first call to the room, so pedidos has to stay empty. 8193 is one
// past LadoMaximo, and the text must carry the offending numbers.
TEST(PublicarVideo, RecusasAntesDeFalarComASala) {
  struct Caso {
    std::string quem;
    int l, a;
    Erro erro;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {"", 1280, 720, ErrVideoQuemPede, "vídeo: quem pede inválido"},
      {"ruvo:outro", 1280, 720, ErrVideoQuemPede, "vídeo: quem pede inválido"},
      {"fone", 0, 1080, ErrVideoTamanho, "vídeo: tamanho inválido 0x1080"},
      {"fone", 8193, 1080, ErrVideoTamanho, "vídeo: tamanho inválido 8193x1080"},
      {"fone", 1920, -1, ErrVideoTamanho, "vídeo: tamanho inválido 1920x-1"},
  };
  for (const Caso& c : casos) {
    auto pub = std::make_shared<PublicadorAnotado>();
    auto r = PublicarVideo(pub, c.quem, kDeTeste(), c.l, c.a, nullptr);
    ASSERT_FALSE(r.ok()) << c.texto;
    EXPECT_TRUE(r.error().Is(c.erro)) << c.texto;
    EXPECT_EQ(r.error().Text(), c.texto);
    EXPECT_TRUE(pub->pedidos.empty()) << c.texto;
  }
  // Identity and size pass here, so the 31-byte key is what fails, with the derivation's own
  // error.
  auto curta =
      PublicarVideo(std::make_shared<PublicadorAnotado>(), "fone", Bytes(31), 10, 10, nullptr);
  ASSERT_FALSE(curta.ok());
  EXPECT_TRUE(curta.error().Is(ErrChaveVideoK));
}

TEST(PublicarVideo, PermiteSoQuemPedeAntesDePublicarEParaApagandoAChave) {
  auto pub = std::make_shared<PublicadorAnotado>();
  // 8192 is exactly LadoMaximo, so this also proves that the limit is inclusive.
  auto tv = PublicarVideo(pub, "fone", kDeTeste(), 8192, 8192, [] {});
  ASSERT_TRUE(tv.ok()) << tv.error().Text();
  // The order matters: with the permission sent second, another participant could subscribe in
  // between.
  EXPECT_EQ(pub->pedidos, (std::vector<std::string>{"permitir", "publicar"}));
  EXPECT_FALSE(pub->permissao.AllParticipants);
  ASSERT_EQ(pub->permissao.TrackPermissions.size(), 1u);
  EXPECT_EQ(pub->permissao.TrackPermissions[0].ParticipantIdentity, "fone");
  EXPECT_TRUE(pub->permissao.TrackPermissions[0].AllTracks);
  EXPECT_EQ(pub->opcoes.Name, "tela-do-pc");
  EXPECT_EQ(pub->opcoes.Source, roomclient::TrackSource::SCREEN_SHARE);
  EXPECT_EQ(pub->opcoes.Encryption, roomclient::EncryptionType::GCM);
  EXPECT_EQ(pub->opcoes.VideoWidth, 8192u);
  EXPECT_EQ(pub->opcoes.VideoHeight, 8192u);

  // A trilha ainda não ligada descarta as amostras sem erro.
  EXPECT_FALSE((*tv)->Escrever(quadroIDR(), IntervaloPadrao));
  EXPECT_EQ((*tv)->Escritos(), 1);
  // SPS and PPS without a slice: refused, and the counter below stays at 1.
  EXPECT_EQ((*tv)->Escrever(Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce}, IntervaloPadrao),
            ErrQuadroSemCifra);
  EXPECT_EQ((*tv)->Escritos(), 1);

  EXPECT_FALSE((*tv)->Parar());
  // The second stop reports success but must not unpublish again, which the count below confirms.
  EXPECT_FALSE((*tv)->Parar());
  EXPECT_EQ(pub->pedidos.back(), "despublicar TR_sid");
  EXPECT_EQ(std::count(pub->pedidos.begin(), pub->pedidos.end(), "despublicar TR_sid"), 1);
  EXPECT_EQ((*tv)->Escrever(quadroIDR(), IntervaloPadrao), ErrVideoParado);

  const Erro recusa = Erro::New("sala: recusou");
  auto falha = std::make_shared<PublicadorAnotado>();
  falha->falha = recusa;
  // The room's refusal must survive the wrapping: Is still finds it, and its text follows the
  // prefix.
  auto r = PublicarVideo(falha, "fone", kDeTeste(), 1280, 720, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(recusa));
  EXPECT_EQ(r.error().Text(), "vídeo: não publicou: sala: recusou");
}

// O compasso dos testes: cada Tique libera uma espera.
class TiqueManual final : public Compasso {
 public:
  void Esperar(std::stop_token feito) override {
    std::unique_lock l(mu);
    // Returns when a tick is pending or when stop is requested. Ticks are counted, so one given
    // before the wait begins is not lost.
    cv.wait(l, feito, [&] { return tiques > 0; });
    // A stop can end the wait with no tick pending; without this test the count would fall to -1.
    if (tiques > 0) --tiques;
  }
  void Tique() {
    std::lock_guard l(mu);
    ++tiques;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  // The stop_token overload of wait exists only in condition_variable_any, not in
  // condition_variable.
  std::condition_variable_any cv;
  int tiques = 0;
};

// A sala dos testes da fonte: a publicação de verdade sobre o publicador
// anotado, guardando o pedido de chave que a trilha recebeu.
class SalaAnotada final : public PublicaVideo {
 public:
  std::shared_ptr<PublicadorAnotado> pub = std::make_shared<PublicadorAnotado>();
  std::function<void()> chave;
  std::shared_ptr<TrilhaVideo> trilha;

  Resultado<std::shared_ptr<TrilhaVideo>> PublicarVideo(std::string_view quemPede, base::ByteView k,
                                                        int l, int a,
                                                        std::function<void()> pedirChave) override {
    // Copied before the move below, which would leave the parameter unusable.
    chave = pedirChave;
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    auto r = ligacao::PublicarVideo(pub, quemPede, k, l, a, std::move(pedirChave));
    if (r) trilha = *r;
    return r;
  }
};

struct FonteTeste {
  std::shared_ptr<SalaAnotada> sala = std::make_shared<SalaAnotada>();
  // Borrowed: the source receives the unique_ptr and this only points into it. Null until
  // NovoTique has run, so tests use it after Iniciar.
  TiqueManual* tique = nullptr;
  std::shared_ptr<FonteVideoSala> fonte = std::make_shared<FonteVideoSala>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> pedidos;  // n de cada Quadros
  std::vector<Erro> erros;
  std::vector<int> chaves;
  int saiu = 0;

  // Wires every callback to this object. They capture this, so the fixture has to stay in place
  // while the source runs.
  FonteTeste() {
    fonte->Lig = sala;
    fonte->L = 640;
    fonte->A = 480;
    fonte->NovoTique = [this](Duracao d) {
      EXPECT_EQ(d, IntervaloPadrao);
      auto t = std::make_unique<TiqueManual>();
      // Taken before ownership leaves with the return.
      tique = t.get();
      return t;
    };
    fonte->Erro = [this](const Erro& e) {
      std::lock_guard l(mu);
      erros.push_back(e);
      cv.notify_all();
    };
    fonte->Saiu = [this] {
      std::lock_guard l(mu);
      ++saiu;
      cv.notify_all();
    };
    // Does not notify, so Esperar cannot be relied on to wake for chaves; the test reads it after
    // calling the callbacks itself.
    fonte->PedirChave = [this](int m) {
      std::lock_guard l(mu);
      chaves.push_back(m);
    };
  }
  // Stopping in the destructor body ends the loop while mu, cv and the vectors still exist;
  // members are destroyed only afterwards.
  ~FonteTeste() { fonte->Parar(); }
  template <class P>
  bool Esperar(P p) {
    std::unique_lock l(mu);
    // The predicate runs with mu held, so it may read the fields directly but must not lock mu.
    // False means that Folga ran out.
    return cv.wait_for(l, Folga, p);
  }
};

// Covers the life of a source: it needs its fields set, starts once, and does not start again
// after a stop.
TEST(FonteVideoSala, RegrasDoComeco) {
  FonteVideoSala semNada;
  EXPECT_EQ(semNada.Iniciar("fone", kDeTeste()), ErrFonteIncompleta);

  FonteTeste t;
  t.fonte->Quadros = [](std::int64_t) { return Bytes{}; };
  ASSERT_FALSE(t.fonte->Iniciar("fone", kDeTeste()));
  EXPECT_EQ(t.fonte->Iniciar("fone", kDeTeste()), ErrFonteComecou);
  t.fonte->Parar();
  EXPECT_EQ(t.fonte->Iniciar("fone", kDeTeste()), ErrFonteParada);

  FonteTeste recusada;
  recusada.fonte->Quadros = t.fonte->Quadros;
  // The source was complete, so this error comes from the publication itself and reaches the
  // caller unchanged.
  EXPECT_EQ(recusada.fonte->Iniciar("ruvo:eu", kDeTeste()), ErrVideoQuemPede);
  recusada.fonte->Parar();  // parar sem ter começado: nada a esperar
}

// Four ticks ask for n = 0 to 3. Frames 0 and 3 are written, 1 is empty and skipped without an
// error, and 2 is refused, giving two exits and one error.
TEST(FonteVideoSala, TiquesViramQuadrosEscritos) {
  FonteTeste t;
  t.fonte->Quadros = [&](std::int64_t n) {
    {
      std::lock_guard l(t.mu);
      t.pedidos.push_back(n);
    }
    if (n == 1) return Bytes{};                                    // nada neste tique
    if (n == 2) return Bytes{0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f};  // sem fatia: recusado
    return quadroIDR();
  };
  ASSERT_FALSE(t.fonte->Iniciar("fone", kDeTeste()));
  for (int i = 0; i < 4; ++i) t.tique->Tique();
  // The error belongs to n = 2 and the second exit to n = 3, so both together mean that all four
  // ticks were handled. The loop then waits for a fifth that never comes.
  ASSERT_TRUE(t.Esperar([&] { return t.saiu == 2 && t.erros.size() == 1; }));
  EXPECT_EQ(t.pedidos, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(t.erros[0], ErrQuadroSemCifra);
  EXPECT_EQ(t.fonte->Escritos(), 2);

  // Troca de monitor e PLI do celular chegam à bomba; o PLI pede o monitor
  // da última troca.
  t.fonte->TrocarTela(7, 2);
  // Calls the very callback the track was given, as a PLI would, without needing a network.
  t.sala->chave();
  t.fonte->Parar();
  t.sala->chave();  // depois do Parar: nada
  std::lock_guard l(t.mu);
  // One 2 from the switch and one from the PLI. The call made after Parar must not add a third.
  EXPECT_EQ(t.chaves, (std::vector<int>{2, 2}));
}

// Holds the loop inside Quadros while another thread stops the source, which fixes the order of
// events without relying on timing.
TEST(FonteVideoSala, PararDuranteUmQuadroEsperaOLacoTerminar) {
  FonteTeste t;
  std::promise<void> dentro;
  std::promise<void> soltar;
  auto solto = soltar.get_future().share();
  t.fonte->Quadros = [&](std::int64_t) {
    // A promise can be set only once, so this test gives a single tick.
    dentro.set_value();
    solto.wait();
    return quadroIDR();
  };
  ASSERT_FALSE(t.fonte->Iniciar("fone", kDeTeste()));
  t.tique->Tique();
  // From here on the loop is known to be inside Quadros.
  dentro.get_future().wait();

  // Parar blocks until the frame is released, so it needs its own thread; called here it would
  // never let the test reach soltar.
  auto parando = std::async(std::launch::async, [&] { t.fonte->Parar(); });
  // A trilha para primeiro (despublicada, chave apagada); o Parar espera o laço.
  const auto despublicada = [&] {
    std::lock_guard l(t.sala->pub->mu);
    return !t.sala->pub->pedidos.empty() && t.sala->pub->pedidos.back() == "despublicar TR_sid";
  };
  // Polls for up to 20 seconds, 2000 times 10 ms.
  for (int i = 0; i < 2000 && !despublicada(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(despublicada());
  // The track is already unpublished, yet Parar has not returned: it is still waiting for the
  // loop.
  EXPECT_EQ(parando.wait_for(50ms), std::future_status::timeout);
  soltar.set_value();
  parando.get();
  // O quadro em curso não saiu, nem foi contado como falha.
  EXPECT_EQ(t.fonte->Escritos(), 0);
  EXPECT_EQ(t.saiu, 0);
  EXPECT_TRUE(t.erros.empty());
  t.fonte->Parar();  // o segundo não faz nada
}

// A fonte sobre Real e o cliente de verdade, contra o servidor de sala da
// bancada: a trilha só para quem pede, cifrada, e o PLI pede chave.
TEST(Bancada, FontePublicaATrilhaDaTelaSoParaQuemPede) {
  roomclient::testing::Bench bancada;
  auto real = std::make_shared<Real>();
  real->ConectarSala = [](std::string_view url, std::string_view token,
                          roomclient::RoomCallback cb) {
    roomclient::JoinOptions o;
    // Keeps the connection on the local machine, where the bench server runs.
    o.LoopbackOnly = true;
    return roomclient::ConnectToRoomWithToken(url, token, std::move(cb), o);
  };
  Passe p;
  p.Motor = bancada.url();
  p.Token = bancada.Token("ruvo:agente");
  p.QuemPede = "fone";
  auto sair = real->Entrar(p, ChamadasSala{});
  ASSERT_TRUE(sair.ok()) << sair.error().Text();

  auto fonte = std::make_shared<FonteVideoSala>();
  // Atomic because the PLI arrives on the track's RTCP task while this thread polls the value.
  std::atomic<int> chaves{0};
  fonte->Lig = real;
  fonte->L = 1280;
  fonte->A = 720;
  fonte->Quadros = [](std::int64_t) { return quadroIDR(); };
  fonte->PedirChave = [&](int) { ++chaves; };
  ASSERT_FALSE(fonte->Iniciar("fone", kDeTeste()));

  auto perm = bancada.NextFor("permission", "ruvo:agente");
  ASSERT_TRUE(perm);
  const auto& tp = (*perm)["permission"]["trackPermissions"];
  ASSERT_EQ(tp.size(), 1u);
  EXPECT_EQ(tp[0]["participantIdentity"], "fone");
  EXPECT_EQ(tp[0]["allTracks"], true);
  auto pub = bancada.NextFor("track_published", "ruvo:agente");
  ASSERT_TRUE(pub);
  const std::string sid = (*pub)["sid"];

  auto ps = bancada.Call({{"t", "participants"}, {"room", "sala"}});
  // Without this flag the test would pass if no track matched, since the checks inside the loop
  // would never run.
  bool achou = false;
  for (const auto& part : ps["participants"]) {
    for (const auto& tr : part["tracks"]) {
      if (tr["sid"] != sid) continue;
      achou = true;
      EXPECT_EQ(tr["name"], "tela-do-pc");
      EXPECT_EQ(tr["source"], "SCREEN_SHARE");
      EXPECT_EQ(tr["encryption"], "GCM");
      EXPECT_EQ(tr["width"], 1280);
      EXPECT_EQ(tr["height"], 720);
    }
  }
  EXPECT_TRUE(achou);

  int pacotes = 0;
  // Waits up to 10 seconds for ten RTP packets, proof that encrypted frames really leave. A track
  // without the counter reads as 0.
  for (int i = 0; i < 200 && pacotes < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto st = bancada.Call({{"t", "track_stats"}, {"identity", "ruvo:agente"}});
    for (const auto& tr : st["tracks"]) pacotes = tr.value("rtpPackets", 0);
  }
  EXPECT_GE(pacotes, 10);
  // The full path of a key request: the server sends a PLI, the track's handler accepts it, and
  // the source calls PedirChave.
  bancada.Call(
      {{"t", "send_rtcp"}, {"identity", "ruvo:agente"}, {"trackSid", sid}, {"kind", "pli"}});
  for (int i = 0; i < 400 && chaves == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(chaves.load(), 1);

  // The source stops before the room is left, so the server can still report the unpublish.
  fonte->Parar();
  auto fora = bancada.NextFor("track_unpublished", "ruvo:agente");
  ASSERT_TRUE(fora);
  EXPECT_EQ((*fora)["sid"], sid);
  EXPECT_GT(fonte->Escritos(), 0);
  (*sair)();
}

}  // namespace
}  // namespace ruvo::ligacao
