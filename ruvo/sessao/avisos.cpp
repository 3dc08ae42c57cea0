/*
 * Turns a refused ticket exchange into a stop reason, and a stop reason into the message shown to
 * the person. The exchange type travels inside the error as an ErroTroca; MotivoDaTroca recovers
 * it and picks a Motivo, which TextoParaPessoa can then look up in a table of its own. Both
 * lookups match the whole string exactly and have a fallback, so an unknown key still yields a
 * result. The tables don't change once built.
 */
#include "ruvo/sessao/avisos.h"

#include <map>
#include <memory>
#include <string_view>

namespace ruvo {

// The text is put together while tipo still holds its value; the move into the ErroTroca has to
// come after it.
Erro NovoErroTroca(std::string tipo) {
  std::string texto = "troca recusada: " + tipo;
  return Erro::WithDetail(std::move(texto), std::make_shared<ErroTroca>(std::move(tipo)));
}

Motivo MotivoDaTroca(const Erro& erro) {
  // Filled on the first call and reused afterwards. "pontas" and "nao_vale" share one reason, so
  // the type can't be worked back from the Motivo.
  static const std::map<std::string, Motivo, std::less<>> motivos = {
      {"usado", MotivoUsado},
      {"pontas", MotivoNaoVale},
      {"vencido", MotivoVencido},
      {"ilegivel", MotivoIlegivel},
      {"invalido", MotivoNaoReconheceu},
      {"nao_vale", MotivoNaoVale},
      {"sem_resposta", MotivoSemResposta},
  };
  if (const auto* t = erro.As<ErroTroca>()) {
    // An unlisted type falls through, so a new Tipo needs a row above to get its own reason.
    if (auto it = motivos.find(t->Tipo); it != motivos.end()) return it->second;
  }
  // An empty Erro ends here too, since it holds no ErroTroca to find.
  return MotivoErroInterno;
}

TextoPessoa TextoParaPessoa(const Motivo& motivo) {
  // The keys repeat the header's Motivo constants as literals: rewording a constant without its
  // key here sends that reason to the fallback below. A row with false is a known ending kept
  // quiet, which is not the same as having no row.
  static const std::map<std::string, TextoPessoa, std::less<>> textos = {
      {"sem sinal",
       {"A conexão caiu e o controle parou por segurança.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"sala fechou", {"A conexão da ajuda foi encerrada pelo Zunto. O controle parou.", true}},
      {"Tarumo parou", {"", false}},
      {"pessoa recusou", {"", false}},
      {"atalho de parada", {"", false}},
      {"pessoa apertou Parar", {"", false}},
      {"o Zunto encerrou a ajuda", {"", false}},
      {"resposta do Zunto ilegível",
       {"O Zunto respondeu algo que o programa não entendeu. Baixe e instale o programa de novo "
        "pelo Zunto.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"o pedido já tinha sido usado",
       {"Este pedido de controle já foi usado.\n\nPeça a ajuda de novo pelo Zunto.", true}},
      {"troca do bilhete demorou demais",
       {"O Zunto demorou demais para responder.\n\nPeça a ajuda de novo pelo Zunto.", true}},
      {"não entrou na conexão da ajuda",
       {"O programa falou com o Zunto mas não conseguiu entrar na conexão da ajuda. Confira a "
        "internet ou o antivírus.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"faixa de aviso não ficou visível",
       {"A faixa vermelha de aviso não ficou visível na tela, então o controle parou por "
        "segurança.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"o Zunto parou de confirmar a ajuda",
       {"O Zunto parou de confirmar a ajuda (internet caiu ou o Zunto saiu do ar), então o "
        "controle parou sozinho por segurança.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"link inválido ou de outro servidor",
       {"Este pedido não é do Zunto deste programa. Por segurança, ninguém vai mexer no seu "
        "computador.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"programa sem endereço do Zunto gravado",
       {"Este programa veio sem o endereço do Zunto e não pode ser usado. Baixe de novo pelo "
        "Zunto.",
        true}},
      {"o pedido venceu antes de o programa abrir",
       {"O pedido de controle venceu (ele vale 1 minuto).\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"o nome do pedido não bate com o do servidor",
       {"O nome de quem pediu não confere com o do Zunto. Por segurança, ninguém vai mexer no seu "
        "computador.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"já existe uma ajuda em andamento neste computador",
       {"Já existe uma ajuda em andamento neste computador. Pare a anterior (botão Parar na faixa "
        "vermelha) e peça de novo.",
        true}},
      {"o Zunto não mandou a chave de proteção da ajuda",
       {"O Zunto não mandou a proteção desta ajuda, então ninguém vai mexer no seu computador. "
        "Pode ser um Zunto desatualizado.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"o pedido não vale mais (o Tarumo mudou ou acabou)",
       {"Este pedido de controle não vale mais: o Tarumo mudou ou acabou.\n\nPeça a ajuda de novo "
        "pelo Zunto.",
        true}},
      {"sem resposta do Zunto (internet, firewall ou antivírus)",
       {"O programa não conseguiu falar com o Zunto. Confira a internet; se tiver antivírus ou "
        "firewall, libere o programa da VEXA.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
      {"o Zunto não reconheceu o pedido (programa de outro Zunto?)",
       {"O Zunto não reconheceu este pedido. Pode ser um programa antigo: baixe e instale de novo "
        "pelo Zunto.\n\nPeça a ajuda de novo pelo Zunto.",
        true}},
  };
  // Quiet endings leave here as well, with an empty text, and so never reach the fallback.
  if (auto it = textos.find(motivo); it != textos.end()) return it->second;
  // For "erro interno" the message opens "O controle parou por um erro do programa (erro
  // interno).". The raw reason becomes part of what the person reads, and true has to be given
  // because TextoPessoa defaults to not showing.
  return {"O controle parou por um erro do programa (" + motivo + ")." +
              "\n\nPeça a ajuda de novo pelo Zunto.",
          true};
}

}  // namespace ruvo
