#include "ruvo/sessao/porteiro.h"

namespace ruvo {

Resultado<Comando> Porteiro::Receber(std::string_view remetente, base::ByteView corpo) {
  // Sem máquina não há como saber se o controle está liberado: fecha.
  if (!M) return ErrForaDaSala;
  if (Erro e = M->Liberado()) return e;
  if (!L) return ErrRemetente;
  auto r = L->Ler(remetente, corpo);
  if (r.ok()) M->Sinal();
  return r;
}

Resultado<Comando> PorteiroCifrado::Receber(std::string_view remetente, base::ByteView pacote) {
  Leitor* leitor = P ? P->L.get() : nullptr;
  if (leitor == nullptr || leitor->Pedidor().empty() || remetente != leitor->Pedidor()) {
    return ErrRemetente;
  }
  if (!A) return ErrCifraApagada;
  auto aberto = A->Abrir(pacote);
  if (!aberto.ok()) {
    // Lixo de quem pediu gasta o mesmo orçamento que os comandos.
    (void)leitor->dentroDoRitmo();
    return aberto.error();
  }
  switch (aberto->Familia) {
    case FamiliaComando:
      return P->Receber(remetente, aberto->Claro);
    case FamiliaPedido:
      if (!Pedido) return ErrCifraPedidoSemDestino;
      Pedido(remetente, *aberto);
      return ErrCifraPedidoDeQuadro;
    default:
      return ErrCifraFamiliaDaOutraDirecao;
  }
}

}  // namespace ruvo
