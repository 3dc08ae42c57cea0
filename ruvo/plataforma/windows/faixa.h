// A faixa vermelha de aviso no Windows: uma janela pop-up no topo da tela
// principal com o rótulo e o botão Parar, numa thread própria com o laço de
// mensagens, e o atalho Ctrl+Alt+Shift+P registrado nela.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ruvo/comum/erro.h"
#include "ruvo/sessao/ui.h"

namespace ruvo::windows {

inline const Erro ErrAtalhoOcupado = Erro::New("faixa: atalho Ctrl+Alt+Shift+P não registrado");

inline constexpr unsigned MensagemTirar = 0x8001;  // WM_APP + 1
inline constexpr int IdBotaoParar = 1001;
inline constexpr int IdAtalho = 1;
inline constexpr unsigned ModificadoresAtalho = 0x4007;  // Alt, Ctrl, Shift, sem repetição
inline constexpr unsigned TeclaAtalho = 0x50;            // 'P'
inline constexpr int AlturaFaixa = 40;

// A regra de visibilidade sobre o retângulo da janela na tela: largura ao
// menos 200, altura ao menos 20, topo até 100 e base a partir de 20.
bool RetanguloDeFaixaVisivel(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);

class UIWindows : public UI {
 public:
  UIWindows() = default;
  ~UIWindows() override;
  UIWindows(const UIWindows&) = delete;
  UIWindows& operator=(const UIWindows&) = delete;

  // Volta quando a faixa existe (ou não pôde ser criada).
  void MostrarFaixa(std::string nome, std::function<void()> parar) override;
  // Só depois de MostrarFaixa; ErrAtalhoOcupado se o registro falhou.
  // Desfazer só apaga este registro, nunca um mais novo.
  Resultado<std::function<void()>> RegistrarAtalho(std::function<void()> atalho) override;
  // A regra de visibilidade; visível, a janela volta ao topo da faixa dos
  // "sempre em cima" sem mexer nem ativar.
  bool FaixaVisivel() override;
  // Posta MensagemTirar e volta sem esperar.
  void TirarFaixa() override;

  // O identificador da janela (HWND), para os testes; 0 sem faixa.
  std::uintptr_t Janela();
  // Se um aperto do atalho espera o primeiro RegistrarAtalho, para os testes.
  bool AtalhoGuardado();

 private:
  friend struct AcessoFaixa;
  void laco(std::string nome, std::function<void()> pronto);
  void chamarParar();
  void chamarAtalho();

  std::mutex mu;
  void* hwnd = nullptr;
  std::function<void()> parar;
  std::function<void()> atalho;
  std::uint64_t senhaAtalho = 0;
  // O atalho veio antes do primeiro RegistrarAtalho.
  bool atalhoGuardado = false;
  bool hotkey = false;
  std::thread tarefa;  // a da janela; juntada no destrutor
};

}  // namespace ruvo::windows
