// O programa construído, rodado como caixa-preta: códigos de saída de cada
// modo, o diário, as caixas (no erro padrão, na área virtual), a instância
// única e uma ajuda que chega até o Zunto de teste.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "ruvo/cmd/ruvo/teste/usuario.h"
#include "ruvo/ligacao/teste/servidor.h"
#include "ruvo/sessao/avisos.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ruvo::ligacao::teste::PedidoRecebido;
using ruvo::ligacao::teste::Resposta;
using ruvo::ligacao::teste::Servidor;
using ruvo::teste::caixa;
using ruvo::teste::caixaDoFim;
using ruvo::teste::ler;
using ruvo::teste::Saida;
using ruvo::teste::Usuario;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string Zunto = "http://127.0.0.1:" + std::to_string(RUVO_PORTA_TESTE);
const std::string Pergunta =
    "Instalar o programa de ajuda remota da VEXA para este usuário do Windows?\n\nNão precisa de "
    "administrador, não liga junto com o Windows e só funciona quando você aceitar uma ajuda.";
const std::string Instalado =
    "Instalado. Agora volte ao Zunto e peça a ajuda de novo.\n\nPara remover: Configurações > "
    "Aplicativos.";
const std::string Removido = "Programa de controle remoto da VEXA removido deste usuário.";

// Um link válido para o Zunto de teste (esquema em maiúsculas: o programa o
// passa adiante sem mudar, e quem lê compara o esquema sem caixa).
std::string link(const std::string& bilhete) {
  return "VEXA-ZUNTO://aceitar?b=" + bilhete + "&n=Ana&s=" + Zunto;
}

std::string passe() {
  const std::string chave = base::EncodeBase64URL(base::Bytes(32, 0x42));
  nlohmann::json j = {{"ok", true},
                      {"passe", "tok"},
                      {"sala", "sala-1"},
                      {"motor", "ws://127.0.0.1:9"},
                      {"identidade", "pc-1"},
                      {"quem_pede", "tel-1"},
                      {"nome_quem_pede", "Ana"},
                      {"chave", chave},
                      {"ajuda", "aj-1"},
                      {"video", true},
                      {"vida", {{"conexao", "con-1"}, {"segredo", "seg-1"}}}};
  return j.dump();
}

TEST(Programa, LinhaDeComandoDesconhecidaSai2SemNada) {
  const std::vector<std::vector<std::string>> casos = {{"--INSTALAR"},
                                                       {"--instalar", "x"},
                                                       {"vexa-zunto:", "x"},
                                                       {"--desinstalar", "--instalar"},
                                                       {"ajuda"},
                                                       {""},
                                                       {"vexa-zunto"},
                                                       {"-instalar"}};
  for (const auto& args : casos) {
    Usuario u;
    const Saida s = u.Rodar(RUVO_EXE_ZUNTO, args);
    EXPECT_EQ(s.codigo, 2) << args[0];
    EXPECT_EQ(s.erro, "") << args[0];
    EXPECT_FALSE(fs::exists(u.Diario())) << args[0];
  }
}

TEST(Programa, SemArgumentoPerguntaEResposta_NaoNaoInstala) {
  Usuario u;
  const Saida s = u.Rodar(RUVO_EXE, {});
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(s.erro, caixa(Pergunta));
  EXPECT_FALSE(fs::exists(u.Instalado()));
  EXPECT_FALSE(fs::exists(u.Diario()));
}

TEST(Programa, InstalaReinstalaDaCopiaEDesinstala) {
  Usuario u;
  Saida s = u.Rodar(RUVO_EXE, {"--instalar"});
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(s.erro, caixa(Instalado));
  ASSERT_TRUE(fs::exists(u.Instalado()));
  EXPECT_EQ(ler(u.Instalado()), ler(RUVO_EXE));
  const auto entrada = u.raiz / "dados" / "applications" / "vexa-zunto-ruvo.desktop";
  EXPECT_THAT(ler(entrada), HasSubstr("MimeType=x-scheme-handler/vexa-zunto;\n"));
  EXPECT_THAT(ler(u.raiz / "config" / "mimeapps.list"),
              HasSubstr("x-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;"));

  // A cópia instalada se instala de novo sem copiar nada.
  s = u.Rodar(u.Instalado().string(), {"--instalar"});
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(u.Linhas(), (std::vector<std::string>{"instalado em " + u.Instalado().string(),
                                                  "instalado em " + u.Instalado().string()}));

  s = u.Rodar(u.Instalado().string(), {"--desinstalar"});
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(s.erro, caixa(Removido));
  EXPECT_FALSE(fs::exists(u.Instalado().parent_path()));
  EXPECT_FALSE(fs::exists(entrada));
  EXPECT_THAT(ler(u.raiz / "config" / "mimeapps.list"), Not(HasSubstr("vexa-zunto")));

  // Nada instalado: desinstalar ainda dá certo.
  s = u.Rodar(RUVO_EXE, {"--desinstalar"});
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(s.erro, caixa(Removido));
}

TEST(Programa, InstalacaoQueFalhaSai1ComACaixa) {
  Usuario u;
  // A pasta de dados é um arquivo: não dá para criar a pasta do programa.
  std::ofstream(u.raiz / "arquivo") << "x";
  u.extra = {"XDG_DATA_HOME=" + (u.raiz / "arquivo").string()};
  const Saida s = u.Rodar(RUVO_EXE, {"--instalar"});
  EXPECT_EQ(s.codigo, 1);
  EXPECT_THAT(s.erro, HasSubstr("[VEXA Zunto] Não consegui instalar: "));
  EXPECT_FALSE(fs::exists(u.Diario()));
}

TEST(Programa, SemEnderecoDoZuntoSai3) {
  Usuario u;
  const Saida s = u.Rodar(RUVO_EXE, {"vexa-zunto://aceitar?b=x"});
  EXPECT_EQ(s.codigo, 3);
  EXPECT_EQ(s.erro, caixaDoFim(ruvo::MotivoSemEndereco));
  const auto linhas = u.Linhas();
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_THAT(linhas[0], HasSubstr("programa aberto pelo Zunto (versão 1.08.1 (27/11)"));
  EXPECT_EQ(linhas[1], "fim: programa sem endereço do Zunto gravado");
}

// O diário diz por que o link foi recusado; a caixa é a mesma nos dois casos.
TEST(Programa, LinkRecusadoTerminaAAjudaComACaixa) {
  const std::pair<std::string, std::string> casos[] = {
      {"vexa-zunto:", "link recusado: link inválido"},
      {"vexa-zunto://aceitar?b=bilhete_de_teste-0123456789&s=https://outro.example",
       "link recusado: link de outro servidor"},
  };
  for (const auto& [arg, recusa] : casos) {
    Usuario u;
    const Saida s = u.Rodar(RUVO_EXE_ZUNTO, {arg});
    EXPECT_EQ(s.codigo, 0) << arg;
    EXPECT_EQ(s.erro, caixaDoFim(ruvo::MotivoLinkInvalido)) << arg;
    const auto linhas = u.Linhas();
    ASSERT_GE(linhas.size(), 3u) << arg;
    EXPECT_EQ(linhas[linhas.size() - 3], recusa);
    EXPECT_EQ(linhas[linhas.size() - 2], "comandos obedecidos: 0, barrados: 0") << arg;
    EXPECT_EQ(linhas.back(), "fim: link inválido ou de outro servidor") << arg;
    for (const auto& l : linhas) EXPECT_THAT(l, Not(HasSubstr("o Windows bloqueou")));
  }
}

// Uma ajuda de verdade até onde esta máquina vai: o link chega ao Zunto de
// teste, o passe volta e a entrada na sala falha (o motor do passe não atende). A
// troca fica presa até o teste soltar, e nesse meio tempo uma segunda ajuda
// encontra a primeira e o controle da área virtual responde.
TEST(Programa, AjudaChegaAoZuntoESegundaInstanciaRecusa) {
  std::mutex mu;
  std::condition_variable cv;
  bool chegou = false, solto = false;
  Servidor zunto(
      [&](const PedidoRecebido& p) -> std::optional<std::string> {
        if (p.Alvo == "/api/ruvo/troca") {
          std::unique_lock l(mu);
          chegou = true;
          cv.notify_all();
          cv.wait(l, [&] { return solto; });
          return Resposta(200, passe());
        }
        return Resposta(200, R"({"ok":true,"ajuda":"aj-1","conexao":"con-1","n":1})");
      },
      nullptr, RUVO_PORTA_TESTE);

  // Uma asserção que sai no meio não deixa a troca presa nem o programa vivo.
  pid_t primeira = -1;
  struct Soltar {
    std::function<void()> f;
    ~Soltar() { f(); }
  } soltar{[&] {
    {
      std::lock_guard l(mu);
      solto = true;
    }
    cv.notify_all();
    if (primeira > 0 && waitpid(primeira, nullptr, WNOHANG) == 0) {
      kill(primeira, SIGKILL);
      waitpid(primeira, nullptr, 0);
    }
  }};

  Usuario u;
  u.extra = {"RUVO_MONITORES=1280x720,800x600+1280+0"};
  const std::string bilhete = "bilhete_de_teste-0123456789";
  const std::string erro1 = (u.raiz / "erro-primeira").string();
  primeira = u.Comecar(RUVO_EXE_ZUNTO, {link(bilhete)}, erro1);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return chegou; }));
  }

  const Saida segunda = u.Rodar(RUVO_EXE_ZUNTO, {link(bilhete)});
  EXPECT_EQ(segunda.codigo, 0);
  EXPECT_EQ(segunda.erro, caixaDoFim(ruvo::MotivoOutraInstancia));

  // O controle da área virtual da primeira: só do dono, e o estado dela.
  EXPECT_EQ(fs::status(u.Controle()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Controle que não responde: o pedido desiste e o teste falha, sem travar.
  const std::string resposta = ruvo::teste::PedirAoControle(u.Controle(), "estado");
  ASSERT_FALSE(resposta.empty()) << "o controle não respondeu a linha inteira";
  const auto estado = nlohmann::json::parse(resposta);
  EXPECT_EQ(estado.at("monitores"), "1280x720+0+0,800x600+1280+0");
  EXPECT_EQ(estado.at("faixa").at("mostrada"), false);

  {
    std::lock_guard l(mu);
    solto = true;
  }
  cv.notify_all();
  const Saida primeiraSaida = u.Esperar(primeira, erro1);
  primeira = -1;
  EXPECT_EQ(primeiraSaida.codigo, 0);
  EXPECT_EQ(primeiraSaida.erro, caixaDoFim(ruvo::MotivoNaoEntrou));

  const auto pedidos = zunto.Pedidos();
  ASSERT_FALSE(pedidos.empty());
  EXPECT_EQ(pedidos[0].Alvo, "/api/ruvo/troca");
  EXPECT_EQ(nlohmann::json::parse(pedidos[0].Corpo),
            nlohmann::json::parse(R"({"bilhete":")" + bilhete +
                                  R"(","monitores":[[1280,720],[800,600]],"protocolo":3})"));

  const auto linhas = u.Linhas();
  auto tem = [&](const std::string& l) {
    return std::find(linhas.begin(), linhas.end(), l) != linhas.end();
  };
  EXPECT_TRUE(tem("fim: já existe uma ajuda em andamento neste computador"));
  EXPECT_TRUE(tem("comandos obedecidos: 0, barrados: 0"));
  EXPECT_EQ(linhas.back(), "fim: não entrou na conexão da ajuda");
  for (const auto& l : linhas) {
    EXPECT_THAT(l, Not(HasSubstr("seg-1")));  // o segredo da vida nunca
  }
}

}  // namespace
