// Confirmação do vídeo da tela: cada geração da tela é anunciada ao celular
// com um número aleatório novo, e só a confirmação que cita esse número e a
// geração atual vale como "o celular desenhou a tela". É a contraparte, no
// caminho do vídeo, da confirmação das fotos.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "ruvo/cifra/cifra.h"
#include "ruvo/comum/confirmacoes.h"
#include "ruvo/comum/contexto.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/comum/tarefas.h"

namespace ruvo {

inline const Erro ErrVideoParado = Erro::New("vídeo: parado");
inline const Erro ErrVideoConfirmacaoTorta = Erro::New("vídeo: confirmação torta");
inline const Erro ErrVideoAnuncioNaoMandado =
    Erro::New("vídeo: confirmação de um anúncio que este programa não mandou");
inline const Erro ErrVideoTelaTrocada =
    Erro::New("vídeo: confirmação de uma tela que já foi trocada");

// O que Anunciar devolve: a geração e o número anunciados (zeros quando nada
// foi registrado) e o erro, se houve.
struct Anunciado {
  std::uint64_t G = 0;
  std::uint64_t N = 0;
  Erro erro;
};

class ConfirmadorVideo : public Confirmacoes {
 public:
  static constexpr std::size_t AnunciosGuardados = 8;
  static constexpr Duracao IntervaloRepeticao = std::chrono::seconds(1);
  static constexpr Duracao IntervaloRecusa = std::chrono::milliseconds(500);
  // O número cabe em 52 bits: atravessa um double do JSON sem perda.
  static constexpr std::uint64_t MascaraNumero = (std::uint64_t{1} << 52) - 1;

  // Preenchidos pelo dono antes do uso.
  std::shared_ptr<Cifrador> Cif;  // obrigatório; compartilhado com as fotos
  std::string Ajuda;
  std::string Destino;
  EnvioSala Enviar;                         // obrigatório
  std::function<std::uint64_t()> Geracao;   // obrigatório; vazio conta como 0
  std::function<std::uint64_t()> Servidor;  // opcional: rodada confirmada
  // Opcional. Roda numa tarefa própria com uma cópia da função, que pode
  // rodar depois de o confirmador sumir: o que ela toca precisa se manter vivo.
  std::function<void(std::uint64_t)> Confirmou;
  std::function<void(std::string_view)> Diario;  // opcional
  Relogio Agora;                                 // vazio: relógio do sistema
  // Fonte aleatória segura; vazia: base::RandomBytes.
  std::function<Erro(std::span<std::uint8_t>)> Aleatorio;

  ConfirmadorVideo() = default;
  ConfirmadorVideo(const ConfirmadorVideo&) = delete;
  ConfirmadorVideo& operator=(const ConfirmadorVideo&) = delete;

  // Registra e manda um anúncio novo da geração atual, esperando o envio.
  Anunciado Anunciar();
  // Reenvia o anúncio da geração atual ainda não confirmada, no máximo uma
  // vez por segundo; verdadeiro quando um anúncio saiu.
  bool Repetir();
  // Para o roteador de pedidos: o resultado é descartado.
  void Pedido(std::string_view de, const Aberto& aberto);
  Erro ReceberPedido(const Aberto& aberto);
  bool PrimeiroConfirmado() override;
  bool GeracaoConfirmada(std::uint64_t g) override;
  // Verdadeiro quando o aviso de recusa foi selado e posto a caminho.
  bool AvisarRecusa(std::string_view por) override;
  // Avisa o celular de que o vídeo parou, esperando o envio.
  Erro AvisarQueda();
  // Aposenta e deixa a chave do selador, que a reserva de fotos segue usando.
  void aposentar();
  // Para e apaga a chave do selador, a menos que já estivesse parado.
  void Parar();

  // Confirmações recusadas, para inspeção.
  std::uint64_t Recusas();

 private:
  struct anuncioVideo {
    std::uint64_t g;
    std::uint64_t n;
    std::uint64_t rodada;
  };
  // Cabeçalho e corpo de uma mensagem de controle, prontos para selar.
  struct controle {
    std::uint64_t r;
    std::uint64_t p;
    std::uint64_t g;
    std::string corpo;
  };

  void prepararLocked();
  Instante agoraLocked();
  std::uint64_t geracaoLocked();
  std::uint64_t rodadaLocked();
  std::uint64_t ultimoNumeroLocked() const;
  Resultado<std::uint64_t> sortearLocked();
  Erro recusar(std::unique_lock<std::mutex>& trava, const Erro& e);
  Erro mandar(const Contexto& c, const controle& m);
  // Sela e manda na ordem dos contadores; sem o mu, com cópias para tarefas.
  static Erro mandarCom(const std::shared_ptr<Cifrador>& cif, const EnvioSala& enviar,
                        const std::string& ajuda, const std::string& destino, const Contexto& c,
                        const controle& m);
  void diario(std::string_view texto);

  std::mutex mu;
  std::deque<anuncioVideo> anuncios;
  std::uint64_t gConf = 0;
  bool temConf = false;
  bool parado = false;
  std::uint64_t recusas = 0;
  std::map<std::string, Instante, std::less<>> recusaEm;
  Contexto ctx;
  std::optional<Instante> enviadoEm;

  // Confirmou e avisos rodam em tarefas próprias; último membro, destruído
  // primeiro: espera que terminem antes de o resto sumir.
  Tarefas tarefas;
};

std::shared_ptr<ConfirmadorVideo> NovoConfirmadorVideo();

}  // namespace ruvo
