// A área de trabalho virtual: o desktop em memória das máquinas sem Windows
// (esta, a integração contínua, a demonstração). Guarda monitores, ponteiro,
// botões e teclas seguros, o texto digitado e a faixa; aplica os registros
// INPUT de 40 bytes como o SendInput aplicaria; desenha cada monitor em RGBA,
// para que a entrada remota mude visivelmente a captura seguinte.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/comandos/injetor.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/tela/imagem.h"
#include "ruvo/tela/tela.h"

namespace ruvo::area_virtual {

inline const Erro ErrMonitoresInvalidos = Erro::New("área virtual: monitores inválidos");
inline const Erro ErrMonitorForaDaArea = Erro::New("área virtual: monitor não existe");
inline const Erro ErrDuplicacaoVirtual = Erro::New("área virtual: duplicação da tela indisponível");

// Variável de ambiente com o arranjo inicial; ausente: um 1920 × 1080.
inline constexpr const char* VariavelMonitores = "RUVO_MONITORES";
// Variável de ambiente que, com "falha", começa com a duplicação da tela (a
// captura do vídeo) indisponível, como numa máquina sem ela.
inline constexpr const char* VariavelDuplicacao = "RUVO_DUPLICACAO";

// "LxA+X+Y" separados por vírgula, o primeiro é o principal; "+X+Y" pode
// faltar (0, 0) e X, Y podem ser negativos ("1280x1024-1280+0"). Lados de 1
// a 16384, no máximo 16 monitores, sem sobreposição.
Resultado<std::vector<Monitor>> LerMonitores(std::string_view texto);
// O contrário de LerMonitores.
std::string EscreverMonitores(const std::vector<Monitor>& monitores);

// Altura da faixa vermelha, em pixels, no topo do monitor principal.
inline constexpr int AlturaFaixa = 40;

// Retrato do estado, para o controle e os testes.
struct Estado {
  std::vector<Monitor> Monitores;
  Ponto Ponteiro;
  std::vector<std::string> Botoes;    // "esq", "dir", "meio" seguros
  std::vector<std::uint16_t> Teclas;  // teclas virtuais seguras
  std::string Texto;                  // digitado até agora (UTF-8)
  std::int64_t Roda = 0;              // soma das quantias da roda
  bool FaixaMostrada = false;         // MostrarFaixa sem TirarFaixa
  bool FaixaEscondida = false;        // escondida de fora (controle)
  std::string TextoFaixa;             // o rótulo da faixa
  bool AtalhoRegistrado = false;      // callback do atalho presente
  bool Bloqueada = false;             // injeções recusadas
  std::uint64_t Injetados = 0;        // registros aplicados
  bool DuplicacaoQuebrada = false;    // a captura do vídeo falha
  Instante UltimaInjecao{};           // quando o último registro foi aplicado
  std::uint32_t Marca = 0;            // bloco de medição mostrado (0: nenhum)
  Ponto Janela;                       // deslocamento da janela, em pixels
};

class Area {
 public:
  // A área do processo, criada no primeiro uso com os monitores de
  // RUVO_MONITORES (inválidos ou ausentes: um 1920 × 1080).
  static Area& DoProcesso();

  // Monitores vazios ou inválidos: um 1920 × 1080. O relógio (vazio: o do
  // sistema) data as injeções e as marcas, para a bancada medir atrasos.
  explicit Area(std::vector<Monitor> monitores = {}, Relogio agora = {});
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  std::vector<Monitor> Monitores();
  // Troca o arranjo (inválido: ErrMonitoresInvalidos, nada muda). O ponteiro
  // fica preso dentro da nova área.
  Erro TrocarMonitores(std::vector<Monitor> monitores);

  // Um registro INPUT (ruvo/injetor.h); falso quando a área está bloqueada
  // (como o SendInput que insere 0 eventos) ou o registro é inválido.
  // Mouse absoluto na área virtual: a coordenada 0..65535 volta a pixel pelo
  // inverso de NormalizarVirtual. Teclado: tecla virtual segura/solta;
  // Unicode descendo acrescenta o caractere (pares substitutos juntados);
  // Backspace (0x08) apaga o último caractere, Enter (0x0D) quebra linha.
  bool Aplicar(const RegistroEntrada& r);
  // Recusar (ou voltar a aceitar) as injeções: janela de administrador na
  // frente.
  void Bloquear(bool sim);

  // A duplicação da tela (só a captura do vídeo) passa a falhar, ou volta.
  void QuebrarDuplicacao(bool sim);
  bool DuplicacaoQuebrada();

  // Marca de medição: com n ≥ 1, o monitor principal passa a mostrar um
  // bloco da cor de n (desenho.h); 0 tira o bloco. Dá o instante da troca.
  Instante Marcar(std::uint32_t n);
  // Desloca a janela do monitor principal (dx, dy) pixels da posição de
  // sempre: uma janela arrastada, para medir a tela em movimento.
  void MoverJanela(int dx, int dy);

  // A pessoa mexe o mouse local: o ponteiro vai para (x, y), preso na área.
  void MouseLocal(int x, int y);
  Ponto Ponteiro();

  // A faixa. As funções dadas são chamadas sem nenhum lock da área, na tarefa
  // de quem aperta (ApertarParar / ApertarAtalho).
  void MostrarFaixa(std::string texto, std::function<void()> parar);
  // Guarda o callback do atalho, só com a faixa mostrada (senão nullopt), e
  // dá a senha deste registro: DesfazerAtalho com ela só apaga este, nunca
  // um registro mais novo.
  std::optional<std::uint64_t> RegistrarAtalho(std::function<void()> atalho);
  void DesfazerAtalho(std::uint64_t senha);
  void TirarFaixa();
  void EsconderFaixa(bool sim);
  bool FaixaVisivel();
  // Falso quando não há faixa mostrada (ou callback).
  bool ApertarParar();
  bool ApertarAtalho();

  // Desenha o monitor i: fundo, uma janela com título, um relógio
  // HH:MM:SS (muda a cada segundo, hora local), o texto digitado e, no
  // principal, a faixa vermelha com o rótulo enquanto visível. Sem ponteiro.
  Resultado<Imagem> Desenhar(int i);

  Estado Ler();

 private:
  std::mutex mu;
  const Relogio relogio;
  std::vector<Monitor> mon;
  Ponto ponteiro;
  std::set<std::string> botoes;
  std::set<std::uint16_t> teclas;
  std::u16string texto;
  std::int64_t roda = 0;
  bool faixa = false;
  bool escondida = false;
  std::string textoFaixa;
  std::function<void()> parar;
  std::function<void()> atalho;
  std::uint64_t senhaAtalho = 0;  // muda a cada registro e a cada TirarFaixa
  bool bloqueada = false;
  bool duplicacaoQuebrada = false;
  std::uint64_t injetados = 0;
  Instante ultimaInjecao{};
  std::uint32_t marca = 0;
  Ponto janela;
  char16_t altoPendente = 0;  // metade alta de um par substituto
};

}  // namespace ruvo::area_virtual
