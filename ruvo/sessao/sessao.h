// Uma ajuda do link de abertura até o fim: lê o link, troca o bilhete, monta
// a proteção das mensagens, o caminho dos comandos e o da imagem, a vida,
// entra na sala e mostra a faixa; enquanto roda, encaminha as mensagens,
// segue os monitores e a geração da tela; no fim desmonta tudo numa ordem
// fixa e entrega o motivo.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "ruvo/cifra/cifra.h"
#include "ruvo/comandos/executor.h"
#include "ruvo/comandos/injetor.h"
#include "ruvo/comum/canal.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/comum/tarefas.h"
#include "ruvo/fotos/codificador.h"
#include "ruvo/fotos/quadros.h"
#include "ruvo/sessao/avisos.h"
#include "ruvo/sessao/ligacao.h"
#include "ruvo/sessao/maquina.h"
#include "ruvo/sessao/passe.h"
#include "ruvo/sessao/porteiro.h"
#include "ruvo/sessao/ui.h"
#include "ruvo/sessao/vida.h"
#include "ruvo/tela/captura.h"
#include "ruvo/tela/tela.h"
#include "ruvo/video/video.h"
#include "ruvo/video/video_confirma.h"

namespace ruvo {

// Recusas do caminho da imagem antes de um comando (reconhecidas por
// identidade).
inline const Erro ErrAguardandoPrimeiraImagem =
    Erro::New("aguardando o celular confirmar a primeira imagem");
inline const Erro ErrTelaTrocada =
    Erro::New("tela trocada: aguardando o celular desenhar a tela nova");

using FabricaVida = std::function<std::shared_ptr<Vida>(std::string ajuda, std::string conexao,
                                                        std::function<void(const Erro&)> cortar)>;

// Fila de instantes só de leitura para quem a recebe: o tique da vida.
using CanalTique = Canal<Instante>;

// Todas as dependências; campo vazio = dependência ausente.
struct Config {
  std::string Servidor;
  std::shared_ptr<ruvo::UI> UI;                  // obrigatório
  std::shared_ptr<Ligacao> Lig;                  // obrigatório
  std::shared_ptr<Injetor> Inj;                  // obrigatório
  FuncaoTela Tela;                               // obrigatório; o Mostrado é ignorado
  std::function<std::optional<Ponto>()> Cursor;  // vazio: sem detectar mouse local
  Relogio Agora;                                 // vazio: relógio do sistema
  std::function<void(const Motivo&)> Sair;
  FabricaVida Vida;  // vazio: NovaVida com RelogioVida (só com PedirVida)
  std::function<Resultado<Eco>(const PedidoVida&)> PedirVida;  // vazio: sem laço da vida
  std::function<Erro(const PedidoVida&)> AvisarParar;
  ruvo::RelogioVida RelogioVida;
  std::shared_ptr<CanalTique> TiqueVida;  // vazio: tique de 1 s do sistema
  std::function<void(std::string_view)> Diario;
  std::shared_ptr<ruvo::Captura> Captura;
  std::shared_ptr<Codificador> Cod;
  std::shared_ptr<FonteVideo> Video;
};

inline const std::string FaseAguardando = "aguardando_primeiro_quadro";
inline const std::string FaseControlando = "controlando";

class Sessao {
 public:
  explicit Sessao(Config cfg);
  // Fecha o sinal da vida e espera as tarefas próprias; quem a destrói já
  // deve tê-la encerrado (ou nunca iniciado).
  ~Sessao();
  Sessao(const Sessao&) = delete;
  Sessao& operator=(const Sessao&) = delete;

  // A partida inteira; uma vez, numa tarefa própria.
  void Iniciar(std::string_view link);
  // Um passo periódico (a cada 250 ms).
  void Passo();
  // (obedecidos, recusados).
  std::pair<std::uint64_t, std::uint64_t> Contagem();
  std::string Fase();
  std::uint64_t Geracao();
  // A máquina de estados, para quem aplica eventos de fora (e os testes).
  const std::shared_ptr<Maquina>& Maq() const { return M; }

 private:
  friend struct SessaoTeste;  // os testes: o que a sessão guardou e o pedido já da vida
  struct Vazio {};
  // O que a partida leva de um passo ao outro (sessao.cpp).
  struct Partida;

  // Os passos da partida, na ordem; cada um diz se a partida segue.
  bool lerLink(std::string_view link, Partida& pt);
  bool trocar(Partida& pt);
  bool montarCifra(Partida& pt);
  bool montarVida(Partida& pt);
  void montarPorteiro(Partida& pt);
  bool montarImagem(Partida& pt);
  bool entrarNaSala(Partida& pt);
  bool ligarImagem(Partida& pt);
  void mostrarFaixa(Partida& pt);

  // Guarda um componente para o fim parar. Depois que o fim começou, recusa
  // e o para na hora: nada montado depois do fim sobrevive a ele.
  template <class T, class Parar>
  bool guardar(T& campo, T valor, Parar parar) {
    {
      std::lock_guard l(mu);
      if (!desmontando) {
        campo = std::move(valor);
        return true;
      }
    }
    parar(valor);
    return false;
  }
  bool desmontandoJa();

  // Durante a ajuda.
  void receber(std::string_view de, base::ByteView dados);
  void roteador(const std::shared_ptr<ConfirmadorVideo>& vc, std::string_view de,
                const Aberto& aberto);
  Erro pronto(const Comando& c);
  ruvo::Tela tela();
  void confirmouTela(std::uint64_t g);
  void pedirVidaJa();
  void avisarRecusa(const Erro& e);
  void conferirMonitores();
  bool trocarMonitor(int i);
  void novaGeracao(const std::string& texto);
  void videoCaiu(const Erro& e);
  void lacoVida(std::shared_ptr<Vida> v, std::string ajuda, std::string conexao,
                std::string segredo);
  void fim(const Motivo& motivo);

  // Porta das chamadas que vêm de tarefas dos componentes (confirmações,
  // pedido de vida, queda do vídeo): o destrutor a fecha e espera as que já
  // entraram, para que nenhuma segure a última referência a um confirmador
  // (que então esperaria a si mesmo) nem toque a sessão já desfeita.
  class Portao {
   public:
    bool Entrar() {
      std::lock_guard l(mu);
      if (fechado) return false;
      ++dentro;
      return true;
    }
    void Sair() {
      std::lock_guard l(mu);
      if (--dentro == 0) cv.notify_all();
    }
    void Fechar() {
      std::unique_lock l(mu);
      fechado = true;
      cv.wait(l, [&] { return dentro == 0; });
    }

   private:
    std::mutex mu;
    std::condition_variable cv;
    int dentro = 0;
    bool fechado = false;
  };
  // f(this) só enquanto a porta está aberta.
  template <class F>
  auto pelaPorta(F f) {
    return [p = portao, this, f](auto&&... a) {
      if (!p->Entrar()) return;
      f(this, std::forward<decltype(a)>(a)...);
      p->Sair();
    };
  }

  void diario(std::string_view texto);
  std::shared_ptr<Confirmacoes> confirmacaoLocked();
  std::shared_ptr<Enviador> novoEnviador(const std::shared_ptr<Cifrador>& cif, const Passe& p,
                                         const std::shared_ptr<Vida>& v);
  std::shared_ptr<ConfirmadorVideo> novoConfirmador(const std::shared_ptr<Cifrador>& cif,
                                                    const Passe& p);
  EnvioSala envio();

  const Config cfg;
  const Relogio agora;
  const std::shared_ptr<Canal<Vazio>> vidaJa;
  const std::shared_ptr<DetectorMouseLocal> det;
  const std::shared_ptr<Portao> portao = std::make_shared<Portao>();
  std::shared_ptr<Maquina> M;
  std::unique_ptr<Executor> ex;
  // Escrito pela partida antes de entrar na sala; só lido depois.
  std::shared_ptr<PorteiroCifrado> porta;
  std::atomic<bool> acabou{false};

  std::mutex mu;
  std::shared_ptr<Abridor> abre;
  std::shared_ptr<Vida> vida;
  std::shared_ptr<Enviador> quad;
  std::shared_ptr<ConfirmadorVideo> vconf;
  std::shared_ptr<Enviador> reserva;
  int mostrado = 0;
  std::uint64_t geracao = 0;
  std::vector<Monitor> monVistos;
  Instante monLidoEm{};
  bool controlando = false;
  std::map<std::string, bool> recusaDiario;
  FuncaoSair sairSala;
  std::function<void()> desfazAtl;
  PedidoVida pedidoVida;
  bool desmontando = false;  // o fim já tomou o que estava guardado
  std::uint64_t recusados = 0;
  std::uint64_t obedecidos = 0;

  // Último membro: destruído primeiro, espera as tarefas que usam o resto.
  Tarefas tarefas;
};

std::shared_ptr<Sessao> NovaSessao(Config cfg);

// "Tela %d — %d × %d" com i + 1, largura e altura.
std::string TextoMonitor(int i, const Monitor& m);

}  // namespace ruvo
