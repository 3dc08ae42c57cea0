#include "ruvo/plataforma/windows/faixa.h"

#include <windows.h>

#include <condition_variable>
#include <utility>

#include "ruvo/plataforma/windows/sistema.h"

namespace ruvo::windows {

namespace {

constexpr wchar_t kClasse[] = L"VEXARuvoFaixa";
constexpr COLORREF kVermelho = RGB(180, 30, 30);

HBRUSH PincelVermelho() {
  static const HBRUSH p = CreateSolidBrush(kVermelho);
  return p;
}

}  // namespace

// O procedimento da janela chega aos membros privados por aqui.
struct AcessoFaixa {
  static LRESULT CALLBACK Procedimento(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* ui = reinterpret_cast<UIWindows*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
      case WM_CLOSE:
        // Fechar a faixa é apertar Parar; a janela fica.
        if (ui != nullptr) ui->chamarParar();
        return 0;
      case WM_COMMAND:
        if (LOWORD(w) == IdBotaoParar) {
          if (ui != nullptr) ui->chamarParar();
          return 0;
        }
        break;
      case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(w);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        return reinterpret_cast<LRESULT>(PincelVermelho());
      }
      case WM_HOTKEY:
        if (ui != nullptr) ui->chamarAtalho();
        return 0;
      case MensagemTirar:
        DestroyWindow(h);
        return 0;
      case WM_DESTROY:
        UnregisterHotKey(h, IdAtalho);
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(h, msg, w, l);
  }
};

bool RetanguloDeFaixaVisivel(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
  // Em 64 bits: a diferença de dois int32 não transborda.
  return std::int64_t{r} - l >= 200 && std::int64_t{b} - t >= 20 && t <= 100 && b >= 20;
}

UIWindows::~UIWindows() {
  TirarFaixa();
  if (tarefa.joinable()) tarefa.join();
}

void UIWindows::MostrarFaixa(std::string nome, std::function<void()> p) {
  // Uma faixa anterior sai antes (sua thread termina com a janela).
  TirarFaixa();
  std::thread velha;
  {
    std::lock_guard l(mu);
    parar = std::move(p);
    velha = std::move(tarefa);
  }
  if (velha.joinable()) velha.join();
  std::mutex m;
  std::condition_variable cv;
  bool pronta = false;
  std::thread t([this, nome = std::move(nome), &m, &cv, &pronta]() mutable {
    laco(std::move(nome), [&] {
      std::lock_guard g(m);
      pronta = true;
      cv.notify_one();
    });
  });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return pronta; });
  }
  std::lock_guard l(mu);
  tarefa = std::move(t);
}

void UIWindows::laco(std::string nome, std::function<void()> pronto) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = AcessoFaixa::Procedimento;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(0x7F00));
  wc.hbrBackground = PincelVermelho();
  wc.lpszClassName = kClasse;
  RegisterClassExW(&wc);  // já registrada por uma faixa anterior: serve

  const int w = GetSystemMetrics(SM_CXSCREEN);
  HWND h =
      CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClasse, nullptr,
                      WS_POPUP | WS_VISIBLE, 0, 0, w, AlturaFaixa, nullptr, nullptr, inst, this);
  if (h != nullptr) {
    // Nome com NUL: o rótulo sai vazio.
    const auto rotulo = Largo(TextoDaFaixa(nome));
    CreateWindowExW(0, L"STATIC", rotulo ? rotulo->c_str() : L"",
                    WS_CHILD | WS_VISIBLE | SS_CENTERIMAGE, 12, 9, w - 160, 24, h, nullptr, inst,
                    nullptr);
    CreateWindowExW(0, L"BUTTON", L"Parar", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                    w - 130, 6, 110, 28, h,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdBotaoParar)), inst, nullptr);
    SetWindowPos(h, HWND_TOPMOST, 0, 0, w, AlturaFaixa, SWP_NOACTIVATE);
    const bool registrou = RegisterHotKey(h, IdAtalho, ModificadoresAtalho, TeclaAtalho) != 0;
    std::lock_guard l(mu);
    hwnd = h;
    hotkey = registrou;
  }
  pronto();
  if (h == nullptr) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

Resultado<std::function<void()>> UIWindows::RegistrarAtalho(std::function<void()> a) {
  std::lock_guard l(mu);
  if (!hotkey) return ErrAtalhoOcupado;
  atalho = std::move(a);
  const std::uint64_t senha = ++senhaAtalho;
  // O aperto guardado volta pelo laço da janela, como um atalho novo: a
  // chamada fica na thread da faixa, nunca na de quem registra.
  if (std::exchange(atalhoGuardado, false)) {
    PostMessageW(static_cast<HWND>(hwnd), WM_HOTKEY, IdAtalho, 0);
  }
  return std::function<void()>([this, senha] {
    std::lock_guard g(mu);
    if (senhaAtalho == senha) atalho = nullptr;
  });
}

bool UIWindows::FaixaVisivel() {
  HWND h;
  {
    std::lock_guard l(mu);
    h = static_cast<HWND>(hwnd);
  }
  if (h == nullptr || !IsWindowVisible(h) || IsIconic(h)) return false;
  RECT r;
  if (!GetWindowRect(h, &r) || !RetanguloDeFaixaVisivel(r.left, r.top, r.right, r.bottom)) {
    return false;
  }
  SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return true;
}

void UIWindows::TirarFaixa() {
  HWND h;
  {
    std::lock_guard l(mu);
    h = static_cast<HWND>(hwnd);
    hwnd = nullptr;
    hotkey = false;
  }
  if (h != nullptr) PostMessageW(h, MensagemTirar, 0, 0);
}

std::uintptr_t UIWindows::Janela() {
  std::lock_guard l(mu);
  return reinterpret_cast<std::uintptr_t>(hwnd);
}

void UIWindows::chamarParar() {
  std::function<void()> f;
  {
    std::lock_guard l(mu);
    f = parar;
  }
  if (f) f();
}

bool UIWindows::AtalhoGuardado() {
  std::lock_guard l(mu);
  return atalhoGuardado;
}

void UIWindows::chamarAtalho() {
  std::function<void()> f;
  {
    std::lock_guard l(mu);
    f = atalho;
    // Apertado entre a faixa aparecer e o primeiro registro: guardado para
    // ele. Depois de desfeito, o atalho não faz nada.
    if (!f && senhaAtalho == 0) atalhoGuardado = true;
  }
  if (f) f();
}

}  // namespace ruvo::windows
