// Captura de um monitor como imagem RGBA e o ponteiro do mouse desenhado por
// cima. As fontes do Windows (GDI, duplicação da área de trabalho) ficam atrás
// desta interface; aqui está o que vale para todas.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"
#include "ruvo/tela/imagem.h"
#include "ruvo/tela/tela.h"

namespace ruvo {

inline const Erro ErrCapturaImagemVazia = Erro::New("captura: imagem vazia");

inline constexpr int MaxLadoCaptura = 16384;

class Captura {
 public:
  virtual ~Captura() = default;
  // Imagem do monitor de índice dado na lista de Monitores() deste instante.
  virtual Resultado<Imagem> Quadro(int indice) = 0;
};

// Face opcional: quem segura recursos do sistema os solta em Fechar.
class CapturaFechavel {
 public:
  virtual ~CapturaFechavel() = default;
  virtual void Fechar() = 0;
};

using FuncaoMonitores = std::function<std::vector<Monitor>()>;

// Conferências do começo de todo Quadro: o índice existe na lista e o monitor
// tem lados de 1 a 16384. Dá o monitor, ErrMonitorNaoExiste ou
// ErrCapturaImagemVazia.
Resultado<Monitor> conferirMonitor(const std::vector<Monitor>& monitores, int indice);

// Um monitor como o sistema o enumerou.
struct MonitorEnumerado {
  Monitor M;
  bool Primario = false;
};

// A lista de monitores: o principal na frente, os outros na ordem da
// enumeração; lista vazia vira um monitor em (0, 0) do tamanho da tela
// principal (larguraTela × alturaTela).
std::vector<Monitor> OrdenarMonitores(const std::vector<MonitorEnumerado>& enumerados,
                                      int larguraTela, int alturaTela);

// O passo e o HRESULT de uma falha de erroHR, para quem quiser olhar o código
// sem ler o texto (Erro::As<FalhaHR>()).
struct FalhaHR : base::ErrorDetail {
  std::string Passo;
  std::uint32_t HR = 0;
};

// "captura: %s falhou (0x%08X)": o HRESULT como 32 bits sem sinal, oito
// dígitos hexadecimais maiúsculos.
Erro erroHR(std::string_view passo, std::uint32_t hr);

inline const Erro ErrMonitorGirado =
    Erro::New("captura: monitor girado (o toque ainda não sabe girar)");
inline const Erro ErrSaidaDeOutroTamanho =
    Erro::New("captura: o tamanho do monitor não bate com o da captura (escala/DPI)");
inline const Erro ErrNenhumaSaida =
    Erro::New("captura: nenhuma saída de vídeo desta placa é este monitor");

// O que interessa do DXGI_OUTPUT_DESC de uma saída da placa.
struct DescricaoSaida {
  bool Ligada = false;  // AttachedToDesktop
  std::int32_t Esq = 0, Topo = 0, Dir = 0, Base = 0;
  std::uint32_t Rotacao = 0;  // 0 não dita, 1 identidade
};

// A saída da duplicação: a primeira ligada cujo canto de cima à esquerda é o
// do monitor decide; girada ou de outro tamanho é erro. ErrMonitorGirado,
// ErrSaidaDeOutroTamanho, ErrNenhumaSaida.
Resultado<int> saidaDoMonitor(const std::vector<DescricaoSaida>& saidas, const Monitor& m);

// BGRA com passo de linha dado -> imagem RGBA nova de l × a (linhas de 4·l
// bytes), alfa 255; ErrCapturaImagemVazia se o buffer não basta.
Resultado<Imagem> copiarBGRA(base::ByteView bytes, int passo, int l, int a);

struct Ponteiro {
  int X = 0;  // ponta, em pixels da área de trabalho virtual
  int Y = 0;
  bool Visivel = false;

  friend bool operator==(const Ponteiro&, const Ponteiro&) = default;
};

// Lados positivos, passo de ao menos 4·L e buffer que cobre todas as linhas:
// só numa imagem assim se lê ou escreve pixel.
bool ImagemConsistente(const ImagemRGBA& imagem);

// Desenha a seta com a ponta em (x, y) (pixels da área de trabalho virtual)
// na imagem do monitor dado. Ponta fora do monitor: nada. Células além da
// borda direita ou de baixo são cortadas uma a uma. Imagem inconsistente:
// nada.
void DesenharPonteiro(ImagemRGBA& imagem, const Monitor& monitor, int x, int y, bool visivel);

// Copia a imagem da captura interna e desenha o ponteiro na cópia; sem
// ponteiro a desenhar, devolve a própria imagem interna. Captura é
// obrigatória; Ponteiro (nullopt = consulta falhou) e Monitores vazios
// desligam o desenho. Com a mesma imagem interna (a tela parada), o mesmo
// ponteiro e o mesmo monitor, devolve a cópia anterior: a tela parada segue
// reconhecível pela identidade e não se copiam 8 MB a cada quadro.
class CapturaComPonteiro : public ruvo::Captura {
 public:
  std::shared_ptr<ruvo::Captura> Captura;
  std::function<std::optional<ruvo::Ponteiro>()> Ponteiro;
  FuncaoMonitores Monitores;

  Resultado<Imagem> Quadro(int indice) override;

 private:
  std::mutex mu;
  // Fraca: a imagem interna velha não fica viva por isto, e o bloco de
  // controle segurado impede que outra imagem tenha a mesma identidade.
  std::weak_ptr<const ImagemRGBA> interna;
  ruvo::Ponteiro ponteiro;
  Monitor monitor;
  Imagem composta;
};

}  // namespace ruvo
