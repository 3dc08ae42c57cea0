/*
 * Drives one help session from Inicial to Encerrado and answers whether a remote command may run
 * at this moment. Aplicar moves the state by events, Tick ends it when a deadline has passed, and
 * Encerrar ends it with a given reason. Sinal, MouseLocal and the banner events feed the times
 * that Tick and Liberado compare. The methods share this state under mu; one that ends the session
 * records the reason while holding mu and hands it to sair after letting go.
 */
#include "ruvo/sessao/maquina.h"

#include <optional>

namespace ruvo {

std::shared_ptr<Maquina> Maquina::Nova(Relogio agora, Saida sair) {
  return std::make_shared<Maquina>(std::move(agora), std::move(sair));
}

Maquina::Maquina(Relogio agora_, Saida sair_)
    : agora(OuSistema(std::move(agora_))), sair(std::move(sair_)) {
  desde = agora();
}

ruvo::Estado Maquina::Estado() {
  std::lock_guard l(mu);
  return estado;
}

Motivo Maquina::MotivoFinal() {
  std::lock_guard l(mu);
  return motivo;
}

Motivo Maquina::encerrarLocked(const Motivo& m) {
  estado = Encerrado;
  aceitou = false;
  motivo = m;
  return m;
}

void Maquina::vai(ruvo::Estado alvo, Instante agora_) {
  estado = alvo;
  desde = agora_;
}

// Fora de mu: a função de saída pode chamar de volta a máquina.
void Maquina::entregar(const Motivo& m) {
  if (sair) sair(m);
}

void Maquina::Aplicar(int evento) {
  std::optional<Motivo> fim;
  {
    std::lock_guard l(mu);
    const Instante t = agora();
    if (estado == Encerrado) return;
    // An event that does not fit the current state ends the session instead of being ignored: a
    // second Abriu, or Entrou straight after Abriu, closes it with MotivoForaDeHora.
    auto foraDeHora = [&] { fim = encerrarLocked(MotivoForaDeHora); };
    switch (evento) {
      case Abriu:
        if (estado == Inicial) {
          vai(AguardandoAceite, t);
        } else {
          foraDeHora();
        }
        break;
      case Aceitou:
        if (estado == AguardandoAceite) {
          aceitou = true;
          vai(Trocando, t);
        } else {
          foraDeHora();
        }
        break;
      case Recusou:
        if (estado == AguardandoAceite) {
          fim = encerrarLocked(MotivoRecusou);
        } else {
          foraDeHora();
        }
        break;
      case Trocou:
        // Trocou moves neither the state nor desde, so the 15 s of LimiteTroca run from Aceitou
        // until Entrou.
        if (estado != Trocando) foraDeHora();
        break;
      case Entrou:
        if (estado == Trocando) {
          vai(NaSala, t);
          ultimoSinal = t;
          // A banner reported before entry does not count: it has to be reported again, and its 5
          // s window starts at this instant.
          faixa = false;
          faixaDesde = t;
        } else {
          foraDeHora();
        }
        break;
      case ApertouParar:
        fim = encerrarLocked(MotivoApertouParar);
        break;
      case ApertouAtalho:
        fim = encerrarLocked(MotivoAtalho);
        break;
      case SalaFechou:
        fim = encerrarLocked(MotivoSalaFechou);
        break;
      case QuemPedeSaiu:
        fim = encerrarLocked(MotivoTarumoParou);
        break;
      case ErroInterno:
        fim = encerrarLocked(MotivoErroInterno);
        break;
      case FaixaApareceu:
        faixa = true;
        faixaDesde = Instante{};
        break;
      case FaixaSumiu:
        // A ausência conta desde o começo, não desde o último aviso.
        if (faixa) {
          faixa = false;
          faixaDesde = t;
        }
        break;
      default:
        foraDeHora();
        break;
    }
  }
  if (fim) entregar(*fim);
}

void Maquina::Encerrar(const Motivo& m) {
  Motivo fim;
  {
    std::lock_guard l(mu);
    if (estado == Encerrado) return;
    fim = encerrarLocked(m.empty() ? MotivoErroInterno : m);
  }
  entregar(fim);
}

void Maquina::Sinal() {
  std::lock_guard l(mu);
  ultimoSinal = agora();
}

void Maquina::MouseLocal() {
  std::lock_guard l(mu);
  // A new movement puts the end of the pause 2 s from now, so steady mouse use keeps Liberado
  // refusing.
  pausaAte = agora() + PausaMouse;
}

void Maquina::Tick() {
  std::optional<Motivo> fim;
  {
    std::lock_guard l(mu);
    if (estado == Encerrado) return;
    const Instante t = agora();
    switch (estado) {
      case AguardandoAceite:
        if (t - desde > LimiteAceite) fim = encerrarLocked(MotivoAceiteDemorou);
        break;
      case Trocando:
        if (t - desde > LimiteTroca) fim = encerrarLocked(MotivoTrocaDemorou);
        break;
      case NaSala:
        // The comparison is strict: exactly 10 s without a signal still passes, and the next
        // nanosecond ends the session. When signal and banner are both overdue, the missing signal
        // gives the reason.
        if (t - ultimoSinal > LimiteSinal) {
          fim = encerrarLocked(MotivoSemSinal);
        } else if (!faixa && t - faixaDesde > LimiteFaixa) {
          fim = encerrarLocked(MotivoFaixaInvisivel);
        }
        break;
      default:
        break;
    }
  }
  if (fim) entregar(*fim);
}

Erro Maquina::Liberado() {
  std::lock_guard l(mu);
  if (estado != NaSala) return ErrForaDaSala;
  if (!aceitou) return ErrSemAceite;
  if (!faixa) return ErrFaixaInvisivel;
  if (agora() < pausaAte) return ErrMouseLocal;
  return Erro();
}

}  // namespace ruvo
