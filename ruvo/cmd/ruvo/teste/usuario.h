// O programa rodado como caixa-preta pelos testes: uma pasta de usuário
// descartável, o programa começado com o ambiente dela, o diário lido de
// volta e o controle da área virtual. POSIX, só dos testes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo/sessao/avisos.h"

extern char** environ;

namespace ruvo::teste {

namespace fs = std::filesystem;

inline std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Saida {
  int codigo = -1;
  std::string erro;  // o erro padrão: as caixas
};

// Uma pasta de usuário descartável: casa, dados, configuração, execução e o
// LOCALAPPDATA do diário.
class Usuario {
 public:
  Usuario() {
    char modelo[] = "/tmp/ruvo-programa-XXXXXX";
    raiz = mkdtemp(modelo);
    for (const char* d : {"casa", "dados", "config", "run", "local"})
      fs::create_directory(raiz / d);
    fs::permissions(raiz / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Usuario() {
    std::error_code ec;
    fs::remove_all(raiz, ec);
  }

  fs::path Diario() const { return raiz / "local" / "VEXA-Zunto" / "ruvo.log"; }
  fs::path Instalado() const { return raiz / "dados" / "VEXA-Zunto" / "ruvo"; }
  fs::path Controle() const { return raiz / "run" / "vexa-zunto-ruvo.ctl"; }

  // Os textos das linhas do diário, sem a data e a hora, que são conferidas.
  std::vector<std::string> Linhas() const {
    std::vector<std::string> out;
    std::istringstream in(ler(Diario()));
    static const std::regex forma(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, forma)) << l;
      out.push_back(m.size() > 1 ? m[1].str() : l);
    }
    return out;
  }

  // Começa o programa com o ambiente deste usuário; a entrada vem de
  // /dev/null e o erro padrão vai para um arquivo.
  pid_t Comecar(const std::string& exe, const std::vector<std::string>& args,
                const std::string& erro) const {
    std::vector<std::string> env = {"HOME=" + (raiz / "casa").string(),
                                    "XDG_DATA_HOME=" + (raiz / "dados").string(),
                                    "XDG_CONFIG_HOME=" + (raiz / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (raiz / "run").string(),
                                    "LOCALAPPDATA=" + (raiz / "local").string(),
                                    "PATH=/usr/bin:/bin"};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* x = std::getenv(v)) env.push_back(std::string(v) + "=" + x);
    }
    env.insert(env.begin(), extra.begin(), extra.end());  // a primeira ocorrência vale
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 2, erro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&acoes, raiz.c_str());
    pid_t pid = -1;
    const int r = posix_spawn(&pid, exe.c_str(), &acoes, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&acoes);
    EXPECT_EQ(r, 0) << exe;
    return pid;
  }

  // Espera o fim (no máximo 60 s, depois mata) e dá o código e o erro padrão.
  Saida Esperar(pid_t pid, const std::string& erro) const {
    Saida s;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limite) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << "o programa não terminou";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.codigo = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    s.erro = ler(erro);
    return s;
  }

  Saida Rodar(const std::string& exe, const std::vector<std::string>& args) const {
    const std::string erro = (raiz / ("erro-" + std::to_string(++rodadas))).string();
    return Esperar(Comecar(exe, args, erro), erro);
  }

  fs::path raiz;
  std::vector<std::string> extra;  // variáveis a mais
  mutable int rodadas = 0;
};

// A caixa como a área virtual a escreve.
inline std::string caixa(const std::string& texto) { return "[VEXA Zunto] " + texto + "\n"; }

// A caixa do fim por um motivo; nada quando a pessoa não precisa de texto.
inline std::string caixaDoFim(const ruvo::Motivo& motivo) {
  const ruvo::TextoPessoa t = ruvo::TextoParaPessoa(motivo);
  return t.mostrar ? caixa(t.texto) : "";
}

// Um pedido ao controle da área virtual do programa; a linha de resposta, ou
// vazio quando ele não responde em 30 s.
inline std::string PedirAoControle(const fs::path& caminho, const std::string& pedido) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un end{};
  end.sun_family = AF_UNIX;
  std::snprintf(end.sun_path, sizeof end.sun_path, "%s", caminho.c_str());
  std::string resposta;
  const timeval prazo{30, 0};
  if (connect(fd, reinterpret_cast<sockaddr*>(&end), sizeof end) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &prazo, sizeof prazo) == 0) {
    const std::string linha = pedido + "\n";
    if (write(fd, linha.data(), linha.size()) == static_cast<ssize_t>(linha.size())) {
      char c = 0;
      while (read(fd, &c, 1) == 1 && c != '\n') resposta.push_back(c);
      if (c != '\n') resposta.clear();
    }
  }
  close(fd);
  return resposta;
}

}  // namespace ruvo::teste
