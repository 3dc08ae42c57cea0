#include "ruvo/plataforma/virtual/controle.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "ruvo/plataforma/virtual/desenho.h"

namespace ruvo::area_virtual {
namespace {

namespace fs = std::filesystem;

TEST(ResponderLinha, PedidosMalFormados) {
  Area area;
  const std::string invalidos = "erro " + ErrMonitoresInvalidos.Text();
  const std::pair<const char*, std::string> casos[] = {
      {"", "erro comando desconhecido"},
      {"Parar", "erro comando desconhecido"},
      {" parar", "erro comando desconhecido"},
      {"parar ", "erro comando desconhecido"},
      {"parar\r", "erro comando desconhecido"},
      {"estado x", "erro comando desconhecido"},
      {"mouse", "erro comando desconhecido"},
      {"mouse 1", "erro comando desconhecido"},
      {"mouse 1 2 3", "erro comando desconhecido"},
      {"mouse 1  2", "erro comando desconhecido"},
      {"mouse  1 2", "erro comando desconhecido"},
      {"mouse +1 2", "erro comando desconhecido"},
      {"mouse 1 2x", "erro comando desconhecido"},
      {"mouse 0x10 2", "erro comando desconhecido"},
      {"mouse 99999999999 2", "erro comando desconhecido"},
      {"marca", "erro comando desconhecido"},
      {"marca ", "erro comando desconhecido"},
      {"marca -1", "erro comando desconhecido"},
      {"marca 1 2", "erro comando desconhecido"},
      {"marca x", "erro comando desconhecido"},
      {"janela", "erro comando desconhecido"},
      {"janela 1", "erro comando desconhecido"},
      {"janela 1 2 3", "erro comando desconhecido"},
      {"janela 1 y", "erro comando desconhecido"},
      {"bloquear", "erro comando desconhecido"},
      {"bloquear 2", "erro comando desconhecido"},
      {"bloquear 1 ", "erro comando desconhecido"},
      {"monitores", "erro comando desconhecido"},
      {"monitores ", invalidos},
      {"monitores 10x10+0+0,10x10+5+5", invalidos},
      {"parar", "erro sem faixa"},
      {"atalho", "erro sem atalho"},
  };
  for (const auto& [linha, resposta] : casos) {
    EXPECT_EQ(ResponderLinha(area, linha), resposta) << '"' << linha << '"';
  }
  // Nada mudou.
  const Estado e = area.Ler();
  EXPECT_EQ(e.Monitores, (std::vector<Monitor>{{0, 0, 1920, 1080}}));
  EXPECT_FALSE(e.Bloqueada);
  EXPECT_EQ(e.Marca, 0u);
  EXPECT_EQ(e.Janela, (Ponto{0, 0}));
}

// "marca N" responde o instante do relógio da área e o bloco no monitor
// principal; o estado mostra a marca, a janela e a última injeção.
TEST(ResponderLinha, MarcaJanelaEInstantes) {
  RelogioManual relogio;
  Area area({{0, 0, 1280, 720}, {1280, 0, 1920, 1080}}, relogio.Funcao());
  const auto ns = [&] { return std::to_string(relogio.Agora().time_since_epoch().count()); };
  const Retangulo r = Dispor(1280, 720).Marca;
  const std::string bloco = " " + std::to_string(r.X) + " " + std::to_string(r.Y) + " " +
                            std::to_string(r.L) + " " + std::to_string(r.A);
  EXPECT_EQ(ResponderLinha(area, "marca 3"), "ok " + ns() + bloco);
  relogio.Avancar(2ms);
  EXPECT_EQ(ResponderLinha(area, "marca 4"), "ok " + ns() + bloco);
  EXPECT_EQ(ResponderLinha(area, "janela -30 12"), "ok");
  auto j = nlohmann::json::parse(ResponderLinha(area, "estado"));
  EXPECT_EQ(j["marca"], 4);
  EXPECT_EQ(j["janela"], nlohmann::json::array({-30, 12}));
  EXPECT_EQ(j["ultima_injecao_ns"], 0);

  relogio.Avancar(1ms);
  RegistroEntrada mover{};
  mover[20] = 0x01;  // MOUSEEVENTF_MOVE relativo, deslocamento 0
  ASSERT_TRUE(area.Aplicar(mover));
  j = nlohmann::json::parse(ResponderLinha(area, "estado"));
  EXPECT_EQ(j["ultima_injecao_ns"].dump(), ns());
  EXPECT_EQ(ResponderLinha(area, "marca 0").substr(0, 3), "ok ");
  EXPECT_EQ(area.Ler().Marca, 0u);
}

TEST(ResponderLinha, PedidosMudamAArea) {
  Area area;
  int paradas = 0, atalhos = 0;
  area.MostrarFaixa("Ajuda em andamento", [&] { ++paradas; });
  ASSERT_TRUE(area.RegistrarAtalho([&] { ++atalhos; }).has_value());
  const std::pair<const char*, const char*> passos[] = {
      {"monitores 1280x1024-1280+0,1920x1080", "ok"},
      {"mouse -5 7", "ok"},
      {"bloquear 1", "ok"},
      {"duplicacao quebrar", "ok"},
      {"esconder", "ok"},
      {"parar", "ok"},
      {"atalho", "ok"},
  };
  for (const auto& [linha, resposta] : passos) EXPECT_EQ(ResponderLinha(area, linha), resposta);
  EXPECT_EQ(paradas, 1);
  EXPECT_EQ(atalhos, 1);

  const auto j = nlohmann::json::parse(ResponderLinha(area, "estado"));
  EXPECT_EQ(j["monitores"], "1280x1024-1280+0,1920x1080+0+0");
  EXPECT_EQ(j["ponteiro"], nlohmann::json::array({-5, 7}));
  EXPECT_EQ(j["bloqueada"], true);
  EXPECT_EQ(j["atalho"], true);
  EXPECT_EQ(j["faixa"]["mostrada"], true);
  EXPECT_EQ(j["faixa"]["escondida"], true);
  EXPECT_EQ(j["faixa"]["visivel"], false);
  EXPECT_EQ(j["faixa"]["texto"], "Ajuda em andamento");
  EXPECT_EQ(j["bloqueados"], Bloqueados());
  EXPECT_EQ(j["duplicacao_quebrada"], true);
  EXPECT_TRUE(area.DuplicacaoQuebrada());
  for (const char* chave : {"botoes", "teclas", "texto", "roda", "injetados"}) {
    EXPECT_TRUE(j.contains(chave)) << chave;
  }

  EXPECT_EQ(ResponderLinha(area, "mostrar"), "ok");
  EXPECT_EQ(ResponderLinha(area, "bloquear 0"), "ok");
  EXPECT_EQ(ResponderLinha(area, "duplicacao consertar"), "ok");
  EXPECT_FALSE(area.DuplicacaoQuebrada());
  const auto k = nlohmann::json::parse(ResponderLinha(area, "estado"));
  EXPECT_EQ(k["faixa"]["visivel"], true);
  EXPECT_EQ(k["bloqueada"], false);
}

// Um cliente do soquete, com prazo de leitura só como rede de segurança.
class Cliente {
 public:
  explicit Cliente(const std::string& caminho) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un end{};
    end.sun_family = AF_UNIX;
    std::strncpy(end.sun_path, caminho.c_str(), sizeof end.sun_path - 1);
    conectado = ::connect(fd, reinterpret_cast<const sockaddr*>(&end), sizeof end) == 0;
    timeval prazo{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &prazo, sizeof prazo);
  }
  ~Cliente() { ::close(fd); }

  void Mandar(std::string_view s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Uma linha sem '\n'; nullopt no fim da conexão.
  std::optional<std::string> Linha() {
    for (;;) {
      if (const auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char c[4096];
      const ssize_t n = ::read(fd, c, sizeof c);
      if (n <= 0) return std::nullopt;
      buf.append(c, static_cast<std::size_t>(n));
    }
  }
  std::string Pedir(std::string_view pedido) {
    Mandar(std::string(pedido) + "\n");
    return Linha().value_or("<fim>");
  }

  int fd;
  bool conectado = false;
  std::string buf;
};

class ControleSoquete : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/ruvo-controle-XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    pasta = modelo;
    caminho = pasta + "/" + NomeControle;
  }
  void TearDown() override { fs::remove_all(pasta); }

  std::unique_ptr<Controle> Abrir() {
    auto c = Controle::Abrir(area, caminho);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // Destrói o controle numa tarefa à parte. Se ele ficar esperando um
  // cliente, o teste falha e os clientes dados são derrubados para soltá-lo,
  // em vez de travar.
  static void Destruir(std::unique_ptr<Controle>& c, std::initializer_list<Cliente*> clientes) {
    std::promise<void> feito;
    auto acabou = feito.get_future();
    std::thread t([&] {
      c.reset();
      feito.set_value();
    });
    if (acabou.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "o destrutor ficou esperando um cliente";
      for (Cliente* cli : clientes) ::shutdown(cli->fd, SHUT_RDWR);
    }
    t.join();
  }

  Area area;
  std::string pasta, caminho;
};

TEST_F(ControleSoquete, EstadoPararEModo) {
  auto c = Abrir();
  ASSERT_NE(c, nullptr);
  struct stat st {};
  ASSERT_EQ(::lstat(caminho.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600);

  std::atomic<int> paradas{0};
  // O callback da faixa tira a faixa da própria área: nenhum lock em volta.
  area.MostrarFaixa("Ajuda", [&] {
    ++paradas;
    area.TirarFaixa();
  });
  Cliente cli(caminho);
  ASSERT_TRUE(cli.conectado);
  EXPECT_EQ(cli.Pedir("mouse 10 20"), "ok");
  const auto j = nlohmann::json::parse(cli.Pedir("estado"));
  EXPECT_EQ(j["ponteiro"], nlohmann::json::array({10, 20}));
  EXPECT_EQ(j["faixa"]["visivel"], true);
  EXPECT_EQ(cli.Pedir("parar"), "ok");
  EXPECT_EQ(paradas, 1);
  EXPECT_FALSE(area.Ler().FaixaMostrada);
  EXPECT_EQ(cli.Pedir("parar"), "erro sem faixa");
  EXPECT_EQ(cli.Pedir("xyz"), "erro comando desconhecido");
}

TEST_F(ControleSoquete, VariasLinhasDeUmaVezEUltimaSemQuebra) {
  auto c = Abrir();
  ASSERT_NE(c, nullptr);
  Cliente cli(caminho);
  cli.Mandar("mouse 1 2\nbloquear 1\nmouse 3 4");
  ::shutdown(cli.fd, SHUT_WR);
  EXPECT_EQ(cli.Linha(), "ok");
  EXPECT_EQ(cli.Linha(), "ok");
  EXPECT_EQ(cli.Linha(), "ok");
  EXPECT_EQ(cli.Linha(), std::nullopt);
  EXPECT_EQ(area.Ponteiro(), (Ponto{3, 4}));
  EXPECT_TRUE(area.Ler().Bloqueada);

  // A conexão seguinte é atendida depois que a anterior acabou.
  Cliente outro(caminho);
  EXPECT_EQ(outro.Pedir("bloquear 0"), "ok");
}

TEST_F(ControleSoquete, LinhaLongaFecha) {
  auto c = Abrir();
  ASSERT_NE(c, nullptr);
  {
    Cliente cli(caminho);  // no limite ainda é um pedido
    EXPECT_EQ(cli.Pedir(std::string(LinhaMaxima, 'a')), "erro comando desconhecido");
    EXPECT_EQ(cli.Pedir(std::string(LinhaMaxima + 1, 'a')), "erro linha longa");
    EXPECT_EQ(cli.Linha(), std::nullopt);
  }
  {
    Cliente cli(caminho);  // sem '\n', passou do limite: não espera o resto
    cli.Mandar(std::string(LinhaMaxima + 1, 'b'));
    EXPECT_EQ(cli.Linha(), "erro linha longa");
    EXPECT_EQ(cli.Linha(), std::nullopt);
  }
}

TEST_F(ControleSoquete, DestrutorNaoEsperaClienteParado) {
  auto c = Abrir();
  ASSERT_NE(c, nullptr);
  Cliente parado(caminho);
  EXPECT_EQ(parado.Pedir("estado").substr(0, 1), "{");  // já está sendo atendido
  Cliente naFila(caminho);
  Destruir(c, {&parado, &naFila});
  EXPECT_FALSE(fs::exists(caminho));
  EXPECT_EQ(parado.Linha(), std::nullopt);
}

TEST_F(ControleSoquete, DestrutorNaoEsperaClienteQueNaoLe) {
  auto c = Abrir();
  ASSERT_NE(c, nullptr);
  Cliente cli(caminho);
  ASSERT_EQ(::fcntl(cli.fd, F_SETFL, O_NONBLOCK), 0);
  // Pede sem ler até encher os dois sentidos.
  const std::string pedido = "estado\n";
  std::size_t mandados = 0;
  while (::send(cli.fd, pedido.data(), pedido.size(), MSG_NOSIGNAL) > 0) ++mandados;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(mandados, 0u);
  Destruir(c, {&cli});
  EXPECT_FALSE(fs::exists(caminho));
}

TEST_F(ControleSoquete, CaminhoOcupado) {
  // Soquete que ficou para trás: trocado.
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un end{};
    end.sun_family = AF_UNIX;
    std::strncpy(end.sun_path, caminho.c_str(), sizeof end.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&end), sizeof end), 0);
    ::close(s);
  }
  auto c = Abrir();
  ASSERT_NE(c, nullptr);
  c.reset();

  // Outra coisa no caminho: erro, e ela fica.
  std::ofstream(caminho) << "meu";
  auto r = Controle::Abrir(area, caminho);
  EXPECT_TRUE(r.error().Is(ErrCaminhoOcupado));
  std::ifstream f(caminho);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "meu");

  EXPECT_TRUE(
      Controle::Abrir(area, pasta + "/" + std::string(200, 'x')).error().Is(ErrCaminhoLongo));
}

}  // namespace
}  // namespace ruvo::area_virtual
