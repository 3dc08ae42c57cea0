// A costura com o sistema sobre a área de trabalho virtual do processo.
#include "ruvo/plataforma/plataforma.h"

#include <memory>
#include <string>
#include <utility>

#include "ruvo/plataforma/virtual/area.h"
#include "ruvo/plataforma/virtual/controle.h"
#include "ruvo/plataforma/virtual/desenho.h"
#include "ruvo/plataforma/virtual/faixa.h"
#include "ruvo/plataforma/virtual/sistema.h"
#include "ruvo/video/compressor_openh264.h"

namespace ruvo::plataforma {

namespace {

using area_virtual::Area;

// Fotos e vídeo capturam a mesma área desenhada; o ponteiro, quem quer,
// desenha por cima.
class CapturaVirtual : public Captura {
 public:
  Resultado<Imagem> Quadro(int indice) override { return Area::DoProcesso().Desenhar(indice); }
};

}  // namespace

void Diario(std::string_view texto) { area_virtual::AnotarDiario(texto); }

void ConscienciaDeDPI() {}

std::vector<std::string> Argumentos(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

int Aviso(std::string_view texto, std::uint32_t estilo) {
  return area_virtual::Aviso(texto, estilo);
}

Resultado<std::string> Instalar() { return area_virtual::Instalar(); }

Erro Desinstalar() { return area_virtual::Desinstalar(); }

bool InstanciaUnica() { return area_virtual::InstanciaUnica(); }

void Preparar(FuncaoDiario diario) {
  auto pasta = area_virtual::PastaDeExecucao();
  if (!pasta) {
    diario("área virtual: sem controle: " + pasta.error().Text());
    return;
  }
  const std::string caminho = *pasta + "/" + area_virtual::NomeControle;
  auto c = area_virtual::Controle::Abrir(Area::DoProcesso(), caminho);
  if (!c) {
    diario("área virtual: sem controle: " + c.error().Text());
    return;
  }
  // Até o fim do processo, que sai sem destrutores.
  static std::unique_ptr<area_virtual::Controle> controle;
  controle = std::move(*c);
  diario("área virtual: controle em " + caminho);
}

std::vector<Monitor> Monitores() { return Area::DoProcesso().Monitores(); }

std::shared_ptr<Captura> NovaCapturaFotos() { return std::make_shared<CapturaVirtual>(); }

// O vídeo captura pela duplicação da tela, que pode faltar (variável
// RUVO_DUPLICACAO, ou o controle): então falha como a do Windows sem ela.
std::shared_ptr<Captura> NovaCapturaVideo(std::function<void(std::string_view, const Erro&)>) {
  return std::make_shared<area_virtual::DuplicacaoVirtual>();
}

std::optional<Ponteiro> PonteiroDoSistema() {
  const Ponto p = Area::DoProcesso().Ponteiro();
  return ruvo::Ponteiro{p.X, p.Y, true};
}

std::optional<Ponto> PosicaoDoCursor() { return Area::DoProcesso().Ponteiro(); }

std::shared_ptr<Injetor> NovoInjetor(FuncaoTela tela) {
  auto inj = std::make_shared<InjetorRegistros>();
  inj->Tela = std::move(tela);
  inj->Enviar = [](const RegistroEntrada& r) { return Area::DoProcesso().Aplicar(r); };
  return inj;
}

std::shared_ptr<UI> NovaUI() {
  return std::make_shared<area_virtual::FaixaVirtual>(Area::DoProcesso());
}

NovoCompressor FabricaCompressor(FuncaoDiario diario) {
  return [diario](int l, int a) -> Resultado<std::shared_ptr<Compressor>> {
    return std::shared_ptr<Compressor>(NovoCompressorOpenH264(l, a, diario));
  };
}

// A área virtual existe para os testes e a demonstração desta máquina, cujas
// salas ficam no loopback; anunciar os endereços da máquina mandaria tráfego
// para fora dele.
bool SalaSoNoLoopback() { return true; }

}  // namespace ruvo::plataforma
