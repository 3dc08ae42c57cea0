#include "ruvo/sessao/vida.h"

#include <algorithm>

namespace ruvo {

std::shared_ptr<Vida> NovaVida(std::string ajuda, std::string conexao, RelogioVida relogio,
                               std::function<void(const Erro&)> cortar) {
  return std::make_shared<Vida>(std::move(ajuda), std::move(conexao), std::move(relogio),
                                std::move(cortar));
}

namespace {
RelogioVida desdeAgora() {
  const auto inicio = std::chrono::steady_clock::now();
  return [inicio] { return Duracao(std::chrono::steady_clock::now() - inicio); };
}
}  // namespace

Vida::Vida(std::string ajuda_, std::string conexao_, RelogioVida relogio,
           std::function<void(const Erro&)> cortar_)
    : ajuda(std::move(ajuda_)),
      conexao(std::move(conexao_)),
      agora(relogio ? std::move(relogio) : desdeAgora()),
      cortar(std::move(cortar_)) {
  carencia = agora() + Carencia;
}

std::uint64_t Vida::Enviar() {
  std::lock_guard l(mu);
  if (aposentada) return 0;
  const std::uint64_t n = proximo++;
  enviadoEm[n] = agora();
  // Só os 17 números mais novos (n − 16 a n) ficam lembrados.
  while (!enviadoEm.empty() && enviadoEm.begin()->first + (Lembrados - 1) < n) {
    enviadoEm.erase(enviadoEm.begin());
  }
  return n;
}

bool Vida::Receber(const Eco& eco) {
  bool deveCortar = false;
  {
    std::lock_guard l(mu);
    if (aposentada || eco.Ajuda != ajuda || eco.Conexao != conexao) return false;
    if (eco.N <= ultimoN) return false;
    const auto it = enviadoEm.find(eco.N);
    if (it == enviadoEm.end()) return false;
    if (eco.Fim) {
      // A ordem de fim vale seja qual for o atraso da resposta.
      deveCortar = aposentarLocked();
    } else {
      const Duracao limite = it->second + std::min(eco.Por, ValidadeMaxima);
      if (agora() >= limite) return false;
      enviadoEm.erase(enviadoEm.begin(), std::next(it));
      ultimoN = eco.N;
      validade = std::max(validade, limite);
      rodada = std::max(rodada, eco.RodadaAtual);
      liberado = eco.ControleLiberado;
      return true;
    }
  }
  cortarFora(deveCortar, ErrZuntoMandouEncerrar);
  return true;
}

Erro Vida::Valer() {
  bool deveCortar = false;
  {
    std::lock_guard l(mu);
    if (aposentada) return ErrAjudaEncerrada;
    const Duracao t = agora();
    if (validade == Duracao::zero()) {
      if (t < carencia) return ErrAindaNaoConfirmou;
    } else if (t < validade) {
      return Erro();
    }
    deveCortar = aposentarLocked();
  }
  cortarFora(deveCortar, ErrSemConfirmacao);
  return ErrSemConfirmacao;
}

std::uint64_t Vida::Rodada() {
  std::lock_guard l(mu);
  return rodada;
}

bool Vida::Liberado() {
  std::lock_guard l(mu);
  return liberado && !aposentada;
}

bool Vida::aposentarLocked() {
  aposentada = true;
  validade = Duracao::zero();
  liberado = false;
  const bool jaCortou = cortou;
  cortou = true;
  return !jaCortou;
}

void Vida::cortarFora(bool deve, const Erro& erro) {
  if (deve && cortar) cortar(erro);
}

void Vida::aposentar(const Erro& erro) {
  bool deveCortar;
  {
    std::lock_guard l(mu);
    deveCortar = aposentarLocked();
  }
  cortarFora(deveCortar, erro);
}

}  // namespace ruvo
