// A fonte de vídeo da sala: publica a trilha da tela ao começar e, a cada
// tique (30 por segundo), pede um quadro à bomba e o escreve. Repassa à
// bomba os pedidos de quadro-chave do celular e as trocas de monitor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/ligacao/sala.h"
#include "ruvo/ligacao/video.h"
#include "ruvo/video/video.h"

namespace ruvo::ligacao {

inline const Erro ErrFonteParada = Erro::New("vídeo: a fonte já foi parada");
inline const Erro ErrFonteComecou = Erro::New("vídeo: a fonte já começou");
inline const Erro ErrFonteIncompleta = Erro::New("vídeo: fonte sem sala ou sem quadros");

// 30 quadros por segundo.
inline constexpr Duracao IntervaloPadrao = std::chrono::nanoseconds(33333333);

// Criada com std::make_shared: o pedido de chave da trilha a alcança por um
// ponteiro fraco.
class FonteVideoSala final : public FonteVideo,
                             public TrocaDeTelaVideo,
                             public std::enable_shared_from_this<FonteVideoSala> {
 public:
  // Preenchidos por quem cria, antes do Iniciar.
  std::shared_ptr<PublicaVideo> Lig;
  int L = 0;
  int A = 0;
  Duracao Intervalo{0};  // ≤ 0: IntervaloPadrao
  // O quadro do tique n; vazio: nada neste tique.
  std::function<base::Bytes(std::int64_t n)> Quadros;
  std::function<void(const ruvo::Erro&)> Erro;  // falha de escrita (não a do Parar)
  std::function<void()> Saiu;                   // depois de cada quadro escrito
  std::function<void(int monitor)> PedirChave;
  // O compasso do laço; vazio: um de relógio com o intervalo.
  std::function<std::unique_ptr<Compasso>(Duracao)> NovoTique;

  FonteVideoSala() = default;
  // Para, se ninguém parou, e espera o laço.
  ~FonteVideoSala() override;
  FonteVideoSala(const FonteVideoSala&) = delete;
  FonteVideoSala& operator=(const FonteVideoSala&) = delete;

  ruvo::Erro Iniciar(std::string_view quemPede, base::ByteView k) override;
  // Despublica e apaga a chave, depois encerra o laço e espera por ele. Não
  // pode rodar na thread do laço.
  void Parar() override;
  // g não é usado: a bomba troca o próprio monitor pelo pedido de chave.
  void TrocarTela(std::uint64_t g, int monitor) override;
  std::int64_t Escritos();

 private:
  // monitor −1: o último trocado.
  void pedirChave(int monitor);
  void laco(std::shared_ptr<TrilhaVideo> tv, std::unique_ptr<Compasso> tique, Duracao intervalo,
            std::stop_token parar);

  std::mutex mu;
  std::condition_variable cv;
  int monitor = 0;
  std::shared_ptr<TrilhaVideo> tv;
  std::stop_source parar;
  bool parado = false;
  bool rodando = false;  // o laço começou e ainda não terminou
  std::thread thread;
};

}  // namespace ruvo::ligacao
