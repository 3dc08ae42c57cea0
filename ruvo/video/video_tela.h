// A bomba de vídeo da tela: captura o monitor mostrado, comprime com um
// compressor H.264 feito para o tamanho da captura e entrega o quadro à fonte
// de vídeo da sala, que a chama a cada tique. Antes de começar, um ensaio
// exige um quadro-chave válido; falhas seguidas demais derrubam o vídeo, e a
// queda é avisada uma vez.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/bytes.h"
#include "ruvo/comum/erro.h"
#include "ruvo/comum/relogio.h"
#include "ruvo/comum/tarefas.h"
#include "ruvo/tela/captura.h"
#include "ruvo/tela/imagem.h"
#include "ruvo/video/compressor.h"
#include "ruvo/video/video.h"

namespace ruvo {

inline const Erro ErrVideoSemCaptura = Erro::New("vídeo: sem captura");
inline const Erro ErrVideoNaoRGBA = Erro::New("vídeo: a captura não entregou RGBA");
inline const Erro ErrVideoEnsaioSemChave =
    Erro::New("vídeo: o ensaio não tirou um quadro-chave válido");
inline const Erro ErrVideoSemFonte = Erro::New("vídeo: sem fonte de vídeo da sala");
inline const Erro ErrVideoSemQuadro = Erro::New("vídeo: o compressor não devolveu quadro");

// Um compressor novo para l × a.
using NovoCompressor = std::function<Resultado<std::shared_ptr<Compressor>>(int l, int a)>;

class TelaEmVideo {
 public:
  static constexpr int MaxSeguidasPadrao = 30;
  static constexpr int MaxEnsaioPadrao = 10;

  // Preenchidos por quem cria, antes do uso.
  std::shared_ptr<ruvo::Captura> Captura;
  NovoCompressor NovoComp;
  int MaxSeguidas = 0;  // ≤ 0: 30
  int MaxEnsaio = 0;    // ≤ 0: 10
  Relogio Agora;        // vazio: o do sistema

  // O ensaio: dentro do limite de tentativas, um quadro-chave válido.
  Erro Ensaiar();
  // Um quadro (vazio: nada neste tique); n, o tique de quem chama, não é usado.
  base::Bytes Quadro(std::int64_t n);
  // O quadro foi escrito na trilha: zera as falhas seguidas.
  void Escreveu();
  // A escrita falhou: conta como falha.
  void ErroEscrita(const Erro& erro);
  // TrocarTela e PedirChave nunca esperam o quadro em curso: quem pede
  // chave é a leitura de RTCP da trilha, que não pode parar 20 ms a cada
  // perda de imagem.
  void TrocarTela(int monitor);
  // monitor ≥ 0 também troca de monitor; −1 mantém.
  void PedirChave(int monitor);
  // Chamada numa thread própria, uma vez por queda.
  void AoCair(std::function<void(const Erro&)> cb);
  // Fecha de vez: o compressor e, se ela se fecha, a captura.
  void Fechar();

 private:
  Resultado<std::shared_ptr<Compressor>> compLocked(int l, int a);
  void falhouLocked(const Erro& erro);
  Instante agora() const;

  std::mutex mu;
  // Escritos sob mu; lidos também sem ele pelos pedidos de chave.
  std::atomic<int> monitor{0};
  std::atomic<std::shared_ptr<Compressor>> comp;
  int l = 0;
  int a = 0;
  int seguidas = 0;
  bool caiu = false;
  std::function<void(const Erro&)> aoCair;
  Instante inicio{};
  bool fechado = false;

  // O aviso de queda roda numa tarefa própria; último membro, destruído
  // primeiro: espera que ela termine.
  Tarefas tarefas;
};

// A fonte de vídeo da sessão: ensaia a bomba e então liga a fonte da sala.
class VideoDaTela : public FonteVideo, public QuedaDeVideo, public TrocaDeTelaVideo {
 public:
  std::shared_ptr<TelaEmVideo> Tela;
  std::shared_ptr<FonteVideo> Fonte;

  Erro Iniciar(std::string_view quemPede, base::ByteView k) override;
  void Parar() override;
  void TrocarTela(std::uint64_t g, int monitor) override;
  void AoCair(std::function<void(const Erro&)> cb) override;

 private:
  void fecharTela();

  std::once_flag fechar;
};

}  // namespace ruvo
