/*
 * Holds a simulated desktop in memory and turns raw input records into pointer, button, key and
 * text state. Monitor layouts, whether parsed from text or given as a vector, pass one validity
 * check before they are stored, so the list is never empty and its first entry can be used freely.
 * One mutex guards all the changing state. Readers take a full copy under it, and drawing works on
 * that copy after the lock is released. Callbacks are swapped or copied under the lock but run and
 * die outside it, because they may call back into the area.
 */
#include "ruvo/plataforma/virtual/area.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "ruvo/plataforma/virtual/desenho.h"

namespace ruvo::area_virtual {

namespace {

constexpr Monitor monitorPadrao{0, 0, 1920, 1080};
constexpr std::int64_t ladoMaximo = 16384;
constexpr std::size_t maximoMonitores = 16;
constexpr std::int64_t origemMaxima = 65536;
// O texto digitado guarda só o fim: a janela mostra as últimas linhas.
constexpr std::size_t textoMaximo = 4096;

// Campos do INPUT (ruvo/injetor.cpp).
constexpr std::uint32_t tipoMouse = 0;
constexpr std::uint32_t tipoTeclado = 1;

constexpr std::uint32_t mouseMove = 0x0001;
constexpr std::uint32_t mouseEsqDesce = 0x0002;
constexpr std::uint32_t mouseEsqSobe = 0x0004;
constexpr std::uint32_t mouseDirDesce = 0x0008;
constexpr std::uint32_t mouseDirSobe = 0x0010;
constexpr std::uint32_t mouseMeioDesce = 0x0020;
constexpr std::uint32_t mouseMeioSobe = 0x0040;
constexpr std::uint32_t mouseRoda = 0x0800;
constexpr std::uint32_t mouseVirtualDesk = 0x4000;
constexpr std::uint32_t mouseAbsoluto = 0x8000;
// Bits que o SendInput aceita (X1/X2 0x0080/0x0100, roda horizontal 0x1000
// e NOCOALESCE 0x2000 passam, sem efeito aqui).
constexpr std::uint32_t mouseConhecidos = 0xF9FF;

constexpr std::uint32_t teclaEstendida = 0x0001;
constexpr std::uint32_t teclaSobe = 0x0002;
constexpr std::uint32_t teclaUnicode = 0x0004;

constexpr std::uint16_t vkBackspace = 0x08;
constexpr std::uint16_t vkEnter = 0x0D;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

bool alto(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool baixo(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Count, sizes and origins are tested first, since the pair test below adds them together. Order
// in the vector is kept as given, because index 0 has a special role as the main monitor.
bool validos(const std::vector<Monitor>& ms) {
  if (ms.empty() || ms.size() > maximoMonitores) return false;
  for (const Monitor& m : ms) {
    if (m.L < 1 || m.L > ladoMaximo || m.A < 1 || m.A > ladoMaximo) return false;
    // llabs works in 64 bits, so even the lowest int32 value has a valid absolute value.
    if (std::llabs(m.X) > origemMaxima || std::llabs(m.Y) > origemMaxima) return false;
  }
  for (std::size_t i = 0; i < ms.size(); ++i) {
    for (std::size_t j = i + 1; j < ms.size(); ++j) {
      // Two rectangles overlap only if they cross on both axes. With lado 10 at X 0 and X 10, 10 <
      // 10 is false and they merely touch; 1920 wide at X 0 and X 1919 share one column and are
      // refused.
      const Monitor &a = ms[i], &b = ms[j];
      // Encostados não se sobrepõem; as somas cabem em int32 pelos limites acima.
      if (a.X < b.X + b.L && b.X < a.X + a.L && a.Y < b.Y + b.A && b.Y < a.Y + a.A) return false;
    }
  }
  return true;
}

// Um número decimal no começo de s, consumido: só dígitos ASCII, sem zero à
// esquerda; mais de 6 dígitos já passa de todo limite (e não transborda).
std::optional<std::int64_t> numero(std::string_view& s) {
  std::size_t n = 0;
  std::int64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    // The count goes up before the digit is added, hence s[n - 1] below; a seventh digit ends the
    // read before v can grow further.
    if (++n > 6) return std::nullopt;
    v = v * 10 + (s[n - 1] - '0');
  }
  // A lone "0" is accepted here, so "0x1080" gets through the parser and is refused later by
  // validos; "01920" fails right here.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

// "+123" ou "-123".
std::optional<std::int64_t> comSinal(std::string_view& s) {
  // The sign is mandatory, because it is also what separates X from Y. Digits must follow it at
  // once, so "+-1" fails in numero, while "-0" simply gives 0.
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const bool negativo = s[0] == '-';
  s.remove_prefix(1);
  const auto v = numero(s);
  if (!v) return std::nullopt;
  return negativo ? -*v : *v;
}

// Each step consumes its part of s: "800x600+10-20" gives 800, drops the x, then gives 600, +10
// and -20. Anything left over makes the piece invalid.
std::optional<Monitor> monitor(std::string_view s) {
  const auto l = numero(s);
  if (!l || s.empty() || s[0] != 'x') return std::nullopt;
  s.remove_prefix(1);
  const auto a = numero(s);
  if (!a) return std::nullopt;
  std::int64_t x = 0, y = 0;
  if (!s.empty()) {
    // Both are read before either is tested. With only "+0" the first read empties s and the
    // second fails, so X without Y is refused.
    const auto px = comSinal(s);
    const auto py = comSinal(s);
    if (!px || !py || !s.empty()) return std::nullopt;
    x = *px, y = *py;
  }
  if (*l > ladoMaximo || *a > ladoMaximo || std::llabs(x) > origemMaxima ||
      std::llabs(y) > origemMaxima) {
    return std::nullopt;
  }
  return Monitor{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                 static_cast<std::int32_t>(*l), static_cast<std::int32_t>(*a)};
}

// Integer halves: 1920 × 1080 at the origin gives (960, 540), and a side of 1 gives the origin
// itself.
Ponto centro(const Monitor& m) { return {m.X + m.L / 2, m.Y + m.A / 2}; }

// Preso no retângulo v (que tem ao menos 1 pixel de cada lado).
Ponto prender(const Monitor& v, std::int64_t x, std::int64_t y) {
  // The last valid pixel is origin + side - 1: an area starting at X -100 and 201 wide keeps x
  // within -100..100.
  return {static_cast<int>(std::clamp<std::int64_t>(x, v.X, std::int64_t{v.X} + v.L - 1)),
          static_cast<int>(std::clamp<std::int64_t>(y, v.Y, std::int64_t{v.Y} + v.A - 1))};
}

// Coordenada absoluta -> deslocamento em pixels num lado de n pixels. É o
// inverso de NormalizarVirtual, que dá c = round(d·65535/(n−1)): com n até
// 65536 os c de pixels vizinhos distam ao menos 1, e round(c·(n−1)/65535)
// cai a menos de meio pixel de d, logo exatamente em d. Como 65535 é ímpar,
// não há empate: somar 32767 e dividir arredonda.
std::int64_t desnormalizar(std::int32_t c, std::int32_t n) {
  if (n <= 1) return 0;
  // Out-of-range coordinates land on the edge pixel. Example: c = 32768 and n = 101 give (3276800
  // + 32767) / 65535 = 50.
  const std::int64_t k = std::clamp<std::int64_t>(c, 0, 65535);
  return (k * (n - 1) + 32767) / 65535;
}

// UTF-16 -> UTF-8; um substituto sozinho (não deveria haver) vira U+FFFD.
std::string utf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (alto(s[i]) && i + 1 < s.size() && baixo(s[i + 1])) {
      // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low
      // half, which would otherwise be read again as a lone one.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (alto(s[i]) || baixo(s[i])) {
      c = 0xFFFD;
    }
    // The bands choose 1, 2, 3 or 4 bytes. U+00E1 falls in the second: 0xC0 | 3 and 0x80 | 0x21
    // give C3 A1.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Apaga o último caractere: um par substituto sai inteiro.
void apagar(std::u16string& t) {
  if (t.empty()) return;
  // The size test comes first, as it protects the index t.size() - 2.
  const std::size_t n = t.size() >= 2 && baixo(t.back()) && alto(t[t.size() - 2]) ? 2 : 1;
  t.resize(t.size() - n);
}

// Guarda só o fim, sem começar por meio par.
void limitar(std::u16string& t) {
  if (t.size() <= textoMaximo) return;
  std::size_t corte = t.size() - textoMaximo;
  // corte is below t.size() here, so the read is valid. Moving one unit further drops the whole
  // pair, which can leave one unit less than textoMaximo.
  if (baixo(t[corte])) ++corte;
  t.erase(0, corte);
}

}  // namespace

// An empty text still yields one empty piece, which monitor refuses; a trailing or doubled comma
// fails for the same reason.
Resultado<std::vector<Monitor>> LerMonitores(std::string_view texto) {
  std::vector<Monitor> ms;
  while (true) {
    const std::size_t virgula = texto.find(',');
    const auto m = monitor(texto.substr(0, virgula));
    // The count is tested before the push, so a seventeenth entry stops the loop however long the
    // text is.
    if (!m || ms.size() == maximoMonitores) return ErrMonitoresInvalidos;
    ms.push_back(*m);
    if (virgula == std::string_view::npos) break;
    texto.remove_prefix(virgula + 1);
  }
  // Zero sides and overlaps are caught only here, once the whole list is known.
  if (!validos(ms)) return ErrMonitoresInvalidos;
  return ms;
}

std::string EscreverMonitores(const std::vector<Monitor>& monitores) {
  std::string out;
  // The sign is written even for zero and positive values, because comSinal demands one when the
  // text is read back. X = -1280, Y = 5 becomes "-1280+5".
  const auto sinal = [&](std::int32_t v) {
    out += v < 0 ? '-' : '+';
    out += std::to_string(std::llabs(v));
  };
  for (const Monitor& m : monitores) {
    if (!out.empty()) out += ',';
    out += std::to_string(m.L) + "x" + std::to_string(m.A);
    sinal(m.X);
    sinal(m.Y);
  }
  return out;
}

Area& Area::DoProcesso() {
  // Nunca destruída: tarefas soltas podem usá-la até o processo acabar.
  static Area& a = []() -> Area& {
    // An absent variable and an unreadable one both become an empty vector, which the constructor
    // replaces with the default monitor. The static initialiser runs once, even when several
    // threads arrive together.
    Area& nova = *new Area([] {
      const char* v = std::getenv(VariavelMonitores);
      if (v == nullptr) return std::vector<Monitor>{};
      auto r = LerMonitores(v);
      return r.ok() ? std::move(r).value() : std::vector<Monitor>{};
    }());
    const char* d = std::getenv(VariavelDuplicacao);
    nova.QuebrarDuplicacao(d != nullptr && std::string_view(d) == "falha");
    return nova;
  }();
  return a;
}

// Members are initialised in declaration order: mon precedes ponteiro in the class, so mon[0]
// already exists when centro reads it. Swapping those declarations would break this.
Area::Area(std::vector<Monitor> monitores, Relogio agora)
    : relogio(OuSistema(std::move(agora))),
      mon(validos(monitores) ? std::move(monitores) : std::vector<Monitor>{monitorPadrao}),
      ponteiro(centro(mon[0])) {}

std::vector<Monitor> Area::Monitores() {
  std::lock_guard l(mu);
  return mon;
}

Erro Area::TrocarMonitores(std::vector<Monitor> monitores) {
  // Checked before the lock, as it touches only the parameter; on failure layout and pointer stay
  // as they were.
  if (!validos(monitores)) return ErrMonitoresInvalidos;
  std::lock_guard l(mu);
  mon = std::move(monitores);
  // A pointer at (500, 400) moved to a single 300 × 200 monitor ends at (299, 199).
  ponteiro = prender(Tela{mon}.Virtual(), ponteiro.X, ponteiro.Y);
  return {};
}

// Fields are read little-endian by offset: type at 0; for the mouse dx 8, dy 12, data 16, flags
// 20; for the keyboard key 8, scan 10, flags 12. Every refusal returns before any state changes,
// so a record is applied in full or not at all.
bool Area::Aplicar(const RegistroEntrada& r) {
  const std::uint32_t tipo = u32(&r[0]);
  std::lock_guard l(mu);
  if (bloqueada) return false;
  if (tipo == tipoMouse) {
    const auto dx = static_cast<std::int32_t>(u32(&r[8]));
    const auto dy = static_cast<std::int32_t>(u32(&r[12]));
    const auto dados = static_cast<std::int32_t>(u32(&r[16]));
    const std::uint32_t flags = u32(&r[20]);
    if ((flags & ~mouseConhecidos) != 0) return false;
    // A ordem do Windows: mover, depois botões, depois roda.
    if (flags & mouseMove) {
      const Monitor v = Tela{mon}.Virtual();
      if (!(flags & mouseAbsoluto)) {
        // The sum is made in 64 bits, so an extreme dx cannot overflow before being clamped.
        ponteiro = prender(v, std::int64_t{ponteiro.X} + dx, std::int64_t{ponteiro.Y} + dy);
      } else {
        // Sem VIRTUALDESK o absoluto é relativo ao monitor principal.
        const Monitor& ref = (flags & mouseVirtualDesk) ? v : mon[0];
        ponteiro = prender(v, ref.X + desnormalizar(dx, ref.L), ref.Y + desnormalizar(dy, ref.A));
      }
    }
    // Presses are handled before releases, so a record carrying both for one button leaves it
    // released. The set makes a repeated press harmless.
    const std::pair<std::uint32_t, const char*> desce[] = {
        {mouseEsqDesce, "esq"}, {mouseDirDesce, "dir"}, {mouseMeioDesce, "meio"}};
    const std::pair<std::uint32_t, const char*> sobe[] = {
        {mouseEsqSobe, "esq"}, {mouseDirSobe, "dir"}, {mouseMeioSobe, "meio"}};
    for (const auto& [bit, nome] : desce) {
      if (flags & bit) botoes.insert(nome);
    }
    for (const auto& [bit, nome] : sobe) {
      if (flags & bit) botoes.erase(nome);
    }
    if (flags & mouseRoda) roda += dados;
  } else if (tipo == tipoTeclado) {
    const std::uint16_t vk = u16(&r[8]);
    const auto unidade = static_cast<char16_t>(u16(&r[10]));
    const std::uint32_t flags = u32(&r[12]);
    if ((flags & ~(teclaEstendida | teclaSobe | teclaUnicode)) != 0) return false;
    if (flags & teclaUnicode) {
      // Como no Windows: o caractere vem no scan e a tecla virtual é 0.
      if (vk != 0) return false;
      // Releases are ignored entirely, including for altoPendente: the release of a high half may
      // arrive between the two halves and must not discard it.
      if (!(flags & teclaSobe)) {
        // Any descending unit consumes the pending half. It is joined only if a low half comes
        // next; otherwise it is lost and the new unit is handled normally.
        const char16_t pendente = std::exchange(altoPendente, 0);
        if (alto(unidade)) {
          altoPendente = unidade;
        } else if (baixo(unidade)) {
          if (pendente != 0) texto += {pendente, unidade};
        } else if (unidade == 0x08) {
          apagar(texto);
        } else if (unidade == 0x0D || unidade == 0x0A) {
          texto += u'\n';
        } else if (unidade == u'\t' || (unidade >= 0x20 && unidade != 0x7F)) {
          // Other control characters add no text, yet the record still counts as applied.
          texto += unidade;
        }
        limitar(texto);
      }
    } else {
      if (vk == 0) return false;
      if (flags & teclaSobe) {
        teclas.erase(vk);
      } else {
        // Auto-repeat leaves one entry in the set, but each repeated Backspace or Enter still
        // edits the text.
        teclas.insert(vk);
        if (vk == vkBackspace) apagar(texto);
        if (vk == vkEnter) texto += u'\n';
        limitar(texto);
      }
    }
  } else {
    return false;
  }
  // Reached only by applied records, so the count and the instant always move together.
  ++injetados;
  ultimaInjecao = relogio();
  return true;
}

Instante Area::Marcar(std::uint32_t n) {
  std::lock_guard l(mu);
  marca = n;
  // The clock is read before the lock is released, so no Ler can show the new mark before its
  // instant has been taken.
  return relogio();
}

void Area::MoverJanela(int dx, int dy) {
  std::lock_guard l(mu);
  janela = {dx, dy};
}

void Area::QuebrarDuplicacao(bool sim) {
  std::lock_guard l(mu);
  duplicacaoQuebrada = sim;
}

bool Area::DuplicacaoQuebrada() {
  std::lock_guard l(mu);
  return duplicacaoQuebrada;
}

void Area::Bloquear(bool sim) {
  std::lock_guard l(mu);
  bloqueada = sim;
}

void Area::MouseLocal(int x, int y) {
  std::lock_guard l(mu);
  ponteiro = prender(Tela{mon}.Virtual(), x, y);
}

Ponto Area::Ponteiro() {
  std::lock_guard l(mu);
  return ponteiro;
}

// As funções substituídas morrem fora do lock: o que elas capturam pode, ao
// ser destruído, chamar a área de volta.
void Area::MostrarFaixa(std::string t, std::function<void()> novo) {
  std::lock_guard l(mu);
  // Showing again replaces the label and the stop callback; a registered shortcut and the hidden
  // flag stay as they are.
  faixa = true;
  textoFaixa = std::move(t);
  std::swap(parar, novo);
}

std::optional<std::uint64_t> Area::RegistrarAtalho(std::function<void()> novo) {
  std::lock_guard l(mu);  // o parâmetro, que fica com o velho, morre depois do lock
  if (!faixa) return std::nullopt;
  std::swap(atalho, novo);
  // Each registration gets a new number, which makes older ones stale: after 1 and 2,
  // DesfazerAtalho(1) does nothing.
  return ++senhaAtalho;
}

void Area::DesfazerAtalho(std::uint64_t senha) {
  // Declared before the lock so that it is destroyed after it; locals die in reverse order.
  std::function<void()> velho;
  std::lock_guard l(mu);
  if (senha == senhaAtalho) std::swap(atalho, velho);
}

void Area::TirarFaixa() {
  std::function<void()> p, a;
  std::lock_guard l(mu);
  faixa = false;
  textoFaixa.clear();
  // Also retires the current number, so a late DesfazerAtalho cannot reach a shortcut registered
  // afterwards.
  ++senhaAtalho;
  std::swap(parar, p);
  std::swap(atalho, a);
}

void Area::EsconderFaixa(bool sim) {
  std::lock_guard l(mu);
  escondida = sim;
}

bool Area::FaixaVisivel() {
  std::lock_guard l(mu);
  return faixa && !escondida;
}

bool Area::ApertarParar() {
  std::function<void()> f;
  {
    std::lock_guard l(mu);
    if (!faixa || !parar) return false;
    // A copy, not a move: the callback stays in place for another press, and f stays alive even if
    // it calls TirarFaixa. Calling it under the lock would deadlock, since mu is not recursive.
    f = parar;
  }
  f();
  return true;
}

bool Area::ApertarAtalho() {
  std::function<void()> f;
  {
    std::lock_guard l(mu);
    if (!faixa || !atalho) return false;
    f = atalho;
  }
  f();
  return true;
}

Resultado<Imagem> Area::Desenhar(int i) { return DesenharMonitor(Ler(), i, HoraLocal()); }

Estado Area::Ler() {
  std::lock_guard l(mu);
  Estado e;
  e.Monitores = mon;
  e.Ponteiro = ponteiro;
  // The sets hand over their contents sorted, so the order says nothing about which was pressed
  // first.
  e.Botoes.assign(botoes.begin(), botoes.end());
  e.Teclas.assign(teclas.begin(), teclas.end());
  e.Texto = utf8(texto);
  e.Roda = roda;
  e.FaixaMostrada = faixa;
  e.FaixaEscondida = escondida;
  e.TextoFaixa = textoFaixa;
  e.AtalhoRegistrado = static_cast<bool>(atalho);
  e.Bloqueada = bloqueada;
  e.Injetados = injetados;
  e.DuplicacaoQuebrada = duplicacaoQuebrada;
  e.UltimaInjecao = ultimaInjecao;
  e.Marca = marca;
  e.Janela = janela;
  return e;
}

}  // namespace ruvo::area_virtual
