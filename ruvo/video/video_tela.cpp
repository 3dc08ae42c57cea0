#include "ruvo/video/video_tela.h"

#include <string>
#include <thread>

namespace ruvo {

namespace {

// A imagem é RGBA de 8 bits por canal quando existe e o buffer cobre as
// linhas que declara; o tamanho (par, positivo) é conferido pelo compressor.
Erro comoRGBA(const Imagem& im) {
  if (!im || im->L < 0 || im->A < 0 || im->Passo < 4 * im->L) return ErrVideoNaoRGBA;
  if (im->L > 0 && im->A > 0) {
    const std::size_t minimo =
        static_cast<std::size_t>(im->Passo) * static_cast<std::size_t>(im->A - 1) +
        4 * static_cast<std::size_t>(im->L);
    if (im->Pix.size() < minimo) return ErrVideoNaoRGBA;
  }
  return Erro();
}

}  // namespace

Instante TelaEmVideo::agora() const { return Agora ? Agora() : AgoraDoSistema(); }

Resultado<std::shared_ptr<Compressor>> TelaEmVideo::compLocked(int w, int h) {
  std::shared_ptr<Compressor> atual = comp.load();
  if (atual && l == w && a == h) return atual;
  if (atual) {
    atual->Fechar();
    comp.store(nullptr);
  }
  if (!NovoComp) return ErrNenhumCompressor;
  auto novo = NovoComp(w, h);
  if (!novo.ok()) return novo.error();
  if (!*novo) return ErrNenhumCompressor;
  // Todo compressor novo começa com um quadro-chave.
  (*novo)->PedirChave();
  comp.store(*novo);
  l = w;
  a = h;
  return *novo;
}

Erro TelaEmVideo::Ensaiar() {
  std::lock_guard g(mu);
  if (fechado) return ErrCompressorFechado;
  if (!Captura) return ErrVideoSemCaptura;
  inicio = agora();
  Erro ultimo = ErrVideoEnsaioSemChave;
  const int limite = MaxEnsaio > 0 ? MaxEnsaio : MaxEnsaioPadrao;
  for (int i = 0; i < limite; ++i) {
    auto im = Captura->Quadro(monitor);
    if (!im.ok()) {
      ultimo = im.error();
      continue;
    }
    if (Erro e = comoRGBA(*im)) return e;
    auto c = compLocked((*im)->L, (*im)->A);
    if (!c.ok()) return c.error();
    // Quadro i a 30 quadros por segundo.
    const Duracao t(static_cast<std::int64_t>(i) * 1'000'000'000 / 30);
    auto saida = (*c)->Comprimir(*im, t);
    if (!saida.ok()) {
      ultimo = saida.error();
      continue;
    }
    if (saida->empty()) {
      ultimo = ErrVideoEnsaioSemChave;
      continue;
    }
    if (Erro e = ConferirSaidaH264(*saida, true)) {
      return Erro::Wrap("vídeo: o ensaio saiu fora do contrato: %w", e);
    }
    // O primeiro quadro de verdade também é chave.
    (*c)->PedirChave();
    seguidas = 0;
    caiu = false;
    return Erro();
  }
  return Erro::Wrap(
      "vídeo: o ensaio não tirou um quadro-chave em " + std::to_string(limite) + " tentativas: %w",
      ultimo);
}

base::Bytes TelaEmVideo::Quadro(std::int64_t) {
  std::lock_guard g(mu);
  if (fechado || caiu) return {};
  if (!Captura) {
    falhouLocked(ErrVideoSemCaptura);
    return {};
  }
  auto im = Captura->Quadro(monitor);
  if (!im.ok()) {
    falhouLocked(im.error());
    return {};
  }
  if (Erro e = comoRGBA(*im)) {
    falhouLocked(e);
    return {};
  }
  auto c = compLocked((*im)->L, (*im)->A);
  if (!c.ok()) {
    falhouLocked(c.error());
    return {};
  }
  auto saida = (*c)->Comprimir(*im, agora() - inicio);
  if (!saida.ok()) {
    falhouLocked(saida.error());
    return {};
  }
  // Quem escreve zera as falhas por Escreveu; aqui só se contam as vazias.
  if (saida->empty()) falhouLocked(ErrVideoSemQuadro);
  return std::move(*saida);
}

void TelaEmVideo::falhouLocked(const Erro& erro) {
  ++seguidas;
  const int limite = MaxSeguidas > 0 ? MaxSeguidas : MaxSeguidasPadrao;
  if (seguidas < limite || caiu || fechado) return;
  caiu = true;
  if (!aoCair) return;
  // Numa thread própria, fora do lock: quem recebe pode parar o vídeo. A
  // thread só toca as suas cópias.
  tarefas.Lancar(
      [cb = aoCair, e = Erro::Wrap(std::to_string(seguidas) + " falhas seguidas, a última: %w",
                                   erro)] { cb(e); });
}

void TelaEmVideo::Escreveu() {
  std::lock_guard g(mu);
  seguidas = 0;
}

void TelaEmVideo::ErroEscrita(const Erro& erro) {
  std::lock_guard g(mu);
  falhouLocked(erro);
}

void TelaEmVideo::TrocarTela(int m) { PedirChave(m); }

// Sem mu: o quadro em curso o segura durante a captura e a compressão. O
// compressor trocado no meio já nasce pedindo chave.
void TelaEmVideo::PedirChave(int m) {
  if (m >= 0) monitor.store(m);
  if (auto c = comp.load()) c->PedirChave();
}

void TelaEmVideo::AoCair(std::function<void(const Erro&)> cb) {
  std::lock_guard g(mu);
  aoCair = std::move(cb);
}

void TelaEmVideo::Fechar() {
  std::lock_guard g(mu);
  if (fechado) return;
  fechado = true;
  if (auto c = comp.exchange(nullptr)) c->Fechar();
  if (auto* f = dynamic_cast<CapturaFechavel*>(Captura.get())) f->Fechar();
}

void VideoDaTela::fecharTela() {
  std::call_once(fechar, [this] {
    if (Tela) Tela->Fechar();
  });
}

Erro VideoDaTela::Iniciar(std::string_view quemPede, base::ByteView k) {
  // Sem fonte da sala nenhum quadro sairia: dizer que o vídeo começou
  // deixaria o celular esperando uma imagem que nunca chega.
  if (!Fonte) {
    fecharTela();
    return ErrVideoSemFonte;
  }
  if (Erro e = Tela->Ensaiar()) {
    fecharTela();
    return Erro::Wrap("o vídeo não abriu neste computador: %w", e);
  }
  return Fonte->Iniciar(quemPede, k);
}

void VideoDaTela::Parar() {
  if (Fonte) Fonte->Parar();
  fecharTela();
}

void VideoDaTela::TrocarTela(std::uint64_t g, int monitor) {
  Tela->TrocarTela(monitor);
  if (auto* t = dynamic_cast<TrocaDeTelaVideo*>(Fonte.get())) t->TrocarTela(g, monitor);
}

void VideoDaTela::AoCair(std::function<void(const Erro&)> cb) { Tela->AoCair(std::move(cb)); }

}  // namespace ruvo
