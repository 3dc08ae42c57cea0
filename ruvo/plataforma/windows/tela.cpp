#include "ruvo/plataforma/windows/tela.h"

#include <windows.h>

namespace ruvo::windows {

namespace {

BOOL CALLBACK UmMonitor(HMONITOR h, HDC, LPRECT, LPARAM dados) {
  auto& lista = *reinterpret_cast<std::vector<MonitorEnumerado>*>(dados);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(h, &info)) return TRUE;  // esse fica de fora; os outros seguem
  const RECT& r = info.rcMonitor;
  lista.push_back({Monitor{r.left, r.top, r.right - r.left, r.bottom - r.top},
                   (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  return TRUE;
}

}  // namespace

std::vector<Monitor> Monitores() {
  std::vector<MonitorEnumerado> lista;
  EnumDisplayMonitors(nullptr, nullptr, UmMonitor, reinterpret_cast<LPARAM>(&lista));
  return OrdenarMonitores(lista, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
}

Resultado<Imagem> CapturaGDI::Quadro(int indice) {
  auto m = conferirMonitor(Monitores(), indice);
  if (!m) return m.error();
  HDC tela = GetDC(nullptr);
  if (tela == nullptr) return ErrGDISemTela;
  HDC mem = CreateCompatibleDC(tela);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = m->L;
  bi.bmiHeader.biHeight = -m->A;  // de cima para baixo
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP secao =
      mem != nullptr ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  HGDIOBJ antes = secao != nullptr ? SelectObject(mem, secao) : nullptr;
  const bool copiou =
      secao != nullptr && BitBlt(mem, 0, 0, m->L, m->A, tela, m->X, m->Y, SRCCOPY | CAPTUREBLT);
  Resultado<Imagem> r = ErrGDISemTela;
  if (copiou && bits != nullptr) {
    const std::size_t passo = 4 * static_cast<std::size_t>(m->L);
    r = copiarBGRA(base::ByteView(static_cast<const std::uint8_t*>(bits), passo * m->A),
                   static_cast<int>(passo), m->L, m->A);
  }
  if (antes != nullptr) SelectObject(mem, antes);
  if (secao != nullptr) DeleteObject(secao);
  if (mem != nullptr) DeleteDC(mem);
  ReleaseDC(nullptr, tela);
  return r;
}

std::optional<Ponteiro> PonteiroDoWindows() {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci)) return std::nullopt;
  return Ponteiro{static_cast<int>(ci.ptScreenPos.x), static_cast<int>(ci.ptScreenPos.y),
                  (ci.flags & CURSOR_SHOWING) != 0};
}

}  // namespace ruvo::windows
