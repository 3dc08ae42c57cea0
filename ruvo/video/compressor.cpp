#include "ruvo/video/compressor.h"

#include "rtc/h264.h"

#include <array>
#include <cstring>

#include "base/utf8.h"

namespace ruvo {

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// Luma de uma linha. O pixel é lido como um u32 (R no byte baixo, em
// little-endian): com (R | B << 16) · (66 << 16 | 25), a metade alta do
// produto de 32 bits é exatamente 66·R + 25·B (cabe em 16 bits e o termo
// 66·B·2^32 some). Uma multiplicação por pixel e nenhum embaralhamento de
// bytes: o GCC vetoriza bem em qualquer largura.
[[gnu::always_inline]] inline void lumaLinha(const u8* __restrict p, u8* __restrict y, int l) {
  for (int x = 0; x < l; ++x) {
    u32 v;
    std::memcpy(&v, p + 4 * x, 4);
    const u32 rb = ((v & 0x00FF00FFu) * (66u << 16 | 25u)) >> 16;
    const u32 g = (v >> 8) & 0xFFu;
    y[x] = static_cast<u8>(((rb + 129u * g + 128u) >> 8) + 16u);
  }
}

// Croma de um par de linhas: as quatro somas de R e B saem juntas nas metades
// de um u32 (cada uma ≤ 1020), e as de G (e A, ignorado) em outro.
template <bool Intercalado>
[[gnu::always_inline]] inline void cromaLinhas(const u8* __restrict p0, const u8* __restrict p1,
                                               u8* __restrict u, u8* __restrict v, int meio) {
  for (int x = 0; x < meio; ++x) {
    u32 a0, a1, b0, b1;
    std::memcpy(&a0, p0 + 8 * x, 4);
    std::memcpy(&a1, p0 + 8 * x + 4, 4);
    std::memcpy(&b0, p1 + 8 * x, 4);
    std::memcpy(&b1, p1 + 8 * x + 4, 4);
    const u32 rb = (a0 & 0xFF00FFu) + (a1 & 0xFF00FFu) + (b0 & 0xFF00FFu) + (b1 & 0xFF00FFu);
    const u32 ga = ((a0 >> 8) & 0xFF00FFu) + ((a1 >> 8) & 0xFF00FFu) + ((b0 >> 8) & 0xFF00FFu) +
                   ((b1 >> 8) & 0xFF00FFu);
    const int r = static_cast<int>((rb & 0xFFFFu) >> 2);
    const int b = static_cast<int>(rb >> 18);
    const int g = static_cast<int>((ga & 0xFFFFu) >> 2);
    // >> em negativo é deslocamento aritmético (C++20).
    const u8 cu = static_cast<u8>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    const u8 cv = static_cast<u8>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    if constexpr (Intercalado) {
      u[2 * x] = cu;
      u[2 * x + 1] = cv;
    } else {
      u[x] = cu;
      v[x] = cv;
    }
  }
}

// Duas linhas de cada vez: as duas de luma e a de croma que elas formam,
// enquanto as 2·4·l bytes de entrada ainda estão no cache.
template <bool Intercalado>
[[gnu::always_inline]] inline void converter(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  const int l = im.L;
  const std::size_t passo = static_cast<std::size_t>(im.Passo);
  const std::size_t ll = static_cast<std::size_t>(l);
  for (int j = 0; j < im.A; j += 2) {
    const u8* p0 = im.Pix.data() + static_cast<std::size_t>(j) * passo;
    const u8* p1 = p0 + passo;
    u8* y0 = y + static_cast<std::size_t>(j) * ll;
    lumaLinha(p0, y0, l);
    lumaLinha(p1, y0 + ll, l);
    const std::size_t k = static_cast<std::size_t>(j / 2);
    if constexpr (Intercalado) {
      cromaLinhas<true>(p0, p1, u + k * ll, nullptr, l / 2);
    } else {
      cromaLinhas<false>(p0, p1, u + k * (ll / 2), v + k * (ll / 2), l / 2);
    }
  }
}

using FuncaoConverter = void (*)(const ImagemRGBA&, u8*, u8*, u8*);

template <bool I>
void converterBase(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  converter<I>(im, y, u, v);
}

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
// O mesmo laço compilado para vetores mais largos, escolhido uma vez pela CPU.
template <bool I>
[[gnu::target("arch=x86-64-v4")]] void converterV4(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  converter<I>(im, y, u, v);
}
template <bool I>
[[gnu::target("avx2")]] void converterAVX2(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  converter<I>(im, y, u, v);
}
template <bool I>
FuncaoConverter escolherConverter() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
    return converterV4<I>;
  }
  if (__builtin_cpu_supports("avx2")) return converterAVX2<I>;
  return converterBase<I>;
}
#else
template <bool I>
FuncaoConverter escolherConverter() {
  return converterBase<I>;
}
#endif

Erro erroTamanhoImpar(int l, int a) {
  return Erro::Wrap(
      "compressor: tamanho " + std::to_string(l) + "x" + std::to_string(a) + " (tem de ser par)",
      ErrCompressorTamanhoImpar);
}

}  // namespace

Erro conferirParaYUV(const ImagemRGBA* im) {
  if (im == nullptr) return ErrCompressorImagemTorta;
  const int l = im->L, a = im->A;
  if (l <= 0 || a <= 0 || l % 2 != 0 || a % 2 != 0) return erroTamanhoImpar(l, a);
  // O buffer tem de cobrir as a linhas de passo bytes (a última só até 4·l).
  const std::size_t minimo = static_cast<std::size_t>(im->Passo) * static_cast<std::size_t>(a - 1) +
                             4 * static_cast<std::size_t>(l);
  if (im->Passo < 4 * l || im->Pix.size() < minimo) return ErrCompressorImagemTorta;
  return Erro();
}

void paraYUV(const ImagemRGBA& rgba, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
             bool intercalado) {
  static const FuncaoConverter nv12 = escolherConverter<true>();
  static const FuncaoConverter i420 = escolherConverter<false>();
  (intercalado ? nv12 : i420)(rgba, y, u, v);
}

Resultado<base::Bytes> ParaNV12(const Imagem& rgba) {
  if (Erro e = conferirParaYUV(rgba.get())) return e;
  const std::size_t n = static_cast<std::size_t>(rgba->L) * static_cast<std::size_t>(rgba->A);
  base::Bytes out(n + n / 2);
  paraYUV(*rgba, out.data(), out.data() + n, out.data() + n + 1, true);
  return out;
}

std::optional<std::uint32_t> leitorBits::bit() {
  if (pos >= bytes.size() * 8) return std::nullopt;
  const std::uint32_t b = (bytes[pos / 8] >> (7 - pos % 8)) & 1u;
  ++pos;
  return b;
}

std::optional<std::uint32_t> leitorBits::ue() {
  int zeros = 0;
  for (;;) {
    const auto b = bit();
    if (!b) return std::nullopt;
    if (*b == 1) break;
    if (++zeros == 32) return std::nullopt;
  }
  std::uint32_t resto = 0;
  for (int k = 0; k < zeros; ++k) {
    const auto b = bit();
    if (!b) return std::nullopt;
    resto = resto << 1 | *b;
  }
  // 2^zeros − 1 + resto; com 31 zeros, no máximo 2^32 − 2.
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + resto);
}

namespace {

// Os dois ue do começo do cabeçalho da fatia usam no máximo 2·63 bits; 24
// bytes sem prevenção de emulação bastam, e uma fatia IDR inteira não é
// copiada.
constexpr std::size_t BytesCabecalhoFatia = 24;

// Os primeiros bytes depois do byte de cabeçalho, sem os 03 de prevenção de
// emulação (um 03 depois de dois ou mais zeros sai e a contagem recomeça).
std::size_t semEmulacao(base::ByteView carga, std::array<u8, BytesCabecalhoFatia>& out) {
  std::size_t n = 0;
  int zeros = 0;
  for (std::size_t i = 0; i < carga.size() && n < out.size(); ++i) {
    const u8 b = carga[i];
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

}  // namespace

Erro ConferirSaidaH264(base::ByteView d, bool chave) {
  const bool tres = d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1;
  const bool quatro = d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
  if (!tres && !quatro) return ErrSaidaSemInicio;
  bool sps = false, pps = false, idr = false, fatia = false;
  for (const base::ByteView u : rtc::SplitAnnexB(d)) {
    if (u.empty()) continue;
    const int tipo = u[0] & 0x1F;
    if (tipo == 7) {
      sps = true;
    } else if (tipo == 8) {
      pps = true;
    } else if (tipo == 1 || tipo == 5) {
      if (tipo == 5) idr = true;
      std::array<u8, BytesCabecalhoFatia> cab;
      const std::size_t n = semEmulacao(u.subspan(1), cab);
      leitorBits r{base::ByteView(cab.data(), n)};
      const auto primeiroMB = r.ue();
      const auto tipoFatia = primeiroMB ? r.ue() : std::nullopt;
      if (!tipoFatia) return ErrSaidaSemFatia;
      if (*tipoFatia % 5 == 1) return ErrSaidaQuadroB;
      fatia = true;
    }
  }
  if (!fatia) return ErrSaidaSemFatia;
  if (chave && !(sps && pps && idr)) return ErrSaidaSemChave;
  return Erro();
}

EscolhaMFT EscolherMFT(const std::vector<CandidatoMFT>& candidatos, const TentativaMFT& tentar) {
  std::vector<const CandidatoMFT*> ordem;
  ordem.reserve(candidatos.size());
  for (const auto& c : candidatos) {
    if (c.Hardware) ordem.push_back(&c);
  }
  for (const auto& c : candidatos) {
    if (!c.Hardware) ordem.push_back(&c);
  }
  EscolhaMFT r;
  for (const CandidatoMFT* c : ordem) {
    const std::string_view tipo = c->Hardware ? "da placa de vídeo" : "do sistema";
    const Erro e = tentar(*c);
    if (!e) {
      r.Linhas.push_back("compressor de vídeo em uso: " + std::string(tipo) + " " +
                         citarGo(c->Nome));
      r.Escolhido = *c;
      return r;
    }
    r.Linhas.push_back("compressor " + std::string(tipo) + " " + citarGo(c->Nome) +
                       " não serviu: " + e.Text());
  }
  r.Linhas.push_back(ErrNenhumCompressor.Text());
  r.Err = ErrNenhumCompressor;
  return r;
}

TentativaMFT tentativaSincrona(std::function<Erro(int indice)> preparar) {
  return [preparar = std::move(preparar)](const CandidatoMFT& c) -> Erro {
    if (c.Assincrono) return ErrCompressorAssincrono;
    return preparar(c.indice);
  };
}

namespace {

// Os que o Go não imprime como estão (IsPrint falso): controles, separadores
// que não são o espaço ASCII, formatação, uso privado e não caracteres. Uma
// aproximação sem a tabela Unicode inteira, que cobre o que aparece em nomes.
bool imprimivelGo(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c & 0xFFFE) == 0xFFFE || c >= 0xF0000) return false;
  return true;
}

void hexGo(std::string& s, std::uint32_t v, int digitos) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digitos - 1; k >= 0; --k) s += kHex[(v >> (4 * k)) & 0xF];
}

// Comprimento da sequência UTF-8 válida que começa em t[i], ou 0.
std::size_t runaValida(std::string_view t, std::size_t i, char32_t& c) {
  for (std::size_t n = 1; n <= 4 && i + n <= t.size(); ++n) {
    std::size_t vistos = 0;
    char32_t achado = 0;
    const bool ok = base::ForEachCodePoint(t.substr(i, n), [&](char32_t r) {
      achado = r;
      ++vistos;
      return true;
    });
    if (ok && vistos == 1) {
      c = achado;
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string citarGo(std::string_view t) {
  std::string s = "\"";
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    const std::size_t n = runaValida(t, i, c);
    if (n == 0) {
      // Byte que não forma UTF-8: \x com o byte.
      s += "\\x";
      hexGo(s, static_cast<u8>(t[i]), 2);
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (imprimivelGo(c)) {
      s.append(t.substr(i, n));
    } else if (c == '\a') {
      s += "\\a";
    } else if (c == '\b') {
      s += "\\b";
    } else if (c == '\f') {
      s += "\\f";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\v') {
      s += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      s += "\\x";
      hexGo(s, c, 2);
    } else if (c < 0x10000) {
      s += "\\u";
      hexGo(s, c, 4);
    } else {
      s += "\\U";
      hexGo(s, c, 8);
    }
    i += n;
  }
  s += '"';
  return s;
}

}  // namespace ruvo
