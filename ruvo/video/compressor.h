// Compressor H.264: imagem RGBA -> unidade de acesso Annex B, uma por chamada,
// conferida antes de sair. O do Windows (Media Foundation) e o desta máquina
// (OpenH264) ficam atrás desta interface; aqui está a parte que vale para
// todos: RGBA -> NV12, o corte em unidades NAL, a conferência da saída e a
// escolha entre os compressores encontrados.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/tela/imagem.h"

namespace ruvo {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Bytes vazios sem erro: nada saiu desta vez.
  virtual Resultado<base::Bytes> Comprimir(const Imagem& imagem, Duracao t) = 0;
  virtual void Fechar() = 0;
  virtual std::string Nome() = 0;
  // Só marca o próximo Comprimir: nunca espera um quadro em compressão
  // (vem da leitura de RTCP da trilha ou da troca de tela).
  virtual void PedirChave() = 0;
};

inline const Erro ErrCompressorFechado = Erro::New("compressor: fechado");
inline const Erro ErrCompressorTamanho = Erro::New("compressor: tamanho tem de ser par e positivo");
// Identidade do erro de ParaNV12; o texto de cada erro traz o tamanho.
inline const Erro ErrCompressorTamanhoImpar =
    Erro::New("compressor: tamanho %dx%d (tem de ser par)");
// Imagem cujo buffer não cobre as linhas que ela declara.
inline const Erro ErrCompressorImagemTorta =
    Erro::New("compressor: a imagem não tem os bytes que declara");
inline const Erro ErrNenhumCompressor = Erro::New(
    "compressor: nenhum compressor H.264 deste Windows serviu (nem de placa de vídeo, nem o do "
    "sistema)");
inline const Erro ErrCompressorAssincrono = Erro::New("assíncrono ainda não suportado (V10b)");
inline const Erro ErrSaidaSemInicio =
    Erro::New("compressor: a saída não começa com código de início (Annex B)");
inline const Erro ErrSaidaSemFatia = Erro::New("compressor: a saída não tem fatia de imagem");
inline const Erro ErrSaidaQuadroB = Erro::New("compressor: saiu quadro B (Baseline não tem)");
inline const Erro ErrSaidaSemChave =
    Erro::New("compressor: quadro-chave pedido e a saída não tem SPS+PPS+IDR");

// Linhas do diário dos compressores.
inline constexpr std::string_view LinhaChaveRecusada =
    "compressor: o pedido de quadro-chave foi recusado";

// RGBA -> NV12 (BT.601, faixa de estúdio, aritmética inteira exata): l·a bytes
// de luma e depois l·a/2 de croma intercalado (U, V), sem folga nas linhas.
// Lados ímpares ou não positivos dão ErrCompressorTamanhoImpar.
Resultado<base::Bytes> ParaNV12(const Imagem& rgba);

// A mesma conversão em planos de quem chama: Y com l·a bytes e, intercalado,
// U e V alternados a partir de u (v não é usado, NV12) ou, separados, U em u e
// V em v com l·a/4 bytes cada (I420). Quem chama confere a imagem com
// conferirParaYUV antes.
Erro conferirParaYUV(const ImagemRGBA* rgba);
void paraYUV(const ImagemRGBA& rgba, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
             bool intercalado);

// Leitor de bits, do mais significativo para o menos.
struct leitorBits {
  base::ByteView bytes;
  std::size_t pos = 0;  // em bits

  std::optional<std::uint32_t> bit();
  // Exp-Golomb sem sinal; até 31 zeros à frente.
  std::optional<std::uint32_t> ue();
};

// Annex B, uma fatia de imagem, nenhuma fatia B e, se chave, SPS+PPS+IDR.
Erro ConferirSaidaH264(base::ByteView dados, bool chave);

// Um compressor achado na enumeração do sistema.
struct CandidatoMFT {
  std::string Nome;
  bool Hardware = false;
  bool Assincrono = false;
  int indice = 0;  // posição na lista de objetos de ativação
};

struct EscolhaMFT {
  CandidatoMFT Escolhido;
  std::vector<std::string> Linhas;  // para o diário, em ordem
  Erro Err;
};

using TentativaMFT = std::function<Erro(const CandidatoMFT&)>;

// Os de placa de vídeo primeiro, cada grupo na ordem da enumeração; o primeiro
// que a tentativa aceita fica. Sem nenhum: ErrNenhumCompressor.
EscolhaMFT EscolherMFT(const std::vector<CandidatoMFT>& candidatos, const TentativaMFT& tentar);

// A tentativa do Media Foundation: recusa os assíncronos e prepara os outros
// pelo índice.
TentativaMFT tentativaSincrona(std::function<Erro(int indice)> preparar);

// O texto entre aspas com os escapes do %q do Go.
std::string citarGo(std::string_view texto);

}  // namespace ruvo
