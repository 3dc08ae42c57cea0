#include "ruvo/plataforma/virtual/sistema.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/plataforma/plataforma.h"

namespace ruvo::area_virtual {
namespace {

namespace fs = std::filesystem;

std::string Ler(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Gravar(const std::string& caminho, const std::string& conteudo) {
  fs::create_directories(fs::path(caminho).parent_path());
  std::ofstream(caminho, std::ios::binary) << conteudo;
}

mode_t Modo(const std::string& caminho) {
  struct stat st {};
  EXPECT_EQ(::lstat(caminho.c_str(), &st), 0) << caminho;
  return st.st_mode & 07777;
}

// O estado de saída do filho; passado o prazo, o filho é morto e nada volta
// (o teste falha em vez de travar).
std::optional<int> EsperarFilho(pid_t filho) {
  const auto ate = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int estado = 0;
  for (;;) {
    const pid_t r = ::waitpid(filho, &estado, WNOHANG);
    if (r == filho) return estado;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > ate) {
      ::kill(filho, SIGKILL);
      ::waitpid(filho, &estado, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Nomes(const std::string& pasta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// Cada teste num HOME e XDG_* novos, restaurados no fim.
class Sistema : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/ruvo-sistema-XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    raiz = modelo;
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      const char* antes = std::getenv(v);
      salvas[v] = antes ? std::optional<std::string>(antes) : std::nullopt;
    }
    Trocar("HOME", raiz + "/casa");
    Trocar("XDG_DATA_HOME", raiz + "/dados");
    Trocar("XDG_CONFIG_HOME", raiz + "/config");
    Trocar("XDG_RUNTIME_DIR", raiz + "/exec");
    ASSERT_EQ(::mkdir((raiz + "/casa").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((raiz + "/exec").c_str(), 0700), 0);
  }
  void TearDown() override {
    for (const auto& [v, valor] : salvas) {
      if (valor) {
        ::setenv(v.c_str(), valor->c_str(), 1);
      } else {
        ::unsetenv(v.c_str());
      }
    }
    fs::permissions(raiz, fs::perms::owner_all);
    fs::remove_all(raiz);
  }
  static void Trocar(const char* v, const std::string& valor) { ::setenv(v, valor.c_str(), 1); }

  std::string raiz;
  std::map<std::string, std::optional<std::string>> salvas;
};

const std::string MimeappsAlheio =
    "# meus padrões\n"
    "[Added Associations]\n"
    "x-scheme-handler/vexa-zunto=outro.desktop;\n"
    "text/plain=gedit.desktop;\n"
    "\n"
    "[Default Applications]\n"
    "text/html=firefox.desktop;\r\n"
    "x-scheme-handler/vexa-zunto = velho.desktop;\n"
    "image/png=eog.desktop;\n"
    "\n"
    "[Removed Associations]\n"
    "  chave = valor  \n";

TEST_F(Sistema, InstalarCopiaGravaEntradaERegistraEsquema) {
  Gravar(raiz + "/config/mimeapps.list", MimeappsAlheio);
  for (int vez = 0; vez < 2; ++vez) {
    auto alvo = Instalar();
    ASSERT_TRUE(alvo.ok()) << alvo.error().Text();
    EXPECT_EQ(*alvo, raiz + "/dados/VEXA-Zunto/ruvo");
    EXPECT_TRUE(Ler(*alvo) == Ler("/proc/self/exe"));
    EXPECT_EQ(Modo(*alvo), 0700);
    EXPECT_EQ(Modo(raiz + "/dados/VEXA-Zunto"), 0700);
    EXPECT_EQ(Nomes(raiz + "/dados/VEXA-Zunto"), std::vector<std::string>{"ruvo"});
    EXPECT_EQ(Ler(raiz + "/dados/applications/vexa-zunto-ruvo.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=VEXA Zunto \xE2\x80\x94 controle remoto (ruvo)\n"
              "Exec=\"" +
                  raiz +
                  "/dados/VEXA-Zunto/ruvo\" %u\n"
                  "Terminal=false\n"
                  "NoDisplay=true\n"
                  "MimeType=x-scheme-handler/vexa-zunto;\n");
    EXPECT_EQ(Nomes(raiz + "/dados/applications"),
              std::vector<std::string>{"vexa-zunto-ruvo.desktop"});
    EXPECT_EQ(Ler(raiz + "/config/mimeapps.list"),
              "# meus padrões\n"
              "[Added Associations]\n"
              "x-scheme-handler/vexa-zunto=outro.desktop;\n"
              "text/plain=gedit.desktop;\n"
              "\n"
              "[Default Applications]\n"
              "text/html=firefox.desktop;\r\n"
              "x-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;\n"
              "image/png=eog.desktop;\n"
              "\n"
              "[Removed Associations]\n"
              "  chave = valor  \n");
    EXPECT_EQ(Nomes(raiz + "/config"), std::vector<std::string>{"mimeapps.list"});
  }
}

TEST_F(Sistema, InstalarSemConfigAindaCriaTudoComHome) {
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CONFIG_HOME", "relativa", 1);  // relativa não vale: cai no HOME
  auto alvo = Instalar();
  ASSERT_TRUE(alvo.ok()) << alvo.error().Text();
  EXPECT_EQ(*alvo, raiz + "/casa/.local/share/VEXA-Zunto/ruvo");
  EXPECT_TRUE(fs::exists(raiz + "/casa/.local/share/applications/vexa-zunto-ruvo.desktop"));
  EXPECT_EQ(Ler(raiz + "/casa/.config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;\n");
}

// Dentro da cópia instalada, chamada pelo teste seguinte: instala de novo e
// sai antes do main dos testes (0 quando o alvo é ela mesma).
const bool reinstalouDeDentro = [] {
  if (std::getenv("RUVO_TESTE_REINSTALAR") == nullptr) return false;
  auto alvo = Instalar();
  ::_exit(alvo.ok() && *alvo == fs::read_symlink("/proc/self/exe").string() ? 0 : 1);
}();

TEST_F(Sistema, InstalarDaCopiaInstaladaNaoCopia) {
  auto alvo = Instalar();
  ASSERT_TRUE(alvo.ok()) << alvo.error().Text();
  struct stat antes {};
  ASSERT_EQ(::stat(alvo->c_str(), &antes), 0);
  ::unlink((raiz + "/dados/applications/vexa-zunto-ruvo.desktop").c_str());

  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    const int nulo = ::open("/dev/null", O_WRONLY);
    ::dup2(nulo, 1);
    ::setenv("RUVO_TESTE_REINSTALAR", "1", 1);
    ::execl(alvo->c_str(), alvo->c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto estado = EsperarFilho(filho);
  ASSERT_TRUE(estado) << "a cópia instalada não terminou";
  EXPECT_TRUE(WIFEXITED(*estado) && WEXITSTATUS(*estado) == 0) << *estado;

  struct stat depois {};
  ASSERT_EQ(::stat(alvo->c_str(), &depois), 0);
  EXPECT_EQ(antes.st_ino, depois.st_ino);  // nada copiado por cima
  EXPECT_TRUE(fs::exists(raiz + "/dados/applications/vexa-zunto-ruvo.desktop"));

  // De outro executável (este teste), a cópia é trocada por uma nova.
  ASSERT_TRUE(Instalar().ok());
  ASSERT_EQ(::stat(alvo->c_str(), &depois), 0);
  EXPECT_NE(antes.st_ino, depois.st_ino);
}

TEST_F(Sistema, ExecEntreAspasComEscapes) {
  const struct {
    std::string caminho;
    std::optional<std::string> exec;
  } casos[] = {
      {"/opt/ruvo", R"("/opt/ruvo" %u)"},
      {"/home/a b/ruvo", R"("/home/a b/ruvo" %u)"},
      {R"(/x/$HOME"q`%u\w)", R"("/x/\\$HOME\\"q\\`%%u\\\\w" %u)"},
      {"/x/caf\xC3\xA9 'a'&;", "\"/x/caf\xC3\xA9 'a'&;\" %u"},
      {"/x/a\nb", std::nullopt},
      {"/x/a\tb", std::nullopt},
      {"/x/a\x7F", std::nullopt},
      {"/x/\xC3(", std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = detalhe::ExecDaEntrada(c.caminho);
    if (c.exec) {
      ASSERT_TRUE(r.ok()) << c.caminho;
      EXPECT_EQ(*r, *c.exec);
    } else {
      EXPECT_TRUE(r.error().Is(ErrCaminhoIrrepresentavel)) << c.caminho;
    }
  }
}

TEST_F(Sistema, InstalarEmCaminhoEstranho) {
  const std::string dados = raiz + "/d a$t\"a%x";
  ::setenv("XDG_DATA_HOME", dados.c_str(), 1);
  auto alvo = Instalar();
  ASSERT_TRUE(alvo.ok()) << alvo.error().Text();
  const std::string entrada = Ler(dados + "/applications/vexa-zunto-ruvo.desktop");
  EXPECT_NE(entrada.find("\nExec=\"" + raiz + "/d a\\\\$t\\\\\"a%%x/VEXA-Zunto/ruvo\" %u\n"),
            std::string::npos)
      << entrada;

  ::setenv("XDG_DATA_HOME", (raiz + "/linha\nnova").c_str(), 1);
  EXPECT_TRUE(Instalar().error().Is(ErrCaminhoIrrepresentavel));
  EXPECT_FALSE(fs::exists(raiz + "/linha\nnova"));
}

TEST_F(Sistema, InstalarFalhaComErroDoSistema) {
  Gravar(raiz + "/arquivo", "x");
  ::setenv("XDG_DATA_HOME", (raiz + "/arquivo/dados").c_str(), 1);
  auto r = Instalar();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("instalar: ", 0), 0u) << r.error().Text();
  const auto* s = r.error().As<ErroSistema>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Numero, ENOTDIR);

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(Instalar().error().Is(ErrSemPastaPessoal));
  EXPECT_TRUE(PastaDoPrograma().error().Is(ErrSemPastaPessoal));
}

TEST(ComEsquema, AcrescentaOuTroca) {
  const std::string linha = "x-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;";
  const std::pair<std::string, std::string> casos[] = {
      {"", "[Default Applications]\n" + linha + "\n"},
      {"[Outra]\na=b", "[Outra]\na=b\n\n[Default Applications]\n" + linha + "\n"},
      {"[Outra]\n\n", "[Outra]\n\n[Default Applications]\n" + linha + "\n"},
      {"[Default Applications]\na=b", "[Default Applications]\na=b\n" + linha + "\n"},
      {"[Default Applications]\na=b\n\n# fim\n\n[Outra]\nc=d\n",
       "[Default Applications]\na=b\n\n# fim\n" + linha + "\n\n[Outra]\nc=d\n"},
      {"[Default Applications]\r\n" + linha + "\r\n", "[Default Applications]\r\n" + linha + "\n"},
      {"[Default Applications]\nx-scheme-handler/vexa-zuntoX=a;\n",
       "[Default Applications]\nx-scheme-handler/vexa-zuntoX=a;\n" + linha + "\n"},
  };
  for (const auto& [antes, depois] : casos) {
    EXPECT_EQ(detalhe::ComEsquema(antes), depois) << antes;
    EXPECT_EQ(detalhe::ComEsquema(depois), depois) << antes;
  }
}

TEST(SemEsquema, TiraSoANossaEntrada) {
  const std::pair<std::string, std::string> casos[] = {
      {"", ""},
      {"[Default Applications]\nx-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;\na=b",
       "[Default Applications]\na=b"},
      {"[Default Applications]\nx-scheme-handler/vexa-zunto = vexa-zunto-ruvo.desktop\n",
       "[Default Applications]\n"},
      {"[Default Applications]\nx-scheme-handler/vexa-zunto=outro.desktop;\n",
       "[Default Applications]\nx-scheme-handler/vexa-zunto=outro.desktop;\n"},
      {"[Default Applications]\nx-scheme-handler/vexa-zunto=a.desktop;vexa-zunto-ruvo.desktop;"
       "b.desktop\n",
       "[Default Applications]\nx-scheme-handler/vexa-zunto=a.desktop;b.desktop;\n"},
      {"[Added Associations]\nx-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;\n",
       "[Added Associations]\nx-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;\n"},
  };
  for (const auto& [antes, depois] : casos) EXPECT_EQ(detalhe::SemEsquema(antes), depois) << antes;
}

TEST_F(Sistema, DesinstalarDeixaOAlheio) {
  EXPECT_FALSE(Desinstalar());  // nada instalado
  EXPECT_FALSE(fs::exists(raiz + "/config/mimeapps.list"));

  Gravar(raiz + "/config/mimeapps.list", MimeappsAlheio);
  ASSERT_TRUE(Instalar().ok());
  Gravar(raiz + "/dados/VEXA-Zunto/sub/dentro", "x");
  EXPECT_FALSE(Desinstalar());
  EXPECT_FALSE(fs::exists(raiz + "/dados/VEXA-Zunto"));
  EXPECT_FALSE(fs::exists(raiz + "/dados/applications/vexa-zunto-ruvo.desktop"));
  std::string esperado = MimeappsAlheio;
  const std::string velha = "x-scheme-handler/vexa-zunto = velho.desktop;\n";
  esperado.erase(esperado.find(velha), velha.size());
  EXPECT_EQ(Ler(raiz + "/config/mimeapps.list"), esperado);

  EXPECT_FALSE(Desinstalar());
  EXPECT_EQ(Ler(raiz + "/config/mimeapps.list"), esperado);
}

TEST_F(Sistema, MimeappsPorLinkGravaNoArquivoDeVerdade) {
  Gravar(raiz + "/dotfiles/mimeapps.list", "[Outra]\n");
  fs::create_directories(raiz + "/config");
  fs::create_symlink(raiz + "/dotfiles/mimeapps.list", raiz + "/config/mimeapps.list");
  ASSERT_TRUE(Instalar().ok());
  EXPECT_TRUE(fs::is_symlink(raiz + "/config/mimeapps.list"));
  EXPECT_EQ(Ler(raiz + "/dotfiles/mimeapps.list"),
            "[Outra]\n\n[Default Applications]\n"
            "x-scheme-handler/vexa-zunto=vexa-zunto-ruvo.desktop;\n");
}

TEST_F(Sistema, PastaDeExecucao) {
  auto p = PastaDeExecucao();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(*p, raiz + "/exec");

  const std::string base = raiz + "/tmp";
  ASSERT_EQ(::mkdir(base.c_str(), 0777), 0);
  const std::string reserva = base + "/vexa-zunto-ruvo-" + std::to_string(::geteuid());

  // Variável insegura, relativa ou ausente: a reserva, criada 0700.
  ASSERT_EQ(::chmod((raiz + "/exec").c_str(), 0770), 0);
  const std::string exec = raiz + "/exec";
  for (const char* xdg : {exec.c_str(), "exec", static_cast<const char*>(nullptr)}) {
    const mode_t antes = ::umask(022);
    auto r = detalhe::PastaDeExecucaoEm(xdg, base);
    ::umask(antes);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, reserva);
    EXPECT_EQ(Modo(reserva), 0700);
  }

  // Reserva com outro modo ou trocada por um link: recusada.
  ASSERT_EQ(::chmod(reserva.c_str(), 0755), 0);
  EXPECT_TRUE(detalhe::PastaDeExecucaoEm(nullptr, base).error().Is(ErrPastaInsegura));
  ASSERT_EQ(::rmdir(reserva.c_str()), 0);
  ASSERT_EQ(::mkdir((raiz + "/alvo").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((raiz + "/alvo").c_str(), reserva.c_str()), 0);
  EXPECT_TRUE(detalhe::PastaDeExecucaoEm(nullptr, base).error().Is(ErrPastaInsegura));
  ASSERT_EQ(::unlink(reserva.c_str()), 0);
  Gravar(reserva, "arquivo");
  EXPECT_TRUE(detalhe::PastaDeExecucaoEm(nullptr, base).error().Is(ErrPastaInsegura));
}

TEST_F(Sistema, InstanciaUnicaComOutroProcesso) {
  const std::string pasta = raiz + "/exec";
  int pronto[2], fim[2];
  ASSERT_EQ(::pipe(pronto), 0);
  ASSERT_EQ(::pipe(fim), 0);
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    ::close(pronto[0]);
    ::close(fim[1]);
    int fd = -1;
    const char r = detalhe::InstanciaUnicaEm(pasta, fd) && fd >= 0 ? '1' : '0';
    (void)!::write(pronto[1], &r, 1);
    char c;
    (void)!::read(fim[0], &c, 1);  // segura a trava até o pai fechar
    ::_exit(0);
  }
  ::close(pronto[1]);
  ::close(fim[0]);
  char r = 0;
  // Filho que não responde é morto: a leitura vê o fim em vez de travar.
  pollfd p{pronto[0], POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) ::kill(filho, SIGKILL);
  ASSERT_EQ(::read(pronto[0], &r, 1), 1);
  EXPECT_EQ(r, '1');

  int fd = -1;
  EXPECT_FALSE(detalhe::InstanciaUnicaEm(pasta, fd));
  EXPECT_EQ(fd, -1);

  ::close(fim[1]);
  ASSERT_TRUE(EsperarFilho(filho)) << "o filho não soltou a trava";
  ::close(pronto[0]);

  EXPECT_TRUE(detalhe::InstanciaUnicaEm(pasta, fd));
  EXPECT_GE(fd, 0);
  const int primeiro = fd;
  EXPECT_TRUE(detalhe::InstanciaUnicaEm(pasta, fd));
  EXPECT_EQ(fd, primeiro);
  EXPECT_EQ(Modo(pasta + "/vexa-zunto-ruvo.lock"), 0600);
  ::close(fd);

  // Sem pasta (abrir falha): verdadeiro, como o mutex do Windows.
  int outro = -1;
  EXPECT_TRUE(detalhe::InstanciaUnicaEm(raiz + "/nao-existe", outro));
  EXPECT_EQ(outro, -1);

  // A do processo: verdadeira e estável.
  EXPECT_TRUE(InstanciaUnica());
  EXPECT_TRUE(InstanciaUnica());
}

// Troca um descritor padrão por outro até o fim do escopo.
class Redirecao {
 public:
  Redirecao(int alvo, int novo) : alvo_(alvo), salvo_(::dup(alvo)) { ::dup2(novo, alvo); }
  ~Redirecao() {
    ::dup2(salvo_, alvo_);
    ::close(salvo_);
  }

 private:
  int alvo_;
  int salvo_;
};

TEST_F(Sistema, AvisoNoErroPadraoSemTerminal) {
  int entrada[2];
  ASSERT_EQ(::pipe(entrada), 0);
  ASSERT_EQ(::write(entrada[1], "s\n", 2), 2);
  const std::string saida = raiz + "/saida";
  const int fdSaida = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fdSaida, 0);
  int respostas[3];
  {
    Redirecao e(0, entrada[0]);
    Redirecao s(2, fdSaida);
    respostas[0] = Aviso("Quer ajuda?\nSim ou não", plataforma::CaixaPergunta);
    respostas[1] = Aviso("Pronto", plataforma::CaixaInformacao);
    respostas[2] = Aviso(std::string_view("a\0b", 3), plataforma::CaixaErro);
  }
  ::close(fdSaida);
  EXPECT_EQ(respostas[0], plataforma::BotaoNao);
  EXPECT_EQ(respostas[1], plataforma::BotaoOK);
  EXPECT_EQ(respostas[2], plataforma::BotaoOK);
  EXPECT_EQ(Ler(saida),
            "[VEXA Zunto] Quer ajuda?\nSim ou não\n[VEXA Zunto] Pronto\n[VEXA Zunto] \n");
  // Nada foi lido da entrada (fechada do outro lado: lida, daria 0 em vez
  // de travar).
  ::close(entrada[1]);
  char buf[4] = {};
  EXPECT_EQ(::read(entrada[0], buf, sizeof buf), 2);
  ::close(entrada[0]);
}

TEST_F(Sistema, AvisoPerguntaNoTerminal) {
  const int mestre = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(mestre, 0);
  ASSERT_EQ(::grantpt(mestre), 0);
  ASSERT_EQ(::unlockpt(mestre), 0);
  const int escravo = ::open(::ptsname(mestre), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(escravo, 0);
  const std::string saida = raiz + "/saida";
  const int fdSaida = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fdSaida, 0);
  const std::pair<const char*, int> casos[] = {
      {"s\n", plataforma::BotaoSim},   {"Sim\n", plataforma::BotaoSim},
      {"yes\n", plataforma::BotaoSim}, {"\n", plataforma::BotaoNao},
      {"nao\n", plataforma::BotaoNao}, {" s\n", plataforma::BotaoNao},
  };
  {
    Redirecao e(0, escravo);
    Redirecao s(2, fdSaida);
    for (const auto& [resposta, botao] : casos) {
      ASSERT_EQ(::write(mestre, resposta, std::strlen(resposta)),
                static_cast<ssize_t>(std::strlen(resposta)));
      EXPECT_EQ(Aviso("Pode?", plataforma::CaixaPergunta), botao) << resposta;
    }
  }
  ::close(fdSaida);
  ::close(escravo);
  ::close(mestre);
  std::string esperado;
  for (std::size_t i = 0; i < std::size(casos); ++i) esperado += "[VEXA Zunto] Pode? [s/N] ";
  EXPECT_EQ(Ler(saida), esperado);
}

}  // namespace
}  // namespace ruvo::area_virtual
