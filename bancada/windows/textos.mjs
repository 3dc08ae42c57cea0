// The program's own texts, byte for byte, as the person sees them and as the
// log gets them.
export const PERGUNTA =
  "Instalar o programa de ajuda remota da VEXA para este usuário do Windows?\n\nNão precisa de " +
  "administrador, não liga junto com o Windows e só funciona quando você aceitar uma ajuda.";
export const INSTALADO =
  "Instalado. Agora volte ao Zunto e peça a ajuda de novo.\n\nPara remover: Configurações > " +
  "Aplicativos.";
export const REMOVIDO = "Programa de controle remoto da VEXA removido deste usuário.";
export const LINK_RECUSADO =
  "Este pedido não é do Zunto deste programa. Por segurança, ninguém vai mexer no seu " +
  "computador.\n\nPeça a ajuda de novo pelo Zunto.";
export const OUTRA_INSTANCIA =
  "Já existe uma ajuda em andamento neste computador. Pare a anterior (botão Parar na faixa " +
  "vermelha) e peça de novo.";
export const SEM_ENDERECO =
  "Este programa veio sem o endereço do Zunto e não pode ser usado. Baixe de novo pelo Zunto.";
export const NAO_ENTROU =
  "O programa falou com o Zunto mas não conseguiu entrar na conexão da ajuda. Confira a " +
  "internet ou o antivírus.\n\nPeça a ajuda de novo pelo Zunto.";
export const VERSAO =
  "programa aberto pelo Zunto (versão 1.08.1 (27/11): retomada segura (fecha antiga, repete só " +
  "vaga ocupada, Parar e atalho cancelam e avisam o Zunto))";
