#include "ruvo/plataforma/windows/dxgi.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <vector>

#include "ruvo/plataforma/windows/com.h"
#include "ruvo/plataforma/windows/tela.h"

namespace ruvo::windows {

CapturaDXGI::~CapturaDXGI() { Fechar(); }

void CapturaDXGI::avisar(std::string_view onde, const Erro& e) {
  if (Aviso) Aviso(onde, e);
}

void CapturaDXGI::fecharDuplicacaoLocked() {
  soltar(staging);
  soltar(dup);
  ultimo.reset();
}

void CapturaDXGI::Fechar() {
  std::lock_guard trava(mu);
  fecharDuplicacaoLocked();
  soltar(ctx);
  soltar(dev);
  monitor = -1;
  l = a = 0;
}

Erro CapturaDXGI::abrirLocked(int indice, const Monitor& m) {
  if (dev == nullptr) {
    D3D_FEATURE_LEVEL nivel{};
    const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                         D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                         D3D11_SDK_VERSION, &dev, &nivel, &ctx);
    if (FAILED(hr) || dev == nullptr || ctx == nullptr) {
      soltar(ctx);
      soltar(dev);
      return erroHR("D3D11CreateDevice", hr32(hr));
    }
  }
  Solto<IDXGIDevice> dxgi;
  HRESULT hr = dev->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi.p));
  if (FAILED(hr)) return erroHR("QueryInterface(IDXGIDevice)", hr32(hr));
  Solto<IDXGIAdapter> placa;
  hr = dxgi.p->GetAdapter(&placa.p);
  if (FAILED(hr)) return erroHR("GetAdapter", hr32(hr));

  std::vector<Solto<IDXGIOutput>> saidas(16);
  std::vector<DescricaoSaida> descricoes;
  for (UINT i = 0; i < 16; ++i) {
    hr = placa.p->EnumOutputs(i, &saidas[i].p);
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr)) return erroHR("EnumOutputs", hr32(hr));
    DXGI_OUTPUT_DESC d{};
    hr = saidas[i].p->GetDesc(&d);
    if (FAILED(hr)) return erroHR("GetDesc", hr32(hr));
    const RECT& r = d.DesktopCoordinates;
    descricoes.push_back({d.AttachedToDesktop != FALSE, r.left, r.top, r.right, r.bottom,
                          static_cast<std::uint32_t>(d.Rotation)});
  }
  auto escolhida = saidaDoMonitor(descricoes, m);
  if (!escolhida) return escolhida.error();

  Solto<IDXGIOutput1> saida1;
  hr = saidas[static_cast<std::size_t>(*escolhida)].p->QueryInterface(
      __uuidof(IDXGIOutput1), reinterpret_cast<void**>(&saida1.p));
  if (FAILED(hr)) return erroHR("QueryInterface(IDXGIOutput1)", hr32(hr));
  hr = saida1.p->DuplicateOutput(dev, &dup);
  if (FAILED(hr) || dup == nullptr) {
    soltar(dup);
    return erroHR("DuplicateOutput", hr32(hr));
  }

  D3D11_TEXTURE2D_DESC td{};
  td.Width = static_cast<UINT>(m.L);
  td.Height = static_cast<UINT>(m.A);
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_STAGING;
  td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  hr = dev->CreateTexture2D(&td, nullptr, &staging);
  if (FAILED(hr)) {
    fecharDuplicacaoLocked();
    return erroHR("CreateTexture2D", hr32(hr));
  }
  monitor = indice;
  l = m.L;
  a = m.A;
  ultimo.reset();
  return Erro();
}

Resultado<Imagem> CapturaDXGI::Quadro(int indice) {
  std::lock_guard trava(mu);
  auto m = conferirMonitor(Monitores(), indice);
  if (!m) return m.error();
  if (dup == nullptr || indice != monitor || m->L != l || m->A != a) {
    fecharDuplicacaoLocked();
    if (Erro e = abrirLocked(indice, *m)) {
      avisar("captura_falhou", e);
      return e;
    }
  }

  DXGI_OUTDUPL_FRAME_INFO info{};
  Solto<IDXGIResource> recurso;
  HRESULT hr = dup->AcquireNextFrame(100, &info, &recurso.p);
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
    if (!ultimo) return ErrSemPrimeiroQuadro;
    return ultimo;
  }
  if (hr == DXGI_ERROR_ACCESS_LOST) {
    fecharDuplicacaoLocked();
    avisar("captura_perdida", ErrTelaTirada);
    return ErrTelaTirada;
  }
  if (FAILED(hr)) {
    fecharDuplicacaoLocked();
    const Erro e = erroHR("AcquireNextFrame", hr32(hr));
    avisar("captura_falhou", e);
    return e;
  }
  // Com o quadro na mão: ReleaseFrame em toda saída (o recurso se solta
  // sozinho).
  struct Devolve {
    IDXGIOutputDuplication* d;
    ~Devolve() { d->ReleaseFrame(); }
  } devolve{dup};

  Solto<ID3D11Texture2D> textura;
  hr = recurso.p->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&textura.p));
  if (FAILED(hr)) return erroHR("QueryInterface(ID3D11Texture2D)", hr32(hr));
  ctx->CopyResource(staging, textura.p);
  D3D11_MAPPED_SUBRESOURCE mapa{};
  hr = ctx->Map(staging, 0, D3D11_MAP_READ, 0, &mapa);
  if (FAILED(hr)) return erroHR("Map", hr32(hr));
  const std::size_t passo = mapa.RowPitch;
  const std::size_t tamanho =
      passo * static_cast<std::size_t>(m->A - 1) + 4 * static_cast<std::size_t>(m->L);
  auto copia = copiarBGRA(base::ByteView(static_cast<const std::uint8_t*>(mapa.pData), tamanho),
                          static_cast<int>(passo), m->L, m->A);
  ctx->Unmap(staging, 0);
  if (!copia) return copia.error();
  ultimo = *copia;
  return ultimo;
}

}  // namespace ruvo::windows
