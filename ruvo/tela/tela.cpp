#include "ruvo/tela/tela.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ruvo {

int Arredondar(double v) {
  const double r = std::round(v);  // metade para longe do zero
  if (std::isnan(r)) return 0;
  if (r <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (r >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

Resultado<Ponto> Tela::Pixel(double x, double y) const {
  if (Mostrado < 0 || static_cast<std::size_t>(Mostrado) >= Monitores.size()) {
    return ErrMonitorNaoExiste;
  }
  const Monitor& m = Monitores[static_cast<std::size_t>(Mostrado)];
  if (m.L <= 0 || m.A <= 0) return ErrMonitorNaoExiste;
  // Tudo em double: X + round(...) não transborda antes da conversão.
  return Ponto{Arredondar(m.X + std::round(x * (static_cast<double>(m.L) - 1))),
               Arredondar(m.Y + std::round(y * (static_cast<double>(m.A) - 1)))};
}

namespace {
// 64 bits nas somas; o resultado satura no alcance de int32.
std::int32_t saturar32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

Monitor Tela::Virtual() const {
  if (Monitores.empty()) return Monitor{};
  std::int64_t x0 = Monitores[0].X, y0 = Monitores[0].Y;
  std::int64_t x1 = std::int64_t{Monitores[0].X} + Monitores[0].L;
  std::int64_t y1 = std::int64_t{Monitores[0].Y} + Monitores[0].A;
  for (const Monitor& m : Monitores) {
    x0 = std::min<std::int64_t>(x0, m.X);
    y0 = std::min<std::int64_t>(y0, m.Y);
    x1 = std::max(x1, std::int64_t{m.X} + m.L);
    y1 = std::max(y1, std::int64_t{m.Y} + m.A);
  }
  return Monitor{saturar32(x0), saturar32(y0), saturar32(x1 - x0), saturar32(y1 - y0)};
}

Ponto NormalizarVirtual(const Monitor& v, int px, int py) {
  Ponto p;
  if (v.L > 1) {
    p.X = Arredondar((static_cast<double>(px) - v.X) * 65535 / (static_cast<double>(v.L) - 1));
  }
  if (v.A > 1) {
    p.Y = Arredondar((static_cast<double>(py) - v.Y) * 65535 / (static_cast<double>(v.A) - 1));
  }
  return p;
}

}  // namespace ruvo
