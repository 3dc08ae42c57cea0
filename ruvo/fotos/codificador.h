// Uma imagem da tela vira um JPEG que cabe num teto: caixa máxima, bytes
// máximos, lados a tentar e uma escada de qualidades.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"
#include "ruvo/tela/imagem.h"

namespace ruvo {

inline const Erro ErrCodificadorQuadroVazio = Erro::New("codificador: quadro vazio");
inline const Erro ErrCodificadorNaoCoube = Erro::New("codificador: não coube no teto de bytes");
// Falha do próprio codificador JPEG; embrulhada com o motivo.
inline const Erro ErrCodificadorJPEG = Erro::New("codificador: o JPEG falhou");

struct Teto {
  int L = 0, A = 0;  // caixa
  int Bytes = 0;     // tamanho máximo do JPEG
  int Pedacos = 0;   // pedaços máximos (lido por quem envia)
  std::vector<int> Lados;
  int Q0 = 0;
  int QMin = 0;
  int QFinal = 0;
  int Passo = 0;
};

inline const Teto tetoPadrao{1280, 1280, 120000, 9, {1280}, 60, 20, 20, 10};
inline const Teto tetoGrande{1920, 1920, 200000, 15, {1920, 1600, 1280}, 70, 40, 20, 5};

struct Codificado {
  base::Bytes JPEG;
  int L = 0;  // tamanho da imagem codificada, não da captura
  int A = 0;
};

class Codificador {
 public:
  virtual ~Codificador() = default;
  virtual Resultado<Codificado> Codificar(const Imagem& imagem) = 0;
};

class CodificadorComTeto {
 public:
  virtual ~CodificadorComTeto() = default;
  virtual Resultado<Codificado> CodificarCom(const Imagem& imagem, const Teto& teto) = 0;
};

// Um codificador que recebe pronta a redução ao primeiro lado do teto: quem
// já lê a captura para outra coisa (a miniatura) reduz na mesma passada.
class CodificadorComReduzida {
 public:
  virtual ~CodificadorComReduzida() = default;
  // primeira é reduzir(imagem, CaixaInicial(teto)); o resultado é o de
  // CodificarCom(imagem, teto).
  virtual Resultado<Codificado> CodificarReduzida(const Imagem& imagem, const Imagem& primeira,
                                                  const Teto& teto) = 0;
};

// A caixa da primeira redução de CodificarCom: o primeiro lado, dentro de
// L × A. Sem lados, nada é reduzido.
std::optional<std::pair<int, int>> CaixaInicial(const Teto& teto);

// Codifica uma imagem RGBA em JPEG baseline na qualidade dada (1 a 100).
using FuncaoJpeg = std::function<Resultado<base::Bytes>(const ImagemRGBA&, int qualidade)>;

// O codificador de verdade: TurboJPEG, RGBA direto, subamostragem 4:2:0 (a
// cor perde resolução, o texto da tela continua legível pela luminância), sem
// metadados (só o cabeçalho JFIF). Imagem inconsistente ou qualidade fora de
// 1 a 100 dão ErrCodificadorJPEG embrulhado.
Resultado<base::Bytes> JpegTurbo(const ImagemRGBA& imagem, int qualidade);

class CodificadorJPEG : public Codificador,
                        public CodificadorComTeto,
                        public CodificadorComReduzida {
 public:
  int Qualidade = 0;  // 1 a 95 substitui Q0; outro valor deixa Q0
  FuncaoJpeg Jpeg;    // vazio: JpegTurbo

  Resultado<Codificado> Codificar(const Imagem& imagem) override;
  Resultado<Codificado> CodificarCom(const Imagem& imagem, const Teto& teto) override;
  // Uma primeira de outro tamanho que o da redução é ignorada e refeita.
  Resultado<Codificado> CodificarReduzida(const Imagem& imagem, const Imagem& primeira,
                                          const Teto& teto) override;
};

// Cabe a imagem numa caixa maxL × maxA mantendo a proporção, por média de
// caixas inteira; nunca aumenta; devolve a própria imagem se nada muda (e
// também se ela é nula ou inconsistente, que não tem o que reduzir).
Imagem reduzir(const Imagem& imagem, int maxL, int maxA);

// Somas R, G, B de cada célula de uma grade Colunas × Linhas sobre uma imagem
// l × a: o pixel (x, y) cai na coluna ⌊x·Colunas/l⌋ e na linha ⌊y·Linhas/a⌋.
struct SomasGrade {
  int Colunas = 0;
  int Linhas = 0;
  std::vector<std::uint64_t> Somas;  // célula a célula, linha após linha: R, G, B
};

// As somas da grade colunas × linhas sobre a imagem; todas zero se ela é
// inconsistente ou sem pixels.
SomasGrade SomarGrade(const ImagemRGBA& imagem, int colunas, int linhas);

// reduzir e, na mesma leitura dos pixels da origem, as somas de uma grade
// sobre ela. Guarda a imagem da última redução e reaproveita a memória dela
// quando ninguém mais a segura. Não é para threads simultâneas.
class Redutor {
 public:
  // grade.Colunas × grade.Linhas dizem a grade; grade.Somas é refeito, como
  // SomarGrade(*imagem, ...) (zeros com imagem nula).
  Imagem Reduzir(const Imagem& imagem, int maxL, int maxA, SomasGrade& grade);

 private:
  std::shared_ptr<ImagemRGBA> guardada;
};

}  // namespace ruvo
