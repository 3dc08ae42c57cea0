// A ligação concreta com o Zunto: os três pedidos JSON da API do portal
// (troca do bilhete pelo passe, vida da ajuda e aviso de parada) e o lado da
// sala (entrar, vigiar quem pediu, mandar dados).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "roomclient/room.h"
#include "ruvo/comum/contexto.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/comum/tarefas.h"
#include "ruvo/ligacao/http.h"
#include "ruvo/ligacao/sala.h"
#include "ruvo/ligacao/video.h"
#include "ruvo/sessao/ligacao.h"
#include "ruvo/sessao/passe.h"
#include "ruvo/tela/tela.h"

namespace ruvo::ligacao {

// Prazo de cada pedido quando Real monta o próprio cliente, e o máximo do
// corpo da resposta lido.
inline constexpr Duracao TempoTroca = std::chrono::seconds(14);
inline constexpr Duracao TempoVida = std::chrono::milliseconds(2500);
inline constexpr Duracao TempoParar = std::chrono::milliseconds(1500);
inline constexpr std::size_t LimiteTroca = 65536;
inline constexpr std::size_t LimiteVida = 4096;
// Monitores mandados na troca, no máximo.
inline constexpr std::size_t MaxMonitores = 8;

// Resposta da vida que não se lê como o JSON esperado.
inline const Erro ErrVidaIlegivel = Erro::New("vida: resposta ilegível");
// Os textos de fato levam o status: "vida recusada (%d)" e
// "aviso de parada recusado (%d)"; a identidade é a destes.
inline const Erro ErrVidaRecusada = Erro::New("vida recusada");
inline const Erro ErrParadaRecusada = Erro::New("aviso de parada recusado");
inline const Erro ErrSemRespostaDoZunto = Erro::New("sem resposta do Zunto");
inline const Erro ErrMotorInvalido = Erro::New("endereço do motor inválido");
inline const Erro ErrNaoEntrouNaSala = Erro::New("não entrou na sala");
inline const Erro ErrForaDaSala = Erro::New("fora da sala");

// Intervalo da vigia de presença quando Real não recebe compasso.
inline constexpr Duracao TiqueVigia = std::chrono::seconds(1);
// Tópico dos pacotes que o agente manda.
inline constexpr std::string_view TopicoTela = "tela";

// Endereço do motor aceitável: URL ws ou wss (esquema em qualquer caixa) com
// host.
bool motorOK(std::string_view url);

using FuncaoMonitores = std::function<std::vector<Monitor>()>;

struct Real final : Ligacao, EnviaDados, PublicaVideo {
  // URL base do portal (https, ou http para testes e desenvolvimento local);
  // as "/" do fim caem antes de juntar o caminho.
  std::string Servidor;
  // Vazio: cada pedido monta o seu cliente com o prazo e o limite acima. Um
  // cliente dado é usado como está (prazo dele), só o corpo é cortado no
  // limite do pedido.
  std::shared_ptr<const ClienteHTTP> Cliente;
  FuncaoMonitores Monitores;  // pode ser vazia
  bool Video = false;         // oferece o caminho de vídeo: protocolo 3, senão 2
  // O cliente da sala; vazio, o de verdade (roomclient::ConnectToRoomWithToken).
  ConectorSala ConectarSala;
  // Vazio: um tique por TiqueVigia.
  NovoCompasso CompassoVigia;

  Real() = default;
  // Encerra as vigias que restam e espera por elas.
  ~Real() override;
  Real(const Real&) = delete;
  Real& operator=(const Real&) = delete;

  // Toda falha é um ErroTroca (ruvo/avisos.h) e vem com o passe vazio.
  Resultado<Passe> Trocar(std::string_view bilhete) const;
  Resultado<Passe> Trocar(std::string_view bilhete) override;
  // Falha de transporte volta como veio (ErrHTTP…); resposta ilegível dá
  // ErrVidaIlegivel; status fora de 200 ou "ok" falso, ErrVidaRecusada.
  Resultado<Eco> PedirVida(const PedidoVida& pedido) const;
  // ErrSemRespostaDoZunto sem resposta; ErrParadaRecusada fora de 200.
  Erro AvisarParar(const PedidoVida& pedido) const;

  // ErrMotorInvalido ou ErrNaoEntrouNaSala. A função dada sai da sala e vale
  // enquanto este Real existir.
  Resultado<FuncaoSair> Entrar(const Passe& passe, ChamadasSala chamadas) override;
  // ErrForaDaSala sem sala; senão o erro do cliente da sala, como veio.
  Erro EnviarDados(const Contexto& ctx, std::string_view destino, base::ByteView dados) override;
  // O participante local da sala de agora, para quem publica a trilha de
  // vídeo; nulo fora da sala.
  std::shared_ptr<roomclient::LocalParticipant> ParticipanteLocal();
  // ErrForaDaSala sem sala; senão PublicarVideo (video.h) sobre o
  // participante local.
  Resultado<std::shared_ptr<TrilhaVideo>> PublicarVideo(std::string_view quemPede, base::ByteView k,
                                                        int l, int a,
                                                        std::function<void()> pedirChave) override;

 private:
  std::mutex muSala;
  std::shared_ptr<roomclient::Room> sala;  // a da última entrada, até a saída dela
  std::stop_source fim;                    // pedido no destrutor: encerra as vigias
  Tarefas vigias;                          // por último: sai primeiro, esperando as vigias
};

}  // namespace ruvo::ligacao
