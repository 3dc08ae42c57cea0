// Ajudas inteiras, de ponta a ponta: o programa construído na área virtual,
// aberto pelo link de um bilhete do Zunto de teste, contra a bancada (sala,
// Zunto e o celular de quem ajuda). Cada teste confere o que o celular viu, o
// que a área virtual recebeu, o que o Zunto registrou, o diário e o código
// de saída.
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ruvo/cmd/ruvo/teste/bancada.h"
#include "ruvo/cmd/ruvo/teste/usuario.h"
#include "ruvo/sessao/avisos.h"

namespace ruvo::teste {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Espera cond ficar verdadeira, olhando a cada 20 ms, até o limite.
bool ate(const std::function<bool()>& cond, std::chrono::seconds limite = 30s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Um pixel RGB de um JPEG, decodificado pelo TurboJPEG.
struct Rgb {
  int r = -1, g = -1, b = -1;
};
Rgb pixelDoJpeg(const std::string& jpeg, int x, int y) {
  tjhandle h = tjInitDecompress();
  int l = 0, a = 0, sub = 0, cor = 0;
  Rgb out;
  const auto* dados = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, dados, jpeg.size(), &l, &a, &sub, &cor) == 0 && x < l && y < a) {
    std::vector<unsigned char> pix(static_cast<std::size_t>(l) * a * 3);
    if (tjDecompress2(h, dados, jpeg.size(), pix.data(), l, 0, a, TJPF_RGB, 0) == 0) {
      const unsigned char* p = &pix[(static_cast<std::size_t>(y) * l + x) * 3];
      out = {p[0], p[1], p[2]};
    }
  }
  tjDestroy(h);
  return out;
}

// Uma ajuda em curso: o bilhete, o programa rodando e o celular na sala.
struct Ajuda {
  json bilhete;
  std::unique_ptr<Usuario> u = std::make_unique<Usuario>();
  std::string erro;  // arquivo do erro padrão do programa
  pid_t pid = -1;
  std::string celular;  // o nome do celular na bancada

  Ajuda() = default;
  Ajuda(Ajuda&&) = default;
  ~Ajuda() {
    // Um teste que falhou mostra o diário do programa.
    if (u && ::testing::Test::HasFailure()) {
      std::fprintf(stderr, "--- diário do programa ---\n%s---\n", ler(u->Diario()).c_str());
    }
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  json Estado() const {
    const std::string r = PedirAoControle(u->Controle(), "estado");
    return r.empty() ? json() : json::parse(r, nullptr, false);
  }
  std::string Controle(const std::string& pedido) const {
    return PedirAoControle(u->Controle(), pedido);
  }
  // Parar ou atalho: o programa pode sair antes de o controle responder, e
  // quem confere é o motivo do fim.
  void Apertar(const std::string& botao) const { (void)PedirAoControle(u->Controle(), botao); }
  Saida Fim() {
    Saida s = u->Esperar(pid, erro);
    pid = -1;
    return s;
  }
  std::string Diario() const { return ler(u->Diario()); }
  bool Diz(const std::string& linha) const {
    const auto ls = u->Linhas();
    return std::find(ls.begin(), ls.end(), linha) != ls.end();
  }
};

class AjudaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { b = new BancadaToda(); }
  static void TearDownTestSuite() {
    delete b;
    b = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(b->Pronta()) << "a bancada não subiu"; }

  // Emite o bilhete, roda o programa com o link e põe o celular na sala.
  Ajuda Comecar(json opcoesBilhete, std::vector<std::string> ambiente, json auto_ = "auto") {
    Ajuda a;
    json pedido = {{"t", "portal_ticket"}};
    pedido.update(opcoesBilhete);
    a.bilhete = b->Ok(pedido);
    a.u->extra = std::move(ambiente);
    a.erro = (a.u->raiz / "erro-programa").string();
    a.pid = a.u->Comecar(RUVO_EXE_ZUNTO, {a.bilhete["link"]}, a.erro);
    const json entrou = b->Ok({{"t", "phone_join"},
                               {"help", a.bilhete["help"]},
                               {"dir", (a.u->raiz / "celular").string()},
                               {"auto", auto_},
                               {"timeoutMs", 30000}});
    a.celular = entrou.value("name", "");
    return a;
  }

  json Celular(const Ajuda& a, json pedido) {
    pedido["name"] = a.celular;
    return b->Ok(std::move(pedido));
  }

  // Um comando do celular que move o ponteiro, repetido até a área virtual
  // mostrar o ponteiro lá (antes da confirmação a sessão barra).
  bool MoverAte(const Ajuda& a, double x, double y, int px, int py) {
    return ate([&] {
      Celular(a,
              {{"t", "phone_command"}, {"json", {{"v", 1}, {"t", "mover"}, {"x", x}, {"y", y}}}});
      return ate([&] { return a.Estado()["ponteiro"] == json::array({px, py}); }, 1s);
    });
  }

  static BancadaToda* b;
};

BancadaToda* AjudaTest::b = nullptr;

// Só fotos: o celular vê a área virtual (com a faixa) e confirma; mover,
// botão e texto com acentos chegam à área; Parar na faixa termina a ajuda
// com o aviso ao Zunto.
TEST_F(AjudaTest, FotosComandosEPararNaFaixa) {
  Ajuda a = Comecar({{"video", false}}, {"RUVO_MONITORES=1280x720"});
  const json foto =
      Celular(a, {{"t", "phone_photo"}, {"last", true}, {"timeoutMs", 30000}})["photo"];
  EXPECT_EQ(foto["width"], 1280);
  EXPECT_EQ(foto["height"], 720);
  // A faixa vermelha no alto da foto.
  const Rgb faixa = pixelDoJpeg(ler(foto["file"].get<std::string>()), 5, 20);
  EXPECT_GT(faixa.r, 150);
  EXPECT_LT(faixa.g, 90);
  EXPECT_LT(faixa.b, 90);

  // px = round(0,25 × 1279) = 320, py = round(0,75 × 719) = 539.
  ASSERT_TRUE(MoverAte(a, 0.25, 0.75, 320, 539)) << a.Estado().dump();
  Celular(a, {{"t", "phone_command"},
              {"json", {{"v", 1}, {"t", "botao"}, {"b", "esq"}, {"acao", "desce"}}}});
  EXPECT_TRUE(ate([&] { return a.Estado()["botoes"] == json::array({"esq"}); }));
  Celular(a, {{"t", "phone_command"},
              {"json", {{"v", 1}, {"t", "botao"}, {"b", "esq"}, {"acao", "sobe"}}}});
  EXPECT_TRUE(ate([&] { return a.Estado()["botoes"] == json::array(); }));

  const std::string texto = "olá, ação é çá 😀";
  Celular(a, {{"t", "phone_command"}, {"json", {{"v", 1}, {"t", "texto"}, {"s", texto}}}});
  EXPECT_TRUE(ate([&] { return a.Estado()["texto"] == texto; })) << a.Estado().dump();
  // A foto seguinte mostra a área mudada.
  const json depois = Celular(a, {{"t", "phone_photo"}, {"timeoutMs", 30000}})["photo"];
  EXPECT_NE(depois["digest"], foto["digest"]);

  a.Apertar("parar");
  const Saida s = a.Fim();
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(s.erro, "");  // "pessoa apertou Parar" não mostra caixa
  EXPECT_TRUE(a.Diz("fim: pessoa apertou Parar"));
  const json reg = b->Ok({{"t", "portal_records"}, {"help", a.bilhete["help"]}});
  EXPECT_EQ(reg["stops"].size(), 1u) << reg.dump();
  EXPECT_GE(reg["leases"]["count"].get<int>(), 1);
  for (const auto& l : a.u->Linhas()) {
    EXPECT_THAT(l, Not(HasSubstr(texto)));  // o texto digitado nunca vai ao diário
  }
  b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
}

// Vídeo: o celular decodifica quadros cifrados e confirma a geração; a troca
// de monitor sobe a geração e os comandos seguem no monitor novo; o atalho
// termina a ajuda avisando o Zunto.
TEST_F(AjudaTest, VideoTrocaDeMonitorEAtalho) {
  Ajuda a = Comecar({{"video", true}}, {"RUVO_MONITORES=1280x720,800x600+1280+0"});
  json v;
  ASSERT_TRUE(ate([&] {
    v = Celular(a, {{"t", "phone_video"}})["video"];
    return v.value("decoded", 0) > 0 && v["lastConfirmed"].is_object();
  })) << v.dump();
  const int g0 = v["lastConfirmed"]["g"];
  EXPECT_EQ(v["width"], 1280);
  ASSERT_TRUE(MoverAte(a, 0.5, 0.5, 640, 360)) << a.Estado().dump();

  Celular(a, {{"t", "phone_command"}, {"json", {{"v", 1}, {"t", "tela"}, {"n", 1}}}});
  ASSERT_TRUE(ate([&] {
    v = Celular(a, {{"t", "phone_video"}})["video"];
    return v["lastConfirmed"].is_object() && v["lastConfirmed"]["g"].get<int>() > g0 &&
           v.value("width", 0) == 800;
  })) << v.dump()
      << a.Diario() << Celular(a, {{"t", "phone_state"}}).dump();
  // px = 1280 + round(0,5 × 799) = 1680, py = round(0,5 × 599) = 300.
  ASSERT_TRUE(MoverAte(a, 0.5, 0.5, 1680, 300)) << a.Estado().dump();

  // Todo quadro que chegou abriu com a chave do quadro: nenhum saiu claro.
  v = Celular(a, {{"t", "phone_video"}})["video"];
  EXPECT_GE(v["decrypted"].get<int>(), 3) << v.dump();
  EXPECT_EQ(v["decrypted"], v["units"]) << v.dump();
  EXPECT_TRUE(v["refused"].empty()) << v.dump();

  a.Apertar("atalho");
  const Saida s = a.Fim();
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(s.erro, caixaDoFim(MotivoAtalho));
  EXPECT_TRUE(a.Diz("fim: atalho de parada"));
  EXPECT_EQ(b->Ok({{"t", "portal_records"}, {"help", a.bilhete["help"]}})["stops"].size(), 1u);
  b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
}

// Sem duplicação da tela o vídeo não começa e a ajuda segue com fotos da
// reserva; um vídeo que cai no meio também volta para fotos.
TEST_F(AjudaTest, VideoQueNaoComecaOuCaiViraFotos) {
  {
    Ajuda a = Comecar({{"video", true}}, {"RUVO_MONITORES=1280x720", "RUVO_DUPLICACAO=falha"});
    const json foto =
        Celular(a, {{"t", "phone_photo"}, {"last", true}, {"timeoutMs", 30000}})["photo"];
    EXPECT_EQ(foto["width"], 1280);
    ASSERT_TRUE(MoverAte(a, 0, 0, 0, 0));
    a.Apertar("parar");
    EXPECT_EQ(a.Fim().codigo, 0);
    EXPECT_FALSE(a.Diz("vídeo da tela no ar: só quem pediu assiste"));
    b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
  }
  Ajuda a = Comecar({{"video", true}}, {"RUVO_MONITORES=1280x720"});
  ASSERT_TRUE(ate([&] {
    return Celular(a, {{"t", "phone_video"}})["video"].value("decoded", 0) > 0;
  }));
  EXPECT_EQ(a.Controle("duplicacao quebrar"), "ok");
  EXPECT_TRUE(b->Evento("phone_control", [&](const json& m) {
    return m["name"] == a.celular && m["kind"] == "video_caiu";
  }));
  const json foto = Celular(a, {{"t", "phone_photo"}, {"timeoutMs", 30000}})["photo"];
  EXPECT_EQ(foto["width"], 1280);
  ASSERT_TRUE(MoverAte(a, 1, 1, 1279, 719));
  a.Apertar("parar");
  EXPECT_EQ(a.Fim().codigo, 0);
  b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
}

// A vida: o Zunto que para de responder encerra a ajuda pelo prazo; o que
// manda encerrar, na hora.
TEST_F(AjudaTest, ZuntoParaDeConfirmarOuEncerra) {
  struct Caso {
    json vida;
    Motivo motivo;
  };
  const Caso casos[] = {
      {{{"answer", false}}, MotivoZuntoParou},
      {{{"fim", true}}, MotivoZuntoEncerrou},
  };
  for (const Caso& c : casos) {
    Ajuda a = Comecar({{"video", false}}, {"RUVO_MONITORES=1280x720"});
    ASSERT_TRUE(MoverAte(a, 0, 0, 0, 0)) << c.motivo;
    json pedido = {{"t", "portal_lease"}, {"help", a.bilhete["help"]}};
    pedido.update(c.vida);
    b->Ok(pedido);
    const Saida s = a.Fim();
    EXPECT_EQ(s.codigo, 0) << c.motivo;
    EXPECT_EQ(s.erro, caixaDoFim(c.motivo));
    EXPECT_EQ(a.u->Linhas().back(), "fim: " + c.motivo);
    // Só a pessoa que para avisa o Zunto.
    EXPECT_EQ(b->Ok({{"t", "portal_records"}, {"help", a.bilhete["help"]}})["stops"].size(), 0u);
    b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
  }
}

// A sala: quem pede sai; a sala manda embora.
TEST_F(AjudaTest, SalaQuemPedeSaiOuSalaFecha) {
  {
    Ajuda a = Comecar({{"video", false}}, {"RUVO_MONITORES=1280x720"});
    ASSERT_TRUE(MoverAte(a, 0, 0, 0, 0));
    b->Ok({{"t", "phone_leave"}, {"name", a.celular}});
    const Saida s = a.Fim();
    EXPECT_EQ(s.erro, caixaDoFim(MotivoTarumoParou));
    EXPECT_EQ(a.u->Linhas().back(), "fim: " + MotivoTarumoParou);
  }
  {
    Ajuda a = Comecar({{"video", false}}, {"RUVO_MONITORES=1280x720"});
    ASSERT_TRUE(MoverAte(a, 0, 0, 0, 0));
    b->Ok({{"t", "leave"},
           {"identity", a.bilhete["agentIdentity"]},
           {"room", a.bilhete["room"]},
           {"action", "DISCONNECT"},
           {"reason", "ROOM_DELETED"}});
    const Saida s = a.Fim();
    EXPECT_EQ(s.codigo, 0);
    EXPECT_EQ(s.erro, caixaDoFim(MotivoSalaFechou));
    EXPECT_EQ(a.u->Linhas().back(), "fim: " + MotivoSalaFechou);
    b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
  }
}

// O sinal cai e a primeira retomada é recusada duas vezes com a vaga
// ocupada: a ajuda segue, e os comandos do celular voltam a chegar pela
// conexão de assinante reiniciada.
TEST_F(AjudaTest, RetomadaComVagaOcupadaSegue) {
  Ajuda a = Comecar({{"video", false}}, {"RUVO_MONITORES=1280x720"});
  ASSERT_TRUE(MoverAte(a, 0, 0, 0, 0));
  b->Ok({{"t", "refuse_resumes"}, {"count", 2}});
  b->Ok({{"t", "drop_signal"},
         {"identity", a.bilhete["agentIdentity"]},
         {"room", a.bilhete["room"]}});
  EXPECT_TRUE(b->Evento(
      "resumed", [&](const json& m) { return m["identity"] == a.bilhete["agentIdentity"]; }));
  const bool moveu = MoverAte(a, 1, 1, 1279, 719);
  if (!moveu) {
    while (auto e = b->Evento("ice", nullptr, 0s)) std::fprintf(stderr, "%s\n", e->dump().c_str());
    std::fprintf(stderr, "%s\n", Celular(a, {{"t", "phone_state"}}).dump().c_str());
  }
  ASSERT_TRUE(moveu);
  a.Apertar("parar");
  EXPECT_EQ(a.Fim().codigo, 0);
  EXPECT_EQ(a.u->Linhas().back(), "fim: " + MotivoApertouParar);
  b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
}

// Um celular hostil: envelope repetido, chave e ajuda erradas, lixo, pacote
// de outra identidade e 150 comandos de uma vez. Tudo recusado e contado,
// nada injetado além da janela de 100 por segundo, e a ajuda segue.
TEST_F(AjudaTest, PacotesHostisSaoBarradosEAAjudaSegue) {
  Ajuda a = Comecar({{"video", false}}, {"RUVO_MONITORES=1280x720"});
  ASSERT_TRUE(MoverAte(a, 0, 0, 0, 0));
  for (const char* tipo : {"replay", "garbage", "wrongkey", "wronghelp", "wrongfamily"}) {
    Celular(a, {{"t", "phone_hostile"}, {"kind", tipo}});
  }
  b->Ok({{"t", "virtual_join"}, {"room", a.bilhete["room"]}, {"identity", "intruso"}});
  b->Ok({{"t", "virtual_send"},
         {"from", "intruso"},
         {"to", {a.bilhete["agentIdentity"]}},
         {"topic", "tela"},
         {"payload", "AQIDBA=="}});
  // Dá tempo à janela de ritmo de esvaziar antes da rajada.
  std::this_thread::sleep_for(1100ms);
  const std::uint64_t antes = a.Estado()["injetados"];
  Celular(a, {{"t", "phone_hostile"}, {"kind", "burst"}, {"n", 150}});
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t depois = a.Estado()["injetados"];
  EXPECT_GE(depois - antes, 1u);
  EXPECT_LE(depois - antes, 100u);
  ASSERT_TRUE(MoverAte(a, 1, 1, 1279, 719));

  a.Apertar("parar");
  EXPECT_EQ(a.Fim().codigo, 0);
  const auto ls = a.u->Linhas();
  const auto contagem = std::find_if(ls.begin(), ls.end(), [](const std::string& l) {
    return l.rfind("comandos obedecidos: ", 0) == 0;
  });
  ASSERT_NE(contagem, ls.end());
  int obedecidos = -1, barrados = -1;
  ASSERT_EQ(std::sscanf(contagem->c_str(), "comandos obedecidos: %d, barrados: %d", &obedecidos,
                        &barrados),
            2);
  EXPECT_GE(barrados, 50 + 5) << *contagem;
  b->Chamar({{"t", "virtual_leave"}, {"identity", "intruso"}});
  b->Chamar({{"t", "phone_leave"}, {"name", a.celular}});
}

// A demonstração do README (make demo usa o mesmo roteiro com o programa de
// entrega), com a página conferida no Chromium sem janela: mostra a imagem
// da área virtual que o celular desenhou.
TEST(Demonstracao, RodaDoComecoAoFimEAPaginaMostraATela) {
  const std::string cmd = std::string("node ") + BANCADA_DIR + "/demo.mjs --agente " +
                          RUVO_EXE_ZUNTO + " --checar-pagina --limpar 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string saida;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) saida.append(buf, n);
  const int st = pclose(f);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << saida;
  EXPECT_THAT(saida, HasSubstr("demonstração completa."));
  EXPECT_THAT(saida, ::testing::ContainsRegex("a página mostra a tela do celular .*ok: imagem"));
  EXPECT_THAT(saida, HasSubstr("fim: pessoa apertou Parar"));
}

}  // namespace
}  // namespace ruvo::teste
