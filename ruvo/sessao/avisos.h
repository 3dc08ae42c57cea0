// Motivos de parada e os textos mostrados à pessoa. Os motivos são textos
// comparados exatamente (acentos e espaços contam).
#pragma once

#include <string>
#include <utility>

#include "ruvo/comum/erro.h"

namespace ruvo {

using Motivo = std::string;

inline const Motivo MotivoForaDeHora = "evento fora de hora";
inline const Motivo MotivoRecusou = "pessoa recusou";
inline const Motivo MotivoApertouParar = "pessoa apertou Parar";
inline const Motivo MotivoAtalho = "atalho de parada";
inline const Motivo MotivoSalaFechou = "sala fechou";
inline const Motivo MotivoTarumoParou = "Tarumo parou";
inline const Motivo MotivoErroInterno = "erro interno";
inline const Motivo MotivoAceiteDemorou = "ninguém respondeu à janela de aceite a tempo";
inline const Motivo MotivoTrocaDemorou = "troca do bilhete demorou demais";
inline const Motivo MotivoSemSinal = "sem sinal";
inline const Motivo MotivoFaixaInvisivel = "faixa de aviso não ficou visível";
inline const Motivo MotivoLinkInvalido = "link inválido ou de outro servidor";
inline const Motivo MotivoIlegivel = "resposta do Zunto ilegível";
inline const Motivo MotivoUsado = "o pedido já tinha sido usado";
inline const Motivo MotivoNaoVale = "o pedido não vale mais (o Tarumo mudou ou acabou)";
inline const Motivo MotivoVencido = "o pedido venceu antes de o programa abrir";
inline const Motivo MotivoNaoReconheceu =
    "o Zunto não reconheceu o pedido (programa de outro Zunto?)";
inline const Motivo MotivoSemResposta = "sem resposta do Zunto (internet, firewall ou antivírus)";
inline const Motivo MotivoNomeNaoBate = "o nome do pedido não bate com o do servidor";
inline const Motivo MotivoSemChave = "o Zunto não mandou a chave de proteção da ajuda";
inline const Motivo MotivoNaoEntrou = "não entrou na conexão da ajuda";
inline const Motivo MotivoZuntoEncerrou = "o Zunto encerrou a ajuda";
inline const Motivo MotivoZuntoParou = "o Zunto parou de confirmar a ajuda";
inline const Motivo MotivoSemEndereco = "programa sem endereço do Zunto gravado";
inline const Motivo MotivoOutraInstancia = "já existe uma ajuda em andamento neste computador";

// Recusa da troca do bilhete; o texto do erro é "troca recusada: " + Tipo.
struct ErroTroca : base::ErrorDetail {
  explicit ErroTroca(std::string tipo) : Tipo(std::move(tipo)) {}
  std::string Tipo;
};

// Um erro novo que carrega um ErroTroca do tipo dado.
Erro NovoErroTroca(std::string tipo);

// O motivo do ErroTroca achado em qualquer ponto da cadeia; "erro interno"
// sem ErroTroca ou com tipo desconhecido.
Motivo MotivoDaTroca(const Erro& erro);

struct TextoPessoa {
  std::string texto;
  bool mostrar = false;
};

// A mensagem para a pessoa; mostrar é falso para fins que ela mesma (ou quem
// pediu) causou.
TextoPessoa TextoParaPessoa(const Motivo& motivo);

}  // namespace ruvo
