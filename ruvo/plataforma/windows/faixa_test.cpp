#include "ruvo/plataforma/windows/faixa.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "ruvo/plataforma/windows/janela_teste.h"
#include "ruvo/sessao/maquina.h"

namespace ruvo::windows {
namespace {

// A faixa ligada a uma máquina de estados já na sala, como a sessão liga:
// Parar e o atalho viram eventos, e cada passo informa a visibilidade e
// confere os prazos num relógio movido à mão.
class FaixaTeste : public teste::AreaDeTrabalho {
 protected:
  void SetUp() override {
    teste::AreaDeTrabalho::SetUp();
    if (HasFatalFailure()) return;
    M = Maquina::Nova(relogio.Funcao(), nullptr);
    M->Aplicar(Abriu);
    M->Aplicar(Aceitou);
    M->Aplicar(Entrou);
    ASSERT_EQ(M->Estado(), NaSala);
    auto m = M;
    auto p = paradas;
    ui->MostrarFaixa("Zé Tarumo", [m, p] {
      ++*p;
      m->Aplicar(ApertouParar);
    });
    auto desfaz = ui->RegistrarAtalho([m] { m->Aplicar(ApertouAtalho); });
    ASSERT_TRUE(desfaz) << desfaz.error().Text();
    desfazAtalho = *desfaz;
    // Como um programa de fora acharia: pela classe e pelo título (vazio).
    faixa = FindWindowW(L"VEXARuvoFaixa", L"");
    ASSERT_NE(faixa, nullptr);
    botao = FindWindowExW(faixa, nullptr, L"Button", L"Parar");
    rotulo = FindWindowExW(faixa, nullptr, L"Static", nullptr);
  }

  // A faixa sai (e com ela o atalho registrado) antes de o próximo teste
  // ter a vez.
  void TearDown() override {
    ui.reset();
    teste::AreaDeTrabalho::TearDown();
  }

  void Passo() {
    M->Aplicar(ui->FaixaVisivel() ? FaixaApareceu : FaixaSumiu);
    M->Tick();
  }

  bool Terminou() { return !M->MotivoFinal().empty(); }

  void Mover(int x, int y, int l, int a) {
    ASSERT_TRUE(SetWindowPos(faixa, nullptr, x, y, l, a, SWP_NOZORDER | SWP_NOACTIVATE));
  }

  RelogioManual relogio;
  std::shared_ptr<Maquina> M;
  std::shared_ptr<std::atomic<int>> paradas = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<UIWindows> ui = std::make_unique<UIWindows>();
  std::function<void()> desfazAtalho;
  HWND faixa = nullptr;
  HWND botao = nullptr;
  HWND rotulo = nullptr;
};

// O retângulo de uma janela na tela, comparável e imprimível.
struct Ret {
  long l, t, r, b;
  friend bool operator==(const Ret&, const Ret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ret& x) {
    return os << "{" << x.l << "," << x.t << "," << x.r << "," << x.b << "}";
  }
};

Ret Retangulo(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return {r.left, r.top, r.right, r.bottom};
}

TEST_F(FaixaTeste, FaixaNoTopoDaTelaPrincipalSempreEmCima) {
  const int w = GetSystemMetrics(SM_CXSCREEN);
  EXPECT_EQ(reinterpret_cast<HWND>(ui->Janela()), faixa);
  EXPECT_EQ(Retangulo(faixa), (Ret{0, 0, w, 40}));
  const auto estilo = static_cast<DWORD>(GetWindowLongPtrW(faixa, GWL_STYLE));
  const auto estendido = static_cast<DWORD>(GetWindowLongPtrW(faixa, GWL_EXSTYLE));
  EXPECT_EQ(estilo & 0x90000000u, 0x90000000u);     // pop-up, visível
  EXPECT_EQ(estendido & 0x08000088u, 0x08000088u);  // sempre em cima, ferramenta, sem ativar
  EXPECT_NE(GetWindowThreadProcessId(faixa, nullptr), GetCurrentThreadId());

  ASSERT_NE(rotulo, nullptr);
  EXPECT_EQ(teste::TextoDaJanela(rotulo),
            *Largo("Zé Tarumo está controlando seu mouse e teclado.   Parar: botão ao lado ou "
                   "Ctrl+Alt+Shift+P"));
  EXPECT_EQ(Retangulo(rotulo), (Ret{12, 9, 12 + w - 160, 33}));
  ASSERT_NE(botao, nullptr);
  EXPECT_EQ(GetDlgCtrlID(botao), 1001);
  EXPECT_EQ(Retangulo(botao), (Ret{w - 130, 6, w - 20, 34}));

  // Outra janela sempre em cima por cima dela: a conferência de visibilidade
  // a põe de volta na frente.
  teste::JanelaTeste intrusa(RECT{0, 0, w, 60}, {{RECT{0, 0, w, 60}, RGB(0, 0, 0)}});
  ASSERT_TRUE(teste::Esperar([&] { return IsWindowVisible(intrusa.Janela()) != FALSE; }));
  const POINT centro{w - 75, 20};
  EXPECT_EQ(WindowFromPoint(centro), intrusa.Janela());
  EXPECT_TRUE(ui->FaixaVisivel());
  EXPECT_EQ(WindowFromPoint(centro), botao);
}

// Um clique de verdade no centro do botão encerra com o motivo do Parar, e o
// aviso veio uma vez só.
TEST_F(FaixaTeste, CliqueNoPararEncerraComPessoaApertouParar) {
  const Ret b = Retangulo(botao);
  teste::Clicar((b.l + b.r) / 2, (b.t + b.b) / 2);
  ASSERT_TRUE(teste::Esperar([&] { return Terminou(); }));
  EXPECT_EQ(M->MotivoFinal(), "pessoa apertou Parar");
  EXPECT_EQ(*paradas, 1);
  EXPECT_TRUE(ui->FaixaVisivel());  // quem tira a faixa é o fim da sessão, não o botão
}

// Fechar a janela por fora é apertar Parar; ela continua lá.
TEST_F(FaixaTeste, FecharAJanelaEhApertarParar) {
  PostMessageW(faixa, WM_CLOSE, 0, 0);
  ASSERT_TRUE(teste::Esperar([&] { return Terminou(); }));
  EXPECT_EQ(M->MotivoFinal(), "pessoa apertou Parar");
  EXPECT_TRUE(IsWindow(faixa));
}

void Atalho() {
  for (int vk : {VK_CONTROL, VK_MENU, VK_SHIFT, int{'P'}}) teste::Tecla(vk, true);
  for (int vk : {int{'P'}, VK_SHIFT, VK_MENU, VK_CONTROL}) teste::Tecla(vk, false);
}

// No Wine, com outro processo da suíte abrindo ou fechando janelas no mesmo
// instante, um aperto injetado às vezes não vira WM_HOTKEY (perto de 1 em 60);
// aperta de novo, poucas vezes, até chegar.
template <class F>
bool ApertarAte(F chegou) {
  for (int i = 0; i < 3; ++i) {
    Atalho();
    if (teste::Esperar(chegou, std::chrono::seconds(4))) return true;
  }
  return false;
}

TEST_F(FaixaTeste, AtalhoEncerraComAtalhoDeParada) {
  ASSERT_TRUE(ApertarAte([&] { return Terminou(); }));
  EXPECT_EQ(M->MotivoFinal(), "atalho de parada");
  EXPECT_EQ(*paradas, 0);
}

// Desfeito o registro, o atalho não faz nada (segue registrado na janela: outro
// programa não o consegue). O clique depois prova que a mensagem do atalho já
// passou pela fila: as postadas saem antes da entrada.
TEST_F(FaixaTeste, AtalhoDesfeitoNaoFazNada) {
  desfazAtalho();
  EXPECT_FALSE(RegisterHotKey(nullptr, 77, ModificadoresAtalho, TeclaAtalho));
  Atalho();
  const Ret b = Retangulo(botao);
  teste::Clicar((b.l + b.r) / 2, (b.t + b.b) / 2);
  ASSERT_TRUE(teste::Esperar([&] { return Terminou(); }));
  EXPECT_EQ(M->MotivoFinal(), "pessoa apertou Parar");
}

// Apertado entre a faixa aparecer e o registro do atalho (a sessão registra
// logo depois de mostrar), o aperto fica guardado e chega ao primeiro
// registro, pela thread da faixa.
class AtalhoCedo : public teste::AreaDeTrabalho {};

TEST_F(AtalhoCedo, ChegaAoPrimeiroRegistro) {
  std::atomic<int> apertos{0};
  std::atomic<DWORD> thread{0};
  UIWindows ui;
  ui.MostrarFaixa("Zé Tarumo", [] {});
  const HWND faixa = FindWindowW(L"VEXARuvoFaixa", L"");
  ASSERT_NE(faixa, nullptr);
  ASSERT_TRUE(ApertarAte([&] { return ui.AtalhoGuardado(); }));
  auto desfaz = ui.RegistrarAtalho([&] {
    thread = GetCurrentThreadId();
    ++apertos;
  });
  ASSERT_TRUE(desfaz) << desfaz.error().Text();
  ASSERT_TRUE(teste::Esperar([&] { return apertos.load() == 1; }));
  EXPECT_FALSE(ui.AtalhoGuardado());
  EXPECT_EQ(thread.load(), GetWindowThreadProcessId(faixa, nullptr));
  ui.TirarFaixa();
}

// A regra de visibilidade sobre a janela de verdade, mexida por fora.
TEST_F(FaixaTeste, RegraDeVisibilidade) {
  const int w = GetSystemMetrics(SM_CXSCREEN);
  struct Caso {
    const char* nome;
    int x, y, l, a;
    bool visivel;
  };
  const Caso casos[] = {
      {"no lugar", 0, 0, w, 40, true},
      {"descida a 50", 0, 50, w, 40, true},
      {"descida a 120", 0, 120, w, 40, false},
      {"topo em 101", 0, 101, w, 40, false},
      {"topo em 100", 0, 100, w, 40, true},
      {"199 de largura", 0, 0, 199, 40, false},
      {"200 de largura", 0, 0, 200, 40, true},
      {"19 de altura", 0, 10, w, 19, false},
      {"base acima de 20", 0, -30, w, 40, false},
  };
  for (const Caso& c : casos) {
    Mover(c.x, c.y, c.l, c.a);
    EXPECT_EQ(ui->FaixaVisivel(), c.visivel) << c.nome << " " << Retangulo(faixa);
  }
  Mover(0, 0, w, 40);
  ShowWindow(faixa, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(faixa));
  EXPECT_FALSE(ui->FaixaVisivel()) << "minimizada";
  ShowWindow(faixa, SW_RESTORE);
  ShowWindow(faixa, SW_HIDE);
  EXPECT_FALSE(ui->FaixaVisivel()) << "escondida";
  ShowWindow(faixa, SW_SHOWNOACTIVATE);
  EXPECT_TRUE(ui->FaixaVisivel()) << "mostrada de novo " << Retangulo(faixa);
}

// Descida a y 120 ela deixa de contar; passados 5 s sem ela, a máquina
// encerra com o motivo da faixa.
TEST_F(FaixaTeste, FaixaForaDoLugarEncerraPelaRegra) {
  Passo();
  EXPECT_FALSE(M->Liberado().Is(ErrFaixaInvisivel));
  const int w = GetSystemMetrics(SM_CXSCREEN);
  Mover(0, 120, w, 40);
  Passo();
  EXPECT_TRUE(M->Liberado().Is(ErrFaixaInvisivel));
  relogio.Avancar(std::chrono::seconds(5));
  Passo();
  EXPECT_FALSE(Terminou());  // 5 s ainda não passam do limite
  relogio.Avancar(std::chrono::milliseconds(1));
  Passo();
  EXPECT_EQ(M->MotivoFinal(), "faixa de aviso não ficou visível");
}

// Tirada, deixa de contar na hora e a janela some; tirar de novo não faz nada.
TEST_F(FaixaTeste, TirarFaixaSomeComAJanela) {
  ui->TirarFaixa();
  EXPECT_FALSE(ui->FaixaVisivel());
  EXPECT_EQ(ui->Janela(), 0u);
  EXPECT_TRUE(teste::Esperar([&] { return !IsWindow(faixa); }));
  ui->TirarFaixa();
  // O atalho saiu com a janela: outro programa já o consegue.
  EXPECT_TRUE(RegisterHotKey(nullptr, 78, ModificadoresAtalho, TeclaAtalho));
  UnregisterHotKey(nullptr, 78);
  EXPECT_FALSE(Terminou());
}

}  // namespace
}  // namespace ruvo::windows
