#include "ruvo/video/compressor.h"

#include "rtc/h264.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/utf8.h"
#include "ruvo/video/yuv.h"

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
// enquanto as 2·4·l bytes de entrada ainda estão no cache. As funções de
// linha são as de um caminho (portável ou AVX2); inlinado na função do
// caminho, o laço é compilado para o alvo dela.
template <bool Intercalado, auto Luma = lumaLinha, auto Croma = cromaLinhas<Intercalado>>
[[gnu::always_inline]] inline void converter(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  const int l = im.L;
  const std::size_t passo = static_cast<std::size_t>(im.Passo);
  const std::size_t ll = static_cast<std::size_t>(l);
  for (int j = 0; j < im.A; j += 2) {
    const u8* p0 = im.Pix.data() + static_cast<std::size_t>(j) * passo;
    const u8* p1 = p0 + passo;
    u8* y0 = y + static_cast<std::size_t>(j) * ll;
    Luma(p0, y0, l);
    Luma(p1, y0 + ll, l);
    const std::size_t k = static_cast<std::size_t>(j / 2);
    if constexpr (Intercalado) {
      Croma(p0, p1, u + k * ll, nullptr, l / 2);
    } else {
      Croma(p0, p1, u + k * (ll / 2), v + k * (ll / 2), l / 2);
    }
  }
}

using FuncaoConverter = void (*)(const ImagemRGBA&, u8*, u8*, u8*);

template <bool I>
void converterBase(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  converter<I>(im, y, u, v);
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define RUVO_YUV_AVX2 1
#if !defined(__clang__)
#define RUVO_YUV_AVX512 1
#endif
#endif

#if defined(RUVO_YUV_AVX512)
// O laço portável compilado para vetores de 512 bits: o GCC o vetoriza bem.
template <bool I>
[[gnu::target("arch=x86-64-v4")]] void converterV4(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  converter<I>(im, y, u, v);
}
#endif

#if defined(RUVO_YUV_AVX2)
// À mão em AVX2: compilado para AVX2, o laço portável fica longe do libyuv
// (só com AVX-512 o GCC o vetoriza bem). Blocos de 32 pixels; o resto da linha
// vai pelo laço portável, numa função à parte compilada sem AVX. Nada de
// __m256i passado por valor, e os vivos cabem nos 16 registradores: no Win64 a
// pilha só garante 16 bytes, e um GCC sem o remendo do Debian guardaria um
// vetor de 32 com vmovdqa num endereço desalinhado.

[[gnu::noinline]] void lumaResto(const u8* __restrict p, u8* __restrict y, int l) {
  lumaLinha(p, y, l);
}

template <bool Intercalado>
[[gnu::noinline]] void cromaResto(const u8* __restrict p0, const u8* __restrict p1,
                                  u8* __restrict u, u8* __restrict v, int meio) {
  cromaLinhas<Intercalado>(p0, p1, u, v, meio);
}

using v256 = __m256i;

constexpr int bytes4(int a, int b, int c, int d) {
  return static_cast<int>(static_cast<u32>(a & 0xFF) | static_cast<u32>(b & 0xFF) << 8 |
                          static_cast<u32>(c & 0xFF) << 16 | static_cast<u32>(d & 0xFF) << 24);
}

[[gnu::target("avx2"), gnu::always_inline]] inline v256 ler(const u8* p) {
  return _mm256_loadu_si256(reinterpret_cast<const v256*>(p));
}

// Luma: os coeficientes vão como bytes sem sinal (66, 129, 25, 0 cabem) e os
// pixels com sinal (c − 128, pelo xor com 0x80); as duas somas de cada pixel
// (66·R' + 129·G' e 25·B') e a soma delas cabem em 16 bits com sinal. A volta:
// 66·R + 129·G + 25·B = soma + 220·128, e com o + 128 do arredondamento e o
// + 16·256 da faixa de estúdio, 32384 somado dá um valor em [4224, 60324]:
// o deslocamento lógico de 8 é a conta portável, sem saturar em lugar algum.
[[gnu::target("avx2")]] void lumaLinhaAVX2(const u8* __restrict p, u8* __restrict y, int l) {
  const v256 coef = _mm256_set1_epi32(bytes4(66, 129, 25, 0));
  const v256 sinal = _mm256_set1_epi8(static_cast<char>(0x80));
  const v256 vies = _mm256_set1_epi16(220 * 128 + 128 + 16 * 256);
  // packus e hadd trabalham em cada metade de 128 bits: os grupos de 4 pixels
  // saem na ordem 0, 2, 4, 6 | 1, 3, 5, 7.
  const v256 ordem = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= l; x += 32) {
    const u8* q = p + 4 * static_cast<std::size_t>(x);
    const v256 m0 = _mm256_maddubs_epi16(coef, _mm256_xor_si256(ler(q), sinal));
    const v256 m1 = _mm256_maddubs_epi16(coef, _mm256_xor_si256(ler(q + 32), sinal));
    const v256 m2 = _mm256_maddubs_epi16(coef, _mm256_xor_si256(ler(q + 64), sinal));
    const v256 m3 = _mm256_maddubs_epi16(coef, _mm256_xor_si256(ler(q + 96), sinal));
    const v256 h0 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m0, m1), vies), 8);
    const v256 h1 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m2, m3), vies), 8);
    const v256 r = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h0, h1), ordem);
    _mm256_storeu_si256(reinterpret_cast<v256*>(y + x), r);
  }
  if (x == l) return;
  // O resto é código SSE: sem isto o GCC salta para ele com a metade de cima
  // dos registradores suja, o que custa caro em muitas CPUs Intel.
  _mm256_zeroupper();
  lumaResto(p + 4 * static_cast<std::size_t>(x), y + x, l - x);
}

// Croma: as somas de R, G, B (e A) de cada bloco 2×2 em 16 bits, cada linha
// com os bytes de um par de pixels agrupados por canal (pshufb) e somados aos
// pares (maddubs por 1).
[[gnu::target("avx2"), gnu::always_inline]] inline v256 somasPares(const u8* p, v256 grupo,
                                                                   v256 um) {
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(ler(p), grupo), um);
}

// U e V de 8 blocos (16 pixels de p0 e de p1), um por palavra de 16 bits: U0..3
// V0..3 | U4..7 V4..7. As médias (soma >> 2, ≤ 255) viram bytes, e os
// coeficientes (−38, −74, 112; 112, −94, −18) cabem em bytes com sinal: cada
// par de produtos e a soma deles cabem em 16 bits. Somar 128 + 128·256 deixa a
// soma em [4336, 61456], e o deslocamento lógico de 8 dá o deslocamento
// aritmético da conta portável mais 128.
[[gnu::target("avx2"), gnu::always_inline]] inline v256 cromaBlocos(const u8* p0, const u8* p1,
                                                                    v256 grupo, v256 um, v256 coefU,
                                                                    v256 coefV, v256 vies) {
  const v256 s0 = _mm256_add_epi16(somasPares(p0, grupo, um), somasPares(p1, grupo, um));
  const v256 s1 = _mm256_add_epi16(somasPares(p0 + 32, grupo, um), somasPares(p1 + 32, grupo, um));
  // Blocos 0, 1, 4, 5 | 2, 3, 6, 7 -> 0..3 | 4..7.
  const v256 med = _mm256_permute4x64_epi64(
      _mm256_packus_epi16(_mm256_srli_epi16(s0, 2), _mm256_srli_epi16(s1, 2)), 0xD8);
  const v256 uv =
      _mm256_hadd_epi16(_mm256_maddubs_epi16(med, coefU), _mm256_maddubs_epi16(med, coefV));
  return _mm256_srli_epi16(_mm256_add_epi16(uv, vies), 8);
}

template <bool Intercalado>
[[gnu::target("avx2")]] void cromaLinhasAVX2(const u8* __restrict p0, const u8* __restrict p1,
                                             u8* __restrict u, u8* __restrict v, int meio) {
  const v256 grupo = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                      0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const v256 um = _mm256_set1_epi8(1);
  const v256 coefU = _mm256_set1_epi32(bytes4(-38, -74, 112, 0));
  const v256 coefV = _mm256_set1_epi32(bytes4(112, -94, -18, 0));
  const v256 vies = _mm256_set1_epi16(static_cast<short>(128 + 128 * 256));
  int x = 0;
  for (; x + 16 <= meio; x += 16) {
    const std::size_t b = 8 * static_cast<std::size_t>(x);
    const v256 h0 = cromaBlocos(p0 + b, p1 + b, grupo, um, coefU, coefV, vies);
    const v256 h1 = cromaBlocos(p0 + b + 64, p1 + b + 64, grupo, um, coefU, coefV, vies);
    // U0..3 V0..3 U8..11 V8..11 | U4..7 V4..7 U12..15 V12..15, em bytes.
    const v256 uv = _mm256_packus_epi16(h0, h1);
    if constexpr (Intercalado) {
      // U e V alternados em cada metade (o mesmo embaralhamento dos canais) e as
      // metades de 8 bytes na ordem.
      const v256 r = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(uv, grupo), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<v256*>(u + 2 * x), r);
    } else {
      const v256 separa = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15,  //
                                           0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
      const v256 ordem = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      const v256 r = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(uv, separa), ordem);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm256_castsi256_si128(r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm256_extracti128_si256(r, 1));
    }
  }
  if (x == meio) return;
  _mm256_zeroupper();
  const std::size_t b = 8 * static_cast<std::size_t>(x);
  if constexpr (Intercalado) {
    cromaResto<true>(p0 + b, p1 + b, u + 2 * x, nullptr, meio - x);
  } else {
    cromaResto<false>(p0 + b, p1 + b, u + x, v + x, meio - x);
  }
}

template <bool I>
[[gnu::target("avx2")]] void converterAVX2(const ImagemRGBA& im, u8* y, u8* u, u8* v) {
  converter<I, lumaLinhaAVX2, cromaLinhasAVX2<I>>(im, y, u, v);
}
#endif

struct Conversores {
  FuncaoConverter nv12 = nullptr, i420 = nullptr;
};

Conversores conversoresDe(CaminhoYUV c) {
  switch (c) {
    case CaminhoYUV::Portavel:
      return {converterBase<true>, converterBase<false>};
    case CaminhoYUV::AVX2:
#if defined(RUVO_YUV_AVX2)
      return {converterAVX2<true>, converterAVX2<false>};
#else
      break;
#endif
    case CaminhoYUV::AVX512:
#if defined(RUVO_YUV_AVX512)
      return {converterV4<true>, converterV4<false>};
#else
      break;
#endif
  }
  return {};
}

Erro erroTamanhoImpar(int l, int a) {
  return Erro::Wrap(
      "compressor: tamanho " + std::to_string(l) + "x" + std::to_string(a) + " (tem de ser par)",
      ErrCompressorTamanhoImpar);
}

}  // namespace

bool caminhoYUVDisponivel(CaminhoYUV c) {
  switch (c) {
    case CaminhoYUV::Portavel:
      return true;
    case CaminhoYUV::AVX2:
#if defined(RUVO_YUV_AVX2)
      // Também confere que o sistema guarda os registradores de 256 bits.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case CaminhoYUV::AVX512:
#if defined(RUVO_YUV_AVX512)
      __builtin_cpu_init();
      return __builtin_cpu_supports("x86-64-v4");
#else
      return false;
#endif
  }
  return false;
}

CaminhoYUV caminhoYUVAutomatico() {
  // O AVX2 escrito à mão antes do laço compilado para AVX-512: numa CPU com
  // os dois, ele fez 0,90–0,93× o tempo do libyuv, e o AVX-512 1,04–1,08×.
  static const CaminhoYUV escolhido = [] {
    for (const CaminhoYUV c : {CaminhoYUV::AVX2, CaminhoYUV::AVX512}) {
      if (caminhoYUVDisponivel(c)) return c;
    }
    return CaminhoYUV::Portavel;
  }();
  return escolhido;
}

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
  static const Conversores conv = conversoresDe(caminhoYUVAutomatico());
  (intercalado ? conv.nv12 : conv.i420)(rgba, y, u, v);
}

Erro paraYUVPor(CaminhoYUV c, const ImagemRGBA& rgba, std::uint8_t* y, std::uint8_t* u,
                std::uint8_t* v, bool intercalado) {
  if (!caminhoYUVDisponivel(c)) return ErrCaminhoYUVAusente;
  if (Erro e = conferirParaYUV(&rgba)) return e;
  const Conversores conv = conversoresDe(c);
  (intercalado ? conv.nv12 : conv.i420)(rgba, y, u, v);
  return Erro();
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
