#include "ruvo/plataforma/virtual/controle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ruvo/comandos/injetor.h"
#include "ruvo/plataforma/virtual/desenho.h"
#include "ruvo/plataforma/virtual/sistema.h"

namespace ruvo::area_virtual {

namespace {

// Inteiro decimal inteiro: sem espaço, sem '+', sem sobra.
std::optional<int> Inteiro(std::string_view s) {
  int v = 0;
  const char* fim = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), fim, v);
  if (ec != std::errc() || p != fim) return std::nullopt;
  return v;
}

std::string ErroNumaLinha(const Erro& e) {
  std::string s = "erro " + e.Text();
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

std::string EstadoJson(Area& area) {
  const Estado e = area.Ler();
  const bool visivel = area.FaixaVisivel();
  const nlohmann::json j = {
      {"monitores", EscreverMonitores(e.Monitores)},
      {"ponteiro", nlohmann::json::array({e.Ponteiro.X, e.Ponteiro.Y})},
      {"botoes", e.Botoes},
      {"teclas", e.Teclas},
      {"texto", e.Texto},
      {"roda", e.Roda},
      {"faixa",
       {{"mostrada", e.FaixaMostrada},
        {"escondida", e.FaixaEscondida},
        {"visivel", visivel},
        {"texto", e.TextoFaixa}}},
      {"atalho", e.AtalhoRegistrado},
      {"bloqueada", e.Bloqueada},
      {"injetados", e.Injetados},
      {"bloqueados", Bloqueados()},
      {"duplicacao_quebrada", e.DuplicacaoQuebrada},
      // Nanossegundos do relógio monotônico (0: nenhuma ainda), o mesmo do
      // process.hrtime da bancada.
      {"ultima_injecao_ns", e.UltimaInjecao.time_since_epoch().count()},
      {"marca", e.Marca},
      {"janela", nlohmann::json::array({e.Janela.X, e.Janela.Y})},
  };
  // Texto digitado pode não ser UTF-8 válido: troca em vez de lançar.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ResponderLinha(Area& area, std::string_view linha) {
  if (linha == "parar") return area.ApertarParar() ? "ok" : "erro sem faixa";
  if (linha == "atalho") return area.ApertarAtalho() ? "ok" : "erro sem atalho";
  if (linha == "esconder" || linha == "mostrar") {
    area.EsconderFaixa(linha == "esconder");
    return "ok";
  }
  if (linha == "estado") return EstadoJson(area);
  if (linha == "bloquear 1" || linha == "bloquear 0") {
    area.Bloquear(linha.back() == '1');
    return "ok";
  }
  if (linha == "duplicacao quebrar" || linha == "duplicacao consertar") {
    area.QuebrarDuplicacao(linha == "duplicacao quebrar");
    return "ok";
  }
  constexpr std::string_view monitores = "monitores ";
  if (linha.substr(0, monitores.size()) == monitores) {
    auto ms = LerMonitores(linha.substr(monitores.size()));
    if (!ms) return ErroNumaLinha(ms.error());
    if (Erro e = area.TrocarMonitores(std::move(ms).value())) return ErroNumaLinha(e);
    return "ok";
  }
  constexpr std::string_view marca = "marca ";
  if (linha.substr(0, marca.size()) == marca) {
    const auto n = Inteiro(linha.substr(marca.size()));
    if (n && *n >= 0) {
      const Instante t = area.Marcar(static_cast<std::uint32_t>(*n));
      const Monitor m = area.Monitores()[0];
      const Retangulo r = Dispor(m.L, m.A).Marca;
      return "ok " + std::to_string(t.time_since_epoch().count()) + " " + std::to_string(r.X) +
             " " + std::to_string(r.Y) + " " + std::to_string(r.L) + " " + std::to_string(r.A);
    }
  }
  // "mouse X Y" e "janela DX DY": dois inteiros.
  for (const std::string_view nome : {"mouse ", "janela "}) {
    if (linha.substr(0, nome.size()) != nome) continue;
    const std::string_view resto = linha.substr(nome.size());
    const auto espaco = resto.find(' ');
    if (espaco == std::string_view::npos) break;
    const auto x = Inteiro(resto.substr(0, espaco));
    const auto y = Inteiro(resto.substr(espaco + 1));
    if (!x || !y) break;
    if (nome == "mouse ") {
      area.MouseLocal(*x, *y);
    } else {
      area.MoverJanela(*x, *y);
    }
    return "ok";
  }
  return "erro comando desconhecido";
}

Resultado<std::unique_ptr<Controle>> Controle::Abrir(Area& area, std::string caminho) {
  sockaddr_un end{};
  end.sun_family = AF_UNIX;
  if (caminho.empty() || caminho.size() >= sizeof end.sun_path) {
    return Erro::Wrap("%w: " + caminho, ErrCaminhoLongo);
  }
  std::memcpy(end.sun_path, caminho.data(), caminho.size());

  // Um soquete de uma execução que não saiu direito fica para trás; outra
  // coisa no caminho não é nossa para apagar.
  struct stat st;
  if (::lstat(caminho.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Erro::Wrap("%w: " + caminho, ErrCaminhoOcupado);
    if (::unlink(caminho.c_str()) != 0 && errno != ENOENT) {
      return Erro::Wrap("controle: %w", ErroDoSistema("apagar " + caminho, errno));
    }
  } else if (errno != ENOENT) {
    return Erro::Wrap("controle: %w", ErroDoSistema("conferir " + caminho, errno));
  }

  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Erro::Wrap("controle: %w", ErroDoSistema("socket", errno));
  const auto falha = [&](std::string onde, bool ligado) {
    const Erro e = Erro::Wrap("controle: %w", ErroDoSistema(std::move(onde), errno));
    ::close(s);
    if (ligado) ::unlink(caminho.c_str());
    return e;
  };
  if (::bind(s, reinterpret_cast<const sockaddr*>(&end), sizeof end) != 0) {
    return falha("bind " + caminho, false);
  }
  if (::chmod(caminho.c_str(), 0600) != 0) return falha("mudar modo de " + caminho, true);
  if (::lstat(caminho.c_str(), &st) != 0) return falha("conferir " + caminho, true);
  if (::listen(s, 8) != 0) return falha("listen " + caminho, true);
  int acordar[2];
  if (::pipe2(acordar, O_CLOEXEC | O_NONBLOCK) != 0) return falha("pipe", true);

  std::unique_ptr<Controle> c(
      new Controle(area, std::move(caminho), s, acordar[0], acordar[1], st.st_dev, st.st_ino));
  c->tarefa = std::thread(&Controle::rodar, c.get());
  return c;
}

Controle::Controle(Area& a, std::string c, int e, int al, int ae, dev_t d, ino_t i)
    : area(a),
      caminho(std::move(c)),
      escuta(e),
      acordarLer(al),
      acordarEscrever(ae),
      dev(d),
      ino(i) {}

Controle::~Controle() {
  // O byte nunca é lido: todo poll da tarefa passa a ver o pipe pronto.
  const char b = 1;
  while (::write(acordarEscrever, &b, 1) < 0 && errno == EINTR) {
  }
  if (tarefa.joinable()) tarefa.join();
  ::close(escuta);
  ::close(acordarLer);
  ::close(acordarEscrever);
  struct stat st;
  if (::lstat(caminho.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev &&
      st.st_ino == ino) {
    ::unlink(caminho.c_str());
  }
}

void Controle::rodar() {
  for (;;) {
    pollfd p[2] = {{escuta, POLLIN, 0}, {acordarLer, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    const int c = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Sem descritores ou memória: espera um pouco (ou o fim) antes de tentar
      // de novo, em vez de girar.
      pollfd a = {acordarLer, POLLIN, 0};
      if (::poll(&a, 1, 100) > 0) return;
      continue;
    }
    ucred cred{};
    socklen_t tam = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &tam) == 0 && tam == sizeof cred &&
        cred.uid == ::geteuid()) {
      atender(c);
    }
    ::close(c);
  }
}

void Controle::atender(int conexao) {
  std::string buf;
  char pedaco[4096];
  for (bool fim = false; !fim;) {
    pollfd p[2] = {{conexao, POLLIN, 0}, {acordarLer, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const ssize_t n = ::read(conexao, pedaco, sizeof pedaco);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) {
      // Fim: a última linha sem '\n' também é respondida.
      fim = true;
      if (!buf.empty()) buf += '\n';
    }
    buf.append(pedaco, static_cast<std::size_t>(n));
    std::size_t ini = 0;
    for (std::size_t nl; (nl = buf.find('\n', ini)) != std::string::npos; ini = nl + 1) {
      const std::string_view linha(buf.data() + ini, nl - ini);
      if (linha.size() > LinhaMaxima) break;
      if (!enviar(conexao, ResponderLinha(area, linha) + "\n")) return;
    }
    buf.erase(0, ini);
    const auto nl = buf.find('\n');
    if ((nl == std::string::npos ? buf.size() : nl) > LinhaMaxima) {
      enviar(conexao, "erro linha longa\n");
      return;
    }
  }
}

bool Controle::enviar(int conexao, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::send(conexao, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      dados.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // Cliente que não lê não segura o destrutor.
    pollfd p[2] = {{conexao, POLLOUT, 0}, {acordarLer, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
  }
  return true;
}

}  // namespace ruvo::area_virtual
