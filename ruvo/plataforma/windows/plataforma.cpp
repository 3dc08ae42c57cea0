// A costura com o sistema no Windows.
#include "ruvo/plataforma/plataforma.h"

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>

#include "ruvo/plataforma/windows/compressor_mf.h"
#include "ruvo/plataforma/windows/dxgi.h"
#include "ruvo/plataforma/windows/entrada.h"
#include "ruvo/plataforma/windows/faixa.h"
#include "ruvo/plataforma/windows/sistema.h"
#include "ruvo/plataforma/windows/tela.h"

namespace ruvo::plataforma {

void Diario(std::string_view texto) { windows::AnotarDiario(texto); }

void ConscienciaDeDPI() { windows::ConscienciaDeDPI(); }

std::vector<std::string> Argumentos(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** v = CommandLineToArgvW(GetCommandLineW(), &n);
  if (v == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(windows::Estreito(v[i]));
  LocalFree(v);
  return out;
}

int Aviso(std::string_view texto, std::uint32_t estilo) { return windows::Aviso(texto, estilo); }

Resultado<std::string> Instalar() { return windows::Instalar(); }

Erro Desinstalar() { return windows::Desinstalar(); }

bool InstanciaUnica() { return windows::InstanciaUnica(); }

void Preparar(FuncaoDiario) {}

std::vector<Monitor> Monitores() { return windows::Monitores(); }

std::shared_ptr<Captura> NovaCapturaFotos() { return std::make_shared<windows::CapturaGDI>(); }

std::shared_ptr<Captura> NovaCapturaVideo(
    std::function<void(std::string_view, const Erro&)> aviso) {
  auto c = std::make_shared<windows::CapturaDXGI>();
  c->Aviso = std::move(aviso);
  return c;
}

std::optional<Ponteiro> PonteiroDoSistema() { return windows::PonteiroDoWindows(); }

std::optional<Ponto> PosicaoDoCursor() { return windows::PosicaoDoCursor(); }

std::shared_ptr<Injetor> NovoInjetor(FuncaoTela tela) {
  return windows::NovoInjetorWindows(std::move(tela));
}

std::shared_ptr<UI> NovaUI() { return std::make_shared<windows::UIWindows>(); }

NovoCompressor FabricaCompressor(FuncaoDiario diario) {
  return [diario](int l, int a) -> Resultado<std::shared_ptr<Compressor>> {
    auto c = std::make_shared<windows::CompressorMF>();
    c->L = l;
    c->A = a;
    c->Diario = diario;
    return std::shared_ptr<Compressor>(c);
  };
}

// O programa dos testes de caixa-preta, com Zunto e sala em 127.0.0.1, é
// compilado com RUVO_SALA_SO_NO_LOOPBACK (ruvo/cmd/ruvo/CMakeLists.txt); o
// programa de verdade, não.
bool SalaSoNoLoopback() {
#ifdef RUVO_SALA_SO_NO_LOOPBACK
  return true;
#else
  return false;
#endif
}

}  // namespace ruvo::plataforma
