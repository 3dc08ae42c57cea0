/*
 * Carries out one command at a time under a mutex: it asks the session guard, then the readiness
 * check, and only then turns the command into injector calls by its type. Pressed keys and buttons
 * are remembered by name, and SoltarBotoes and Fechar use those names to send the releases still
 * owed.
 */
#include "ruvo/comandos/executor.h"

namespace ruvo {

std::unique_ptr<Executor> NovoExecutor(std::shared_ptr<Injetor> inj, FuncaoTela tela) {
  auto e = std::make_unique<Executor>();
  e->Inj = std::move(inj);
  e->Tela = std::move(tela);
  return e;
}

Erro Executor::Executar(const Comando& c) {
  std::lock_guard l(mu);
  if (fechado) return ErrExecutorFechado;
  if (Guarda) {
    if (Erro e = Guarda()) {
      // Só uma espera (a primeira confirmação do Zunto) deixa aberto.
      if (!e.Is(ErrGuardaEspera)) fechado = true;
      return e;
    }
  }
  if (Pronto) {
    if (Erro e = Pronto(c)) return e;
  }

  if (c.Tipo == "mover") {
    const ruvo::Tela t = Tela ? Tela() : ruvo::Tela{};
    // A position that maps to no pixel returns its error here, before the injector is touched.
    const auto p = t.Pixel(c.X, c.Y);
    if (!p.ok()) return p.error();
    Inj->Mover(p->X, p->Y);
  } else if (c.Tipo == "botao") {
    const bool pressionado = c.Acao == "desce";
    Inj->Botao(c.Botao, pressionado);
    if (pressionado) {
      // A set, so a button pressed twice is still released once.
      botoes.insert(c.Botao);
    } else {
      botoes.erase(c.Botao);
    }
  } else if (c.Tipo == "roda") {
    // Um dente de "dy" = 120; "dy" positivo gira para o usuário (negativo).
    Inj->Roda(Arredondar(-120 * c.Dy));
  } else if (c.Tipo == "tecla") {
    const CodigoTecla k = TeclaWin(c.Tecla);
    // Returning before the insert keeps names without a code out of teclas.
    if (!k.Achou) return ErrTeclaSemCodigo;
    const bool pressionado = c.Acao == "desce";
    Inj->Tecla(k.Codigo, k.Estendida, pressionado);
    if (pressionado) {
      teclas.insert(c.Tecla);
    } else {
      teclas.erase(c.Tecla);
    }
  } else if (c.Tipo == "texto") {
    Inj->Texto(c.Texto());
  } else {
    // "tela" é da sessão, nunca chega aqui de propósito.
    return ErrTipoDesconhecido;
  }
  return Erro();
}

void Executor::SoltarBotoes() {
  std::lock_guard l(mu);
  for (const std::string& b : botoes) Inj->Botao(b, false);
  botoes.clear();
}

void Executor::Fechar() {
  std::lock_guard l(mu);
  fechado = true;
  for (const std::string& t : teclas) {
    const CodigoTecla k = TeclaWin(t);
    if (k.Achou) Inj->Tecla(k.Codigo, k.Estendida, false);
  }
  for (const std::string& b : botoes) Inj->Botao(b, false);
  // With both sets emptied, a second Fechar sends nothing.
  teclas.clear();
  botoes.clear();
}

}  // namespace ruvo
