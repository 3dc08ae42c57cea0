/*
 * Turns mouse, wheel, key and text requests into 40-byte input records and hands them one by one
 * to a send function. The record functions are pure and share two builders that fix the field
 * offsets; sending and counting refusals meet in enviar. DetectorMouseLocal keeps the expected
 * cursor position under its own mutex: observado updates it before each injected move, and
 * Observar compares the position it is given with it.
 */
#include "ruvo/comandos/injetor.h"

#include <atomic>
#include <cstdlib>

#include "base/bytes.h"
#include "base/utf8.h"

namespace ruvo {

namespace {

constexpr std::uint32_t tipoMouse = 0;
constexpr std::uint32_t tipoTeclado = 1;

constexpr std::uint32_t mouseMove = 0x0001;
constexpr std::uint32_t mouseVirtualDesk = 0x4000;
constexpr std::uint32_t mouseAbsoluto = 0x8000;
constexpr std::uint32_t mouseRoda = 0x0800;

constexpr std::uint32_t teclaEstendida = 0x0001;
constexpr std::uint32_t teclaSobe = 0x0002;
constexpr std::uint32_t teclaUnicode = 0x0004;

// inputMouseT: tipo 0, dx 8, dy 12, mouseData 16, flags 20, tempo 24,
// extra 32; o resto é enchimento zerado.
RegistroEntrada inputMouseT(std::int32_t dx, std::int32_t dy, std::uint32_t dados,
                            std::uint32_t flags) {
  RegistroEntrada r{};
  base::PutU32LE(&r[0], tipoMouse);
  // The cast keeps the two's complement bits: dx = -1 is stored as FF FF FF FF.
  base::PutU32LE(&r[8], static_cast<std::uint32_t>(dx));
  base::PutU32LE(&r[12], static_cast<std::uint32_t>(dy));
  base::PutU32LE(&r[16], dados);
  base::PutU32LE(&r[20], flags);
  return r;
}

// inputKeyT: tipo 1, vk 8, scan 10, flags 12, tempo 16, extra 24.
RegistroEntrada inputKeyT(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  RegistroEntrada r{};
  base::PutU32LE(&r[0], tipoTeclado);
  base::PutU16LE(&r[8], vk);
  base::PutU16LE(&r[10], scan);
  base::PutU32LE(&r[12], flags);
  return r;
}

std::atomic<std::uint64_t> bloqueados{0};

}  // namespace

RegistroEntrada RegistroMover(int nx, int ny) {
  return inputMouseT(nx, ny, 0, mouseMove | mouseVirtualDesk | mouseAbsoluto);
}

std::optional<RegistroEntrada> RegistroBotao(std::string_view nome, bool pressionado) {
  std::uint32_t desce = 0, sobe = 0;
  if (nome == "esq") {
    desce = 0x0002, sobe = 0x0004;
  } else if (nome == "dir") {
    desce = 0x0008, sobe = 0x0010;
  } else if (nome == "meio") {
    desce = 0x0020, sobe = 0x0040;
  } else {
    return std::nullopt;
  }
  return inputMouseT(0, 0, 0, pressionado ? desce : sobe);
}

RegistroEntrada RegistroRoda(int quantia) {
  return inputMouseT(0, 0, static_cast<std::uint32_t>(quantia), mouseRoda);
}

RegistroEntrada RegistroTecla(std::uint16_t codigo, bool estendida, bool pressionado) {
  // The flags combine: releasing an extended key gives 0x0001 | 0x0002 = 0x0003, pressing a plain
  // one gives 0.
  std::uint32_t flags = estendida ? teclaEstendida : 0;
  if (!pressionado) flags |= teclaSobe;
  return inputKeyT(codigo, 0, flags);
}

std::vector<RegistroEntrada> RegistrosTexto(std::string_view texto) {
  std::vector<RegistroEntrada> out;
  const auto u16 = base::ToUtf16(texto);
  // One invalid byte drops the whole text, not just the part after it.
  if (!u16) return out;
  out.reserve(u16->size() * 2);
  // Each unit goes in the scan field with vk 0. A character outside the basic plane is two units,
  // so it gives four records.
  for (const char16_t u : *u16) {
    out.push_back(inputKeyT(0, u, teclaUnicode));
    out.push_back(inputKeyT(0, u, teclaUnicode | teclaSobe));
  }
  return out;
}

std::uint64_t Bloqueados() { return bloqueados.load(); }

void InjetorRegistros::enviar(const RegistroEntrada& r) {
  if (!Enviar) return;
  if (!Enviar(r)) bloqueados.fetch_add(1);
}

void InjetorRegistros::Mover(int x, int y) {
  // The arrangement is read on each move, so a monitor change takes effect from the next one. With
  // no function the virtual area is empty and the result is (0, 0).
  const ruvo::Tela t = Tela ? Tela() : ruvo::Tela{};
  const Ponto n = NormalizarVirtual(t.Virtual(), x, y);
  enviar(RegistroMover(n.X, n.Y));
}

void InjetorRegistros::Botao(std::string_view nome, bool pressionado) {
  if (const auto r = RegistroBotao(nome, pressionado)) enviar(*r);
}

void InjetorRegistros::Roda(int quantia) { enviar(RegistroRoda(quantia)); }

void InjetorRegistros::Tecla(std::uint16_t codigo, bool estendida, bool pressionado) {
  enviar(RegistroTecla(codigo, estendida, pressionado));
}

void InjetorRegistros::Texto(std::string_view texto) {
  // A refused record does not stop the ones after it.
  for (const auto& r : RegistrosTexto(texto)) enviar(r);
}

void DetectorMouseLocal::Injetado(int x, int y) {
  std::lock_guard l(mu);
  tem = true;
  ex = x;
  ey = y;
}

bool DetectorMouseLocal::Observar(int x, int y) {
  std::lock_guard l(mu);
  // With no reference yet, the first position seen only becomes the expected one.
  if (!tem) {
    tem = true;
    ex = x;
    ey = y;
    return false;
  }
  const std::int64_t t = TolerPixels == 0 ? 3 : TolerPixels;
  // Diferenças em 64 bits: nada transborda com coordenadas extremas.
  if (std::llabs(std::int64_t{x} - ex) <= t && std::llabs(std::int64_t{y} - ey) <= t) {
    // The expected position stays put here, so slow drift adds up: from x = 100 with tolerance 3,
    // 102 is ignored but 104 is reported.
    return false;
  }
  ex = x;
  ey = y;
  return true;
}

observado::observado(std::shared_ptr<Injetor> i, std::shared_ptr<DetectorMouseLocal> det)
    : inj(std::move(i)), d(std::move(det)) {}

void observado::Mover(int x, int y) {
  // In the opposite order, an Observar running between the two calls would compare the moved
  // cursor with the old position and report the command as a local movement. d may be null, but
  // inj is called without a check and must be set.
  if (d) d->Injetado(x, y);
  inj->Mover(x, y);
}
void observado::Botao(std::string_view nome, bool pressionado) { inj->Botao(nome, pressionado); }
void observado::Roda(int quantia) { inj->Roda(quantia); }
void observado::Tecla(std::uint16_t codigo, bool estendida, bool pressionado) {
  inj->Tecla(codigo, estendida, pressionado);
}
void observado::Texto(std::string_view texto) { inj->Texto(texto); }

}  // namespace ruvo
