#include "ruvo/sessao/link.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace ruvo {

namespace {

// ---- Sintaxe genérica de URL (RFC 3986). Esquema, autoridade e caminho só
// com os bytes da sua classe; consulta e fragmento aceitam qualquer byte menos
// os de controle, como os leitores de URL de uso geral (um nome com acento ou
// espaço que chegue sem escape ainda é um link do Zunto).

bool alfa(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digito(unsigned char c) { return c >= '0' && c <= '9'; }
bool naoReservado(unsigned char c) {
  return alfa(c) || digito(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool subDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool deUsuario(unsigned char c) { return naoReservado(c) || subDelim(c) || c == ':'; }
bool deNomeHost(unsigned char c) { return naoReservado(c) || subDelim(c); }
bool deCaminho(unsigned char c) {  // pchar ou "/"
  return naoReservado(c) || subDelim(c) || c == ':' || c == '@' || c == '/';
}
bool deConsulta(unsigned char c) { return c >= 0x20 && c != 0x7F; }  // também o fragmento

// Todos os bytes são da classe dada ou escapes "%" + dois hexadecimais.
bool bemFormado(std::string_view s, bool (*permitido)(unsigned char)) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (s.size() - i < 3) return false;
      if (base::HexDigit(s[i + 1]) < 0 || base::HexDigit(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!permitido(c)) {
      return false;
    }
  }
  return true;
}

// Decodifica escapes "%XX" (e "+" como espaço, em formulário). nullopt para
// escape malformado.
std::optional<std::string> decodificar(std::string_view s, bool maisEhEspaco) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (s.size() - i < 3) return std::nullopt;
      const int a = base::HexDigit(s[i + 1]), b = base::HexDigit(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a << 4 | b));
      i += 2;
    } else if (c == '+' && maisEhEspaco) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct URL {
  std::string_view esquema;   // como escrito; vazio numa referência relativa
  bool temUsuario = false;    // "@" presente, mesmo com usuário vazio
  std::string_view host;      // cru, sem a porta; vazio sem "//"
  bool temPorta = false;      // ":" depois do host, mesmo com porta vazia
  std::string caminho;        // decodificado
  std::string_view consulta;  // crua, sem o "?"
  std::string fragmento;      // decodificado, sem o "#"
};

// Separa os componentes como no apêndice B da RFC 3986 e confere cada um
// contra a sua gramática.
std::optional<URL> lerURL(std::string_view s) {
  URL u;
  // Esquema: só quando ":" vem antes de qualquer "/", "?" ou "#".
  const std::size_t delim = s.find_first_of(":/?#");
  if (delim != std::string_view::npos && s[delim] == ':') {
    u.esquema = s.substr(0, delim);
    if (u.esquema.empty() || !alfa(static_cast<unsigned char>(u.esquema[0]))) return std::nullopt;
    for (const char ch : u.esquema) {
      const auto c = static_cast<unsigned char>(ch);
      if (!alfa(c) && !digito(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    s.remove_prefix(delim + 1);
  }

  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const std::size_t fim = s.find_first_of("/?#");
    std::string_view autoridade = s.substr(0, fim);
    s.remove_prefix(autoridade.size());

    if (const std::size_t arroba = autoridade.find('@'); arroba != std::string_view::npos) {
      u.temUsuario = true;
      if (!bemFormado(autoridade.substr(0, arroba), deUsuario)) return std::nullopt;
      autoridade.remove_prefix(arroba + 1);
    }
    std::string_view porta;
    if (!autoridade.empty() && autoridade[0] == '[') {
      // Literal IP: o conteúdo só é conferido por classe (IPv6 e IPvFuture
      // cabem nela); nunca é "aceitar" de qualquer forma.
      const std::size_t fecha = autoridade.find(']');
      if (fecha == std::string_view::npos || fecha == 1) return std::nullopt;
      u.host = autoridade.substr(0, fecha + 1);
      for (const char ch : autoridade.substr(1, fecha - 1)) {
        const auto c = static_cast<unsigned char>(ch);
        if (!naoReservado(c) && !subDelim(c) && c != ':') return std::nullopt;
      }
      std::string_view resto = autoridade.substr(fecha + 1);
      if (!resto.empty()) {
        if (resto[0] != ':') return std::nullopt;
        u.temPorta = true;
        porta = resto.substr(1);
      }
    } else {
      const std::size_t dois = autoridade.find(':');
      u.host = autoridade.substr(0, dois);
      if (!bemFormado(u.host, deNomeHost)) return std::nullopt;
      if (dois != std::string_view::npos) {
        u.temPorta = true;
        porta = autoridade.substr(dois + 1);
      }
    }
    for (const char c : porta) {
      if (!digito(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }

  // Caminho até "?" ou "#"; com autoridade ele é vazio ou começa com "/".
  const std::size_t fimCaminho = s.find_first_of("?#");
  const std::string_view caminho = s.substr(0, fimCaminho);
  s.remove_prefix(caminho.size());
  if (!bemFormado(caminho, deCaminho)) return std::nullopt;
  u.caminho = *decodificar(caminho, false);

  if (!s.empty() && s[0] == '?') {
    s.remove_prefix(1);
    u.consulta = s.substr(0, s.find('#'));
    s.remove_prefix(u.consulta.size());
    if (!bemFormado(u.consulta, deConsulta)) return std::nullopt;
  }
  if (!s.empty()) {  // só pode ser "#"
    s.remove_prefix(1);
    if (!bemFormado(s, deConsulta)) return std::nullopt;
    u.fragmento = *decodificar(s, false);
  }
  return u;
}

// ---- Dados de formulário: pares separados por "&", chave e valor com
// escapes "%XX" e "+" como espaço; par sem "=" é chave com valor vazio; par
// vazio ("&&", "&" no fim) é pulado. ";" em qualquer lugar é erro.
std::optional<std::vector<std::pair<std::string, std::string>>> lerFormulario(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> pares;
  if (q.find(';') != std::string_view::npos) return std::nullopt;
  while (!q.empty()) {
    const std::size_t e = q.find('&');
    const std::string_view par = q.substr(0, e);
    q.remove_prefix(e == std::string_view::npos ? q.size() : e + 1);
    if (par.empty()) continue;
    const std::size_t igual = par.find('=');
    auto chave = decodificar(par.substr(0, igual), true);
    auto valor = decodificar(
        igual == std::string_view::npos ? std::string_view{} : par.substr(igual + 1), true);
    if (!chave || !valor) return std::nullopt;
    pares.emplace_back(std::move(*chave), std::move(*valor));
  }
  return pares;
}

// ^[A-Za-z0-9_-]{20,200}$
bool bilheteValido(std::string_view b) {
  if (b.size() < 20 || b.size() > 200) return false;
  for (const char ch : b) {
    const auto c = static_cast<unsigned char>(ch);
    if (!alfa(c) && !digito(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// UTF-8 válido, até 40 pontos de código, nenhum abaixo de U+0020 nem U+007F.
bool nomeValido(std::string_view n) {
  std::size_t conta = 0;
  bool limpo = true;
  const bool utf8 = base::ForEachCodePoint(n, [&](char32_t c) {
    if (c < 0x20 || c == 0x7F || ++conta > 40) limpo = false;
    return limpo;
  });
  return utf8 && limpo;
}

constexpr std::size_t tamanhoMaximo = 1024;

}  // namespace

Resultado<LinkLido> LerLink(std::string_view link, std::string_view servidor) {
  if (servidor.empty()) return ErrLinkOutroServidor;
  if (link.empty() || link.size() > tamanhoMaximo) return ErrLinkInvalido;
  const auto u = lerURL(link);
  if (!u) return ErrLinkInvalido;
  if (!base::EqualFold(u->esquema, "vexa-zunto")) return ErrLinkInvalido;
  if (u->host != "aceitar") return ErrLinkInvalido;
  if (!u->caminho.empty() && u->caminho != "/") return ErrLinkInvalido;
  if (u->temUsuario || !u->fragmento.empty() || u->temPorta) return ErrLinkInvalido;

  const auto pares = lerFormulario(u->consulta);
  if (!pares) return ErrLinkInvalido;
  std::map<std::string, std::vector<std::string>> valores;
  for (const auto& [chave, valor] : *pares) valores[chave].push_back(valor);
  for (const auto& [chave, lista] : valores) {
    if ((chave != "b" && chave != "n" && chave != "s") || lista.size() != 1) {
      return ErrLinkInvalido;
    }
  }
  const auto valor = [&](const char* chave) -> std::string {
    const auto it = valores.find(chave);
    return it == valores.end() ? std::string() : it->second[0];
  };

  // "s" antes de "b": um link de outro portal é dito como tal.
  if (valores.count("s") != 0 && valor("s") != servidor) return ErrLinkOutroServidor;
  LinkLido lido{valor("b"), valor("n")};
  if (!bilheteValido(lido.Bilhete)) return ErrLinkInvalido;
  if (!lido.Nome.empty() && !nomeValido(lido.Nome)) return ErrLinkInvalido;
  return lido;
}

}  // namespace ruvo
