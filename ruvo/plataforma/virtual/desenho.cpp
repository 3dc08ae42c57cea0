/*
 * Turns a snapshot of the virtual area and a time into an RGBA image, and keeps the last image so
 * that an unchanged screen returns the same object. Quadro reads the state and the hour, asks
 * MesmoDesenho whether the stored image still serves, and otherwise calls DesenharMonitor. That
 * function takes its rectangles from Dispor and paints them back to front through one Pintor,
 * whose clip stays in force until it is replaced. Text is decoded from UTF-8 and folded to the
 * embedded font one code point per cell, so columns can be counted in characters.
 */
#include "ruvo/plataforma/virtual/desenho.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace ruvo::area_virtual {

namespace {

// Fonte 5 × 7 de ' ' a '~': cada caractere são 5 colunas, da esquerda para
// a direita, com o bit 0 na linha de cima; o bit 7 é a perna de g, j, p, q, y.
constexpr std::uint8_t fonte[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x00, 0x00, 0x5F, 0x00, 0x00},  // !
    {0x00, 0x07, 0x00, 0x07, 0x00},  // "
    {0x14, 0x7F, 0x14, 0x7F, 0x14},  // #
    {0x24, 0x2A, 0x7F, 0x2A, 0x12},  // $
    {0x23, 0x13, 0x08, 0x64, 0x62},  // %
    {0x36, 0x49, 0x55, 0x22, 0x50},  // &
    {0x00, 0x05, 0x03, 0x00, 0x00},  // '
    {0x00, 0x1C, 0x22, 0x41, 0x00},  // (
    {0x00, 0x41, 0x22, 0x1C, 0x00},  // )
    {0x14, 0x08, 0x3E, 0x08, 0x14},  // *
    {0x08, 0x08, 0x3E, 0x08, 0x08},  // +
    {0x00, 0x80, 0x60, 0x00, 0x00},  // ,
    {0x08, 0x08, 0x08, 0x08, 0x08},  // -
    {0x00, 0x60, 0x60, 0x00, 0x00},  // .
    {0x20, 0x10, 0x08, 0x04, 0x02},  // /
    {0x3E, 0x51, 0x49, 0x45, 0x3E},  // 0
    {0x00, 0x42, 0x7F, 0x40, 0x00},  // 1
    {0x42, 0x61, 0x51, 0x49, 0x46},  // 2
    {0x21, 0x41, 0x45, 0x4B, 0x31},  // 3
    {0x18, 0x14, 0x12, 0x7F, 0x10},  // 4
    {0x27, 0x45, 0x45, 0x45, 0x39},  // 5
    {0x3C, 0x4A, 0x49, 0x49, 0x30},  // 6
    {0x01, 0x71, 0x09, 0x05, 0x03},  // 7
    {0x36, 0x49, 0x49, 0x49, 0x36},  // 8
    {0x06, 0x49, 0x49, 0x29, 0x1E},  // 9
    {0x00, 0x36, 0x36, 0x00, 0x00},  // :
    {0x00, 0x80, 0x64, 0x00, 0x00},  // ;
    {0x08, 0x14, 0x22, 0x41, 0x00},  // <
    {0x14, 0x14, 0x14, 0x14, 0x14},  // =
    {0x00, 0x41, 0x22, 0x14, 0x08},  // >
    {0x02, 0x01, 0x51, 0x09, 0x06},  // ?
    {0x32, 0x49, 0x79, 0x41, 0x3E},  // @
    {0x7E, 0x11, 0x11, 0x11, 0x7E},  // A
    {0x7F, 0x49, 0x49, 0x49, 0x36},  // B
    {0x3E, 0x41, 0x41, 0x41, 0x22},  // C
    {0x7F, 0x41, 0x41, 0x22, 0x1C},  // D
    {0x7F, 0x49, 0x49, 0x49, 0x41},  // E
    {0x7F, 0x09, 0x09, 0x09, 0x01},  // F
    {0x3E, 0x41, 0x49, 0x49, 0x7A},  // G
    {0x7F, 0x08, 0x08, 0x08, 0x7F},  // H
    {0x00, 0x41, 0x7F, 0x41, 0x00},  // I
    {0x20, 0x40, 0x41, 0x3F, 0x01},  // J
    {0x7F, 0x08, 0x14, 0x22, 0x41},  // K
    {0x7F, 0x40, 0x40, 0x40, 0x40},  // L
    {0x7F, 0x02, 0x0C, 0x02, 0x7F},  // M
    {0x7F, 0x04, 0x08, 0x10, 0x7F},  // N
    {0x3E, 0x41, 0x41, 0x41, 0x3E},  // O
    {0x7F, 0x09, 0x09, 0x09, 0x06},  // P
    {0x3E, 0x41, 0x51, 0x21, 0x5E},  // Q
    {0x7F, 0x09, 0x19, 0x29, 0x46},  // R
    {0x46, 0x49, 0x49, 0x49, 0x31},  // S
    {0x01, 0x01, 0x7F, 0x01, 0x01},  // T
    {0x3F, 0x40, 0x40, 0x40, 0x3F},  // U
    {0x1F, 0x20, 0x40, 0x20, 0x1F},  // V
    {0x3F, 0x40, 0x38, 0x40, 0x3F},  // W
    {0x63, 0x14, 0x08, 0x14, 0x63},  // X
    {0x07, 0x08, 0x70, 0x08, 0x07},  // Y
    {0x61, 0x51, 0x49, 0x45, 0x43},  // Z
    {0x00, 0x7F, 0x41, 0x41, 0x00},  // [
    {0x02, 0x04, 0x08, 0x10, 0x20},  // barra invertida
    {0x00, 0x41, 0x41, 0x7F, 0x00},  // ]
    {0x04, 0x02, 0x01, 0x02, 0x04},  // ^
    {0x40, 0x40, 0x40, 0x40, 0x40},  // _
    {0x00, 0x01, 0x02, 0x04, 0x00},  // `
    {0x20, 0x54, 0x54, 0x54, 0x78},  // a
    {0x7F, 0x48, 0x44, 0x44, 0x38},  // b
    {0x38, 0x44, 0x44, 0x44, 0x20},  // c
    {0x38, 0x44, 0x44, 0x48, 0x7F},  // d
    {0x38, 0x54, 0x54, 0x54, 0x18},  // e
    {0x08, 0x7E, 0x09, 0x01, 0x02},  // f
    {0x18, 0xA4, 0xA4, 0xA4, 0x7C},  // g
    {0x7F, 0x08, 0x04, 0x04, 0x78},  // h
    {0x00, 0x44, 0x7D, 0x40, 0x00},  // i
    {0x40, 0x80, 0x84, 0x7D, 0x00},  // j
    {0x7F, 0x10, 0x28, 0x44, 0x00},  // k
    {0x00, 0x41, 0x7F, 0x40, 0x00},  // l
    {0x7C, 0x04, 0x18, 0x04, 0x78},  // m
    {0x7C, 0x08, 0x04, 0x04, 0x78},  // n
    {0x38, 0x44, 0x44, 0x44, 0x38},  // o
    {0xFC, 0x24, 0x24, 0x24, 0x18},  // p
    {0x18, 0x24, 0x24, 0x24, 0xFC},  // q
    {0x7C, 0x08, 0x04, 0x04, 0x08},  // r
    {0x48, 0x54, 0x54, 0x54, 0x20},  // s
    {0x04, 0x3F, 0x44, 0x40, 0x20},  // t
    {0x3C, 0x40, 0x40, 0x20, 0x7C},  // u
    {0x1C, 0x20, 0x40, 0x20, 0x1C},  // v
    {0x3C, 0x40, 0x30, 0x40, 0x3C},  // w
    {0x44, 0x28, 0x10, 0x28, 0x44},  // x
    {0x1C, 0xA0, 0xA0, 0xA0, 0x7C},  // y
    {0x44, 0x64, 0x54, 0x4C, 0x44},  // z
    {0x00, 0x08, 0x36, 0x41, 0x00},  // {
    {0x00, 0x00, 0x7F, 0x00, 0x00},  // |
    {0x00, 0x41, 0x36, 0x08, 0x00},  // }
    {0x08, 0x04, 0x08, 0x10, 0x08},  // ~
};

// Cada caractere ocupa 6 pontos de largura: a coluna a mais separa.
constexpr int larguraCelula = 6;
constexpr int alturaLinha = 10;  // 7 do glifo, 1 da perna, 2 entre linhas

struct Cor {
  // Carries no alpha: Pintor writes 255 in the fourth byte of the pixels it paints.
  std::uint8_t R, G, B;
};

constexpr Cor corFundoAlto{22, 100, 120};
constexpr Cor corFundoBaixo{16, 42, 92};
constexpr Cor corSombra{10, 26, 44};
constexpr Cor corMoldura{70, 80, 96};
constexpr Cor corTitulo{40, 52, 70};
constexpr Cor corCorpo{246, 247, 249};
constexpr Cor corTexto{30, 34, 40};
constexpr Cor corTarefas{20, 24, 32};
constexpr Cor corIniciar{40, 140, 160};
constexpr Cor corClara{236, 239, 243};
// The tests look for this exact red to find the band, so a change here must be repeated there.
constexpr Cor corFaixa{180, 30, 30};
constexpr Cor corBotao{250, 250, 250};
constexpr Cor corBranca{255, 255, 255};

// Edges on the right and bottom are exclusive. Rectangles that do not meet give a zero size, not a
// negative one: {0, 0, 10, 10} with {20, 0, 5, 5} gives L = max(0, 10 - 20) = 0. Negative sizes
// passed in also end as zero.
Retangulo intersecao(const Retangulo& a, const Retangulo& b) {
  const int x0 = std::max(a.X, b.X), y0 = std::max(a.Y, b.Y);
  const int x1 = std::min(a.X + a.L, b.X + b.L), y1 = std::min(a.Y + a.A, b.Y + b.A);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Código por código; o que não é UTF-8 válido vira '?' byte a byte.
std::u32string decodificar(std::string_view s) {
  // A code point takes at least one byte, so s.size() is enough room for the whole result.
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The first byte announces the length. A stray continuation byte such as 0x80 falls into the 4
    // case and is left for the validation below to refuse.
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    const std::string_view seq = s.substr(i, n);
    // substr shortens a sequence cut off by the end of the text, hence the size test. For E2 80 41
    // the three bytes are invalid, so E2 becomes '?', then 80 becomes '?', and 41 is still read as
    // 'A'.
    if (seq.size() == n && base::ValidUtf8(seq)) {
      base::ForEachCodePoint(seq, [&](char32_t c) {
        out.push_back(c);
        return true;
      });
      i += n;
    } else {
      out.push_back(U'?');
      ++i;
    }
  }
  return out;
}

// Pinta retângulos e texto recortados; cada retângulo prepara uma linha de
// pixels e a copia linha a linha.
class Pintor {
 public:
  // Keeps a reference, so the image must outlive the painter. The clip starts as the whole image.
  explicit Pintor(ImagemRGBA& imagem) : im(imagem), recorte{0, 0, imagem.L, imagem.A} {}

  // Replaces the previous clip instead of narrowing it. Crossing r with the image keeps the clip
  // inside the pixels, and the painting methods rely on that for their bounds.
  void Recortar(const Retangulo& r) { recorte = intersecao(r, {0, 0, im.L, im.A}); }

  void Ret(const Retangulo& r, Cor c) {
    const Retangulo q = intersecao(r, recorte);
    // An empty intersection can have an X beyond the image, so it leaves before a row address is
    // computed from it.
    if (q.L == 0 || q.A == 0) return;
    preparar(q.L, c);
    for (int y = q.Y; y < q.Y + q.A; ++y) {
      std::memcpy(im.Linha(y) + 4 * static_cast<std::size_t>(q.X), linha.data(), 4 * q.L);
    }
  }

  // Degradê vertical de cima a baixo em r.
  void Degrade(const Retangulo& r, Cor alto, Cor baixo) {
    const Retangulo q = intersecao(r, recorte);
    // Dividing by A - 1 makes the last row exactly the lower colour; the minimum of 1 avoids
    // dividing by zero when r has a single row.
    const int n = std::max(1, r.A - 1);
    const auto mistura = [&](std::uint8_t a, std::uint8_t b, int y) {
      // Measured from r.Y and not from the clipped top, so clipping does not shift the gradient.
      // The sum is done in int because b - a may be negative: from 22 to 16 over 1080 rows, row
      // 540 gives 22 + (-6 * 540) / 1079 = 19.
      return static_cast<std::uint8_t>(a + (b - a) * (y - r.Y) / n);
    };
    Cor anterior{0, 0, 0};
    bool tem = false;
    for (int y = q.Y; y < q.Y + q.A; ++y) {
      const Cor c{mistura(alto.R, baixo.R, y), mistura(alto.G, baixo.G, y),
                  mistura(alto.B, baixo.B, y)};
      // Neighbouring rows often round to the same colour, and then the prepared row is reused. tem
      // forces the first preparation even if the first colour is the black that anterior starts
      // with.
      if (!tem || c.R != anterior.R || c.G != anterior.G || c.B != anterior.B) {
        preparar(q.L, c);
        anterior = c;
        tem = true;
      }
      std::memcpy(im.Linha(y) + 4 * static_cast<std::size_t>(q.X), linha.data(), 4 * q.L);
    }
  }

  // Uma linha de texto com a fonte na escala s; dá o x depois do último.
  int Texto(int x, int y, int s, std::string_view utf8, Cor c) {
    // Each code point advances one cell, whether or not the clip hides it. The returned x
    // therefore includes the separating column of the last character, which is where the cursor
    // goes.
    for (const char32_t cp : decodificar(utf8)) {
      Glifo(x, y, s, Dobrar(cp), c);
      x += larguraCelula * s;
    }
    return x;
  }

  void Glifo(int x, int y, int s, char ch, Cor c) {
    // Keeps the index between 0 and 94, also for bytes above 0x7F, whether char is signed or not.
    if (ch < ' ' || ch > '~') ch = '?';
    const auto& g = fonte[ch - ' '];
    const int xf = recorte.X + recorte.L, yf = recorte.Y + recorte.A;
    for (int col = 0; col < 5; ++col) {
      // Each font column becomes s pixels wide and is clipped once here, so the inner loops need
      // no test per pixel.
      const int x0 = std::max(x + col * s, recorte.X), x1 = std::min(x + (col + 1) * s, xf);
      if (x0 >= x1) continue;
      for (int lin = 0; lin < 8; ++lin) {
        // Unlit points are skipped, not painted, so the background shows through the letters. In
        // 'T' the middle column is 0x7F: rows 0 to 6 are lit and row 7, the leg, is not.
        if (!(g[col] >> lin & 1)) continue;
        const int y0 = std::max(y + lin * s, recorte.Y), y1 = std::min(y + (lin + 1) * s, yf);
        for (int yy = y0; yy < y1; ++yy) {
          std::uint8_t* p = im.Linha(yy) + 4 * static_cast<std::size_t>(x0);
          for (int xx = x0; xx < x1; ++xx, p += 4) {
            p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = 255;
          }
        }
      }
    }
  }

 private:
  // Fills the shared row with n opaque pixels. Its contents hold until the next call, so a caller
  // copies them before preparing another colour.
  void preparar(int n, Cor c) {
    linha.resize(4 * static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < linha.size(); i += 4) {
      linha[i] = c.R, linha[i + 1] = c.G, linha[i + 2] = c.B, linha[i + 3] = 255;
    }
  }

  ImagemRGBA& im;
  Retangulo recorte;
  std::vector<std::uint8_t> linha;
};

// As linhas do texto digitado quebradas em colunas; a última sempre tem
// lugar para o cursor.
std::vector<std::string> quebrar(std::string_view texto, int colunas) {
  // Starting with one empty line keeps back() valid and gives empty text a line for the cursor.
  std::vector<std::string> linhas(1);
  // At least one column, otherwise a line of size zero would already count as full.
  const auto n = static_cast<std::size_t>(std::max(1, colunas));
  for (const char32_t c : decodificar(texto)) {
    if (c == U'\n') {
      linhas.emplace_back();
      continue;
    }
    // Breaks only when another character arrives, so a full line followed by '\n' leaves no blank
    // line between: with 3 columns, "abc\nd" gives "abc" and "d". Line sizes in bytes equal
    // columns because Dobrar returns one char.
    if (linhas.back().size() == n) linhas.emplace_back();
    linhas.back().push_back(Dobrar(c));
  }
  // Here "abc" alone with 3 columns gains an empty second line, so the cursor does not fall past
  // the right edge.
  if (linhas.back().size() == n) linhas.emplace_back();
  return linhas;
}

}  // namespace

Hora HoraLocal() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into the local tm, so concurrent calls do not share the static buffer that
  // localtime uses.
  localtime_r(&t, &tm);
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

char Dobrar(char32_t c) {
  // Every path returns a character from ' ' to '~', the range of the font. Control characters
  // other than tab end as '?', which is why quebrar handles '\n' before calling this.
  if (c >= 0x20 && c <= 0x7E) return static_cast<char>(c);
  if (c == U'\t' || c == 0xA0) return ' ';
  // Latin-1: maiúsculas de 0xC0 a 0xDD, minúsculas 0x20 acima.
  if (c >= 0xC0 && c <= 0xFD && c != 0xD7 && c != 0xF7) {
    const bool minuscula = c >= 0xE0;
    // Lowercase is mapped to its capital so one table serves both cases: 'ç' is 0xE7, becomes
    // 0xC7, finds 'C' and returns as 'c' by adding 0x20.
    const char32_t m = minuscula ? c - 0x20 : c;
    char base = 0;
    if (m <= 0xC5) {
      base = 'A';
    } else if (m == 0xC7) {
      base = 'C';
    } else if (m >= 0xC8 && m <= 0xCB) {
      base = 'E';
    } else if (m >= 0xCC && m <= 0xCF) {
      base = 'I';
    } else if (m == 0xD1) {
      base = 'N';
    } else if (m >= 0xD2 && m <= 0xD6) {
      base = 'O';
    } else if (m >= 0xD9 && m <= 0xDC) {
      base = 'U';
    } else if (m == 0xDD) {
      base = 'Y';
    }
    if (base != 0) return minuscula ? static_cast<char>(base + 0x20) : base;
    // Reached by letters of the range with no single base letter in the table, such as Æ, Ø and ß.
    return '?';
  }
  switch (c) {
    case 0xAA:  // ª
      return 'a';
    case 0xBA:  // º
      return 'o';
    case 0xAB:  // «
    case 0xBB:  // »
    case 0x201C:
    case 0x201D:
      return '"';
    case 0x2018:
    case 0x2019:
      return '\'';
    case 0xB7:  // ·
    // The ellipsis becomes one point, not three, to keep one character per cell.
    case 0x2026:
      return '.';
    case 0x2022:
      return '*';
    default:
      break;
  }
  if (c >= 0x2010 && c <= 0x2015) return '-';  // hífens e travessões
  return '?';
}

Disposicao Dispor(int l, int a) {
  Disposicao d;
  // Both dimensions must reach the limit: 1280 × 720 uses 2 pixels per point, while 1920 × 400
  // stays at 1.
  const int s = d.Escala = l >= 800 && a >= 480 ? 2 : 1;
  d.Tarefas = {0, a - 20 * s, l, 20 * s};
  // Eight cells wide with a margin of 8 points on the right. The 13 * s / 2 centres 7 points in a
  // bar of 20: at 1920 × 1080 the bar starts at 1040 and the clock at x = 1808, y = 1053.
  d.Relogio = {l - 8 * larguraCelula * s - 8 * s, d.Tarefas.Y + 13 * s / 2, 8 * larguraCelula * s,
               7 * s};
  // On low monitors an eighth of the height would put the window under the band, so the top is
  // held 8 pixels below it.
  const int topo = std::max(a / 8, AlturaFaixa + 8);
  // At 1920 × 1080 with topo at 135 the window is X = 240, L = 1440, A = 1040 - 108 - 135 = 797.
  // On very low monitors the height would be negative and becomes 0.
  d.Janela = {l / 8, topo, l - 2 * (l / 8), std::max(0, d.Tarefas.Y - a / 10 - topo)};
  d.Titulo = {d.Janela.X, d.Janela.Y, d.Janela.L, 16 * s};
  d.Texto = {d.Janela.X + 8 * s, d.Janela.Y + 22 * s, std::max(0, d.Janela.L - 16 * s),
             std::max(0, d.Janela.A - 28 * s)};
  d.Faixa = {0, 0, l, AlturaFaixa};
  // Fixed pixels, independent of Escala, like the band itself; 20 pixels remain to the right of
  // the button.
  d.Parar = {l - 130, 6, 110, 28};
  // Leaves 8 * s on each side between the screen edge and the window: at 1920 wide, 240 - 32 =
  // 208, from x = 16 to 224. At scale 1, widths below 136 leave no room and the block is empty.
  const int lado = std::max(0, l / 8 - 16 * s);
  d.Marca = {8 * s, AlturaFaixa + 8 * s, lado, lado};
  return d;
}

std::array<std::uint8_t, 3> CorDaMarca(std::uint32_t n) {
  // 1..7 em ciclo: os três bits dizem quais canais acendem.
  const std::uint32_t k = n == 0 ? 0 : (n - 1) % 7 + 1;
  // Bit 0 is red, bit 1 green and bit 2 blue. For n = 100, k = 99 % 7 + 1 = 2, so only green
  // lights. Going from 7 to 8 wraps from white to red without passing through 0.
  const auto canal = [&](int bit) { return static_cast<std::uint8_t>(k >> bit & 1 ? 255 : 0); };
  return {canal(0), canal(1), canal(2)};
}

// Any new field that DesenharMonitor reads must be added here, or Quadro will keep returning an
// old image. It may also be stricter than needed: a change that shows only on monitor 0 makes
// monitor 1 be redrawn too.
bool MesmoDesenho(const Estado& a, const Estado& b) {
  return a.Monitores == b.Monitores && a.Texto == b.Texto && a.Marca == b.Marca &&
         a.Janela == b.Janela && a.FaixaMostrada == b.FaixaMostrada &&
         a.FaixaEscondida == b.FaixaEscondida && a.TextoFaixa == b.TextoFaixa;
}

Resultado<Imagem> DesenharMonitor(const Estado& e, int i, Hora h) {
  // The negative test comes first because the cast would turn -1 into a huge index.
  if (i < 0 || static_cast<std::size_t>(i) >= e.Monitores.size()) return ErrMonitorForaDaArea;
  const Monitor& m = e.Monitores[static_cast<std::size_t>(i)];
  auto im = NovaImagemRGBA(m.L, m.A);
  Disposicao d = Dispor(m.L, m.A);
  if (i == 0) {
    // Text area and title move with the window; the taskbar, clock, block and band stay where
    // Dispor put them.
    for (Retangulo* r : {&d.Janela, &d.Titulo, &d.Texto}) {
      r->X += e.Janela.X;
      r->Y += e.Janela.Y;
    }
  }
  const int s = d.Escala;
  Pintor p(*im);

  // Covers the whole image, so every pixel is opaque before the parts are painted over it.
  p.Degrade({0, 0, m.L, m.A}, corFundoAlto, corFundoBaixo);

  // A janela: sombra, moldura, barra de título e corpo.
  const Retangulo& j = d.Janela;
  // The frame painted next hides most of the shadow, leaving a strip of 3 * s on the right and
  // below.
  p.Ret({j.X + 3 * s, j.Y + 3 * s, j.L, j.A}, corSombra);
  p.Ret(j, corMoldura);
  p.Ret(d.Titulo, corTitulo);
  // One pixel less on the left, right and bottom lets the frame colour show as a border.
  p.Ret({j.X + 1, d.Titulo.Y + d.Titulo.A, j.L - 2, j.A - d.Titulo.A - 1}, corCorpo);
  p.Recortar({d.Titulo.X + 4 * s, d.Titulo.Y, d.Titulo.L - 8 * s, d.Titulo.A});
  p.Texto(d.Titulo.X + 6 * s, d.Titulo.Y + 5 * s, s,
          "Área de trabalho virtual — monitor " + std::to_string(i + 1), corBranca);

  // O texto digitado: as últimas linhas que cabem, com o cursor no fim.
  p.Recortar(d.Texto);
  const int cw = larguraCelula * s, lh = alturaLinha * s;
  // Only whole lines count: 741 pixels of height with lines of 20 give 37.
  const int linhasVisiveis = d.Texto.A / lh;
  if (linhasVisiveis > 0) {
    const auto linhas = quebrar(e.Texto, d.Texto.L / cw);
    // With 40 lines and 37 visible it starts at index 3, so the end of the text stays in view.
    const std::size_t primeira = linhas.size() > static_cast<std::size_t>(linhasVisiveis)
                                     ? linhas.size() - linhasVisiveis
                                     : 0;
    int y = d.Texto.Y;
    int xFim = d.Texto.X;
    for (std::size_t k = primeira; k < linhas.size(); ++k, y += lh) {
      xFim = p.Texto(d.Texto.X, y, s, linhas[k], corTexto);
    }
    // The loop left y one line below the last one drawn, hence y - lh. The bar runs from one point
    // above the glyph to the leg row; on the first line the clip cuts that upper point.
    p.Ret({xFim, y - lh - s, s, 9 * s}, corTexto);
  }

  // Barra de tarefas: um botão de início e o relógio.
  p.Recortar({0, 0, m.L, m.A});
  p.Ret(d.Tarefas, corTarefas);
  p.Ret({4 * s, d.Tarefas.Y + 3 * s, 14 * s, 14 * s}, corIniciar);
  char relogio[16];
  // The hour may come from a supplied function, so each part is limited to two digits: the text
  // stays at 8 characters and fits both the buffer and the clock rectangle.
  std::snprintf(relogio, sizeof relogio, "%02d:%02d:%02d", std::clamp(h.H, 0, 99),
                std::clamp(h.M, 0, 99), std::clamp(h.S, 0, 99));
  p.Recortar(d.Relogio);
  p.Texto(d.Relogio.X, d.Relogio.Y, s, relogio, corClara);

  // Zero means no mark. Painted after the window, the block stays visible even when the window has
  // been moved over it.
  if (i == 0 && e.Marca != 0) {
    const auto c = CorDaMarca(e.Marca);
    p.Recortar({0, 0, m.L, m.A});
    p.Ret(d.Marca, {c[0], c[1], c[2]});
  }

  if (i == 0 && e.FaixaMostrada && !e.FaixaEscondida) {
    // A faixa tem tamanho fixo em pixels, como a janela do Windows.
    constexpr int sf = 2;
    p.Recortar({0, 0, m.L, m.A});
    p.Ret(d.Faixa, corFaixa);
    p.Ret(d.Parar, corBotao);
    // The 5 is the number of letters in the label, and the - 1 drops the separating column after
    // the last one: (110 - 58) / 2 leaves 26 pixels on each side.
    p.Texto(d.Parar.X + (d.Parar.L - (5 * larguraCelula - 1) * sf) / 2,
            d.Parar.Y + (d.Parar.A - 7 * sf) / 2, sf, "Parar", corFaixa);
    // A long name is cut 8 pixels before the button instead of running over it.
    p.Recortar({0, 0, d.Parar.X - 8, AlturaFaixa});
    p.Texto(12, (AlturaFaixa - 7 * sf) / 2, sf, e.TextoFaixa, corBranca);
  }
  return Imagem(std::move(im));
}

// The area is held by reference, so one passed in must outlive this object.
DuplicacaoVirtual::DuplicacaoVirtual(Area* a, std::function<Hora()> h)
    : area(a != nullptr ? *a : Area::DoProcesso()), hora(h ? std::move(h) : HoraLocal) {}

Resultado<Imagem> DuplicacaoVirtual::Quadro(int indice) {
  // Checked before the index, so a broken duplication gives this error even for a monitor that
  // does not exist.
  if (area.DuplicacaoQuebrada()) return ErrDuplicacaoVirtual;
  Estado e = area.Ler();
  const Hora h = hora();
  {
    std::lock_guard l(mu);
    // ultima is empty until a first drawing succeeds, so the initial values of the other fields
    // cannot match by accident.
    if (ultima && indice == monitor && h == quando && MesmoDesenho(e, retrato)) return ultima;
  }
  // Desenha fora do mu: o desenho é função pura do retrato e da hora.
  auto im = DesenharMonitor(e, indice, h);
  // A failed drawing leaves the stored image and its key untouched.
  if (!im) return im;
  // The four fields are replaced under one lock because together they are the key and its image.
  // Two threads may draw at the same time, and the last to arrive here is the one kept. With a
  // single entry, alternating between monitors redraws each time.
  std::lock_guard l(mu);
  monitor = indice;
  retrato = std::move(e);
  quando = h;
  ultima = *im;
  return im;
}

}  // namespace ruvo::area_virtual
