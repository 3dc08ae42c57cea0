#include "ruvo/comum/json_plano.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/utf8.h"

namespace ruvo {

bool MesmaChaveJSON(std::string_view nome, std::string_view chave) {
  std::size_t i = 0;
  bool casou = true;
  const bool valido = base::ForEachCodePoint(nome, [&](char32_t c) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x212A) c = 'k';
    if (c == 0x017F) c = 's';
    if (i >= chave.size() || c != static_cast<unsigned char>(chave[i])) {
      casou = false;
      return false;
    }
    ++i;
    return true;
  });
  return valido && casou && i == chave.size();
}

namespace {

bool digito(char c) { return c >= '0' && c <= '9'; }

void utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Leitor de um objeto plano pela gramática do RFC 8259. Feito à mão porque
// roda em cada comando e cada cabeçalho: sem alocação no caminho comum.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), fim_(s.data() + s.size()) {}

  bool objeto(std::span<const std::string_view> chaves, bool ignorarOutras,
              const std::function<bool(std::size_t, const ValorJSON&)>& membro) {
    espaco();
    if (!come('{')) return false;
    espaco();
    if (!come('}')) {
      for (;;) {
        std::string_view nome;
        if (!texto(nome)) return false;
        std::size_t i = 0;
        while (i < chaves.size() && !MesmaChaveJSON(nome, chaves[i])) ++i;
        if (i == chaves.size() && !ignorarOutras) return false;
        espaco();
        if (!come(':')) return false;
        espaco();
        if (i == chaves.size()) {
          if (!pular(0)) return false;
        } else {
          ValorJSON v;
          if (!valor(v) || !membro(i, v)) return false;
        }
        espaco();
        if (come(',')) {
          espaco();
          continue;
        }
        if (come('}')) break;
        return false;
      }
    }
    espaco();
    return p_ == fim_;
  }

 private:
  void espaco() {
    while (p_ < fim_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool come(char c) {
    if (p_ < fim_ && *p_ == c) return ++p_, true;
    return false;
  }
  bool palavra(std::string_view w) {
    if (static_cast<std::size_t>(fim_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  // Pula um valor qualquer, validando-o; aninhamento limitado para que um
  // texto hostil não esgote a pilha.
  bool pular(int profundidade) {
    if (p_ == fim_ || profundidade > 64) return false;
    const char abre = *p_;
    if (abre != '{' && abre != '[') {
      ValorJSON v;
      return valor(v);
    }
    const char fecha = abre == '{' ? '}' : ']';
    ++p_;
    espaco();
    if (come(fecha)) return true;
    for (;;) {
      if (abre == '{') {
        std::string_view nome;
        if (!texto(nome)) return false;
        espaco();
        if (!come(':')) return false;
        espaco();
      }
      if (!pular(profundidade + 1)) return false;
      espaco();
      if (come(fecha)) return true;
      if (!come(',')) return false;
      espaco();
    }
  }

  bool valor(ValorJSON& v) {
    if (p_ == fim_) return false;
    switch (*p_) {
      case '"': {
        v.tipo = ValorJSON::Tipo::Texto;
        return texto(v.texto);
      }
      case 't':
        v.tipo = ValorJSON::Tipo::Booleano, v.booleano = true;
        return palavra("true");
      case 'f':
        v.tipo = ValorJSON::Tipo::Booleano, v.booleano = false;
        return palavra("false");
      case 'n':
        v.tipo = ValorJSON::Tipo::Nulo;
        return palavra("null");
      default:
        v.tipo = ValorJSON::Tipo::Numero;
        return numero(v);
    }
  }

  bool numero(ValorJSON& v) {
    const char* ini = p_;
    come('-');
    const char* intIni = p_;
    if (!come('0')) {
      if (p_ == fim_ || *p_ < '1' || *p_ > '9') return false;
      while (p_ < fim_ && digito(*p_)) ++p_;
    }
    const char* intFim = p_;
    const char* fracIni = p_;
    const char* fracFim = p_;
    long expoente = 0;
    bool inteiro = true;
    if (come('.')) {
      inteiro = false;
      fracIni = p_;
      if (p_ == fim_ || !digito(*p_)) return false;
      while (p_ < fim_ && digito(*p_)) ++p_;
      fracFim = p_;
    }
    if (p_ < fim_ && (*p_ == 'e' || *p_ == 'E')) {
      inteiro = false;
      ++p_;
      const bool negativo = come('-');
      if (!negativo) come('+');
      if (p_ == fim_ || !digito(*p_)) return false;
      while (p_ < fim_ && digito(*p_)) {
        if (expoente < 1000000) expoente = expoente * 10 + (*p_ - '0');
        ++p_;
      }
      if (negativo) expoente = -expoente;
    }
    const auto [q, ec] = std::from_chars(ini, p_, v.real);
    if (ec == std::errc::result_out_of_range) {
      // Fora da faixa do double: a ordem de grandeza decide entre estouro
      // (recusado) e valor pequeno demais (vira zero).
      long ordem = 0;
      const char* d = intIni;
      while (d < intFim && *d == '0') ++d;
      if (d < intFim) {
        ordem = static_cast<long>(intFim - d) - 1;
      } else {
        d = fracIni;
        while (d < fracFim && *d == '0') ++d;
        ordem = -static_cast<long>(d - fracIni) - 1;
      }
      if (ordem + expoente > 0) return false;
      v.real = *ini == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || q != p_) {
      return false;
    }
    if (inteiro) {
      std::int64_t n = 0;
      const auto [qi, eci] = std::from_chars(ini, p_, n);
      if (eci == std::errc() && qi == p_) v.inteiro = n;
    }
    return true;
  }

  // Texto JSON; sem escapes, uma fatia da entrada; com escapes, decodificado
  // em buf_. Só vale até o próximo texto.
  bool texto(std::string_view& out) {
    if (!come('"')) return false;
    const char* ini = p_;
    while (p_ < fim_ && *p_ != '"' && *p_ != '\\') {
      if (static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == fim_) return false;
    if (*p_ == '"') {
      out = std::string_view(ini, p_ - ini);
      ++p_;
      return base::ValidUtf8(out);
    }
    buf_.assign(ini, p_);
    while (p_ < fim_ && *p_ != '"') {
      const char c = *p_++;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        buf_ += c;
        continue;
      }
      if (p_ == fim_) return false;
      switch (*p_++) {
        case '"':
          buf_ += '"';
          break;
        case '\\':
          buf_ += '\\';
          break;
        case '/':
          buf_ += '/';
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'u': {
          char32_t c1;
          if (!u4(c1)) return false;
          if (c1 >= 0xDC00 && c1 <= 0xDFFF) return false;
          if (c1 >= 0xD800 && c1 <= 0xDBFF) {
            char32_t c2;
            if (!come('\\') || !come('u') || !u4(c2) || c2 < 0xDC00 || c2 > 0xDFFF) return false;
            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
          }
          utf8(buf_, c1);
          break;
        }
        default:
          return false;
      }
    }
    if (!come('"')) return false;
    out = buf_;
    return base::ValidUtf8(out);
  }

  bool u4(char32_t& c) {
    if (fim_ - p_ < 4) return false;
    c = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = base::HexDigit(*p_++);
      if (h < 0) return false;
      c = c << 4 | static_cast<char32_t>(h);
    }
    return true;
  }

  const char* p_;
  const char* fim_;
  std::string buf_;
};

}  // namespace

bool LerObjetoPlano(std::string_view json, std::span<const std::string_view> chaves,
                    const std::function<bool(std::size_t, const ValorJSON&)>& membro) {
  Scanner s(json);
  return s.objeto(chaves, false, membro);
}

bool LerObjetoIgnorandoOutras(std::string_view json, std::span<const std::string_view> chaves,
                              const std::function<bool(std::size_t, const ValorJSON&)>& membro) {
  Scanner s(json);
  return s.objeto(chaves, true, membro);
}

std::string CitarJSON(std::string_view texto) {
  return nlohmann::json(std::string(texto))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ruvo
