// Compressor H.264 desta máquina sobre o OpenH264 da Cisco: Baseline restrito,
// 30 quadros/s nominais, 4 Mbit/s, IDR a cada 30 quadros, modo de câmera em
// tempo real, uma thread. Segue as regras do compressor do Windows:
// abre no primeiro Comprimir, fica fechado se não abrir, confere cada saída.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/tela/imagem.h"
#include "ruvo/video/compressor.h"

class ISVCEncoder;

namespace ruvo {

// Identidade das falhas do OpenH264; o texto de cada uma traz o passo e o código.
inline const Erro ErrOpenH264 = Erro::New("compressor: OpenH264 %s falhou (%d)");
// Imagem de outro tamanho que o do compressor (quem usa troca de compressor).
inline const Erro ErrCompressorOutroTamanho =
    Erro::New("compressor: imagem de tamanho diferente do compressor");

class CompressorOpenH264 : public Compressor {
 public:
  static constexpr int QuadrosPorSegundo = 30;
  static constexpr int BitsPorSegundo = 4'000'000;
  static constexpr int PeriodoIntra = 30;
  // Tela parada (a mesma imagem de novo, sem chave pedida): só uma chamada
  // em RepeticaoParada comprime; as outras não dão saída, sem gastar 5 ms
  // num 1920×1080 que não mudou. A bomba conta o vazio como
  // falha e só cai com 30 seguidas; cada quadro escrito zera a conta.
  static constexpr int RepeticaoParada = 10;

  // Preenchidos por quem cria; L e A positivos e pares.
  int L = 0;
  int A = 0;
  std::function<void(std::string_view)> Diario;

  CompressorOpenH264() = default;
  ~CompressorOpenH264() override;
  CompressorOpenH264(const CompressorOpenH264&) = delete;
  CompressorOpenH264& operator=(const CompressorOpenH264&) = delete;

  Resultado<base::Bytes> Comprimir(const Imagem& imagem, Duracao t) override;
  void Fechar() override;
  std::string Nome() override;  // "OpenH264" depois de aberto, "" antes
  void PedirChave() override;

 private:
  Resultado<base::Bytes> comprimirLocked(const Imagem& imagem, Duracao t,
                                         std::vector<std::string>& linhas);
  Erro abrirLocked(std::vector<std::string>& linhas);
  Erro prepararLocked();
  void soltarLocked();

  std::mutex mu;
  ISVCEncoder* enc = nullptr;
  std::string nome;
  base::Bytes yuv;  // I420 reaproveitado entre quadros
  // De onde saiu yuv. Fraca: não segura 8 MB; o bloco de controle segurado
  // impede que outra imagem tenha a mesma identidade.
  std::weak_ptr<const ImagemRGBA> ultima;
  int repetidas = 0;
  // PedirChave ainda não levado ao codificador; fora do mu, para o pedido
  // não esperar um quadro em compressão.
  std::atomic<bool> pedida{false};
  bool chaveDevida = true;  // a próxima saída tem de ser SPS+PPS+IDR
  bool fechado = false;
  bool iniciado = false;
};

std::shared_ptr<CompressorOpenH264> NovoCompressorOpenH264(
    int l, int a, std::function<void(std::string_view)> diario);

}  // namespace ruvo
