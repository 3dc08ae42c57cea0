// O que os testes de tela, entrada e faixa dividem: a área de trabalho só de
// um teste por vez, janelas de teste pintadas com cores conhecidas, espera
// com limite bombeando mensagens e entrada crua pelo SendInput. Só os testes
// incluem isto.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/plataforma/windows/sistema.h"
#include "ruvo/tela/tela.h"

namespace ruvo::windows::teste {

// O Wine se denuncia pela exportação do ntdll; nele a duplicação DXGI e os
// compressores do Media Foundation não existem.
inline bool SobWine() {
  const HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt != nullptr && GetProcAddress(nt, "wine_get_version") != nullptr;
}

// Bombeia as mensagens desta thread até cond ser verdade ou o limite passar.
// Só para esperar a fila de mensagens reagir, nunca para medir tempo.
template <class F>
bool Esperar(F cond, std::chrono::milliseconds limite = std::chrono::seconds(10)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline UINT Enviar(INPUT in) { return SendInput(1, &in, static_cast<int>(sizeof in)); }

inline void Tecla(int vk, bool desce) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = static_cast<WORD>(vk);
  in.ki.dwFlags = desce ? 0 : KEYEVENTF_KEYUP;
  Enviar(in);
}

inline void BotaoEsquerdo(bool desce) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = desce ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  Enviar(in);
}

// Um clique de verdade: o cursor vai ao ponto e o botão desce e sobe.
inline void Clicar(int x, int y) {
  SetCursorPos(x, y);
  BotaoEsquerdo(true);
  BotaoEsquerdo(false);
}

inline bool Apertada(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

inline bool Dentro(const Monitor& m, int x, int y) {
  return x >= m.X && x < m.X + m.L && y >= m.Y && y < m.Y + m.A;
}

// O arranjo que o script de testes montou no servidor X, em
// RUVO_TESTE_MONITORES ("x,y,l,a;x,y,l,a", o principal primeiro); nullopt sem
// a variável.
inline std::optional<std::vector<Monitor>> MonitoresEsperados() {
  const char* v = std::getenv("RUVO_TESTE_MONITORES");
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::vector<Monitor> r;
  std::stringstream s(v);
  std::string um;
  while (std::getline(s, um, ';')) {
    Monitor m;
    char c1 = 0, c2 = 0, c3 = 0;
    std::stringstream p(um);
    p >> m.X >> c1 >> m.Y >> c2 >> m.L >> c3 >> m.A;
    r.push_back(m);
  }
  return r;
}

// A tela, o cursor e o teclado são do desktop inteiro: um teste por vez, entre
// processos também (o ctest roda dois ao mesmo tempo). Teclas e botão que um
// teste deixou apertados saem no começo e no fim. Quem herda tira o que pôs
// na área de trabalho (janelas, atalho) antes de chamar este TearDown.
class AreaDeTrabalho : public ::testing::Test {
 protected:
  void SetUp() override {
    ConscienciaDeDPI();
    vez = CreateMutexW(nullptr, FALSE, L"Local\\RuvoTestesAreaDeTrabalho");
    ASSERT_NE(vez, nullptr);
    const DWORD r = WaitForSingleObject(vez, 120000);
    ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) << "esperando a vez: " << r;
    dono = true;
    Soltar();
  }
  void TearDown() override {
    if (dono) {
      Soltar();
      ReleaseMutex(vez);
    }
    if (vez != nullptr) CloseHandle(vez);
  }

 private:
  static void Soltar() {
    for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, int{'P'}}) {
      if (Apertada(vk)) Tecla(vk, false);
    }
    if (Apertada(VK_LBUTTON)) BotaoEsquerdo(false);
  }

  HANDLE vez = nullptr;
  bool dono = false;
};

// Um retângulo da área cliente pintado de uma cor (COLORREF).
struct Pintura {
  RECT r;
  COLORREF cor;
};

// Janela pop-up sempre em cima, sem moldura, pintada com as Pinturas, e
// opcionalmente com uma caixa de texto (EDIT) que a ocupa toda. Pertence à
// thread que a cria: é ela quem bombeia (Esperar).
class JanelaTeste {
 public:
  JanelaTeste(RECT tela, std::vector<Pintura> pinturas, bool comEdit = false)
      : pinturas_(std::move(pinturas)) {
    static const ATOM classe = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = Procedimento;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(0x7F00));
      wc.lpszClassName = L"RuvoJanelaDeTeste";
      return RegisterClassExW(&wc);
    }();
    (void)classe;
    janela_ = CreateWindowExW(WS_EX_TOPMOST, L"RuvoJanelaDeTeste", L"teste", WS_POPUP, tela.left,
                              tela.top, tela.right - tela.left, tela.bottom - tela.top, nullptr,
                              nullptr, GetModuleHandleW(nullptr), this);
    if (janela_ != nullptr && comEdit) {
      edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0,
                              tela.right - tela.left, tela.bottom - tela.top, janela_, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    }
    if (janela_ != nullptr) {
      ShowWindow(janela_, SW_SHOW);
      UpdateWindow(janela_);
    }
  }
  ~JanelaTeste() {
    if (janela_ != nullptr) DestroyWindow(janela_);
  }
  JanelaTeste(const JanelaTeste&) = delete;
  JanelaTeste& operator=(const JanelaTeste&) = delete;

  HWND Janela() const { return janela_; }
  HWND Edit() const { return edit_; }

 private:
  static LRESULT CALLBACK Procedimento(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* eu = reinterpret_cast<JanelaTeste*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_ERASEBKGND) return 1;
    if (msg == WM_PAINT && eu != nullptr) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      for (const Pintura& p : eu->pinturas_) {
        HBRUSH b = CreateSolidBrush(p.cor);
        FillRect(dc, &p.r, b);
        DeleteObject(b);
      }
      EndPaint(h, &ps);
      return 0;
    }
    return DefWindowProcW(h, msg, w, l);
  }

  std::vector<Pintura> pinturas_;
  HWND janela_ = nullptr;
  HWND edit_ = nullptr;
};

// O texto de uma janela (WM_GETTEXT), em UTF-16.
inline std::wstring TextoDaJanela(HWND h) {
  const auto n = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
  std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
  const auto lidos = SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(t.size()),
                                  reinterpret_cast<LPARAM>(t.data()));
  t.resize(static_cast<std::size_t>(lidos));
  return t;
}

}  // namespace ruvo::windows::teste
