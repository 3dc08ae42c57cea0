#include "ruvo/video/video_confirma.h"

#include <array>
#include <thread>
#include <utility>

#include "base/secret.h"
#include "ruvo/comum/json_plano.h"

namespace ruvo {

namespace {

constexpr std::string_view kCorpoQueda = R"({"t":"video_caiu"})";

std::string corpoAnuncio(std::uint64_t g, std::uint64_t n) {
  return "{\"g\":" + std::to_string(g) + ",\"n\":" + std::to_string(n) + ",\"t\":\"video\"}";
}

std::string corpoRecusa(std::string_view por) {
  return "{\"por\":" + CitarJSON(por) + ",\"t\":\"recusado\"}";
}

// Corpo de uma confirmação: um objeto JSON cujo "t" é exatamente
// "video_visto". Como num leitor leniente, membros desconhecidos são pulados
// (seja qual for o valor), "t" null conta como ausente e o último "t" vale;
// um "t" que não seja texto torna o corpo inválido.
bool confirmacaoVisto(std::string_view corpo) {
  static constexpr std::array<std::string_view, 1> kChaves = {"t"};
  bool visto = false;
  const bool ok = LerObjetoIgnorandoOutras(corpo, kChaves, [&](std::size_t, const ValorJSON& v) {
    if (v.tipo == ValorJSON::Tipo::Nulo) return true;
    if (v.tipo != ValorJSON::Tipo::Texto) return false;
    visto = v.texto == "video_visto";
    return true;
  });
  return ok && visto;
}

}  // namespace

std::shared_ptr<ConfirmadorVideo> NovoConfirmadorVideo() {
  return std::make_shared<ConfirmadorVideo>();
}

void ConfirmadorVideo::prepararLocked() {
  if (!ctx) ctx = NovoContexto();
}

Instante ConfirmadorVideo::agoraLocked() { return Agora ? Agora() : AgoraDoSistema(); }

std::uint64_t ConfirmadorVideo::geracaoLocked() { return Geracao ? Geracao() : 0; }

std::uint64_t ConfirmadorVideo::rodadaLocked() {
  const std::uint64_t r = Servidor ? Servidor() : 0;
  return r == 0 ? 1 : r;
}

std::uint64_t ConfirmadorVideo::ultimoNumeroLocked() const {
  return anuncios.empty() ? 0 : anuncios.back().n;
}

Resultado<std::uint64_t> ConfirmadorVideo::sortearLocked() {
  std::array<std::uint8_t, 8> b{};
  for (;;) {
    const Erro e = Aleatorio ? Aleatorio(b) : base::RandomBytes(b);
    if (e) return e;
    const std::uint64_t n = base::GetU64BE(b.data()) & MascaraNumero;
    if (n != 0) return n;
  }
}

void ConfirmadorVideo::diario(std::string_view texto) {
  if (Diario) Diario(texto);
}

Erro ConfirmadorVideo::mandar(const Contexto& c, const controle& m) {
  return mandarCom(Cif, Enviar, Ajuda, Destino, c, m);
}

Erro ConfirmadorVideo::mandarCom(const std::shared_ptr<Cifrador>& cif, const EnvioSala& enviar,
                                 const std::string& ajuda, const std::string& destino,
                                 const Contexto& c, const controle& m) {
  CabecalhoCifra cab;
  cab.A = ajuda;
  cab.R = m.r;
  cab.P = m.p;
  cab.G = m.g;
  return cif->CifrarEEntregar(FamiliaControle, base::AsBytes(m.corpo), std::move(cab),
                              [&](base::ByteView env) { return enviar(c, destino, env); });
}

Anunciado ConfirmadorVideo::Anunciar() {
  std::unique_lock trava(mu);
  prepararLocked();
  if (parado) return {0, 0, ErrVideoParado};
  auto n = sortearLocked();
  if (!n) return {0, 0, n.error()};
  const std::uint64_t g = geracaoLocked();
  const std::uint64_t r = rodadaLocked();
  anuncios.push_back({g, *n, r});
  if (anuncios.size() > AnunciosGuardados) anuncios.pop_front();
  enviadoEm = agoraLocked();
  const Contexto c = ctx;
  trava.unlock();
  // Mesmo se o envio falhar, o anúncio fica registrado para Repetir.
  return {g, *n, mandar(c, {r, *n, g, corpoAnuncio(g, *n)})};
}

bool ConfirmadorVideo::Repetir() {
  std::unique_lock trava(mu);
  prepararLocked();
  const std::uint64_t g = geracaoLocked();
  if (parado || (temConf && gConf == g)) return false;
  const Instante agora = agoraLocked();
  if (enviadoEm && agora - *enviadoEm < IntervaloRepeticao) return false;
  for (auto a = anuncios.rbegin(); a != anuncios.rend(); ++a) {
    if (a->g != g) continue;
    const anuncioVideo anuncio = *a;
    enviadoEm = agora;
    const Contexto c = ctx;
    trava.unlock();
    return !mandar(c, {anuncio.rodada, anuncio.n, g, corpoAnuncio(g, anuncio.n)});
  }
  trava.unlock();
  return !Anunciar().erro;
}

void ConfirmadorVideo::Pedido(std::string_view, const Aberto& aberto) {
  (void)ReceberPedido(aberto);
}

Erro ConfirmadorVideo::recusar(std::unique_lock<std::mutex>& trava, const Erro& e) {
  ++recusas;
  trava.unlock();
  diario("confirmação de vídeo recusada: " + e.Text());
  return e;
}

Erro ConfirmadorVideo::ReceberPedido(const Aberto& aberto) {
  std::unique_lock trava(mu);
  prepararLocked();
  if (parado) return ErrVideoParado;
  const CabecalhoCifra& cab = aberto.Cabecalho;
  if (aberto.Familia != FamiliaPedido || !confirmacaoVisto(base::AsText(aberto.Claro)) || !cab.G ||
      !cab.P || *cab.P == 0) {
    return recusar(trava, ErrVideoConfirmacaoTorta);
  }
  bool mandado = false;
  for (const anuncioVideo& a : anuncios) {
    if (a.g == *cab.G && a.n == *cab.P) {
      mandado = true;
      break;
    }
  }
  if (!mandado) return recusar(trava, ErrVideoAnuncioNaoMandado);
  if (*cab.G != geracaoLocked()) return recusar(trava, ErrVideoTelaTrocada);

  const bool antes = temConf;
  gConf = *cab.G;
  temConf = true;
  trava.unlock();
  if (!antes) diario("o celular confirmou que desenhou o vídeo da tela");
  // Tarefa própria com cópia da função: não depende de o confirmador viver.
  if (Confirmou) tarefas.Lancar([f = Confirmou, g = *cab.G] { f(g); });
  return {};
}

bool ConfirmadorVideo::PrimeiroConfirmado() {
  std::lock_guard trava(mu);
  return temConf;
}

bool ConfirmadorVideo::GeracaoConfirmada(std::uint64_t g) {
  std::lock_guard trava(mu);
  return temConf && gConf == g;
}

bool ConfirmadorVideo::AvisarRecusa(std::string_view por) {
  std::unique_lock trava(mu);
  prepararLocked();
  if (parado) return false;
  const Instante agora = agoraLocked();
  const auto visto = recusaEm.find(por);
  if (visto != recusaEm.end() && agora - visto->second < IntervaloRecusa) return false;
  recusaEm.insert_or_assign(std::string(por), agora);
  const controle m{rodadaLocked(), ultimoNumeroLocked(), geracaoLocked(), corpoRecusa(por)};
  const Contexto c = ctx;
  trava.unlock();

  // Selado e mandado em tarefa própria, na ordem dos contadores, com cópias
  // de tudo o que usa: o erro de envio de um aviso não interessa a ninguém.
  tarefas.Lancar([cif = Cif, enviar = Enviar, ajuda = Ajuda, destino = Destino, c, m] {
    (void)mandarCom(cif, enviar, ajuda, destino, c, m);
  });
  return true;
}

Erro ConfirmadorVideo::AvisarQueda() {
  std::unique_lock trava(mu);
  prepararLocked();
  if (parado) return ErrVideoParado;
  const controle m{rodadaLocked(), ultimoNumeroLocked(), geracaoLocked(), std::string(kCorpoQueda)};
  const Contexto c = ctx;
  trava.unlock();
  return mandar(c, m);
}

void ConfirmadorVideo::aposentar() {
  Contexto c;
  {
    std::lock_guard trava(mu);
    prepararLocked();
    if (parado) return;
    parado = true;
    c = ctx;
  }
  Cancelar(c);
}

void ConfirmadorVideo::Parar() {
  Contexto c;
  {
    std::lock_guard trava(mu);
    prepararLocked();
    if (parado) return;
    parado = true;
    c = ctx;
  }
  Cancelar(c);
  if (Cif) Cif->Apagar();
}

std::uint64_t ConfirmadorVideo::Recusas() {
  std::lock_guard trava(mu);
  return recusas;
}

}  // namespace ruvo
