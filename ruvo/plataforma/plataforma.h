// A costura com o sistema operacional: tudo o que o ponto de entrada liga e
// que depende da plataforma. Uma implementação por plataforma, escolhida na
// compilação; sem área de trabalho do Windows, a área de trabalho virtual
// (ruvo/area_virtual) é a implementação embutida.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/comandos/injetor.h"
#include "ruvo/comum/erro.h"
#include "ruvo/sessao/ui.h"
#include "ruvo/tela/captura.h"
#include "ruvo/tela/tela.h"
#include "ruvo/video/video_tela.h"

namespace ruvo::plataforma {

// Estilos das caixas de mensagem (bits do MessageBoxW); toda caixa leva
// também MB_SETFOREGROUND.
inline constexpr std::uint32_t CaixaErro = 0x10;         // MB_ICONERROR
inline constexpr std::uint32_t CaixaInformacao = 0x40;   // MB_ICONINFORMATION
inline constexpr std::uint32_t CaixaPergunta = 0x24;     // MB_YESNO | MB_ICONQUESTION
inline constexpr std::uint32_t CaixaParada = 0x40030;    // MB_TOPMOST | MB_ICONWARNING
inline constexpr std::uint32_t CaixaNaFrente = 0x10000;  // MB_SETFOREGROUND
inline constexpr std::uint32_t CaixaSimNao = 0x4;        // MB_YESNO
inline constexpr int BotaoOK = 1;                        // IDOK
inline constexpr int BotaoSim = 6;                       // IDYES
inline constexpr int BotaoNao = 7;                       // IDNO

using FuncaoDiario = std::function<void(std::string_view)>;

// Acrescenta "AAAA-MM-DD hh:mm:ss texto" (hora local) ao diário do programa,
// ruvo.log na pasta VEXA-Zunto de %LOCALAPPDATA%: aberto e fechado a cada
// linha, uma escrita só. Falha nenhuma para o programa (a linha se perde).
void Diario(std::string_view texto);

// Primeira coisa do processo: pixels físicos por monitor, onde houver.
void ConscienciaDeDPI();
// Os argumentos depois do nome do programa, em UTF-8 (no Windows, os da
// linha de comando em UTF-16, não os de argv na página de código).
std::vector<std::string> Argumentos(int argc, char** argv);
// Caixa modal "VEXA Zunto" sem dono, com exatamente o estilo dado; devolve o
// botão apertado.
int Aviso(std::string_view texto, std::uint32_t estilo);

// Copia o programa para a pasta do usuário e registra o esquema
// "vexa-zunto"; dá o caminho do executável instalado.
Resultado<std::string> Instalar();
// Desfaz o registro e apaga a pasta do programa.
Erro Desinstalar();
// Verdadeiro quando nenhum outro agente roda nesta sessão do usuário; a
// posse dura até o processo acabar.
bool InstanciaUnica();
// Serviços que só a implementação tem (o controle da área virtual); chamado
// em modo de ajuda, depois de InstanciaUnica dar verdadeiro.
void Preparar(FuncaoDiario diario);

// Monitores da área de trabalho, o principal primeiro.
std::vector<Monitor> Monitores();
// A captura das fotos (sem ponteiro) e a do vídeo, que avisa problemas por
// `aviso(onde, erro)`.
std::shared_ptr<Captura> NovaCapturaFotos();
std::shared_ptr<Captura> NovaCapturaVideo(std::function<void(std::string_view, const Erro&)> aviso);
// O ponteiro do sistema para desenhar no vídeo; nullopt quando a consulta
// falhou.
std::optional<Ponteiro> PonteiroDoSistema();
// Onde o cursor está (para perceber o mouse local); nullopt quando a
// consulta falhou.
std::optional<Ponto> PosicaoDoCursor();
// O injetor de entrada; `tela` dá o arranjo vivo.
std::shared_ptr<Injetor> NovoInjetor(FuncaoTela tela);
// A faixa vermelha com o botão Parar e o atalho de parada.
std::shared_ptr<UI> NovaUI();
// Fábrica dos compressores H.264 do vídeo.
NovoCompressor FabricaCompressor(FuncaoDiario diario);
// Verdadeiro quando a sala só pode estar no loopback: a conexão da sala
// então anuncia e usa só endereços de loopback.
bool SalaSoNoLoopback();

}  // namespace ruvo::plataforma
