// As fotos da tela a pedido do celular: cada pedido aceito ganha uma resposta,
// uma foto selada em pedaços ou um "sem mudança". O pedido seguinte confirma
// o que chegou e, com o resumo, que a foto foi desenhada — é isso que libera o
// controle.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "ruvo/cifra/cifra.h"
#include "ruvo/comum/confirmacoes.h"
#include "ruvo/comum/contexto.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/comum/tarefas.h"
#include "ruvo/fotos/codificador.h"
#include "ruvo/tela/captura.h"
#include "ruvo/tela/imagem.h"

namespace ruvo {

inline const Erro ErrQuadroParado = Erro::New("quadro: envio parado");
inline const Erro ErrQuadroTorto = Erro::New("quadro: pedido torto");
inline const Erro ErrQuadroRodadaVelha = Erro::New("quadro: rodada velha");
inline const Erro ErrQuadroRodadaNaoConfirmada =
    Erro::New("quadro: rodada ainda não confirmada pelo servidor");
inline const Erro ErrQuadroResumoNaoMandado =
    Erro::New("quadro: confirmação com resumo de quadro que não foi mandado");
inline const Erro ErrQuadroNaoMandado =
    Erro::New("quadro: confirmação de quadro que não foi mandado");

inline constexpr std::size_t TamanhoPedaco = 14000;
inline constexpr std::size_t CabecalhoFoto = 8;

// Os primeiros 16 bytes do SHA-256 do JPEG.
std::array<std::uint8_t, 16> ResumoQuadro(base::ByteView jpeg);

inline constexpr int ColunasMiniatura = 80;
inline constexpr int LinhasMiniatura = 45;

// SHA-256 das somas R, G, B de uma grade 80 × 45 sobre a imagem.
std::array<std::uint8_t, 32> resumoMiniatura(const ImagemRGBA& imagem);
// O mesmo resumo a partir das somas da grade 80 × 45 já tiradas de uma
// imagem l × a.
std::array<std::uint8_t, 32> resumoDasSomas(int l, int a, const SomasGrade& grade);

// Detector de mudança pela miniatura.
class Mudanca {
 public:
  // Falso só quando havia resumo guardado igual ao novo; sempre guarda o novo.
  bool Mudou(const ImagemRGBA& imagem);
  // O mesmo, com o resumo da miniatura já calculado.
  bool MudouResumo(const std::array<std::uint8_t, 32>& resumo);
  void Esquecer() { tem = false; }

 private:
  std::array<std::uint8_t, 32> ultimo{};
  bool tem = false;
};

// Lê a captura uma vez só para uma resposta de foto: o resumo da miniatura e
// a redução ao primeiro lado do teto saem da mesma passada pelos pixels, e a
// memória da redução é reaproveitada de uma leitura para a outra. Não é para
// threads simultâneas.
class LeitorDeCaptura {
 public:
  struct Leitura {
    std::array<std::uint8_t, 32> Resumo{};  // resumoMiniatura(*imagem)
    Imagem Primeira;                        // reduzir(imagem, CaixaInicial(teto)); nula sem lados
  };
  Leitura Ler(const Imagem& imagem, const Teto& teto);

 private:
  Redutor redutor;
  SomasGrade grade;
};

// A carga de uma foto: comprimento do JPEG (32 bits), largura e altura (16
// bits cada), big-endian, e o JPEG.
base::Bytes CargaFoto(const Codificado& c);

class Enviador : public Confirmacoes {
 public:
  static constexpr std::size_t MaxEmVoo = 2;
  static constexpr Duracao ValidadeVoo = std::chrono::seconds(3);
  static constexpr std::size_t MandadosGuardados = 8;
  static constexpr Duracao Tique = std::chrono::milliseconds(250);
  static constexpr Duracao IntervaloRecusa = std::chrono::milliseconds(500);

  // Preenchidos pelo dono antes do uso.
  std::shared_ptr<Cifrador> Cif;
  std::string Ajuda;
  std::string Destino;
  std::shared_ptr<ruvo::Captura> Captura;
  std::shared_ptr<Codificador> Cod;
  EnvioSala Enviar;
  std::function<int()> Monitor;
  std::function<Erro()> Liberado;
  std::function<Erro()> Guarda;
  std::function<std::uint64_t()> Servidor;
  std::function<void()> PedirJa;
  std::function<Duracao()> Relogio;  // vazio: tempo desde a criação
  std::function<void(std::string_view)> Diario;
  std::function<std::uint64_t()> Geracao;
  std::function<void(std::uint64_t)> Confirmou;

  Enviador() = default;
  ~Enviador() override;
  Enviador(const Enviador&) = delete;
  Enviador& operator=(const Enviador&) = delete;

  void Preparar();
  void Iniciar();
  void Pedido(std::string_view de, const Aberto& aberto);
  Erro ReceberPedido(const Aberto& aberto);
  bool Tentar();
  bool PrimeiroConfirmado() override;
  bool GeracaoConfirmada(std::uint64_t g) override;
  bool AvisarRecusa(std::string_view por) override;
  void Parar();

  // Contadores, para inspeção.
  std::map<std::string, std::uint64_t> Recusas();
  std::uint64_t Quadros();
  std::uint64_t Pedacos();
  std::uint64_t SemMudar();
  std::uint64_t Abandonos();

 private:
  struct voo {
    std::uint64_t pid;
    std::size_t bytes;
    Duracao em;
  };
  struct quadroMandado {
    std::uint64_t pid;
    std::uint64_t rodada;
    std::uint64_t g;
    std::array<std::uint8_t, 16> resumo;
  };

  void prepararLocked();
  Duracao agoraLocked();
  Erro recusarLocked(const Erro& e);
  void esquecerLocked();
  bool checagens();
  // Cabeçalho das mensagens ao celular: ajuda, rodada, foto e geração.
  CabecalhoCifra cabecalho(std::uint64_t r, std::uint64_t p, std::uint64_t g) const;
  bool mandarPedaco(const Contexto& ctx, std::uint64_t rodada_, std::uint64_t pid_, std::uint64_t g,
                    std::uint64_t i, std::uint64_t total, base::ByteView pedaco);
  void mandarSemMudanca(const Contexto& ctx, std::uint64_t rodada_, std::uint64_t pid_,
                        std::uint64_t g);
  void laco();
  // Cancela o contexto fora do lock e acorda o laço.
  void acordar(const Contexto& c);

  std::mutex mu;
  std::condition_variable cv;
  std::thread tarefa;
  bool preparado = false;
  std::uint64_t rodada = 0;
  std::uint64_t pid = 0;
  bool credito = false;
  std::vector<voo> emVoo;
  Mudanca mud;
  LeitorDeCaptura leitor;
  bool parado = false;
  Contexto ctx;
  bool sinal = false;
  std::chrono::steady_clock::time_point inicio;
  std::map<std::string, Duracao, std::less<>> recusaEm;
  std::uint64_t gAtual = 0;
  std::uint64_t gConf = 0;
  bool temConf = false;
  bool desenhado = false;
  bool grande = false;
  bool ultimoGrande = false;
  std::deque<quadroMandado> mandados;

  std::map<std::string, std::uint64_t> recusas;
  std::uint64_t quadros = 0;
  std::uint64_t pedacos = 0;
  std::uint64_t semMudar = 0;
  std::uint64_t abandonos = 0;

  // Confirmou, PedirJa e avisos de recusa rodam em tarefas próprias; por ser
  // o último membro, é destruído primeiro e espera que terminem.
  Tarefas tarefas;
};

}  // namespace ruvo
