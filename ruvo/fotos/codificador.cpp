#include "ruvo/fotos/codificador.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ruvo/tela/captura.h"

namespace ruvo {

namespace {

// Um compressor TurboJPEG por thread. O tjhandle guarda o estado do libjpeg
// durante uma compressão e não pode servir duas threads ao mesmo tempo; cada
// tjCompress2 recomeça do zero, então nada de uma chamada passa à seguinte.
// Assim o codificador continua sem estado compartilhado, chamadas simultâneas
// não se cruzam (sem lock) e não se cria um compressor por imagem.
struct compressorDaThread {
  tjhandle h = nullptr;
  compressorDaThread() = default;
  compressorDaThread(const compressorDaThread&) = delete;
  compressorDaThread& operator=(const compressorDaThread&) = delete;
  ~compressorDaThread() {
    if (h != nullptr) tjDestroy(h);
  }
};

Erro falhaJpeg(const std::string& motivo) {
  return Erro::Wrap("%w: " + motivo, ErrCodificadorJPEG);
}

}  // namespace

Resultado<base::Bytes> JpegTurbo(const ImagemRGBA& imagem, int qualidade) {
  if (!ImagemConsistente(imagem)) return falhaJpeg("imagem inconsistente");
  if (qualidade < 1 || qualidade > 100) {
    return falhaJpeg("qualidade " + std::to_string(qualidade) + " fora de 1 a 100");
  }
  thread_local compressorDaThread c;
  if (c.h == nullptr) {
    c.h = tjInitCompress();
    if (c.h == nullptr) return falhaJpeg(tjGetErrorStr2(nullptr));
  }
  unsigned char* saida = nullptr;  // o TurboJPEG aloca do tamanho do pior caso
  unsigned long tam = 0;
  // Sem TJFLAG_PROGRESSIVE: baseline. O TurboJPEG escreve só o JFIF, nada de
  // EXIF ou outros metadados.
  if (tjCompress2(c.h, imagem.Pix.data(), imagem.L, imagem.Passo, imagem.A, TJPF_RGBA, &saida, &tam,
                  TJSAMP_420, qualidade, 0) != 0) {
    const Erro e = falhaJpeg(tjGetErrorStr2(c.h));
    tjFree(saida);
    return e;
  }
  base::Bytes jpeg(saida, saida + tam);
  tjFree(saida);
  return jpeg;
}

namespace {

// Média de caixas: para cada linha de destino, somam-se as linhas de origem da
// faixa por coluna (acc) e depois as colunas de cada caixa. S é o tipo das
// somas; com rapida, a divisão pela contagem vira multiplicação pelo inverso
// (tabela por contagem), exata para somas até 255·c com c < 4096.
template <class S, bool rapida>
void mediaDeCaixas(const ImagemRGBA& o, ImagemRGBA& d, const std::vector<int>& x0,
                   const std::vector<int>& x1, const std::vector<int>& y0,
                   const std::vector<int>& y1, const std::vector<std::uint64_t>& inverso) {
  std::vector<S> acc(static_cast<std::size_t>(o.L) * 3);
  for (int y = 0; y < d.A; ++y) {
    std::fill(acc.begin(), acc.end(), S{0});
    for (int sy = y0[static_cast<std::size_t>(y)]; sy < y1[static_cast<std::size_t>(y)]; ++sy) {
      const std::uint8_t* p = o.Linha(sy);
      S* a = acc.data();
      for (int sx = 0; sx < o.L; ++sx, p += 4, a += 3) {
        a[0] += p[0];
        a[1] += p[1];
        a[2] += p[2];
      }
    }
    const std::uint64_t linhas = static_cast<std::uint64_t>(y1[static_cast<std::size_t>(y)] -
                                                            y0[static_cast<std::size_t>(y)]);
    std::uint8_t* q = d.Linha(y);
    for (int x = 0; x < d.L; ++x, q += 4) {
      const std::size_t ix = static_cast<std::size_t>(x);
      S r = 0, g = 0, b = 0;
      for (int sx = x0[ix]; sx < x1[ix]; ++sx) {
        const S* a = acc.data() + static_cast<std::size_t>(sx) * 3;
        r += a[0];
        g += a[1];
        b += a[2];
      }
      const std::uint64_t c = linhas * static_cast<std::uint64_t>(x1[ix] - x0[ix]);
      if constexpr (rapida) {
        const std::uint64_t m = inverso[c];
        q[0] = static_cast<std::uint8_t>((r * m) >> 32);
        q[1] = static_cast<std::uint8_t>((g * m) >> 32);
        q[2] = static_cast<std::uint8_t>((b * m) >> 32);
      } else {
        q[0] = static_cast<std::uint8_t>(r / c);
        q[1] = static_cast<std::uint8_t>(g / c);
        q[2] = static_cast<std::uint8_t>(b / c);
      }
      q[3] = 255;
    }
  }
}

// O caso comum (caixas de até 256 pixels: 1920 → 1280, metades, 4K → 1280),
// em três passadas por linha de destino, feitas para o compilador vetorizar:
// 1. as linhas da faixa somam-se byte a byte em 16 bits (255·256 cabe);
// 2. cada caixa soma suas colunas lendo os 4 canais de 16 bits de uma coluna
//    como um inteiro de 64 bits: uma adição por coluna, sem vai-um entre
//    canais (little-endian: canal 0 nos 16 bits de baixo);
// 3. a média ⌊s/c⌋ por multiplicação, exata para s ≤ 255·c:
//    - caixas de até 11 pixels (razões abaixo de 3), em 16 bits:
//      (2s·m) >> 16 com m = ⌊2¹⁵/c⌋ + 1 (ou 2¹⁵/c exato se c é potência de
//      2); o erro s·(m·c − 2¹⁵) ≤ 255·c² < 2¹⁵ e 2s < 2¹⁶;
//    - até 256 pixels, em 32 bits: (s·m) >> 24 com m = ⌊2²⁴/c⌋ + 1; o erro
//      ≤ 255·c² < 2²⁴ e s·m ≤ 255·2²⁴ + 255·c < 2³².
template <class M>
void mediaDeCaixasPequenas(const ImagemRGBA& o, ImagemRGBA& d, const std::vector<int>& x0,
                           const std::vector<int>& x1, const std::vector<int>& y0,
                           const std::vector<int>& y1) {
  constexpr bool curta = sizeof(M) == 2;
  const std::size_t n = static_cast<std::size_t>(o.L) * 4;
  const std::size_t nd = static_cast<std::size_t>(d.L) * 4;
  const int nl = d.L;
  // Uma coluna a mais, zerada, para a leitura sem desvio das caixas de até
  // duas colunas.
  std::vector<std::uint16_t> acc(n + 4), caixa(nd);
  std::uint16_t* a = acc.data();
  std::uint16_t* cx = caixa.data();
  std::vector<std::uint8_t> alfa(nd);
  for (std::size_t i = 3; i < nd; i += 4) alfa[i] = 255;
  // 3 colunas para 2 (1920 → 1280, 2880 → 1920): caixas alternadas de uma e
  // de duas colunas, sem índice nem máscara.
  bool tresPorDois = nl % 2 == 0;
  for (int k = 0; tresPorDois && k < nl / 2; ++k) {
    const auto i = static_cast<std::size_t>(2 * k);
    tresPorDois =
        x0[i] == 3 * k && x1[i] == 3 * k + 1 && x0[i + 1] == 3 * k + 1 && x1[i + 1] == 3 * k + 3;
  }
  // Caixas de uma ou duas colunas (metades e outras razões): a segunda coluna
  // entra com máscara em vez de laço.
  bool ateDuas = true;
  std::vector<std::uint64_t> segunda(static_cast<std::size_t>(nl));
  for (int x = 0; x < nl; ++x) {
    const int c = x1[static_cast<std::size_t>(x)] - x0[static_cast<std::size_t>(x)];
    ateDuas = ateDuas && c <= 2;
    segunda[static_cast<std::size_t>(x)] = c == 2 ? ~std::uint64_t{0} : 0;
  }
  // Multiplicadores por canal de destino, um vetor por quantidade de linhas
  // da faixa (só há duas). O do alfa é 0; a máscara o faz 255.
  std::vector<std::pair<int, std::vector<M>>> mults;
  auto multiplicadores = [&](int linhas) -> const M* {
    for (const auto& [l, v] : mults) {
      if (l == linhas) return v.data();
    }
    std::vector<M> v(nd);
    for (int x = 0; x < nl; ++x) {
      const auto c = static_cast<std::uint32_t>(
          linhas * (x1[static_cast<std::size_t>(x)] - x0[static_cast<std::size_t>(x)]));
      M m;
      if constexpr (curta) {
        m = static_cast<M>((1u << 15) % c == 0 ? (1u << 15) / c : (1u << 15) / c + 1);
      } else {
        m = (std::uint32_t{1} << 24) / c + 1;
      }
      for (std::size_t k = 0; k < 3; ++k) v[static_cast<std::size_t>(x) * 4 + k] = m;
    }
    mults.emplace_back(linhas, std::move(v));
    return mults.back().second.data();
  };
  const int* cx0 = x0.data();
  const int* cx1 = x1.data();
  const std::uint8_t* alf = alfa.data();
  for (int y = 0; y < d.A; ++y) {
    const int ini = y0[static_cast<std::size_t>(y)], fim = y1[static_cast<std::size_t>(y)];
    const std::uint8_t* __restrict p = o.Linha(ini);
    int sy = ini + 1;
    if (fim - ini >= 2) {
      // Duas linhas numa passada só: acc é escrito uma vez.
      const std::uint8_t* __restrict p2 = o.Linha(sy++);
      for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint16_t>(p[i] + p2[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) a[i] = p[i];
    }
    for (; sy < fim; ++sy) {
      p = o.Linha(sy);
      for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint16_t>(a[i] + p[i]);
    }
    if (tresPorDois) {
      for (int k = 0; k < nl / 2; ++k) {
        std::uint64_t v[3];
        std::memcpy(v, a + static_cast<std::size_t>(k) * 12, 24);
        const std::uint64_t par[2] = {v[0], v[1] + v[2]};
        std::memcpy(cx + static_cast<std::size_t>(k) * 8, par, 16);
      }
    } else if (ateDuas) {
      const std::uint64_t* mascara = segunda.data();
      for (int x = 0; x < nl; ++x) {
        std::uint64_t v[2];
        std::memcpy(v, a + static_cast<std::size_t>(cx0[x]) * 4, 16);
        const std::uint64_t soma = v[0] + (v[1] & mascara[x]);
        std::memcpy(cx + static_cast<std::size_t>(x) * 4, &soma, 8);
      }
    } else {
      for (int x = 0; x < nl; ++x) {
        std::uint64_t soma = 0;
        for (int sx = cx0[x]; sx < cx1[x]; ++sx) {
          std::uint64_t v;
          std::memcpy(&v, a + static_cast<std::size_t>(sx) * 4, 8);
          soma += v;
        }
        std::memcpy(cx + static_cast<std::size_t>(x) * 4, &soma, 8);
      }
    }
    const M* m = multiplicadores(fim - ini);
    std::uint8_t* q = d.Linha(y);
    for (std::size_t i = 0; i < nd; ++i) {
      std::uint32_t media;
      if constexpr (curta) {
        media = (std::uint32_t{static_cast<std::uint16_t>(cx[i] << 1)} * m[i]) >> 16;
      } else {
        media = (std::uint32_t{cx[i]} * m[i]) >> 24;
      }
      q[i] = static_cast<std::uint8_t>(media | alf[i]);
    }
  }
}

// Faixas de origem [ini[i], fim[i]) de cada um dos n lados de destino sobre
// os tam de origem; faixa vazia vira uma.
void faixas(int tam, int n, std::vector<int>& ini, std::vector<int>& fim) {
  ini.resize(static_cast<std::size_t>(n));
  fim.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto a = static_cast<int>(std::int64_t{i} * tam / n);
    auto b = static_cast<int>((std::int64_t{i} + 1) * tam / n);
    if (b <= a) b = a + 1;
    ini[static_cast<std::size_t>(i)] = a;
    fim[static_cast<std::size_t>(i)] = b;
  }
}

int maiorFaixa(const std::vector<int>& ini, const std::vector<int>& fim) {
  int m = 0;
  for (std::size_t i = 0; i < ini.size(); ++i) m = std::max(m, fim[i] - ini[i]);
  return m;
}

}  // namespace

Imagem reduzir(const Imagem& imagem, int maxL, int maxA) {
  // Nossas imagens são sempre RGBA na origem; só a nula ou a inconsistente
  // não têm o que reduzir (CodificarCom já as recusou).
  if (!imagem || !ImagemConsistente(*imagem)) return imagem;
  const int w = imagem->L, h = imagem->A;
  // Em 64 bits: h·maxL e nl·maxA não transbordam.
  std::int64_t nl = w, na = h;
  if (maxL < w) {
    nl = maxL;
    na = std::int64_t{h} * maxL / w;
  }
  if (maxA < na) {
    // na ≤ 0 só com caixa de lado não positivo; a largura fica no mínimo.
    nl = na > 0 ? nl * maxA / na : 1;
    na = maxA;
  }
  nl = std::max<std::int64_t>(nl, 1);
  na = std::max<std::int64_t>(na, 1);
  if (nl == w && na == h) return imagem;

  auto d = NovaImagemRGBA(static_cast<int>(nl), static_cast<int>(na));
  std::vector<int> x0, x1, y0, y1;
  faixas(w, d->L, x0, x1);
  faixas(h, d->A, y0, y1);
  const std::int64_t maxCaixa = std::int64_t{maiorFaixa(x0, x1)} * maiorFaixa(y0, y1);
  const std::int64_t maxLinhas = maiorFaixa(y0, y1);
  constexpr bool le = std::endian::native == std::endian::little;
  if (maxCaixa <= 11 && le) {
    mediaDeCaixasPequenas<std::uint16_t>(*imagem, *d, x0, x1, y0, y1);
  } else if (maxCaixa <= 256 && le) {
    mediaDeCaixasPequenas<std::uint32_t>(*imagem, *d, x0, x1, y0, y1);
  } else if (maxCaixa < 4096) {
    // m = ⌊2³²/c⌋ + 1: para s ≤ 255·c, (s·m) >> 32 = ⌊s/c⌋ (o erro s·(m·c − 2³²)
    // fica abaixo de 2³² porque 255·c² < 2³²).
    std::vector<std::uint64_t> inverso(static_cast<std::size_t>(maxCaixa) + 1);
    for (std::size_t c = 1; c < inverso.size(); ++c) inverso[c] = (std::uint64_t{1} << 32) / c + 1;
    mediaDeCaixas<std::uint32_t, true>(*imagem, *d, x0, x1, y0, y1, inverso);
  } else if (maxCaixa * 255 < (std::int64_t{1} << 32) &&
             maxLinhas * 255 < (std::int64_t{1} << 32)) {
    mediaDeCaixas<std::uint32_t, false>(*imagem, *d, x0, x1, y0, y1, {});
  } else {
    mediaDeCaixas<std::uint64_t, false>(*imagem, *d, x0, x1, y0, y1, {});
  }
  return d;
}

namespace {

// Uma tentativa numa imagem: qualidades de q1 descendo de Passo em Passo até
// qf. nullopt: nada coube (sem erro).
std::optional<Resultado<Codificado>> tentar(const FuncaoJpeg& jpeg, const Imagem& im, int q1,
                                            int qf, bool cedo, const Teto& teto) {
  // Em 64 bits: q − Passo e 2·Bytes não transbordam com tetos quaisquer.
  for (std::int64_t q = q1; q >= qf; q -= teto.Passo) {
    auto r = jpeg(*im, static_cast<int>(q));
    if (!r.ok()) return Resultado<Codificado>(r.error());
    const auto tam = static_cast<std::int64_t>(r->size());
    if (tam <= teto.Bytes) return Resultado<Codificado>(Codificado{std::move(*r), im->L, im->A});
    if (cedo && q == q1 && tam > 2 * std::int64_t{teto.Bytes}) return std::nullopt;
    // Passo não positivo nunca desceria: uma qualidade só.
    if (teto.Passo <= 0) break;
  }
  return std::nullopt;
}

}  // namespace

Resultado<Codificado> CodificadorJPEG::Codificar(const Imagem& imagem) {
  return CodificarCom(imagem, tetoPadrao);
}

Resultado<Codificado> CodificadorJPEG::CodificarCom(const Imagem& imagem, const Teto& teto) {
  // Imagem nula, sem pixels ou com buffer menor que as linhas: nada a codificar.
  if (!imagem || imagem->L <= 0 || imagem->A <= 0 || !ImagemConsistente(*imagem)) {
    return ErrCodificadorQuadroVazio;
  }
  const int q1 = Qualidade >= 1 && Qualidade <= 95 ? Qualidade : teto.Q0;
  const FuncaoJpeg jpeg = Jpeg ? Jpeg : FuncaoJpeg(JpegTurbo);

  // Cada lado parte da imagem de entrada, para o borrão não se acumular.
  Imagem atual;
  for (std::size_t i = 0; i < teto.Lados.size(); ++i) {
    const int s = teto.Lados[i];
    const bool ultimo = i + 1 == teto.Lados.size();
    atual = reduzir(imagem, std::min(teto.L, s), std::min(teto.A, s));
    if (auto r = tentar(jpeg, atual, q1, ultimo ? teto.QFinal : teto.QMin, !ultimo, teto)) {
      return std::move(*r);
    }
  }
  // Metades da última imagem tentada, até três, sem desistência cedo.
  for (int k = 0; atual && k < 3; ++k) {
    if (atual->L < 32 || atual->A < 32) break;
    atual = reduzir(atual, atual->L / 2, atual->A / 2);
    if (auto r = tentar(jpeg, atual, q1, teto.QFinal, false, teto)) return std::move(*r);
  }
  return ErrCodificadorNaoCoube;
}

}  // namespace ruvo
