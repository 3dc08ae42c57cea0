#include "ruvo/ligacao/fonte_video.h"

#include <utility>

namespace ruvo::ligacao {

FonteVideoSala::~FonteVideoSala() {
  Parar();
  if (thread.joinable()) thread.join();
}

ruvo::Erro FonteVideoSala::Iniciar(std::string_view quemPede, base::ByteView k) {
  std::lock_guard l(mu);
  if (parado) return ErrFonteParada;
  if (tv) return ErrFonteComecou;
  if (!Lig || !Quadros) return ErrFonteIncompleta;
  // O pedido vem da tarefa de RTCP da trilha, que pode sobreviver à fonte.
  std::weak_ptr<FonteVideoSala> fraca = weak_from_this();
  auto publicada = Lig->PublicarVideo(quemPede, k, L, A, [fraca] {
    if (auto f = fraca.lock()) f->pedirChave(-1);
  });
  if (!publicada) return publicada.error();
  tv = std::move(*publicada);
  const Duracao intervalo = Intervalo > Duracao::zero() ? Intervalo : IntervaloPadrao;
  std::unique_ptr<Compasso> tique;
  if (NovoTique) tique = NovoTique(intervalo);
  if (!tique) tique = std::move(CompassoDeRelogio(intervalo).value());
  rodando = true;
  thread =
      std::thread(&FonteVideoSala::laco, this, tv, std::move(tique), intervalo, parar.get_token());
  return {};
}

void FonteVideoSala::laco(std::shared_ptr<TrilhaVideo> trilha, std::unique_ptr<Compasso> tique,
                          Duracao intervalo, std::stop_token fim) {
  for (std::int64_t i = 0;; ++i) {
    tique->Esperar(fim);
    if (fim.stop_requested()) break;
    const base::Bytes q = Quadros(i);
    if (q.empty()) continue;
    if (ruvo::Erro e = trilha->Escrever(q, intervalo)) {
      if (e.Is(ErrVideoParado)) break;
      if (Erro) Erro(e);
      continue;
    }
    if (Saiu) Saiu();
  }
  std::lock_guard l(mu);
  rodando = false;
  cv.notify_all();
}

void FonteVideoSala::Parar() {
  std::shared_ptr<TrilhaVideo> t;
  {
    std::lock_guard l(mu);
    if (!parado) {
      parado = true;
      t = tv;
    }
  }
  // A trilha para antes do laço: um quadro sendo escrito falha com
  // ErrVideoParado e o laço termina sozinho.
  if (t) t->Parar();
  parar.request_stop();
  // Todo Parar volta só com o laço terminado, também o segundo.
  std::unique_lock l(mu);
  cv.wait(l, [this] { return !rodando; });
}

void FonteVideoSala::TrocarTela(std::uint64_t, int m) {
  {
    std::lock_guard l(mu);
    monitor = m;
  }
  pedirChave(m);
}

void FonteVideoSala::pedirChave(int m) {
  std::function<void(int)> cb;
  {
    std::lock_guard l(mu);
    if (m == -1) m = monitor;
    if (parado) return;
    cb = PedirChave;
  }
  if (cb) cb(m);
}

std::int64_t FonteVideoSala::Escritos() {
  std::shared_ptr<TrilhaVideo> t;
  {
    std::lock_guard l(mu);
    t = tv;
  }
  return t ? t->Escritos() : 0;
}

}  // namespace ruvo::ligacao
