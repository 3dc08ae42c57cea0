#include "ruvo/fotos/codificador.h"

#include <turbojpeg.h>

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/tela/captura.h"

namespace ruvo {

namespace {

// Compressores TurboJPEG livres. O tjhandle guarda o estado do libjpeg
// durante uma compressão e não pode servir duas threads ao mesmo tempo; cada
// tjCompress2 recomeça do zero, então nada de uma chamada passa à seguinte.
// Cada chamada toma um (ou cria) e o devolve: chamadas simultâneas não se
// cruzam e não se cria um compressor por imagem. Nada de thread_local: no
// MinGW, o destrutor dele na saída da thread às vezes derruba o processo.
// Nunca destruídos: são tantos quantas chamadas já houve ao mesmo tempo.
class Compressores {
 public:
  tjhandle Tomar() {
    {
      std::lock_guard l(mu);
      if (!livres.empty()) {
        tjhandle h = livres.back();
        livres.pop_back();
        return h;
      }
    }
    return tjInitCompress();
  }
  void Devolver(tjhandle h) {
    std::lock_guard l(mu);
    livres.push_back(h);
  }

 private:
  std::mutex mu;
  std::vector<tjhandle> livres;
};

Compressores& compressores() {
  static auto* c = new Compressores;
  return *c;
}

struct compressorTomado {
  tjhandle h = compressores().Tomar();
  compressorTomado() = default;
  compressorTomado(const compressorTomado&) = delete;
  compressorTomado& operator=(const compressorTomado&) = delete;
  ~compressorTomado() {
    if (h != nullptr) compressores().Devolver(h);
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
  const compressorTomado c;
  if (c.h == nullptr) return falhaJpeg(tjGetErrorStr2(nullptr));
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

// Primeira posição de cada célula quando n posições se repartem em celulas:
// a posição i cai na célula ⌊i·celulas/n⌋, então a célula c começa em
// ⌈c·n/celulas⌉; o último elemento é n.
std::vector<int> iniciosDeCelula(int n, int celulas) {
  std::vector<int> ini(static_cast<std::size_t>(celulas) + 1);
  for (int c = 0; c <= celulas; ++c) {
    ini[static_cast<std::size_t>(c)] =
        static_cast<int>((std::int64_t{c} * n + celulas - 1) / celulas);
  }
  return ini;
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

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Colunas em que cada 16 bytes da origem dão as somas de dois pixels de
// destino: 3 para 2 (caixas alternadas de uma e de duas colunas: 1920 → 1280,
// 2880 → 1920) e 2 para 1 (2560 → 1280).
enum class padrao { nenhum, tresPorDois, doisPorUm };

// As caixas de uma redução de o para d e o caminho que ela toma.
struct plano {
  std::vector<int> x0, x1, y0, y1;
  int maxLargura = 0;
  int maxLinhas = 0;
  std::int64_t maxCaixa = 0;
  padrao pad = padrao::nenhum;
};

plano planejar(const ImagemRGBA& o, const ImagemRGBA& d) {
  plano p;
  faixas(o.L, d.L, p.x0, p.x1);
  faixas(o.A, d.A, p.y0, p.y1);
  p.maxLargura = maiorFaixa(p.x0, p.x1);
  p.maxLinhas = maiorFaixa(p.y0, p.y1);
  p.maxCaixa = std::int64_t{p.maxLargura} * p.maxLinhas;
  if (kLittleEndian) {
    bool tres = d.L % 2 == 0, dois = true;
    for (int x = 0; x < d.L; ++x) {
      const auto i = static_cast<std::size_t>(x);
      const int k = x / 2;
      tres = tres && (x % 2 == 0 ? p.x0[i] == 3 * k && p.x1[i] == 3 * k + 1
                                 : p.x0[i] == 3 * k + 1 && p.x1[i] == 3 * k + 3);
      dois = dois && p.x0[i] == 2 * x && p.x1[i] == 2 * x + 2;
    }
    p.pad = tres ? padrao::tresPorDois : dois ? padrao::doisPorUm : padrao::nenhum;
  }
  return p;
}

// Multiplicadores da média por canal de destino, um vetor por quantidade de
// linhas da faixa (numa redução só há duas). O do alfa é 0; quem escreve o
// faz 255. M de 16 bits: m = ⌊2¹⁵/c⌋ + 1 (2¹⁵/c exato se c é potência de 2),
// para (2s·m) >> 16; de 32 bits: m = ⌊2²⁴/c⌋ + 1, para (s·m) >> 24.
template <class M>
class multiplicadores {
 public:
  multiplicadores(const plano& p, int nl) : p_(p), nl_(nl) {}

  const M* para(int linhas) {
    for (const auto& [l, v] : mults_) {
      if (l == linhas) return v.data();
    }
    std::vector<M> v(static_cast<std::size_t>(nl_) * 4);
    for (int x = 0; x < nl_; ++x) {
      const auto i = static_cast<std::size_t>(x);
      const auto c = static_cast<std::uint32_t>(linhas * (p_.x1[i] - p_.x0[i]));
      M m;
      if constexpr (sizeof(M) == 2) {
        m = static_cast<M>((1u << 15) % c == 0 ? (1u << 15) / c : (1u << 15) / c + 1);
      } else {
        m = (std::uint32_t{1} << 24) / c + 1;
      }
      for (std::size_t k = 0; k < 3; ++k) v[i * 4 + k] = m;
    }
    mults_.emplace_back(linhas, std::move(v));
    return mults_.back().second.data();
  }

 private:
  const plano& p_;
  int nl_;
  std::vector<std::pair<int, std::vector<M>>> mults_;
};

// --- As somas da grade, tiradas na mesma leitura da redução ---
//
// A redução passa cada linha da origem uma vez, em ordem, à grade, de um de
// três jeitos: linha (os bytes da linha), linhas (as linhas de uma faixa de
// destino já somadas byte a byte) ou caixas (as somas das caixas de uma linha
// de destino). A média vetorial de 3 por 2 e 2 por 1, que não passa linhas,
// pede destino (onde somar as caixas de uma linha de destino) e, quando não
// há onde, chama atravessando. Cada grade usa o que lhe serve e ignora o
// resto; porCaixas diz se as caixas lhe bastam.

// A redução sem grade.
struct semGrade {
  static constexpr bool porCaixas = true;
  void linha(int, const std::uint8_t*) {}
  void linhas(int, int, const std::uint16_t*) {}
  void caixas(int, int, const std::uint16_t*) {}
  std::uint16_t* destino(int, int) { return nullptr; }
  void atravessando(int, int) {}
};

// Reparte a soma de uma faixa de linhas de células pelas colunas de células:
// d tem 4 valores (R, G, B, sobra) por coluna, e a coluna de células c junta
// as colunas [ini[c], ini[c + 1]).
template <class S>
void despejarFaixa(const S* d, const std::vector<int>& ini, SomasGrade& g, int faixa) {
  std::uint64_t* s =
      g.Somas.data() + static_cast<std::size_t>(faixa) * static_cast<std::size_t>(g.Colunas) * 3;
  for (int c = 0; c < g.Colunas; ++c, s += 3) {
    std::uint64_t r = 0, v = 0, b = 0;
    for (int x = ini[static_cast<std::size_t>(c)]; x < ini[static_cast<std::size_t>(c) + 1]; ++x) {
      r += d[4 * x];
      v += d[4 * x + 1];
      b += d[4 * x + 2];
    }
    s[0] += r;
    s[1] += v;
    s[2] += b;
  }
}

// Grade pelas linhas da origem: cada linha soma-se byte a byte em d (um laço
// que o compilador vetoriza) e, no fim de uma faixa de linhas de células, d
// se reparte pelas colunas de células. S tem 16 bits enquanto a faixa tem
// até 257 linhas (257 × 255 < 2¹⁶).
template <class S>
class somadorGrade {
 public:
  static constexpr bool porCaixas = false;

  somadorGrade(const ImagemRGBA& o, SomasGrade& g)
      : o_(o),
        g_(g),
        n_(static_cast<std::size_t>(o.L) * 4),
        d_(n_),
        x0_(iniciosDeCelula(o.L, g.Colunas)),
        y0_(iniciosDeCelula(o.A, g.Linhas)),
        fim_(y0_[1]) {}

  [[gnu::always_inline]] void linha(int y, const std::uint8_t* __restrict p) {
    if (y >= fim_) trocar(y);
    S* __restrict d = d_.data();
    if (vazia_) {
      for (std::size_t i = 0; i < n_; ++i) d[i] = p[i];
    } else {
      for (std::size_t i = 0; i < n_; ++i) d[i] = static_cast<S>(d[i] + p[i]);
    }
    vazia_ = false;
  }

  // Dentro de uma faixa de células, as linhas somadas entram de uma vez;
  // atravessando faixas, são relidas uma a uma (acabaram de passar pelo cache).
  [[gnu::always_inline]] void linhas(int ini, int fim, const std::uint16_t* __restrict a) {
    if constexpr (sizeof(S) == 2) {
      if (ini >= fim_) trocar(ini);
      if (fim <= fim_) {
        S* __restrict d = d_.data();
        if (vazia_) {
          for (std::size_t i = 0; i < n_; ++i) d[i] = a[i];
        } else {
          for (std::size_t i = 0; i < n_; ++i) d[i] = static_cast<S>(d[i] + a[i]);
        }
        vazia_ = false;
        return;
      }
    }
    for (int y = ini; y < fim; ++y) linha(y, o_.Linha(y));
  }

  void caixas(int, int, const std::uint16_t*) {}
  std::uint16_t* destino(int, int) { return nullptr; }
  void atravessando(int, int) {}

  void fechar() {
    if (!vazia_) despejar();
  }

 private:
  void trocar(int y) {
    if (!vazia_) despejar();
    while (y >= y0_[static_cast<std::size_t>(faixa_) + 1]) ++faixa_;
    fim_ = y0_[static_cast<std::size_t>(faixa_) + 1];
  }

  void despejar() {
    despejarFaixa(d_.data(), x0_, g_, faixa_);
    vazia_ = true;
  }

  const ImagemRGBA& o_;
  SomasGrade& g_;
  std::size_t n_;
  std::vector<S> d_;
  std::vector<int> x0_, y0_;
  int faixa_ = 0;
  int fim_;
  bool vazia_ = true;
};

// Grade pelas somas das caixas, quando toda coluna de células começa no
// início de uma caixa: as caixas de cada coluna de células são as de um
// intervalo de colunas de destino. d guarda, por canal de destino, a soma da
// faixa de linhas de células em curso, em 16 bits (serve() confere que cabe).
// Uma linha de destino cujas linhas de origem atravessam duas faixas de
// células é somada de novo, linha a linha.
class gradeNoDestino {
 public:
  static constexpr bool porCaixas = true;

  static bool serve(const ImagemRGBA& o, const SomasGrade& g, const plano& p) {
    // Só as reduções que passam as somas das caixas em 16 bits.
    if (!kLittleEndian || p.maxCaixa > 256) return false;
    if ((std::int64_t{o.A} / g.Linhas + 1) * p.maxLargura * 255 >= 65536) return false;
    return colunasDeCelula(o, g, p).has_value();
  }

  gradeNoDestino(const ImagemRGBA& o, SomasGrade& g, const plano& p)
      : o_(o),
        g_(g),
        p_(p),
        j0_(*colunasDeCelula(o, g, p)),
        d_(p.x0.size() * 4),
        y0_(iniciosDeCelula(o.A, g.Linhas)),
        fim_(y0_[1]) {}

  // A soma da faixa de células para as linhas [ini, fim), se elas cabem
  // numa faixa só; nulo se atravessam.
  std::uint16_t* destino(int ini, int fim) {
    if (ini >= fim_) trocar(ini);
    if (fim > fim_) return nullptr;
    vazia_ = false;
    return d_.data();
  }

  [[gnu::always_inline]] void caixas(int ini, int fim, const std::uint16_t* __restrict cx) {
    if (std::uint16_t* __restrict d = destino(ini, fim)) {
      const std::size_t n = d_.size();
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint16_t>(d[i] + cx[i]);
    } else {
      atravessando(ini, fim);
    }
  }

  void atravessando(int ini, int fim) {
    for (int y = ini; y < fim; ++y) {
      if (y >= fim_) trocar(y);
      const std::uint8_t* l = o_.Linha(y);
      for (std::size_t x = 0; x < p_.x0.size(); ++x) {
        for (int sx = p_.x0[x]; sx < p_.x1[x]; ++sx) {
          for (std::size_t k = 0; k < 3; ++k) {
            d_[4 * x + k] = static_cast<std::uint16_t>(d_[4 * x + k] + l[4 * sx + k]);
          }
        }
      }
      vazia_ = false;
    }
  }

  // serve() só aceita as reduções que passam caixas.
  void linha(int, const std::uint8_t*) {}
  void linhas(int, int, const std::uint16_t*) {}

  void fechar() {
    if (!vazia_) despejar();
  }

 private:
  // Para cada coluna de células, a primeira coluna de destino dela (e, no
  // fim, o número de colunas de destino); nada se alguma coluna de células
  // começa no meio de uma caixa.
  static std::optional<std::vector<int>> colunasDeCelula(const ImagemRGBA& o, const SomasGrade& g,
                                                         const plano& p) {
    const std::vector<int> xc = iniciosDeCelula(o.L, g.Colunas);
    std::vector<int> j0(xc.size());
    const int nl = static_cast<int>(p.x0.size());
    int j = 0;
    for (std::size_t c = 0; c + 1 < xc.size(); ++c) {
      while (j < nl && p.x0[static_cast<std::size_t>(j)] < xc[c]) ++j;
      if (j == nl || p.x0[static_cast<std::size_t>(j)] != xc[c]) return std::nullopt;
      j0[c] = j;
    }
    j0.back() = nl;
    return j0;
  }

  void trocar(int y) {
    if (!vazia_) despejar();
    while (y >= y0_[static_cast<std::size_t>(faixa_) + 1]) ++faixa_;
    fim_ = y0_[static_cast<std::size_t>(faixa_) + 1];
  }

  void despejar() {
    despejarFaixa(d_.data(), j0_, g_, faixa_);
    std::fill(d_.begin(), d_.end(), std::uint16_t{0});
    vazia_ = true;
  }

  const ImagemRGBA& o_;
  SomasGrade& g_;
  const plano& p_;
  std::vector<int> j0_;
  std::vector<std::uint16_t> d_;
  std::vector<int> y0_;
  int faixa_ = 0;
  int fim_;
  bool vazia_ = true;
};

// --- A média de caixas ---

// Média de caixas: para cada linha de destino, somam-se as linhas de origem da
// faixa por coluna (acc) e depois as colunas de cada caixa. S é o tipo das
// somas; com rapida, a divisão pela contagem vira multiplicação pelo inverso
// (tabela por contagem), exata para somas até 255·c com c < 4096.
template <class S, bool rapida, class G>
[[gnu::always_inline]] inline void mediaDeCaixas(const ImagemRGBA& o, ImagemRGBA& d,
                                                 const plano& pl,
                                                 const std::vector<std::uint64_t>& inverso,
                                                 G& grade) {
  const std::vector<int>&x0 = pl.x0, &x1 = pl.x1, &y0 = pl.y0, &y1 = pl.y1;
  std::vector<S> acc(static_cast<std::size_t>(o.L) * 3);
  for (int y = 0; y < d.A; ++y) {
    std::fill(acc.begin(), acc.end(), S{0});
    for (int sy = y0[static_cast<std::size_t>(y)]; sy < y1[static_cast<std::size_t>(y)]; ++sy) {
      const std::uint8_t* p = o.Linha(sy);
      grade.linha(sy, p);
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
template <class M, class G>
[[gnu::always_inline]] inline void mediaDeCaixasPequenas(const ImagemRGBA& o, ImagemRGBA& d,
                                                         const plano& pl, G& grade) {
  constexpr bool curta = sizeof(M) == 2;
  const std::vector<int>&x0 = pl.x0, &x1 = pl.x1, &y0 = pl.y0, &y1 = pl.y1;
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
  // Caixas de uma ou duas colunas (metades e outras razões): a segunda coluna
  // entra com máscara em vez de laço.
  bool ateDuas = true;
  std::vector<std::uint64_t> segunda(static_cast<std::size_t>(nl));
  for (int x = 0; x < nl; ++x) {
    const int c = x1[static_cast<std::size_t>(x)] - x0[static_cast<std::size_t>(x)];
    ateDuas = ateDuas && c <= 2;
    segunda[static_cast<std::size_t>(x)] = c == 2 ? ~std::uint64_t{0} : 0;
  }
  multiplicadores<M> mults(pl, nl);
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
    grade.linhas(ini, fim, a);
    if (pl.pad == padrao::tresPorDois) {
      // 3 colunas para 2: caixas alternadas de uma e de duas colunas, sem
      // índice nem máscara.
      for (int k = 0; k < nl / 2; ++k) {
        const std::uint16_t* t = a + static_cast<std::size_t>(k) * 12;
        std::uint64_t v0, v1, v2;
        std::memcpy(&v0, t, 8);
        std::memcpy(&v1, t + 4, 8);
        std::memcpy(&v2, t + 8, 8);
        v1 += v2;
        std::memcpy(cx + static_cast<std::size_t>(k) * 8, &v0, 8);
        std::memcpy(cx + static_cast<std::size_t>(k) * 8 + 4, &v1, 8);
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
    grade.caixas(ini, fim, cx);
    const M* m = mults.para(fim - ini);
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

template <class G>
[[gnu::always_inline]] inline void reduzirEmCorpo(const ImagemRGBA& o, ImagemRGBA& d,
                                                  const plano& p, G& grade) {
  if (p.maxCaixa <= 11 && kLittleEndian) {
    mediaDeCaixasPequenas<std::uint16_t>(o, d, p, grade);
  } else if (p.maxCaixa <= 256 && kLittleEndian) {
    mediaDeCaixasPequenas<std::uint32_t>(o, d, p, grade);
  } else if (p.maxCaixa < 4096) {
    // m = ⌊2³²/c⌋ + 1: para s ≤ 255·c, (s·m) >> 32 = ⌊s/c⌋ (o erro s·(m·c − 2³²)
    // fica abaixo de 2³² porque 255·c² < 2³²).
    std::vector<std::uint64_t> inverso(static_cast<std::size_t>(p.maxCaixa) + 1);
    for (std::size_t c = 1; c < inverso.size(); ++c) inverso[c] = (std::uint64_t{1} << 32) / c + 1;
    mediaDeCaixas<std::uint32_t, true>(o, d, p, inverso, grade);
  } else if (p.maxCaixa * 255 < (std::int64_t{1} << 32) &&
             std::int64_t{p.maxLinhas} * 255 < (std::int64_t{1} << 32)) {
    mediaDeCaixas<std::uint32_t, false>(o, d, p, {}, grade);
  } else {
    mediaDeCaixas<std::uint64_t, false>(o, d, p, {}, grade);
  }
}

template <class G>
[[gnu::always_inline]] inline void somarLinhasCorpo(const ImagemRGBA& o, G& grade) {
  for (int y = 0; y < o.A; ++y) grade.linha(y, o.Linha(y));
}

template <class G>
void reduzirEmBase(const ImagemRGBA& o, ImagemRGBA& d, const plano& p, G& grade) {
  reduzirEmCorpo(o, d, p, grade);
}
template <class G>
void somarLinhasBase(const ImagemRGBA& o, G& grade) {
  somarLinhasCorpo(o, grade);
}

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#define RUVO_FOTOS_X86 1

// Os mesmos laços compilados para vetores de 256 bits, escolhidos uma vez
// pela CPU: a conta é a mesma, só mais larga.
template <class G>
[[gnu::target("avx2")]] void reduzirEmAVX2(const ImagemRGBA& o, ImagemRGBA& d, const plano& p,
                                           G& grade) {
  reduzirEmCorpo(o, d, p, grade);
}
template <class G>
[[gnu::target("avx2")]] void somarLinhasAVX2(const ImagemRGBA& o, G& grade) {
  somarLinhasCorpo(o, grade);
}

// As somas horizontais de quatro pixels de destino a partir do pixel j (par)
// de uma linha da origem, em 16 bits por canal: cada metade do vetor lê os 16
// bytes de um par de destino, o embaralhamento põe lado a lado os bytes que
// se somam (zero onde a caixa tem uma coluna só) e pmaddubsw soma os pares.
template <bool tres>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i somasDeQuatro(const std::uint8_t* l,
                                                                         int j, __m256i emb,
                                                                         __m256i uns) {
  __m256i v;
  if constexpr (tres) {
    const std::uint8_t* q = l + static_cast<std::size_t>(j) * 6;
    v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), 1);
  } else {
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + static_cast<std::size_t>(j) * 8));
  }
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, emb), uns);
}

// 3 por 2 e 2 por 1 com caixas de até 11 pixels: as somas das caixas saem
// direto dos bytes da origem (somasDeQuatro, uma vez por linha da faixa), sem
// os vetores intermediários da média genérica; a média é a mesma conta de 16
// bits, (2s·m) >> 16. O fim da linha, onde a leitura de 16 bytes passaria da
// linha, vai pixel a pixel.
template <bool tres, class G>
[[gnu::target("avx2")]] void mediaPorPadraoAVX2(const ImagemRGBA& o, ImagemRGBA& d, const plano& p,
                                                G& grade) {
  const int nl = d.L;
  const std::size_t porPar = tres ? 12 : 16;  // bytes da origem por par de destino
  const std::size_t bytesLinha = static_cast<std::size_t>(o.L) * 4;
  // Blocos de 8 pixels de destino: 4 pares, o último lido de porPar·(j/2 + 3).
  int jv = 0;
  while (jv + 8 <= nl && porPar * static_cast<std::size_t>(jv / 2 + 3) + 16 <= bytesLinha) {
    jv += 8;
  }
  multiplicadores<std::uint16_t> mults(p, nl);
  const __m256i emb =
      tres ? _mm256_setr_epi8(0, -128, 1, -128, 2, -128, 3, -128, 4, 8, 5, 9, 6, 10, 7, 11, 0, -128,
                              1, -128, 2, -128, 3, -128, 4, 8, 5, 9, 6, 10, 7, 11)
           : _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                              6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i uns = _mm256_set1_epi8(1);
  const __m256i alfa = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (int y = 0; y < d.A; ++y) {
    const int ini = p.y0[static_cast<std::size_t>(y)], fim = p.y1[static_cast<std::size_t>(y)];
    const std::uint16_t* m = mults.para(fim - ini);
    std::uint16_t* g = grade.destino(ini, fim);
    std::uint8_t* q = d.Linha(y);
    const std::uint8_t* l0 = o.Linha(ini);
    for (int j = 0; j < jv; j += 8) {
      __m256i a = somasDeQuatro<tres>(l0, j, emb, uns);
      __m256i b = somasDeQuatro<tres>(l0, j + 4, emb, uns);
      for (int sy = ini + 1; sy < fim; ++sy) {
        const std::uint8_t* l = o.Linha(sy);
        a = _mm256_add_epi16(a, somasDeQuatro<tres>(l, j, emb, uns));
        b = _mm256_add_epi16(b, somasDeQuatro<tres>(l, j + 4, emb, uns));
      }
      if (g != nullptr) {
        auto* gv = reinterpret_cast<__m256i*>(g + static_cast<std::size_t>(j) * 4);
        _mm256_storeu_si256(gv, _mm256_add_epi16(_mm256_loadu_si256(gv), a));
        _mm256_storeu_si256(gv + 1, _mm256_add_epi16(_mm256_loadu_si256(gv + 1), b));
      }
      const auto* mv = reinterpret_cast<const __m256i*>(m + static_cast<std::size_t>(j) * 4);
      const __m256i ma = _mm256_mulhi_epu16(_mm256_slli_epi16(a, 1), _mm256_loadu_si256(mv));
      const __m256i mb = _mm256_mulhi_epu16(_mm256_slli_epi16(b, 1), _mm256_loadu_si256(mv + 1));
      // packus intercala as metades de 128 bits; a permutação as põe em ordem.
      const __m256i px = _mm256_permute4x64_epi64(_mm256_packus_epi16(ma, mb), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + static_cast<std::size_t>(j) * 4),
                          _mm256_or_si256(px, alfa));
    }
    for (int x = jv; x < nl; ++x) {
      const auto ix = static_cast<std::size_t>(x);
      std::uint32_t s[3] = {0, 0, 0};
      for (int sy = ini; sy < fim; ++sy) {
        const std::uint8_t* l = o.Linha(sy);
        for (int sx = p.x0[ix]; sx < p.x1[ix]; ++sx) {
          for (std::size_t k = 0; k < 3; ++k) s[k] += l[4 * sx + k];
        }
      }
      const auto c = static_cast<std::uint32_t>((fim - ini) * (p.x1[ix] - p.x0[ix]));
      for (std::size_t k = 0; k < 3; ++k) {
        q[4 * ix + k] = static_cast<std::uint8_t>(s[k] / c);
        if (g != nullptr) g[4 * ix + k] = static_cast<std::uint16_t>(g[4 * ix + k] + s[k]);
      }
      q[4 * ix + 3] = 255;
    }
    if (g == nullptr) grade.atravessando(ini, fim);
  }
}

bool temAVX2() {
  static const bool sim = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return sim;
}
#endif

// Reduz o em d (do tamanho da redução, menor que o) pela média de caixas,
// passando cada linha de o, uma vez e em ordem, à grade.
template <class G>
void reduzirEm(const ImagemRGBA& o, ImagemRGBA& d, const plano& p, G& grade) {
#ifdef RUVO_FOTOS_X86
  if (temAVX2()) {
    if constexpr (G::porCaixas) {
      if (p.maxCaixa <= 11 && p.pad == padrao::tresPorDois) {
        return mediaPorPadraoAVX2<true>(o, d, p, grade);
      }
      if (p.maxCaixa <= 11 && p.pad == padrao::doisPorUm) {
        return mediaPorPadraoAVX2<false>(o, d, p, grade);
      }
    }
    return reduzirEmAVX2(o, d, p, grade);
  }
#endif
  reduzirEmBase(o, d, p, grade);
}

template <class G>
void somarLinhas(const ImagemRGBA& o, G& grade) {
#ifdef RUVO_FOTOS_X86
  if (temAVX2()) return somarLinhasAVX2(o, grade);
#endif
  somarLinhasBase(o, grade);
}

// O tamanho da redução: cabe em maxL × maxA mantendo a proporção, nunca
// aumenta, lados de ao menos 1.
std::pair<int, int> tamanhoReduzido(int w, int h, int maxL, int maxA) {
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
  return {static_cast<int>(std::max<std::int64_t>(nl, 1)),
          static_cast<int>(std::max<std::int64_t>(na, 1))};
}

// Prepara as somas da grade (zeros); falso se a grade não tem células.
bool zerarGrade(SomasGrade& g) {
  if (g.Colunas <= 0 || g.Linhas <= 0) {
    g.Somas.clear();
    return false;
  }
  g.Somas.assign(static_cast<std::size_t>(g.Colunas) * static_cast<std::size_t>(g.Linhas) * 3, 0);
  return true;
}

// Só as somas da grade, lendo as linhas de o.
void somarGrade(const ImagemRGBA& o, SomasGrade& g) {
  if (o.A / g.Linhas + 1 <= 257) {
    somadorGrade<std::uint16_t> s(o, g);
    somarLinhas(o, s);
    s.fechar();
  } else {
    somadorGrade<std::uint32_t> s(o, g);
    somarLinhas(o, s);
    s.fechar();
  }
}

// A redução de o em d com as somas da grade na mesma leitura: pelas caixas
// quando as colunas de células coincidem com caixas, senão pelas linhas.
void reduzirSomando(const ImagemRGBA& o, ImagemRGBA& d, SomasGrade& g) {
  const plano p = planejar(o, d);
  if (gradeNoDestino::serve(o, g, p)) {
    gradeNoDestino s(o, g, p);
    reduzirEm(o, d, p, s);
    s.fechar();
  } else if (o.A / g.Linhas + 1 <= 257) {
    somadorGrade<std::uint16_t> s(o, g);
    reduzirEm(o, d, p, s);
    s.fechar();
  } else {
    somadorGrade<std::uint32_t> s(o, g);
    reduzirEm(o, d, p, s);
    s.fechar();
  }
}

}  // namespace

Imagem reduzir(const Imagem& imagem, int maxL, int maxA) {
  // Nossas imagens são sempre RGBA na origem; só a nula ou a inconsistente
  // não têm o que reduzir (CodificarCom já as recusou).
  if (!imagem || !ImagemConsistente(*imagem)) return imagem;
  const auto [nl, na] = tamanhoReduzido(imagem->L, imagem->A, maxL, maxA);
  if (nl == imagem->L && na == imagem->A) return imagem;
  auto d = NovaImagemRGBA(nl, na);
  semGrade nada;
  reduzirEm(*imagem, *d, planejar(*imagem, *d), nada);
  return d;
}

SomasGrade SomarGrade(const ImagemRGBA& imagem, int colunas, int linhas) {
  SomasGrade g;
  g.Colunas = colunas;
  g.Linhas = linhas;
  if (zerarGrade(g) && ImagemConsistente(imagem)) somarGrade(imagem, g);
  return g;
}

Imagem Redutor::Reduzir(const Imagem& imagem, int maxL, int maxA, SomasGrade& grade) {
  const bool comGrade = zerarGrade(grade);
  if (!imagem || !ImagemConsistente(*imagem)) return imagem;
  const ImagemRGBA& o = *imagem;
  const auto [nl, na] = tamanhoReduzido(o.L, o.A, maxL, maxA);
  if (nl == o.L && na == o.A) {
    if (comGrade) somarGrade(o, grade);
    return imagem;
  }
  // A redução escreve todos os bytes do destino (o alfa inclusive): a
  // memória guardada serve como está, sem zerar.
  if (!guardada || guardada.use_count() != 1 || guardada->L != nl || guardada->A != na ||
      guardada->Passo != 4 * nl) {
    guardada = NovaImagemRGBA(nl, na);
  }
  if (comGrade) {
    reduzirSomando(o, *guardada, grade);
  } else {
    semGrade nada;
    reduzirEm(o, *guardada, planejar(o, *guardada), nada);
  }
  return guardada;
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
  return CodificarReduzida(imagem, nullptr, teto);
}

std::optional<std::pair<int, int>> CaixaInicial(const Teto& teto) {
  if (teto.Lados.empty()) return std::nullopt;
  const int s = teto.Lados.front();
  return std::pair{std::min(teto.L, s), std::min(teto.A, s)};
}

Resultado<Codificado> CodificadorJPEG::CodificarReduzida(const Imagem& imagem,
                                                         const Imagem& primeira, const Teto& teto) {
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
    const int maxL = std::min(teto.L, s), maxA = std::min(teto.A, s);
    const auto [nl, na] = tamanhoReduzido(imagem->L, imagem->A, maxL, maxA);
    if (i == 0 && primeira && primeira->L == nl && primeira->A == na) {
      atual = primeira;
    } else {
      atual = reduzir(imagem, maxL, maxA);
    }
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
