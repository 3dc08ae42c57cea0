// janelas.exe: as mãos e os olhos dos testes de caixa-preta do ruvo.exe no
// Wine. Acha janelas (a faixa, as caixas de mensagem), lê e aperta caixas,
// clica botões com SendInput de verdade, manda o atalho de parada, move
// janelas, lê e põe o cursor, abre uma janela de texto ou uma de cores
// conhecidas e lista as janelas de um processo. Só user32, gdi32 e kernel32.
//
// Uso: janelas <comando> [--opção valor]...
// Cada resposta é uma linha JSON (UTF-8) na saída. Sai 0 quando deu certo, 1
// quando o que se esperava não apareceu (ou não sumiu) a tempo e 2 para
// argumentos errados.
//
// Filtro de janela (comum a vários comandos): --classe C, --titulo T,
// --pid N, --exe NOME (ruvo.exe), --hwnd H; só janelas de nível de cima e
// visíveis, salvo onde se diz. --tempo MS (padrão 10000) limita a espera.
//
//   esperar [filtro] [--sumir] [--ocultas] [--filhas]
//                                      a janela (ou o sumiço dela); --ocultas
//                                      conta também as invisíveis; --filhas
//                                      descreve também as janelas filhas
//   caixas [--titulo T] [--minimo N]   as caixas #32770 com esse título (padrão
//                                      "VEXA Zunto"), quando houver N
//   caixa [filtro] [--apertar TEXTO | --id N]
//                                      uma caixa: texto, botões, estilos; e
//                                      aperta o botão, esperando a caixa fechar
//   clicar [filtro] --botao TEXTO      clique de mouse real no meio do botão
//   atalho                             Ctrl+Alt+Shift+P pelo SendInput
//   teclar --texto T                   o texto, tecla a tecla, para a janela
//                                      em foco (SendInput Unicode)
//   mover [filtro] --x X --y Y         muda a janela de lugar (mesmo tamanho)
//   cursor [--x X --y Y]               onde está o cursor (antes, leva-o lá)
//   texto [--titulo T]                 janela com um EDIT em foco; cada linha
//                                      "ler" na entrada imprime o texto dela,
//                                      e o fim da entrada (ou fechar a janela)
//                                      imprime e sai
//   cores --x X --y Y --l L --a A --cores RRGGBB,RRGGBB,RRGGBB,RRGGBB
//                                      janela sem borda que não toma o foco,
//                                      em quatro quadrantes dessas cores
//                                      (esquerda e direita de cima, depois
//                                      as de baixo) até o fim da entrada
//   lista [--pid N | --exe NOME]       todas as janelas de cima do processo,
//                                      visíveis ou não
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace {

constexpr int kOk = 0;
constexpr int kNaoAchou = 1;
constexpr int kArgumentos = 2;

// ---- texto -------------------------------------------------------------

// UTF-16 → UTF-8; metades soltas de pares substitutos viram U+FFFD.
std::string Utf8(std::wstring_view w) { return base::FromUtf16(w); }

// Texto de botão sem os "&" dos atalhos de teclado ("&&" é um "&").
std::wstring SemAtalho(std::wstring_view w) {
  std::wstring out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == L'&') {
      if (i + 1 == w.size()) break;
      ++i;  // o caractere depois do "&" fica, seja ele qual for
    }
    out.push_back(w[i]);
  }
  return out;
}

bool IgualSemCaixa(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// ---- JSON --------------------------------------------------------------

std::string Aspas(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", u);
          out += b;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Um objeto JSON montado campo a campo, na ordem.
class Objeto {
 public:
  Objeto& Texto(std::string_view k, std::wstring_view v) { return Cru(k, Aspas(Utf8(v))); }
  Objeto& Texto8(std::string_view k, std::string_view v) { return Cru(k, Aspas(v)); }
  Objeto& Num(std::string_view k, long long v) { return Cru(k, std::to_string(v)); }
  Objeto& Sim(std::string_view k, bool v) { return Cru(k, v ? "true" : "false"); }
  Objeto& Cru(std::string_view k, std::string_view json) {
    if (!corpo_.empty()) corpo_.push_back(',');
    corpo_ += Aspas(k);
    corpo_.push_back(':');
    corpo_ += json;
    return *this;
  }
  std::string Json() const { return "{" + corpo_ + "}"; }

 private:
  std::string corpo_;
};

std::string Lista(const std::vector<std::string>& itens) {
  std::string out = "[";
  for (std::size_t i = 0; i < itens.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += itens[i];
  }
  return out + "]";
}

// Uma linha inteira de uma vez na saída (sem o buffer do C, que o Wine
// poderia segurar até o fim).
void Imprimir(const std::string& json) {
  const std::string linha = json + "\n";
  DWORD escritos = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), linha.data(), static_cast<DWORD>(linha.size()),
            &escritos, nullptr);
}

int Falha(int codigo, std::string_view erro) {
  Imprimir(Objeto().Sim("ok", false).Texto8("erro", erro).Json());
  return codigo;
}

// ---- argumentos --------------------------------------------------------

struct Opcoes {
  std::map<std::wstring, std::wstring> valores;
  std::set<std::wstring> marcas;

  bool Tem(const wchar_t* k) const { return valores.count(k) > 0; }
  std::optional<std::wstring> Valor(const wchar_t* k) const {
    auto it = valores.find(k);
    if (it == valores.end()) return std::nullopt;
    return it->second;
  }
};

// Números inteiros com sinal, decimais ou 0x…; nada para o resto.
std::optional<long long> Numero(const std::wstring& s) {
  if (s.empty()) return std::nullopt;
  wchar_t* fim = nullptr;
  errno = 0;
  const long long v = std::wcstoll(s.c_str(), &fim, 0);
  if (errno != 0 || fim == nullptr || *fim != L'\0') return std::nullopt;
  return v;
}

// --nome valor, com as marcas (opções sem valor) dadas; qualquer outra coisa
// é erro.
std::optional<Opcoes> LerOpcoes(int argc, wchar_t** argv, const std::set<std::wstring>& comValor,
                                const std::set<std::wstring>& marcas) {
  Opcoes o;
  for (int i = 2; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a.rfind(L"--", 0) != 0) return std::nullopt;
    const std::wstring k = a.substr(2);
    if (marcas.count(k)) {
      o.marcas.insert(k);
      continue;
    }
    if (!comValor.count(k) || i + 1 >= argc || o.valores.count(k)) return std::nullopt;
    o.valores[k] = argv[++i];
  }
  return o;
}

// ---- janelas -----------------------------------------------------------

std::wstring Classe(HWND h) {
  wchar_t b[256];
  const int n = GetClassNameW(h, b, 256);
  return n > 0 ? std::wstring(b, n) : std::wstring();
}

// O texto de uma janela de outro processo: WM_GETTEXT passa de um processo
// ao outro; um processo travado não trava o teste.
std::wstring TextoDe(HWND h) {
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &n)) return L"";
  std::wstring b(n + 1, L'\0');
  DWORD_PTR m = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, b.size(), reinterpret_cast<LPARAM>(b.data()),
                           SMTO_ABORTIFHUNG, 2000, &m)) {
    return L"";
  }
  b.resize(std::min<std::size_t>(m, n));
  return b;
}

DWORD PidDe(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid;
}

// Os processos cujo executável tem esse nome (sem caixa).
std::set<DWORD> PidsDoExe(const std::wstring& nome) {
  std::set<DWORD> pids;
  HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (s == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(s, &e); ok; ok = Process32NextW(s, &e)) {
    if (IgualSemCaixa(e.szExeFile, nome)) pids.insert(e.th32ProcessID);
  }
  CloseHandle(s);
  return pids;
}

struct Filtro {
  std::optional<std::wstring> classe, titulo, exe;
  std::optional<DWORD> pid;
  std::optional<HWND> hwnd;
  bool ocultas = false;  // também as invisíveis

  // pidsDoExe: os processos de `exe` nesta busca.
  bool Serve(HWND h, const std::set<DWORD>& pidsDoExe) const {
    if (hwnd && h != *hwnd) return false;
    if (!ocultas && !IsWindowVisible(h)) return false;
    if (classe && Classe(h) != *classe) return false;
    if (pid && PidDe(h) != *pid) return false;
    if (exe && !pidsDoExe.count(PidDe(h))) return false;
    if (titulo && TextoDe(h) != *titulo) return false;
    return true;
  }
};

const std::set<std::wstring> kFiltro = {L"classe", L"titulo", L"pid", L"exe", L"hwnd", L"tempo"};

std::set<std::wstring> Mais(std::set<std::wstring> a, const std::set<std::wstring>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

std::optional<Filtro> FiltroDe(const Opcoes& o) {
  Filtro f;
  f.ocultas = o.marcas.count(L"ocultas") > 0;
  f.classe = o.Valor(L"classe");
  f.titulo = o.Valor(L"titulo");
  f.exe = o.Valor(L"exe");
  if (auto p = o.Valor(L"pid")) {
    auto n = Numero(*p);
    if (!n || *n < 0) return std::nullopt;
    f.pid = static_cast<DWORD>(*n);
  }
  if (auto h = o.Valor(L"hwnd")) {
    auto n = Numero(*h);
    if (!n) return std::nullopt;
    f.hwnd = reinterpret_cast<HWND>(static_cast<INT_PTR>(*n));
  }
  return f;
}

std::optional<DWORD> TempoDe(const Opcoes& o, DWORD padrao = 10000) {
  auto t = o.Valor(L"tempo");
  if (!t) return padrao;
  auto n = Numero(*t);
  if (!n || *n < 0 || *n > 600000) return std::nullopt;
  return static_cast<DWORD>(*n);
}

std::vector<HWND> DeCima() {
  std::vector<HWND> v;
  EnumWindows(
      [](HWND h, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&v));
  return v;
}

std::vector<HWND> Filhas(HWND pai) {
  std::vector<HWND> v;
  EnumChildWindows(
      pai,
      [](HWND h, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&v));
  return v;
}

std::vector<HWND> Achar(const Filtro& f) {
  const std::set<DWORD> pids = f.exe ? PidsDoExe(*f.exe) : std::set<DWORD>{};
  std::vector<HWND> v;
  for (HWND h : DeCima()) {
    if (f.Serve(h, pids)) v.push_back(h);
  }
  return v;
}

// Repete a busca a cada 50 ms até `pronto` aceitar ou o tempo acabar.
template <typename F>
bool Aguardar(DWORD tempo, F pronto) {
  const ULONGLONG fim = GetTickCount64() + tempo;
  for (;;) {
    if (pronto()) return true;
    if (GetTickCount64() >= fim) return false;
    Sleep(50);
  }
}

Objeto Descrever(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  const LONG_PTR estilo = GetWindowLongPtrW(h, GWL_STYLE);
  const LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
  Objeto o;
  o.Num("hwnd", static_cast<long long>(reinterpret_cast<INT_PTR>(h)))
      .Num("pid", PidDe(h))
      .Texto("classe", Classe(h))
      .Texto("titulo", TextoDe(h))
      .Num("x", r.left)
      .Num("y", r.top)
      .Num("l", r.right - r.left)
      .Num("a", r.bottom - r.top)
      .Num("estilo", static_cast<std::uint32_t>(estilo))
      .Num("estiloEx", static_cast<std::uint32_t>(ex))
      .Sim("topo", (ex & WS_EX_TOPMOST) != 0)
      .Sim("frente", GetForegroundWindow() == h)
      .Sim("visivel", IsWindowVisible(h) != 0)
      .Sim("minimizada", IsIconic(h) != 0);
  return o;
}

// ---- caixas de mensagem ------------------------------------------------

constexpr int kIdTextoDaCaixa = 0xFFFF;  // o STATIC do texto no MessageBox

struct Botao {
  HWND h;
  int id;
  std::wstring texto;
};

std::vector<Botao> Botoes(HWND dlg) {
  std::vector<Botao> v;
  for (HWND c : Filhas(dlg)) {
    if (!IgualSemCaixa(Classe(c), L"Button") || !IsWindowVisible(c)) continue;
    v.push_back({c, GetDlgCtrlID(c), TextoDe(c)});
  }
  return v;
}

// O texto da caixa: o STATIC de identificador 0xFFFF; sem ele, o STATIC de
// texto mais longo.
std::wstring TextoDaCaixa(HWND dlg) {
  std::wstring melhor;
  for (HWND c : Filhas(dlg)) {
    if (!IgualSemCaixa(Classe(c), L"Static")) continue;
    std::wstring t = TextoDe(c);
    if (GetDlgCtrlID(c) == kIdTextoDaCaixa) return t;
    if (t.size() > melhor.size()) melhor = std::move(t);
  }
  return melhor;
}

bool TemIcone(HWND dlg) {
  for (HWND c : Filhas(dlg)) {
    if (IgualSemCaixa(Classe(c), L"Static") &&
        (GetWindowLongPtrW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      return true;
    }
  }
  return false;
}

Objeto DescreverCaixa(HWND dlg) {
  std::vector<std::string> bs;
  for (const Botao& b : Botoes(dlg)) {
    bs.push_back(Objeto().Num("id", b.id).Texto("texto", SemAtalho(b.texto)).Json());
  }
  Objeto o = Descrever(dlg);
  o.Texto("texto", TextoDaCaixa(dlg)).Cru("botoes", Lista(bs)).Sim("icone", TemIcone(dlg));
  return o;
}

// ---- entrada -----------------------------------------------------------

UINT Enviar(std::vector<INPUT> v) {
  return SendInput(static_cast<UINT>(v.size()), v.data(), sizeof(INPUT));
}

INPUT Mouse(DWORD flags, LONG x = 0, LONG y = 0) {
  INPUT i{};
  i.type = INPUT_MOUSE;
  i.mi.dx = x;
  i.mi.dy = y;
  i.mi.dwFlags = flags;
  return i;
}

INPUT Tecla(WORD vk, bool solta) {
  INPUT i{};
  i.type = INPUT_KEYBOARD;
  i.ki.wVk = vk;
  i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  i.ki.dwFlags = solta ? KEYEVENTF_KEYUP : 0;
  return i;
}

// Um movimento absoluto até (x, y) em pixels da área de trabalho virtual.
INPUT MoverPara(LONG x, LONG y) {
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int vl = std::max(2, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  const int va = std::max(2, GetSystemMetrics(SM_CYVIRTUALSCREEN));
  // O sistema leva n a ⌊n·largura/65536⌋: o teto da conta inversa cai no
  // pixel certo.
  const LONG nx = static_cast<LONG>(((x - vx) * 65536LL + vl - 1) / vl);
  const LONG ny = static_cast<LONG>(((y - vy) * 65536LL + va - 1) / va);
  return Mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK,
               std::clamp<LONG>(nx, 0, 65535), std::clamp<LONG>(ny, 0, 65535));
}

// ---- comandos ----------------------------------------------------------

int Esperar(const Opcoes& o) {
  auto f = FiltroDe(o);
  auto tempo = TempoDe(o);
  if (!f || !tempo) return Falha(kArgumentos, "argumentos");
  const bool sumir = o.marcas.count(L"sumir") > 0;
  std::vector<HWND> achadas;
  const bool ok = Aguardar(*tempo, [&] {
    achadas = Achar(*f);
    return sumir ? achadas.empty() : !achadas.empty();
  });
  if (!ok) return Falha(kNaoAchou, sumir ? "a janela não sumiu" : "janela não encontrada");
  if (sumir) {
    Imprimir(Objeto().Sim("ok", true).Sim("sumiu", true).Json());
    return kOk;
  }
  Objeto saida = Descrever(achadas.front());
  saida.Sim("ok", true).Num("quantas", static_cast<long long>(achadas.size()));
  if (o.marcas.count(L"filhas")) {
    std::vector<std::string> fs;
    for (HWND c : Filhas(achadas.front())) {
      fs.push_back(Descrever(c).Num("id", GetDlgCtrlID(c)).Json());
    }
    saida.Cru("filhas", Lista(fs));
  }
  Imprimir(saida.Json());
  return kOk;
}

int Caixas(const Opcoes& o) {
  auto tempo = TempoDe(o);
  auto minimo = Numero(o.Valor(L"minimo").value_or(L"1"));
  if (!tempo || !minimo || *minimo < 0) return Falha(kArgumentos, "argumentos");
  Filtro f;
  f.classe = L"#32770";
  f.titulo = o.Valor(L"titulo").value_or(L"VEXA Zunto");
  std::vector<HWND> achadas;
  const bool ok = Aguardar(*tempo, [&] {
    achadas = Achar(f);
    return static_cast<long long>(achadas.size()) >= *minimo;
  });
  std::vector<std::string> cs;
  for (HWND h : achadas) cs.push_back(DescreverCaixa(h).Json());
  Imprimir(Objeto().Sim("ok", ok).Cru("caixas", Lista(cs)).Json());
  return ok ? kOk : kNaoAchou;
}

int Caixa(const Opcoes& o) {
  auto f = FiltroDe(o);
  auto tempo = TempoDe(o);
  if (!f || !tempo || (o.Tem(L"apertar") && o.Tem(L"id"))) return Falha(kArgumentos, "argumentos");
  std::optional<long long> id;
  if (auto i = o.Valor(L"id")) {
    id = Numero(*i);
    if (!id) return Falha(kArgumentos, "argumentos");
  }
  f->classe = L"#32770";
  if (!f->titulo) f->titulo = L"VEXA Zunto";
  std::vector<HWND> achadas;
  if (!Aguardar(*tempo, [&] { return !(achadas = Achar(*f)).empty(); })) {
    return Falha(kNaoAchou, "caixa não encontrada");
  }
  const HWND dlg = achadas.front();
  Objeto saida = DescreverCaixa(dlg);
  if (!o.Tem(L"apertar") && !id) {
    Imprimir(saida.Sim("ok", true).Json());
    return kOk;
  }
  const auto botoes = Botoes(dlg);
  const auto b = std::find_if(botoes.begin(), botoes.end(), [&](const Botao& x) {
    return id ? x.id == *id : IgualSemCaixa(SemAtalho(x.texto), *o.Valor(L"apertar"));
  });
  if (b == botoes.end()) {
    Imprimir(saida.Sim("ok", false).Texto8("erro", "botão não encontrado").Json());
    return kNaoAchou;
  }
  // O mesmo aviso que o botão daria ao diálogo quando clicado.
  PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(b->id, BN_CLICKED), reinterpret_cast<LPARAM>(b->h));
  const bool fechou = Aguardar(*tempo, [&] { return !IsWindow(dlg) || !IsWindowVisible(dlg); });
  Imprimir(saida.Sim("ok", fechou).Num("apertado", b->id).Sim("fechou", fechou).Json());
  return fechou ? kOk : kNaoAchou;
}

int Clicar(const Opcoes& o) {
  auto f = FiltroDe(o);
  auto tempo = TempoDe(o);
  auto texto = o.Valor(L"botao");
  if (!f || !tempo || !texto) return Falha(kArgumentos, "argumentos");
  HWND alvo = nullptr;
  const bool achou = Aguardar(*tempo, [&] {
    for (HWND h : Achar(*f)) {
      for (const Botao& b : Botoes(h)) {
        if (IgualSemCaixa(SemAtalho(b.texto), *texto)) {
          alvo = b.h;
          return true;
        }
      }
    }
    return false;
  });
  if (!achou) return Falha(kNaoAchou, "botão não encontrado");
  RECT r{};
  GetWindowRect(alvo, &r);
  const LONG x = (r.left + r.right) / 2;
  const LONG y = (r.top + r.bottom) / 2;
  // Quem recebe o clique é quem estiver naquele ponto: se outra janela
  // cobre o botão, o teste precisa saber.
  const bool livre = WindowFromPoint(POINT{x, y}) == alvo;
  const UINT n = Enviar({MoverPara(x, y), Mouse(MOUSEEVENTF_LEFTDOWN), Mouse(MOUSEEVENTF_LEFTUP)});
  Imprimir(Objeto()
               .Sim("ok", n == 3)
               .Num("x", x)
               .Num("y", y)
               .Sim("livre", livre)
               .Num("enviados", n)
               .Json());
  return n == 3 ? kOk : kNaoAchou;
}

int Atalho() {
  const UINT n = Enviar({Tecla(VK_CONTROL, false), Tecla(VK_MENU, false), Tecla(VK_SHIFT, false),
                         Tecla('P', false), Tecla('P', true), Tecla(VK_SHIFT, true),
                         Tecla(VK_MENU, true), Tecla(VK_CONTROL, true)});
  Imprimir(Objeto().Sim("ok", n == 8).Num("enviados", n).Json());
  return n == 8 ? kOk : kNaoAchou;
}

// Cada unidade UTF-16 do texto como uma tecla Unicode (VK_PACKET), que o
// sistema entrega como WM_CHAR à janela em foco.
int Teclar(const Opcoes& o) {
  auto texto = o.Valor(L"texto");
  if (!texto) return Falha(kArgumentos, "argumentos");
  std::vector<INPUT> v;
  for (const wchar_t c : *texto) {
    for (const bool solta : {false, true}) {
      INPUT i{};
      i.type = INPUT_KEYBOARD;
      i.ki.wScan = static_cast<WORD>(c);
      i.ki.dwFlags = KEYEVENTF_UNICODE | (solta ? KEYEVENTF_KEYUP : 0);
      v.push_back(i);
    }
  }
  const UINT n = Enviar(v);
  Imprimir(Objeto().Sim("ok", n == v.size()).Num("enviados", n).Json());
  return n == v.size() ? kOk : kNaoAchou;
}

int Mover(const Opcoes& o) {
  auto f = FiltroDe(o);
  auto tempo = TempoDe(o);
  auto x = Numero(o.Valor(L"x").value_or(L""));
  auto y = Numero(o.Valor(L"y").value_or(L""));
  if (!f || !tempo || !x || !y) return Falha(kArgumentos, "argumentos");
  std::vector<HWND> achadas;
  if (!Aguardar(*tempo, [&] { return !(achadas = Achar(*f)).empty(); })) {
    return Falha(kNaoAchou, "janela não encontrada");
  }
  const HWND h = achadas.front();
  const BOOL ok = SetWindowPos(h, nullptr, static_cast<int>(*x), static_cast<int>(*y), 0, 0,
                               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Imprimir(Descrever(h).Sim("ok", ok != 0).Json());
  return ok ? kOk : kNaoAchou;
}

int Cursor(const Opcoes& o) {
  if (o.Tem(L"x") != o.Tem(L"y")) return Falha(kArgumentos, "argumentos");
  if (o.Tem(L"x")) {
    auto x = Numero(*o.Valor(L"x"));
    auto y = Numero(*o.Valor(L"y"));
    if (!x || !y) return Falha(kArgumentos, "argumentos");
    if (Enviar({MoverPara(static_cast<LONG>(*x), static_cast<LONG>(*y))}) != 1) {
      return Falha(kNaoAchou, "SendInput recusou");
    }
  }
  POINT p{};
  if (!GetCursorPos(&p)) return Falha(kNaoAchou, "GetCursorPos falhou");
  Imprimir(Objeto().Sim("ok", true).Num("x", p.x).Num("y", p.y).Json());
  return kOk;
}

// ---- a janela de texto -------------------------------------------------

constexpr UINT kLer = WM_APP + 1;
constexpr UINT kFimDaEntrada = WM_APP + 2;

HWND g_edit = nullptr;

std::wstring TextoDoEdit() {
  const int n = GetWindowTextLengthW(g_edit);
  std::wstring b(static_cast<std::size_t>(n) + 1, L'\0');
  const int m = GetWindowTextW(g_edit, b.data(), n + 1);
  b.resize(static_cast<std::size_t>(std::max(0, m)));
  return b;
}

LRESULT CALLBACK ProcTexto(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_SIZE:
      if (g_edit != nullptr) MoveWindow(g_edit, 0, 0, LOWORD(l), HIWORD(l), TRUE);
      return 0;
    case WM_SETFOCUS:
      if (g_edit != nullptr) SetFocus(g_edit);
      return 0;
    case kLer:
      Imprimir(Objeto().Sim("ok", true).Texto("texto", TextoDoEdit()).Json());
      return 0;
    case kFimDaEntrada:
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      Imprimir(Objeto().Sim("ok", true).Texto("texto", TextoDoEdit()).Sim("fim", true).Json());
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

// Lê linhas da entrada e as passa à janela; o fim da entrada fecha a janela.
DWORD WINAPI LerEntrada(void* p) {
  const HWND janela = static_cast<HWND>(p);
  std::string linha;
  char b[256];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr) || n == 0) break;
    for (DWORD i = 0; i < n; ++i) {
      if (b[i] != '\n') {
        if (b[i] != '\r') linha.push_back(b[i]);
        continue;
      }
      if (linha == "ler") PostMessageW(janela, kLer, 0, 0);
      linha.clear();
    }
  }
  PostMessageW(janela, kFimDaEntrada, 0, 0);
  return 0;
}

// A janela pronta: diz onde está, passa as linhas da entrada a ela e bombeia
// até ela fechar.
int AteOFimDaEntrada(HWND h) {
  Imprimir(Descrever(h).Sim("ok", true).Sim("pronto", true).Json());
  HANDLE t = CreateThread(nullptr, 0, LerEntrada, h, 0, nullptr);
  if (t != nullptr) CloseHandle(t);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return kOk;
}

bool RegistrarClasse(const wchar_t* nome, WNDPROC proc, HBRUSH fundo) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = fundo;
  wc.lpszClassName = nome;
  return RegisterClassExW(&wc) != 0;
}

int Texto(const Opcoes& o) {
  const std::wstring titulo = o.Valor(L"titulo").value_or(L"janelas: texto");
  const HINSTANCE inst = GetModuleHandleW(nullptr);
  if (!RegistrarClasse(L"JanelasTexto", ProcTexto, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1))) {
    return Falha(kNaoAchou, "RegisterClassExW falhou");
  }
  // Abaixo da faixa (40 pixels), onde um clique não cai nela.
  const HWND h =
      CreateWindowExW(0, L"JanelasTexto", titulo.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                      100, 600, 400, nullptr, nullptr, inst, nullptr);
  if (h == nullptr) return Falha(kNaoAchou, "CreateWindowExW falhou");
  RECT r{};
  GetClientRect(h, &r);
  g_edit = CreateWindowExW(
      0, L"EDIT", L"",
      WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0,
      r.right, r.bottom, h, nullptr, inst, nullptr);
  if (g_edit == nullptr) return Falha(kNaoAchou, "EDIT não criado");
  SetForegroundWindow(h);
  SetFocus(g_edit);
  return AteOFimDaEntrada(h);
}

// ---- a janela de cores ------------------------------------------------

COLORREF g_cores[4] = {};

LRESULT CALLBACK ProcCores(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r{};
      GetClientRect(h, &r);
      const LONG mx = r.right / 2;
      const LONG my = r.bottom / 2;
      const RECT quadrantes[4] = {
          {0, 0, mx, my}, {mx, 0, r.right, my}, {0, my, mx, r.bottom}, {mx, my, r.right, r.bottom}};
      for (int i = 0; i < 4; ++i) {
        HBRUSH b = CreateSolidBrush(g_cores[i]);
        FillRect(dc, &quadrantes[i], b);
        DeleteObject(b);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case kFimDaEntrada:
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

// "RRGGBB,RRGGBB,RRGGBB,RRGGBB".
bool LerCores(const std::wstring& s, COLORREF (&cores)[4]) {
  if (s.size() != 4 * 7 - 1) return false;
  for (int i = 0; i < 4; ++i) {
    const std::wstring hex = s.substr(static_cast<std::size_t>(i) * 7, 6);
    if (i < 3 && s[static_cast<std::size_t>(i) * 7 + 6] != L',') return false;
    if (hex.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) return false;
    const unsigned long v = std::wcstoul(hex.c_str(), nullptr, 16);
    cores[i] = RGB((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  }
  return true;
}

int Cores(const Opcoes& o) {
  auto x = Numero(o.Valor(L"x").value_or(L""));
  auto y = Numero(o.Valor(L"y").value_or(L""));
  auto l = Numero(o.Valor(L"l").value_or(L""));
  auto a = Numero(o.Valor(L"a").value_or(L""));
  if (!x || !y || !l || !a || *l <= 0 || *a <= 0 ||
      !LerCores(o.Valor(L"cores").value_or(L""), g_cores)) {
    return Falha(kArgumentos, "argumentos");
  }
  if (!RegistrarClasse(L"JanelasCores", ProcCores, nullptr)) {
    return Falha(kNaoAchou, "RegisterClassExW falhou");
  }
  // Sem borda nem título: a área pintada é a janela inteira, no lugar dado.
  // Não ativa: o foco fica com a janela de texto.
  const HWND h =
      CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"JanelasCores", L"janelas: cores",
                      WS_POPUP, static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(*l),
                      static_cast<int>(*a), nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (h == nullptr) return Falha(kNaoAchou, "CreateWindowExW falhou");
  ShowWindow(h, SW_SHOWNOACTIVATE);
  UpdateWindow(h);
  return AteOFimDaEntrada(h);
}

int ListaDoProcesso(const Opcoes& o) {
  if (o.Tem(L"pid") == o.Tem(L"exe")) return Falha(kArgumentos, "argumentos");
  std::set<DWORD> pids;
  if (auto p = o.Valor(L"pid")) {
    auto n = Numero(*p);
    if (!n || *n < 0) return Falha(kArgumentos, "argumentos");
    pids.insert(static_cast<DWORD>(*n));
  } else {
    pids = PidsDoExe(*o.Valor(L"exe"));
  }
  std::vector<std::string> js;
  for (HWND h : DeCima()) {
    if (pids.count(PidDe(h))) js.push_back(Descrever(h).Json());
  }
  std::vector<std::string> ps;
  for (DWORD p : pids) ps.push_back(std::to_string(p));
  Imprimir(Objeto().Sim("ok", true).Cru("pids", Lista(ps)).Cru("janelas", Lista(js)).Json());
  return kOk;
}

int Principal(int argc, wchar_t** argv) {
  if (argc < 2) return Falha(kArgumentos, "falta o comando");
  const std::wstring cmd = argv[1];
  auto opcoes = [&](const std::set<std::wstring>& comValor,
                    const std::set<std::wstring>& marcas = {}) {
    return LerOpcoes(argc, argv, comValor, marcas);
  };
  std::optional<Opcoes> o;
  if (cmd == L"esperar") {
    if ((o = opcoes(kFiltro, {L"sumir", L"ocultas", L"filhas"}))) return Esperar(*o);
  } else if (cmd == L"caixas") {
    if ((o = opcoes({L"titulo", L"minimo", L"tempo"}))) return Caixas(*o);
  } else if (cmd == L"caixa") {
    if ((o = opcoes(Mais(kFiltro, {L"apertar", L"id"})))) return Caixa(*o);
  } else if (cmd == L"clicar") {
    if ((o = opcoes(Mais(kFiltro, {L"botao"})))) return Clicar(*o);
  } else if (cmd == L"atalho") {
    if (opcoes({})) return Atalho();
  } else if (cmd == L"teclar") {
    if ((o = opcoes({L"texto"}))) return Teclar(*o);
  } else if (cmd == L"mover") {
    if ((o = opcoes(Mais(kFiltro, {L"x", L"y"})))) return Mover(*o);
  } else if (cmd == L"cursor") {
    if ((o = opcoes({L"x", L"y"}))) return Cursor(*o);
  } else if (cmd == L"texto") {
    if ((o = opcoes({L"titulo"}))) return Texto(*o);
  } else if (cmd == L"cores") {
    if ((o = opcoes({L"x", L"y", L"l", L"a", L"cores"}))) return Cores(*o);
  } else if (cmd == L"lista") {
    if ((o = opcoes({L"pid", L"exe"}))) return ListaDoProcesso(*o);
  } else {
    return Falha(kArgumentos, "comando desconhecido");
  }
  return Falha(kArgumentos, "argumentos");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Pixels físicos, como o ruvo.exe: as coordenadas dos dois batem.
  using Contexto = BOOL(WINAPI*)(HANDLE);
  if (HMODULE u = GetModuleHandleW(L"user32.dll")) {
    if (auto f = reinterpret_cast<Contexto>(
            reinterpret_cast<void*>(GetProcAddress(u, "SetProcessDpiAwarenessContext")))) {
      f(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
    }
  }
  return Principal(argc, argv);
}
