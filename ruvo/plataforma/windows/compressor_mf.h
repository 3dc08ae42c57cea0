// O compressor H.264 do Windows sobre uma transformação do Media Foundation
// (MFT) síncrona: Baseline, 30 quadros/s, 4 Mbit/s, GOP de 30, baixa
// latência quando aceita, cor BT.601 de faixa de estúdio dita no tipo de
// saída. mfplat.dll e ole32.dll são carregadas pelo nome no primeiro uso.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/comum/relogio.h"
#include "ruvo/video/compressor.h"

struct IMFTransform;
struct ICodecAPI;
struct IMFActivate;

namespace ruvo::windows {

class CompressorMF : public Compressor {
 public:
  int L = 0;
  int A = 0;
  std::function<void(std::string_view)> Diario;

  CompressorMF() = default;
  ~CompressorMF() override;
  CompressorMF(const CompressorMF&) = delete;
  CompressorMF& operator=(const CompressorMF&) = delete;

  Resultado<base::Bytes> Comprimir(const Imagem& imagem, Duracao t) override;
  void Fechar() override;
  std::string Nome() override;
  void PedirChave() override;

 private:
  Erro abrirLocked(std::vector<std::string>& linhas);
  Erro prepararLocked(IMFActivate* ativacao, std::vector<std::string>& linhas);
  Resultado<base::Bytes> tirarSaidaLocked(bool chave);
  long valorLocked(const void* propriedade, unsigned short tipo, std::uint64_t v);
  void soltarLocked();

  std::mutex mu;
  IMFTransform* tf = nullptr;
  ICodecAPI* codec = nullptr;
  std::string nome;
  bool pedida = false;
  bool fechado = false;
  bool iniciado = false;
};

}  // namespace ruvo::windows
