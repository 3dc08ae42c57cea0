// O executor: transforma um Comando validado em chamadas ao Injetor, depois
// de perguntar às guardas da sessão, e lembra teclas e botões que deixou
// apertados para soltá-los quando a tela muda ou a ajuda acaba.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ruvo/comandos/comando.h"
#include "ruvo/comandos/injetor.h"
#include "ruvo/comum/erro.h"
#include "ruvo/tela/tela.h"

namespace ruvo {

// Executor fechado. Mesmo texto do erro da vida aposentada, valor distinto.
inline const Erro ErrExecutorFechado = Erro::New("ajuda encerrada");
inline const Erro ErrTeclaSemCodigo = Erro::New("tecla sem código do Windows");
// Recusa da guarda que só pede espera: o executor continua aberto. Quem
// guarda embrulha nela os próprios erros de espera.
inline const Erro ErrGuardaEspera = Erro::New("comando aguardando liberação");

class Executor {
 public:
  // O injetor (na sessão, o observado em volta do real). Obrigatório.
  std::shared_ptr<Injetor> Inj;
  // O arranjo atual; vazia equivale a nenhum monitor.
  FuncaoTela Tela;
  // Opcional: erro quando a ajuda não pode mais ser obedecida (Valer da
  // vida). Qualquer recusa fecha o executor, menos as que são
  // ErrGuardaEspera.
  std::function<Erro()> Guarda;
  // Opcional: erro quando o comando precisa esperar; não fecha.
  std::function<Erro(const Comando&)> Pronto;

  // Um comando por vez. As guardas e o injetor são chamados com mu seguro:
  // nenhum deles pode chamar o executor de volta.
  Erro Executar(const Comando& c);
  // Solta todos os botões apertados (as teclas ficam), mesmo fechado.
  void SoltarBotoes();
  // Fecha para sempre e solta teclas e botões apertados.
  void Fechar();

 private:
  std::mutex mu;
  std::set<std::string> teclas;  // o que foi pedido, não o que o Windows aceitou
  std::set<std::string> botoes;
  bool fechado = false;
};

std::unique_ptr<Executor> NovoExecutor(std::shared_ptr<Injetor> inj, FuncaoTela tela);

}  // namespace ruvo
