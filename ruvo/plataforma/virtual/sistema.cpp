#include "ruvo/plataforma/virtual/sistema.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "ruvo/plataforma/plataforma.h"

namespace ruvo::area_virtual {

namespace {

bool Absoluto(const char* v) { return v != nullptr && v[0] == '/'; }

// $<var> quando absoluta, senão $HOME + resto; sem nenhuma das duas, erro.
Resultado<std::string> PastaXdg(const char* var, const char* resto) {
  if (const char* v = std::getenv(var); Absoluto(v)) return std::string(v);
  if (const char* home = std::getenv("HOME"); Absoluto(home)) return std::string(home) + resto;
  return ErrSemPastaPessoal;
}

Resultado<std::string> PastaDeDados() { return PastaXdg("XDG_DATA_HOME", "/.local/share"); }
Resultado<std::string> PastaDeConfig() { return PastaXdg("XDG_CONFIG_HOME", "/.config"); }

Erro EscreverTudo(int fd, std::string_view dados, const std::string& onde) {
  while (!dados.empty()) {
    const ssize_t n = ::write(fd, dados.data(), dados.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErroDoSistema("escrever " + onde, errno);
    }
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Cria a pasta e as que faltam acima dela, só para o dono.
Erro CriarPastas(const std::string& caminho) {
  for (std::size_t i = 1; i <= caminho.size(); ++i) {
    if (i < caminho.size() && caminho[i] != '/') continue;
    const std::string parte = caminho.substr(0, i);
    if (::mkdir(parte.c_str(), 0700) != 0 && errno != EEXIST) {
      return ErroDoSistema("criar " + parte, errno);
    }
  }
  struct stat st;
  if (::stat(caminho.c_str(), &st) != 0) return ErroDoSistema("criar " + caminho, errno);
  if (!S_ISDIR(st.st_mode)) return ErroDoSistema("criar " + caminho, ENOTDIR);
  return {};
}

// Grava um arquivo novo ao lado do destino e troca por rename: quem lê vê o
// antigo ou o novo inteiro, e um executável rodando não é truncado.
Erro GravarTrocando(const std::string& destino, mode_t modo,
                    const std::function<Erro(int, const std::string&)>& encher) {
  const auto barra = destino.rfind('/');
  std::string temp = destino.substr(0, barra + 1) + ".vexa-zunto-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErroDoSistema("criar temporário para " + destino, errno);
  Erro e = encher(fd, temp);
  if (!e && ::fchmod(fd, modo) != 0) e = ErroDoSistema("mudar modo de " + temp, errno);
  if (!e && ::fsync(fd) != 0) e = ErroDoSistema("fsync " + temp, errno);
  if (::close(fd) != 0 && !e) e = ErroDoSistema("fechar " + temp, errno);
  if (!e && ::rename(temp.c_str(), destino.c_str()) != 0) {
    e = ErroDoSistema("trocar " + destino, errno);
  }
  if (e) ::unlink(temp.c_str());
  return e;
}

Erro GravarTexto(const std::string& destino, mode_t modo, std::string_view conteudo) {
  return GravarTrocando(destino, modo, [&](int fd, const std::string& onde) {
    return EscreverTudo(fd, conteudo, onde);
  });
}

Erro Copiar(const char* origem, const std::string& destino) {
  const int de = ::open(origem, O_RDONLY | O_CLOEXEC);
  if (de < 0) return ErroDoSistema(std::string("abrir ") + origem, errno);
  Erro e = GravarTrocando(destino, 0700, [&](int para, const std::string& onde) -> Erro {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(de, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErroDoSistema(std::string("ler ") + origem, errno);
      }
      if (n == 0) return {};
      if (Erro e2 = EscreverTudo(para, {buf.data(), static_cast<std::size_t>(n)}, onde)) {
        return e2;
      }
    }
  });
  ::close(de);
  return e;
}

// Lê o arquivo inteiro; ausente dá nullopt sem erro.
Erro LerArquivo(const std::string& caminho, std::optional<std::string>& saida) {
  saida.reset();
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Erro() : ErroDoSistema("abrir " + caminho, errno);
  std::string s;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int numero = errno;
      ::close(fd);
      return ErroDoSistema("ler " + caminho, numero);
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  saida = std::move(s);
  return {};
}

std::string LerLink(const char* caminho) {
  std::string s(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(caminho, s.data(), s.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < s.size()) {
      s.resize(static_cast<std::size_t>(n));
      return s;
    }
    s.resize(s.size() * 2);
  }
}

// O executável que roda já é o alvo (mesmo caminho ou mesmo arquivo)?
bool JaEhOAlvo(const std::string& alvo) {
  if (LerLink("/proc/self/exe") == alvo) return true;
  struct stat a, b;
  return ::stat("/proc/self/exe", &a) == 0 && ::stat(alvo.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// O mimeapps.list é muitas vezes um link para os arquivos de configuração da
// pessoa: grava no arquivo de verdade para não trocar o link por uma cópia.
std::string DestinoReal(const std::string& caminho) {
  struct stat st;
  if (::lstat(caminho.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return caminho;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(caminho.c_str(), nullptr),
                                                   &std::free);
  return real ? std::string(real.get()) : caminho;
}

mode_t ModoOu(const std::string& caminho, mode_t reserva) {
  struct stat st;
  if (::stat(caminho.c_str(), &st) != 0) return reserva;
  return st.st_mode & 07777;
}

// Reescreve o mimeapps.list com a transformação dada; ausente vale vazio
// quando criar, e nada acontece quando não.
Erro TrocarMimeapps(const std::function<std::string(std::string_view)>& mudar, bool criar) {
  auto config = PastaDeConfig();
  if (!config) return config.error();
  const std::string caminho = DestinoReal(*config + "/mimeapps.list");
  std::optional<std::string> antes;
  if (Erro e = LerArquivo(caminho, antes)) return e;
  if (!antes && !criar) return {};
  const std::string depois = mudar(antes.value_or(""));
  if (antes && depois == *antes) return {};
  if (!antes) {
    if (Erro e = CriarPastas(*config)) return e;
  }
  return GravarTexto(caminho, ModoOu(caminho, 0644), depois);
}

// ---- mimeapps.list, linha a linha ----

struct Linhas {
  std::vector<std::string> l;
  bool terminada = false;  // o arquivo acaba em '\n'
};

Linhas Quebrar(std::string_view s) {
  Linhas r;
  while (!s.empty()) {
    const auto fim = s.find('\n');
    if (fim == std::string_view::npos) {
      r.l.emplace_back(s);
      return r;
    }
    r.l.emplace_back(s.substr(0, fim));
    s.remove_prefix(fim + 1);
  }
  r.terminada = !r.l.empty();
  return r;
}

std::string Juntar(const Linhas& ls) {
  std::string s;
  for (std::size_t i = 0; i < ls.l.size(); ++i) {
    if (i > 0) s += '\n';
    s += ls.l[i];
  }
  if (ls.terminada && !ls.l.empty()) s += '\n';
  return s;
}

std::string_view Aparar(std::string_view s) {
  const auto ini = s.find_first_not_of(" \t\r");
  if (ini == std::string_view::npos) return {};
  return s.substr(ini, s.find_last_not_of(" \t\r") - ini + 1);
}

// Cabeçalho "[Nome]": o nome, senão nullopt.
std::optional<std::string_view> Secao(std::string_view linha) {
  const auto a = Aparar(linha);
  if (a.size() < 2 || a.front() != '[' || a.back() != ']') return std::nullopt;
  return a.substr(1, a.size() - 2);
}

// Linha da chave do esquema: o valor, senão nullopt.
std::optional<std::string_view> ValorDoEsquema(std::string_view linha) {
  const auto igual = linha.find('=');
  if (igual == std::string_view::npos || Aparar(linha.substr(0, igual)) != ChaveEsquema) {
    return std::nullopt;
  }
  return Aparar(linha.substr(igual + 1));
}

constexpr std::string_view SecaoPadrao = "Default Applications";

std::string LinhaDoEsquema(std::string_view valor) {
  return std::string(ChaveEsquema) + "=" + std::string(valor);
}

}  // namespace

void AnotarDiario(std::string_view texto) {
  const char* base = std::getenv("LOCALAPPDATA");
  const std::string pasta = (base && base[0] ? std::string(base) + "/" : "") + NomePasta;
  if (CriarPastas(pasta)) return;
  const std::string arquivo = pasta + "/ruvo.log";
  const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char quando[32];
  const std::size_t n = std::strftime(quando, sizeof quando, "%Y-%m-%d %H:%M:%S ", &tm);
  std::string linha(quando, n);
  linha.append(texto);
  linha.push_back('\n');
  // Uma escrita só: com O_APPEND, linhas de processos diferentes não se
  // misturam.
  [[maybe_unused]] const ssize_t escrito = ::write(fd, linha.data(), linha.size());
  ::close(fd);
}

Erro ErroDoSistema(std::string onde, int numero) {
  std::string texto = std::move(onde);
  texto += ": ";
  texto += std::generic_category().message(numero);
  return Erro::WithDetail(std::move(texto), std::make_shared<ErroSistema>(numero));
}

namespace detalhe {

Resultado<std::string> PastaDeExecucaoEm(const char* xdg, const std::string& baseReserva) {
  const uid_t eu = ::geteuid();
  if (struct stat st; Absoluto(xdg) && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) &&
                      st.st_uid == eu && (st.st_mode & 022) == 0) {
    return std::string(xdg);
  }
  const std::string reserva = baseReserva + "/vexa-zunto-ruvo-" + std::to_string(eu);
  const bool criada = ::mkdir(reserva.c_str(), 0700) == 0;
  if (!criada && errno != EEXIST) {
    return Erro::Wrap("pasta de execução: %w", ErroDoSistema("criar " + reserva, errno));
  }
  struct stat st;
  if (::lstat(reserva.c_str(), &st) != 0) {
    return Erro::Wrap("pasta de execução: %w", ErroDoSistema("conferir " + reserva, errno));
  }
  // O lstat recusa um link plantado por outro usuário antes de qualquer uso.
  if (!S_ISDIR(st.st_mode) || st.st_uid != eu) {
    return Erro::Wrap("%w: " + reserva, ErrPastaInsegura);
  }
  if (criada && (st.st_mode & 07777) != 0700) {
    // A umask pode ter tirado bits: a pasta é nossa e acabou de nascer.
    if (::chmod(reserva.c_str(), 0700) != 0 || ::lstat(reserva.c_str(), &st) != 0) {
      return Erro::Wrap("pasta de execução: %w", ErroDoSistema("mudar modo de " + reserva, errno));
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != eu || (st.st_mode & 07777) != 0700) {
    return Erro::Wrap("%w: " + reserva, ErrPastaInsegura);
  }
  return reserva;
}

bool InstanciaUnicaEm(const std::string& pasta, int& fd) {
  if (fd >= 0) return true;
  const std::string arquivo = pasta + "/" + NomeTrava;
  const int f = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f < 0) return true;
  int r;
  do {
    r = ::flock(f, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const bool ocupada = errno == EWOULDBLOCK;
    ::close(f);
    return !ocupada;
  }
  fd = f;
  return true;
}

Resultado<std::string> ExecDaEntrada(std::string_view caminho) {
  if (!base::ValidUtf8(caminho)) return ErrCaminhoIrrepresentavel;
  // Primeiro o argumento entre aspas, escapando o que o Exec reserva...
  std::string arg = "\"";
  for (const char c : caminho) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return ErrCaminhoIrrepresentavel;
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  arg += '"';
  // ...depois a regra dos valores string (barra dobrada) e o % literal.
  std::string s;
  for (const char c : arg) {
    if (c == '\\') {
      s += "\\\\";
    } else if (c == '%') {
      s += "%%";
    } else {
      s += c;
    }
  }
  return s + " %u";
}

Resultado<std::string> ConteudoDaEntrada(std::string_view caminho) {
  auto exec = ExecDaEntrada(caminho);
  if (!exec) return exec.error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=VEXA Zunto — controle remoto (ruvo)\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/vexa-zunto;\n";
}

std::string ComEsquema(std::string_view mimeapps) {
  Linhas ls = Quebrar(mimeapps);
  const std::string nova = LinhaDoEsquema(std::string(NomeEntrada) + ";");
  bool dentro = false, achou = false;
  std::optional<std::size_t> primeira;  // a primeira seção padrão
  for (std::size_t i = 0; i < ls.l.size(); ++i) {
    if (const auto nome = Secao(ls.l[i])) {
      dentro = *nome == SecaoPadrao;
      if (dentro && !primeira) primeira = i;
    } else if (dentro && ValorDoEsquema(ls.l[i])) {
      ls.l[i] = nova;
      achou = true;
    }
  }
  if (achou) return Juntar(ls);
  if (primeira) {
    // Acrescenta depois da última linha não vazia da seção.
    std::size_t fim = *primeira + 1;
    for (std::size_t i = fim; i < ls.l.size() && !Secao(ls.l[i]); ++i) {
      if (!Aparar(ls.l[i]).empty()) fim = i + 1;
    }
    if (fim == ls.l.size()) ls.terminada = true;
    ls.l.insert(ls.l.begin() + static_cast<std::ptrdiff_t>(fim), nova);
    return Juntar(ls);
  }
  if (!ls.l.empty() && !Aparar(ls.l.back()).empty()) ls.l.emplace_back();
  ls.l.push_back("[" + std::string(SecaoPadrao) + "]");
  ls.l.push_back(nova);
  ls.terminada = true;
  return Juntar(ls);
}

std::string SemEsquema(std::string_view mimeapps) {
  Linhas ls = Quebrar(mimeapps);
  Linhas saida;
  saida.terminada = ls.terminada;
  bool dentro = false;
  for (std::string& linha : ls.l) {
    if (const auto nome = Secao(linha)) {
      dentro = *nome == SecaoPadrao;
    } else if (const auto valor = dentro ? ValorDoEsquema(linha) : std::nullopt) {
      std::string resto;
      bool nossa = false;
      std::string_view v = *valor;
      while (!v.empty()) {
        const auto pv = v.find(';');
        const std::string_view item = v.substr(0, pv);
        v.remove_prefix(pv == std::string_view::npos ? v.size() : pv + 1);
        if (item == NomeEntrada) {
          nossa = true;
        } else if (!item.empty()) {
          resto.append(item).append(";");
        }
      }
      if (nossa) {
        if (resto.empty()) continue;
        linha = LinhaDoEsquema(resto);
      }
    }
    saida.l.push_back(std::move(linha));
  }
  return Juntar(saida);
}

}  // namespace detalhe

Resultado<std::string> PastaDeExecucao() {
  return detalhe::PastaDeExecucaoEm(std::getenv("XDG_RUNTIME_DIR"), "/tmp");
}

bool InstanciaUnica() {
  static std::mutex mu;
  static int fd = -1;
  std::lock_guard trava(mu);
  if (fd >= 0) return true;
  auto pasta = PastaDeExecucao();
  if (!pasta) return true;
  return detalhe::InstanciaUnicaEm(*pasta, fd);
}

int Aviso(std::string_view texto, std::uint32_t estilo) {
  // O Windows recebe um ponteiro nulo para texto com NUL: caixa vazia.
  if (texto.find('\0') != std::string_view::npos) texto = {};
  std::string msg = "[VEXA Zunto] ";
  msg += texto;
  if ((estilo & 0xF) != plataforma::CaixaSimNao) {
    msg += '\n';
    (void)EscreverTudo(2, msg, "erro padrão");
    return plataforma::BotaoOK;
  }
  // Uma pergunta por vez no terminal; cada caixa sai numa escrita só.
  static std::mutex mu;
  std::lock_guard trava(mu);
  if (!::isatty(0)) {
    msg += '\n';
    (void)EscreverTudo(2, msg, "erro padrão");
    return plataforma::BotaoNao;
  }
  msg += " [s/N] ";
  (void)EscreverTudo(2, msg, "erro padrão");
  // Byte a byte: nada além da linha da resposta sai da entrada.
  std::string linha;
  for (char c;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    linha += c;
  }
  const bool sim =
      !linha.empty() && (linha[0] == 's' || linha[0] == 'S' || linha[0] == 'y' || linha[0] == 'Y');
  return sim ? plataforma::BotaoSim : plataforma::BotaoNao;
}

Resultado<std::string> PastaDoPrograma() {
  auto dados = PastaDeDados();
  if (!dados) return dados.error();
  return *dados + "/" + NomePasta;
}

Resultado<std::string> Instalar() {
  auto pasta = PastaDoPrograma();
  if (!pasta) return Erro::Wrap("instalar: %w", pasta.error());
  const std::string alvo = *pasta + "/" + NomeExecutavel;
  auto entrada = detalhe::ConteudoDaEntrada(alvo);
  if (!entrada) return Erro::Wrap("instalar: %w", entrada.error());
  if (Erro e = CriarPastas(*pasta)) return Erro::Wrap("instalar: %w", e);
  if (!JaEhOAlvo(alvo)) {
    if (Erro e = Copiar("/proc/self/exe", alvo)) return Erro::Wrap("instalar: %w", e);
  }
  auto dados = PastaDeDados();
  if (!dados) return Erro::Wrap("instalar: %w", dados.error());
  const std::string aplicacoes = *dados + "/applications";
  if (Erro e = CriarPastas(aplicacoes)) return Erro::Wrap("instalar: %w", e);
  if (Erro e = GravarTexto(aplicacoes + "/" + NomeEntrada, 0644, *entrada)) {
    return Erro::Wrap("instalar: %w", e);
  }
  if (Erro e = TrocarMimeapps(detalhe::ComEsquema, true)) return Erro::Wrap("instalar: %w", e);
  return alvo;
}

Erro Desinstalar() {
  // Como o registro do Windows: o que falhar aqui não impede apagar o resto.
  (void)TrocarMimeapps(detalhe::SemEsquema, false);
  if (auto dados = PastaDeDados()) {
    ::unlink((*dados + "/applications/" + NomeEntrada).c_str());
  }
  auto pasta = PastaDoPrograma();
  if (!pasta) return Erro::Wrap("desinstalar: %w", pasta.error());
  std::error_code ec;
  std::filesystem::remove_all(*pasta, ec);
  if (ec) return Erro::Wrap("desinstalar: %w", ErroDoSistema("apagar " + *pasta, ec.value()));
  return {};
}

}  // namespace ruvo::area_virtual
