// O programa: escolhe o modo pela linha de comando (confirmar e instalar,
// instalar, desinstalar, ou uma ajuda aberta por um link do Zunto), guarda o
// diário, mostra as caixas e, no modo de ajuda, monta os componentes, roda
// uma sessão e termina o processo com o motivo que ela entregar.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/thread.h"
#include "roomclient/log.h"
#include "ruvo/comandos/injetor.h"
#include "ruvo/comum/canal.h"
#include "ruvo/fotos/codificador.h"
#include "ruvo/ligacao/fonte_video.h"
#include "ruvo/ligacao/ligacao.h"
#include "ruvo/plataforma/plataforma.h"
#include "ruvo/sessao/avisos.h"
#include "ruvo/sessao/sessao.h"
#include "ruvo/tela/captura.h"
#include "ruvo/tela/tela.h"
#include "ruvo/video/video_tela.h"

namespace ruvo {
// Gravado na compilação (ruvo/cmd/ruvo/CMakeLists.txt); vazio: sem Zunto.
extern const char* const EnderecoDoZunto;
}  // namespace ruvo

namespace {

namespace plat = ruvo::plataforma;

constexpr std::string_view Versao =
    "programa aberto pelo Zunto (versão 1.08.1 (27/11): retomada segura (fecha antiga, repete "
    "só vaga ocupada, Parar e atalho cancelam e avisam o Zunto))";
constexpr std::string_view PerguntaInstalar =
    "Instalar o programa de ajuda remota da VEXA para este usuário do Windows?\n\nNão precisa de "
    "administrador, não liga junto com o Windows e só funciona quando você aceitar uma ajuda.";
constexpr std::string_view Instalado =
    "Instalado. Agora volte ao Zunto e peça a ajuda de novo.\n\nPara remover: Configurações > "
    "Aplicativos.";
constexpr std::string_view Removido = "Programa de controle remoto da VEXA removido deste usuário.";
constexpr std::string_view PrefixoLink = "vexa-zunto:";
constexpr auto Periodo = std::chrono::milliseconds(250);

void diario(std::string_view texto) { plat::Diario(texto); }

int aviso(std::string_view texto, std::uint32_t estilo) {
  return plat::Aviso(texto, estilo | plat::CaixaNaFrente);
}

// Registra o motivo, mostra o texto da pessoa e sai já: a sessão terminou o
// seu fim antes de entregar o motivo, e nada mais deve rodar (nem os
// destrutores estáticos, com tarefas da sessão ainda vivas).
[[noreturn]] void falhou(const ruvo::Motivo& motivo, int codigo) {
  diario("fim: " + motivo);
  const ruvo::TextoPessoa t = ruvo::TextoParaPessoa(motivo);
  if (t.mostrar) aviso(t.texto, plat::CaixaParada);
  std::_Exit(codigo);
}

void instalar() {
  auto r = plat::Instalar();
  if (!r) {
    aviso("Não consegui instalar: " + r.error().Text(), plat::CaixaErro);
    std::_Exit(1);
  }
  diario("instalado em " + *r);
  aviso(Instalado, plat::CaixaInformacao);
}

void desinstalar() {
  if (ruvo::Erro e = plat::Desinstalar()) {
    aviso("Não consegui desinstalar: " + e.Text(), plat::CaixaErro);
    std::_Exit(1);
  }
  aviso(Removido, plat::CaixaInformacao);
}

bool ehLink(std::string_view arg) {
  return arg.size() >= PrefixoLink.size() &&
         base::EqualFold(arg.substr(0, PrefixoLink.size()), PrefixoLink);
}

[[noreturn]] void rodar(std::string link) {
  // O diagnóstico do cliente da sala (em inglês) não vai para o diário nem
  // para a saída de erro, onde a área virtual mostra as caixas: é descartado.
  roomclient::SetLogSink([](std::string_view, const std::vector<roomclient::LogField>&) {});
  diario(Versao);
  const std::string servidor = ruvo::EnderecoDoZunto;
  if (servidor.empty()) falhou(ruvo::MotivoSemEndereco, 3);
  if (!plat::InstanciaUnica()) falhou(ruvo::MotivoOutraInstancia, 0);
  plat::Preparar(diario);

  auto parada = std::make_shared<ruvo::Canal<ruvo::Motivo>>(1);

  auto lig = std::make_shared<ruvo::ligacao::Real>();
  lig->Servidor = servidor;
  lig->Monitores = plat::Monitores;
  lig->Video = true;
  // ConectarSala vazio: a entrada usa o cliente da sala com as opções padrão.
  if (plat::SalaSoNoLoopback()) {
    lig->ConectarSala = [](std::string_view url, std::string_view token,
                           roomclient::RoomCallback cb) {
      roomclient::JoinOptions o;
      o.LoopbackOnly = true;
      return roomclient::ConnectToRoomWithToken(url, token, std::move(cb), o);
    };
  }

  auto capVideo = plat::NovaCapturaVideo([](std::string_view onde, const ruvo::Erro& e) {
    diario("captura do vídeo: " + std::string(onde) + ": " + e.Text());
  });
  auto comPonteiro = std::make_shared<ruvo::CapturaComPonteiro>();
  comPonteiro->Captura = capVideo;
  comPonteiro->Ponteiro = plat::PonteiroDoSistema;
  comPonteiro->Monitores = plat::Monitores;
  auto bomba = std::make_shared<ruvo::TelaEmVideo>();
  bomba->Captura = comPonteiro;
  bomba->NovoComp = plat::FabricaCompressor(diario);
  // O tamanho anunciado do vídeo: o do primeiro monitor.
  int largura = 1920, altura = 1080;
  if (const auto ms = plat::Monitores(); !ms.empty()) {
    largura = ms[0].L;
    altura = ms[0].A;
  }
  auto fonte = std::make_shared<ruvo::ligacao::FonteVideoSala>();
  fonte->Lig = lig;
  fonte->L = largura;
  fonte->A = altura;
  fonte->Quadros = [bomba](std::int64_t n) { return bomba->Quadro(n); };
  fonte->Erro = [bomba](const ruvo::Erro& e) { bomba->ErroEscrita(e); };
  fonte->Saiu = [bomba] { bomba->Escreveu(); };
  fonte->PedirChave = [bomba](int monitor) { bomba->PedirChave(monitor); };
  auto video = std::make_shared<ruvo::VideoDaTela>();
  video->Tela = bomba;
  video->Fonte = fonte;

  ruvo::FuncaoTela tela = [] { return ruvo::Tela{plat::Monitores(), 0}; };
  auto ui = plat::NovaUI();
  auto inj = plat::NovoInjetor(tela);

  ruvo::Config cfg;
  cfg.Servidor = servidor;
  cfg.UI = ui;
  cfg.Lig = lig;
  cfg.Inj = inj;
  cfg.Tela = tela;
  cfg.Cursor = plat::PosicaoDoCursor;
  cfg.Sair = [parada](const ruvo::Motivo& m) { parada->TentarEnviar(m); };
  cfg.PedirVida = [lig](const ruvo::PedidoVida& p) { return lig->PedirVida(p); };
  cfg.AvisarParar = [lig](const ruvo::PedidoVida& p) { return lig->AvisarParar(p); };
  cfg.Diario = diario;
  cfg.Captura = plat::NovaCapturaFotos();
  cfg.Cod = std::make_shared<ruvo::CodificadorJPEG>();
  cfg.Video = video;
  auto sessao = ruvo::NovaSessao(std::move(cfg));

  // A sessão vive até o processo acabar; a partida roda ao lado do laço.
  base::Detach(std::thread([sessao, link = std::move(link)] { sessao->Iniciar(link); }));

  // Tiques de 250 ms em fase fixa; os que vencem durante um Passo caem.
  auto proximo = std::chrono::steady_clock::now() + Periodo;
  for (;;) {
    const auto falta = proximo - std::chrono::steady_clock::now();
    if (auto motivo = parada->Receber(falta > falta.zero() ? falta : falta.zero())) {
      const auto [obedecidos, recusados] = sessao->Contagem();
      diario("comandos obedecidos: " + std::to_string(obedecidos) +
             ", barrados: " + std::to_string(recusados));
      if (const std::uint64_t b = ruvo::Bloqueados(); b > 0) {
        diario("o Windows bloqueou " + std::to_string(b) +
               " comando(s): provavelmente janela de administrador na frente");
      }
      falhou(*motivo, 0);
    }
    if (std::chrono::steady_clock::now() < proximo) continue;
    sessao->Passo();
    const auto agora = std::chrono::steady_clock::now();
    while (proximo <= agora) proximo += Periodo;
  }
}

}  // namespace

int main(int argc, char** argv) {
  plat::ConscienciaDeDPI();
  const std::vector<std::string> args = plat::Argumentos(argc, argv);
  if (args.size() == 1 && args[0] == "--desinstalar") {
    desinstalar();
    return 0;
  }
  if (args.size() == 1 && args[0] == "--instalar") {
    instalar();
    return 0;
  }
  if (args.empty()) {
    if (aviso(PerguntaInstalar, plat::CaixaPergunta) == plat::BotaoSim) instalar();
    return 0;
  }
  if (args.size() == 1 && ehLink(args[0])) rodar(std::string(args[0]));
  return 2;
}
