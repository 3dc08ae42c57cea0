// A captura do vídeo pela duplicação da área de trabalho (DXGI 1.2): um
// dispositivo D3D11, uma duplicação aberta para o monitor pedido por último
// e uma textura de leitura; sem nada novo em 100 ms, a última imagem de novo.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "ruvo/tela/captura.h"

struct ID3D11Device;
struct ID3D11DeviceContext;
struct IDXGIOutputDuplication;
struct ID3D11Texture2D;

namespace ruvo::windows {

inline const Erro ErrSemPrimeiroQuadro =
    Erro::New("captura: o Windows ainda não entregou o primeiro quadro");
inline const Erro ErrTelaTirada = Erro::New(
    "captura: o Windows tirou a tela da captura (tela bloqueada, janela de administrador ou "
    "troca de resolução)");

class CapturaDXGI : public Captura, public CapturaFechavel {
 public:
  // Chamado sob mu com "captura_falhou" ou "captura_perdida": não pode voltar
  // à captura.
  std::function<void(std::string_view, const Erro&)> Aviso;

  CapturaDXGI() = default;
  ~CapturaDXGI() override;
  CapturaDXGI(const CapturaDXGI&) = delete;
  CapturaDXGI& operator=(const CapturaDXGI&) = delete;

  Resultado<Imagem> Quadro(int indice) override;
  // Solta tudo; um Quadro depois cria de novo.
  void Fechar() override;

 private:
  Erro abrirLocked(int indice, const Monitor& m);
  void fecharDuplicacaoLocked();
  void avisar(std::string_view onde, const Erro& e);

  std::mutex mu;
  ID3D11Device* dev = nullptr;
  ID3D11DeviceContext* ctx = nullptr;
  IDXGIOutputDuplication* dup = nullptr;
  ID3D11Texture2D* staging = nullptr;
  int monitor = -1;
  int l = 0, a = 0;
  Imagem ultimo;
};

}  // namespace ruvo::windows
