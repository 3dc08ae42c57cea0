/*
 * Runs a whole help session: it turns a link into a pass, builds cipher, life check, gates and
 * image around it, joins the room, obeys commands and takes everything down at the end. Iniciar
 * passes a Partida through the setup steps, and Passo is the repeated check that feeds the machine
 * and calls its Tick. Room data goes through receber to the gates and then to the executor. The
 * end can come from another thread during setup, so the steps hand what they create to guardar and
 * fim undoes it. Fields shared between threads are read under mu.
 */
#include "ruvo/sessao/sessao.h"

#include <array>
#include <cstdio>

#include "ruvo/comandos/comando.h"
#include "ruvo/comum/json_plano.h"
#include "ruvo/sessao/link.h"

namespace ruvo {

namespace {

const std::string kEncerrouPeloPrograma = "ajuda encerrada pelo programa: ";

// Um pedido cujo corpo é um objeto JSON com "t" igual a "video_visto" (a
// mesma leitura leniente do confirmador).
bool ehVideoVisto(base::ByteView corpo) {
  static constexpr std::array<std::string_view, 1> kChaves = {"t"};
  bool visto = false;
  const std::string_view texto(reinterpret_cast<const char*>(corpo.data()), corpo.size());
  const bool ok = LerObjetoIgnorandoOutras(texto, kChaves, [&](std::size_t, const ValorJSON& v) {
    // Only a text value sets visto, so {"t":null} and {"t":5} both come out as not being a
    // video_visto.
    if (v.tipo == ValorJSON::Tipo::Nulo) return true;
    if (v.tipo != ValorJSON::Tipo::Texto) return false;
    visto = v.texto == "video_visto";
    return true;
  });
  return ok && visto;
}

// These commands depend on where things are on the screen, so pronto also asks that the phone has
// confirmed the current screen before letting them run.
bool posicional(const std::string& tipo) {
  return tipo == "mover" || tipo == "botao" || tipo == "roda";
}

std::string mascarar(std::string texto, const std::string& segredo) {
  // An empty secret is found at any position, so the loop below would insert asterisks without
  // end.
  if (segredo.empty()) return texto;
  // The search resumes three characters on, past the mask just written, so a secret made of
  // asterisks cannot match its own mask.
  for (std::size_t p = texto.find(segredo); p != std::string::npos;
       p = texto.find(segredo, p + 3)) {
    texto.replace(p, segredo.size(), "***");
  }
  return texto;
}

}  // namespace

std::string TextoMonitor(int i, const Monitor& m) {
  // Monitors count from zero inside and from one on screen: index 0 at 1920 by 1080 gives "Tela 1
  // — 1920 × 1080". snprintf cuts the text rather than overrun buf.
  char buf[96];
  std::snprintf(buf, sizeof buf, "Tela %d \u2014 %d \u00d7 %d", i + 1, static_cast<int>(m.L),
                static_cast<int>(m.A));
  return buf;
}

std::shared_ptr<Sessao> NovaSessao(Config cfg) { return std::make_shared<Sessao>(std::move(cfg)); }

Sessao::Sessao(Config c)
    : cfg(std::move(c)),
      agora(OuSistema(cfg.Agora)),
      vidaJa(std::make_shared<Canal<Vazio>>(1)),
      det(std::make_shared<DetectorMouseLocal>()) {
  M = Maquina::Nova(agora, [this](const Motivo& m) { fim(m); });
  ex = NovoExecutor(std::make_shared<observado>(cfg.Inj, det), [this] { return tela(); });
  // A guarda lê a vida de agora: sem vida, nada a conferir.
  ex->Guarda = [this]() -> Erro {
    std::shared_ptr<Vida> v;
    {
      // mu covers just the copy of the pointer. Valer runs without it, since it can set off the
      // cut callback built in montarVida.
      std::lock_guard l(mu);
      v = vida;
    }
    return v ? v->Valer() : Erro{};
  };
  ex->Pronto = [this](const Comando& cmd) { return pronto(cmd); };
}

Sessao::~Sessao() {
  // Solta o laço da vida, se ainda espera um tique.
  vidaJa->Fechar();
  // The close above has to come first: lacoVida is one of these tasks and could otherwise sleep
  // until its next tick while this line waits for it.
  tarefas.Esperar();
  portao->Fechar();
  // Os componentes morrem aqui, com a sessão inteira: esperam as próprias
  // tarefas, que já não entram nela.
  std::shared_ptr<Enviador> q, r;
  std::shared_ptr<ConfirmadorVideo> vc;
  {
    // The pointers are taken out under mu and released after it. The components' tasks call
    // Geracao, which locks mu, so waiting for those tasks with mu held could block for good.
    std::lock_guard l(mu);
    q = std::move(quad);
    r = std::move(reserva);
    vc = std::move(vconf);
  }
  // porta goes first because its Pedido function holds its own reference to the sender or the
  // confirmer; with that gone, the resets below can drop the last one.
  porta.reset();
  q.reset();
  r.reset();
  vc.reset();
}

void Sessao::diario(std::string_view texto) {
  if (cfg.Diario) cfg.Diario(texto);
}

EnvioSala Sessao::envio() {
  auto lig = cfg.Lig;
  // Sending data is an optional ability of the connection. An empty function comes back when it is
  // lacking. Otherwise the lambda keeps lig alive, because env is a bare pointer into the same
  // object.
  auto* env = dynamic_cast<EnviaDados*>(lig.get());
  if (env == nullptr) return {};
  return [lig, env](const Contexto& ctx, std::string_view destino, base::ByteView dados) {
    return env->EnviarDados(ctx, destino, dados);
  };
}

std::shared_ptr<Enviador> Sessao::novoEnviador(const std::shared_ptr<Cifrador>& cif, const Passe& p,
                                               const std::shared_ptr<Vida>& v) {
  auto e = std::make_shared<Enviador>();
  e->Cif = cif;
  e->Ajuda = p.Ajuda;
  e->Destino = p.QuemPede;
  e->Captura = cfg.Captura;
  e->Cod = cfg.Cod;
  e->Enviar = envio();
  // Captures the machine itself and not the session, so this check does not depend on the session
  // being alive.
  e->Liberado = [m = M] { return m->Liberado(); };
  e->Diario = cfg.Diario;
  e->Monitor = [this] {
    std::lock_guard l(mu);
    return mostrado;
  };
  e->Geracao = [this] { return Geracao(); };
  e->PedirJa = pelaPorta([](Sessao* se) { se->pedirVidaJa(); });
  e->Confirmou = pelaPorta([](Sessao* se, std::uint64_t g) { se->confirmouTela(g); });
  if (v) {
    e->Guarda = [v] { return v->Valer(); };
    e->Servidor = [v] { return v->Rodada(); };
  } else {
    // With no life check there are no server rounds to follow, so the round stays fixed at 1.
    e->Servidor = [] { return std::uint64_t{1}; };
  }
  e->Preparar();
  return e;
}

std::shared_ptr<ConfirmadorVideo> Sessao::novoConfirmador(const std::shared_ptr<Cifrador>& cif,
                                                          const Passe& p) {
  auto c = NovoConfirmadorVideo();
  c->Cif = cif;
  c->Ajuda = p.Ajuda;
  c->Destino = p.QuemPede;
  c->Enviar = envio();
  c->Geracao = [this] { return Geracao(); };
  c->Diario = cfg.Diario;
  c->Confirmou = pelaPorta([](Sessao* se, std::uint64_t g) { se->confirmouTela(g); });
  c->Agora = agora;
  return c;
}

// What the setup steps pass to one another during Iniciar. It lives on that call's stack; whatever
// must last longer is stored in the session.
struct Sessao::Partida {
  LinkLido lido;
  Passe p;
  std::shared_ptr<Abridor> ab;
  std::shared_ptr<Cifrador> cif;
  // A cópia da K para o vídeo: zerada quando a partida acaba, por qualquer
  // caminho.
  base::SecretBytes chaveVideo;
  bool videoQuer = false;
  std::shared_ptr<Vida> v;
  std::shared_ptr<PorteiroCifrado> pc;
};

void Sessao::Iniciar(std::string_view link) {
  Partida pt;
  // A false step means the end was already requested or has already happened, so there is nothing
  // to report here. The order matters: the gates and the image path must exist before
  // entrarNaSala, because data can arrive as soon as the room is joined.
  if (!lerLink(link, pt) || !trocar(pt) || !montarCifra(pt) || !montarVida(pt)) return;
  montarPorteiro(pt);
  if (!montarImagem(pt) || !entrarNaSala(pt) || !ligarImagem(pt)) return;
  mostrarFaixa(pt);
  // Runs one pass at once so the banner is recorded without waiting for the next periodic one;
  // until then Liberado refuses commands.
  Passo();
}

bool Sessao::desmontandoJa() {
  std::lock_guard l(mu);
  return desmontando;
}

bool Sessao::lerLink(std::string_view link, Partida& pt) {
  auto lido = LerLink(link, cfg.Servidor);
  if (!lido) {
    diario("link recusado: " + lido.error().Text());
    fim(MotivoLinkInvalido);
    return false;
  }
  pt.lido = std::move(*lido);
  diario("pedido recebido do Zunto");
  // Both events are applied back to back, so the 15 s of LimiteTroca start here and cover the
  // exchange and the rest of the setup until Entrou.
  M->Aplicar(Abriu);
  M->Aplicar(Aceitou);
  return M->Estado() != Encerrado;
}

bool Sessao::trocar(Partida& pt) {
  auto troca = cfg.Lig->Trocar(pt.lido.Bilhete);
  // An empty QuemPede counts as an unreadable pass: the gates compare senders with it and would
  // refuse everyone.
  if (!troca || troca->QuemPede.empty()) {
    const Motivo r = !troca ? MotivoDaTroca(troca.error()) : MotivoIlegivel;
    diario("troca do pedido falhou: " + r);
    M->Encerrar(r);
    return false;
  }
  pt.p = std::move(*troca);
  // Um fim durante a troca (o passo vê a troca demorar): nada mais a montar.
  if (M->Estado() == Encerrado) return false;
  // The names are compared only when the link carries one, and they must then match exactly.
  if (!pt.lido.Nome.empty() && pt.lido.Nome != pt.p.NomeQuemPede) {
    diario("nome do link diferente do nome do Zunto");
    M->Encerrar(MotivoNomeNaoBate);
    return false;
  }
  if (pt.p.Chave.size() != 32 || pt.p.Ajuda.empty()) {
    diario(
        "o Zunto não mandou a chave de proteção da ajuda: troca recusada, ninguém vai mexer no "
        "computador");
    M->Encerrar(MotivoSemChave);
    return false;
  }
  return true;
}

bool Sessao::montarCifra(Partida& pt) {
  Passe& p = pt.p;
  auto abridor = NovoAbridor(p.Chave.view(), p.Ajuda, {FamiliaComando, FamiliaPedido});
  pt.videoQuer = cfg.Video && p.Video;
  bool estragada = !abridor;
  // A sending cipher is built only if there is something to send: video wanted by both sides, or
  // photos with capture and encoder both present. Otherwise cif stays null and montarImagem sets
  // nothing up.
  if (abridor && (pt.videoQuer || (cfg.Captura && cfg.Cod))) {
    auto c = NovoCifrador(p.Chave.view(), {FamiliaFoto, FamiliaControle});
    if (c) {
      pt.cif = *c;
    } else {
      estragada = true;
    }
  }
  // The video's copy must be taken before the wipe on the next line, which comes before the error
  // check so that the pass loses its key on the failing path too.
  if (abridor && pt.cif && pt.videoQuer) pt.chaveVideo = p.Chave.Copy();
  p.Chave.Wipe();
  if (estragada) {
    diario("a chave de proteção da ajuda veio estragada: troca recusada");
    M->Encerrar(MotivoSemChave);
    return false;
  }
  pt.ab = std::shared_ptr<Abridor>(std::move(*abridor));
  return guardar(abre, pt.ab, [](const std::shared_ptr<Abridor>& a) { a->Apagar(); });
}

bool Sessao::montarVida(Partida& pt) {
  const Passe& p = pt.p;
  const bool credenciais = !p.VidaConexao.empty() && !p.VidaSegredo.empty();
  if (credenciais) {
    std::lock_guard l(mu);
    // Kept so that fim can report a local stop. Once teardown has begun, fim has already taken and
    // wiped its copy, and storing another would leave the secret behind.
    if (!desmontando) pedidoVida = PedidoVida{p.Ajuda, p.VidaConexao, p.VidaSegredo, 0};
  }

  FabricaVida fabrica = cfg.Vida;
  // With PedirVida set, the credentials are mandatory and NovaVida fills in for a missing factory.
  // Without it, a factory in cfg.Vida is still used, but no request loop starts. With neither, v
  // stays null and the guards have nothing to check.
  if (cfg.PedirVida) {
    if (!credenciais) {
      diario(
          "o Zunto não mandou a confirmação contínua da ajuda: troca recusada, ninguém vai mexer "
          "no computador");
      M->Encerrar(MotivoSemChave);
      return false;
    }
    if (!fabrica) {
      fabrica = [rel = cfg.RelogioVida](std::string a, std::string c,
                                        std::function<void(const Erro&)> cortar) {
        return NovaVida(std::move(a), std::move(c), rel, std::move(cortar));
      };
    }
  }
  if (fabrica) {
    // O corte pode vir de dentro de um lock de quem chamou Valer: o fim vai
    // numa tarefa nova.
    pt.v = fabrica(p.Ajuda, p.VidaConexao, [this](const Erro& e) {
      diario(kEncerrouPeloPrograma + e.Text());
      const Motivo r = e.Is(ErrZuntoMandouEncerrar) ? MotivoZuntoEncerrou : MotivoZuntoParou;
      tarefas.Lancar([this, r] { M->Encerrar(r); });
    });
    if (!guardar(vida, pt.v, [](const std::shared_ptr<Vida>& v) { v->Encerrar(); })) return false;
    if (cfg.PedirVida) {
      tarefas.Lancar([this, v = pt.v, a = p.Ajuda, c = p.VidaConexao, s = p.VidaSegredo] {
        lacoVida(v, a, c, s);
      });
    }
  }

  diario("Zunto confirmou o pedido de " + p.NomeQuemPede);
  M->Aplicar(Trocou);
  return true;
}

void Sessao::montarPorteiro(Partida& pt) {
  auto porteiro = std::make_shared<Porteiro>();
  porteiro->L = NovoLeitor(pt.p.QuemPede, agora);
  porteiro->M = M;
  pt.pc = std::make_shared<PorteiroCifrado>();
  pt.pc->A = pt.ab;
  pt.pc->P = porteiro;
  // porta is written without mu, which works because the room's callbacks do not exist yet and the
  // destructor resets it only after closing portao. Moving this after entrarNaSala would let
  // receber read it during the write.
  porta = pt.pc;
}

bool Sessao::montarImagem(Partida& pt) {
  const bool enviaDados = dynamic_cast<EnviaDados*>(cfg.Lig.get()) != nullptr;
  auto pararEnviador = [](const std::shared_ptr<Enviador>& e) { e->Parar(); };
  if (enviaDados && pt.cif && pt.videoQuer) {
    auto vc = novoConfirmador(pt.cif, pt.p);
    if (pt.v) vc->Servidor = [v = pt.v] { return v->Rodada(); };
    if (!guardar(vconf, vc, [](const std::shared_ptr<ConfirmadorVideo>& c) { c->Parar(); })) {
      return false;
    }
    if (auto* q = dynamic_cast<QuedaDeVideo*>(cfg.Video.get())) {
      q->AoCair(pelaPorta([](Sessao* se, const Erro& e) { se->videoCaiu(e); }));
    }
    // The photo sender is prepared next to the video but not started. ligarImagem or videoCaiu
    // starts it if the video fails.
    if (cfg.Captura && cfg.Cod &&
        !guardar(reserva, novoEnviador(pt.cif, pt.p, pt.v), pararEnviador)) {
      return false;
    }
    pt.pc->Pedido = [this, vc](std::string_view de, const Aberto& a) { roteador(vc, de, a); };
  } else if (pt.cif && !enviaDados) {
    pt.cif->Apagar();
    diario("a conexão não sabe mandar a imagem: o programa segue sem mandar a tela");
  } else if (pt.cif) {
    // Here video is not wanted, so cif can exist only because capture and encoder are both
    // present; that is why neither is tested again.
    auto q = novoEnviador(pt.cif, pt.p, pt.v);
    if (!guardar(quad, q, pararEnviador)) return false;
    pt.pc->Pedido = [q](std::string_view de, const Aberto& a) { q->Pedido(de, a); };
  }
  return true;
}

bool Sessao::entrarNaSala(Partida& pt) {
  ChamadasSala chamadas;
  // As chamadas da sala vêm das tarefas do cliente e da vigia: pela porta,
  // como as dos componentes.
  chamadas.Receber = pelaPorta(
      [](Sessao* se, std::string_view de, base::ByteView dados) { se->receber(de, dados); });
  chamadas.Sinal = pelaPorta([](Sessao* se) { se->M->Sinal(); });
  chamadas.QuemPedeSaiu = pelaPorta([](Sessao* se) { se->M->Aplicar(QuemPedeSaiu); });
  chamadas.SalaFechou = pelaPorta([](Sessao* se) { se->M->Aplicar(SalaFechou); });
  auto entrou = cfg.Lig->Entrar(pt.p, std::move(chamadas));
  if (!entrou) {
    diario("não entrou na conexão: " + entrou.error().Text());
    M->Encerrar(MotivoNaoEntrou);
    return false;
  }
  // Se o fim já desmontou, a sala fica por conta daqui (e sai uma vez só).
  if (!guardar(sairSala, *entrou, [](const FuncaoSair& sair) {
        if (sair) sair();
      })) {
    return false;
  }
  // The machine becomes Encerrado before fim marks the teardown, so guardar can still accept in
  // between. In that case fim takes sairSala and leaves the room, and setup just stops.
  if (M->Estado() == Encerrado) return false;
  M->Aplicar(Entrou);
  diario("entrou na conexão da ajuda");
  return true;
}

bool Sessao::ligarImagem(Partida& pt) {
  std::shared_ptr<Enviador> q;
  std::shared_ptr<ConfirmadorVideo> vc;
  {
    std::lock_guard l(mu);
    q = quad;
    vc = vconf;
  }
  if (q) {
    q->Iniciar();
    diario("imagem da tela pronta: sai só quando quem pediu pedir");
  }
  if (!vc) return true;
  const Erro e = cfg.Video->Iniciar(pt.p.QuemPede, pt.chaveVideo.view());
  pt.chaveVideo.Wipe();
  // O fim pode ter parado o vídeo antes de ele ligar: para de novo.
  if (desmontandoJa()) {
    // Stops the video only if it really started; an error in e means there is nothing to stop.
    if (!e) cfg.Video->Parar();
    return false;
  }
  if (!e) {
    const Anunciado a = vc->Anunciar();
    // A failed announcement is only logged. The session goes on, and novaGeracao announces again
    // at the next screen change.
    if (a.erro) {
      diario("o aviso do vídeo não chegou ao celular agora (vai de novo na troca de tela): " +
             a.erro.Text());
    }
    diario("vídeo da tela no ar: só quem pediu assiste");
    return true;
  }
  std::shared_ptr<Enviador> r;
  {
    std::lock_guard l(mu);
    r = reserva;
  }
  if (!r) {
    diario("o vídeo da tela não saiu: " + e.Text());
    M->Encerrar(MotivoNaoEntrou);
    return false;
  }
  diario("o vídeo da tela não ligou; a ajuda segue por fotos: " + e.Text());
  vc->aposentar();
  {
    // The swap happens under one lock. pronto takes the absence of both quad and vconf as "nothing
    // to confirm", so a gap between the two changes would let commands through unconfirmed.
    std::lock_guard l(mu);
    vconf.reset();
    quad = r;
    reserva.reset();
  }
  r->Iniciar();
  return true;
}

void Sessao::mostrarFaixa(Partida& pt) {
  if (desmontandoJa()) return;
  cfg.UI->MostrarFaixa(pt.p.NomeQuemPede, [m = M] { m->Aplicar(ApertouParar); });
  // O fim que tirou a faixa enquanto ela vinha: tira de novo.
  if (desmontandoJa()) {
    cfg.UI->TirarFaixa();
    return;
  }
  auto atalho = cfg.UI->RegistrarAtalho([m = M] { m->Aplicar(ApertouAtalho); });
  // Losing the shortcut does not end the session, since the banner's button still stops it.
  if (!atalho) {
    diario(
        "atalho Ctrl+Alt+Shift+P indisponível (outro programa usa); faixa e botão Parar "
        "continuam");
    return;
  }
  // Fim já passado: o desfazer fica por conta daqui. Fim ainda por vir o toma
  // e chama.
  guardar(desfazAtl, *atalho, [](const std::function<void()>& desfaz) {
    if (desfaz) desfaz();
  });
}

void Sessao::fim(const Motivo& motivo) {
  // lerLink calls fim directly and the machine calls it too, so the exchange lets the first caller
  // through and turns later ones away.
  if (acabou.exchange(true)) return;
  // The executor closes before anything else, so no command runs while the rest is being taken
  // down.
  ex->Fechar();

  // Daqui em diante guardar recusa: o que está aqui é tudo o que há a parar.
  FuncaoSair sair;
  std::function<void()> desfaz;
  std::shared_ptr<Abridor> ab;
  std::shared_ptr<Enviador> q, r;
  std::shared_ptr<ConfirmadorVideo> vc;
  std::shared_ptr<Vida> v;
  PedidoVida pv;
  {
    std::lock_guard l(mu);
    desmontando = true;
    // The undo functions and the credentials are moved out, so they are used once. The components
    // are copied instead, because other threads may still be reading those fields; the destructor
    // releases them.
    sair = std::exchange(sairSala, nullptr);
    desfaz = std::exchange(desfazAtl, nullptr);
    ab = abre;
    q = quad;
    vc = vconf;
    r = reserva;
    v = vida;
    pv = std::exchange(pedidoVida, PedidoVida{});
  }
  // From here on mu is free, because the components being stopped can call back into methods that
  // lock it.
  if (r) r->Parar();
  if (vc) {
    if (cfg.Video) cfg.Video->Parar();
    vc->Parar();
  }
  if (q) q->Parar();
  if (ab) ab->Apagar();
  if (v) v->Encerrar();
  // Acorda o laço da vida, que então sai.
  vidaJa->Fechar();

  if (desfaz) desfaz();
  if (cfg.UI) cfg.UI->TirarFaixa();
  if (sair) sair();

  // The server is told only when the local person stopped the session and the credentials are
  // complete. It comes after the teardown, so a slow or failed notice cannot delay the loss of
  // control.
  if ((motivo == MotivoApertouParar || motivo == MotivoAtalho) && cfg.AvisarParar &&
      !pv.Ajuda.empty() && !pv.Conexao.empty() && !pv.Segredo.empty()) {
    if (Erro e = cfg.AvisarParar(pv)) {
      diario(
          "o aviso de parada não chegou ao Zunto (neste computador o controle já foi encerrado): " +
          mascarar(e.Text(), pv.Segredo));
    }
  }
  base::Wipe(pv.Segredo.data(), pv.Segredo.size());

  if (cfg.Sair) cfg.Sair(motivo);
}

// ---- durante a ajuda ----

std::shared_ptr<Confirmacoes> Sessao::confirmacaoLocked() {
  // The photo sender wins when both exist. A null result means there is no image to confirm, and
  // pronto then imposes no wait.
  if (quad) return quad;
  if (vconf) return vconf;
  return nullptr;
}

void Sessao::roteador(const std::shared_ptr<ConfirmadorVideo>& vc, std::string_view de,
                      const Aberto& aberto) {
  std::shared_ptr<Enviador> q;
  {
    std::lock_guard l(mu);
    q = quad;
  }
  // While video runs, quad is null and requests go to the confirmer. After the fall to photos they
  // go to the sender, except a late video_visto, which still belongs to the confirmer held by the
  // caller.
  if (q && !ehVideoVisto(aberto.Claro)) {
    q->Pedido(de, aberto);
    return;
  }
  if (vc) vc->Pedido(de, aberto);
}

void Sessao::receber(std::string_view de, base::ByteView dados) {
  auto pc = porta;
  if (!pc) {
    std::lock_guard l(mu);
    ++recusados;
    return;
  }
  auto r = pc->Receber(de, dados);
  if (!r) {
    // This error means the request was delivered to its destination, so it is not counted as a
    // refusal.
    if (r.error().Is(ErrCifraPedidoDeQuadro)) return;
    std::lock_guard l(mu);
    ++recusados;
    return;
  }
  const Comando& c = *r;
  // A monitor change is handled by the session and does not go through the executor; an index out
  // of range counts as refused.
  if (c.Tipo == "tela") {
    if (!trocarMonitor(c.Tela)) {
      std::lock_guard l(mu);
      ++recusados;
    }
    return;
  }
  const Erro e = ex->Executar(c);
  if (!e) {
    bool primeiro;
    {
      std::lock_guard l(mu);
      primeiro = ++obedecidos == 1;
    }
    if (primeiro) diario("primeiro comando obedecido");
    return;
  }
  // These three are passing conditions: the command is dropped, the phone is told why, and the
  // session goes on. Failures not listed here or below end it with ErroInterno.
  if (e.Is(ErrAindaNaoConfirmou) || e.Is(ErrAguardandoPrimeiraImagem) || e.Is(ErrTelaTrocada)) {
    {
      std::lock_guard l(mu);
      ++recusados;
    }
    avisarRecusa(e);
    return;
  }
  // A vida já está encerrando a sessão; o executor fechado pela guarda é a
  // mesma coisa vista de novo.
  if (e.Is(ErrSemConfirmacao) || e.Is(ErrAjudaEncerrada) || e.Is(ErrExecutorFechado)) return;
  diario("comando não executado: " + e.Text());
  M->Aplicar(ErroInterno);
}

Erro Sessao::pronto(const Comando& c) {
  std::shared_ptr<Confirmacoes> conf;
  std::shared_ptr<Vida> v;
  std::uint64_t g;
  {
    std::lock_guard l(mu);
    conf = confirmacaoLocked();
    v = vida;
    g = geracao;
  }
  if (!conf) return {};
  // The first image and the life check hold back every command. The generation holds back only
  // positional ones: after a monitor change, "mover" waits for the new screen to be confirmed
  // while a command of another type can run.
  if (!conf->PrimeiroConfirmado() || (v && !v->Liberado())) return ErrAguardandoPrimeiraImagem;
  if (posicional(c.Tipo) && !conf->GeracaoConfirmada(g)) return ErrTelaTrocada;
  return {};
}

std::string Sessao::Fase() {
  std::shared_ptr<Confirmacoes> conf;
  std::shared_ptr<Vida> v;
  {
    std::lock_guard l(mu);
    conf = confirmacaoLocked();
    v = vida;
  }
  if (conf && !(conf->PrimeiroConfirmado() && (!v || v->Liberado()))) return FaseAguardando;
  return FaseControlando;
}

std::uint64_t Sessao::Geracao() {
  std::lock_guard l(mu);
  return geracao;
}

std::pair<std::uint64_t, std::uint64_t> Sessao::Contagem() {
  std::lock_guard l(mu);
  return {obedecidos, recusados};
}

void Sessao::confirmouTela(std::uint64_t) {
  // A confirmed image is not enough if the life check has not released control yet. A new round is
  // then requested at once instead of waiting for the next tick.
  if (Fase() != FaseControlando) {
    pedirVidaJa();
    return;
  }
  bool antes;
  {
    std::lock_guard l(mu);
    antes = controlando;
    controlando = true;
  }
  if (!antes) diario("o celular confirmou a primeira imagem: mouse e teclado liberados");
}

// One slot is enough: a request already waiting will wake lacoVida, and a second would ask for the
// same round.
void Sessao::pedirVidaJa() { vidaJa->TentarEnviar(Vazio{}); }

void Sessao::avisarRecusa(const Erro& e) {
  std::string tipo, texto;
  if (e.Is(ErrTelaTrocada)) {
    tipo = "tela";
    texto = "toque recusado: a tela foi trocada e o celular ainda não desenhou a nova";
  } else {
    tipo = "aguardando";
    texto = "toque recusado: o computador ainda aguarda a liberação do Zunto";
    pedirVidaJa();
  }
  std::shared_ptr<Confirmacoes> conf;
  bool novo;
  {
    std::lock_guard l(mu);
    conf = confirmacaoLocked();
    // The log gets one line per kind of refusal for the whole session, while the phone is told on
    // each call.
    novo = !recusaDiario[tipo];
    recusaDiario[tipo] = true;
  }
  if (novo) diario(texto);
  if (conf) conf->AvisarRecusa(tipo);
}

void Sessao::Passo() {
  if (M->Estado() == NaSala) {
    conferirMonitores();
    std::shared_ptr<ConfirmadorVideo> vc;
    {
      std::lock_guard l(mu);
      vc = vconf;
    }
    if (vc) tarefas.Lancar([vc] { vc->Repetir(); });
  }
  if (M->Estado() == NaSala && cfg.UI) {
    // Reported on each pass. Repeating FaixaSumiu is harmless because the machine keeps the time
    // of the first absence.
    M->Aplicar(cfg.UI->FaixaVisivel() ? FaixaApareceu : FaixaSumiu);
    if (cfg.Cursor) {
      if (auto pos = cfg.Cursor()) {
        if (det->Observar(pos->X, pos->Y)) M->MouseLocal();
      }
    }
  }
  std::shared_ptr<Vida> v;
  {
    std::lock_guard l(mu);
    v = vida;
  }
  if (v && M->Estado() != Encerrado) v->Conferir();
  // Tick comes last so the deadlines are judged with the banner state gathered in this same pass.
  M->Tick();
}

void Sessao::conferirMonitores() {
  if (!cfg.Tela) return;
  const Instante t = agora();
  bool primeira;
  std::vector<Monitor> antes;
  {
    std::lock_guard l(mu);
    // A zero monLidoEm means no reading yet. Later readings are at least 1 s apart, and the first
    // only fills monVistos, so it does not count as a change.
    if (monLidoEm != Instante{} && t - monLidoEm < std::chrono::seconds(1)) return;
    primeira = monLidoEm == Instante{};
    monLidoEm = t;
    antes = monVistos;
  }
  std::vector<Monitor> agoraLidos = cfg.Tela().Monitores;
  const bool mudou = !primeira && antes != agoraLidos;
  {
    std::lock_guard l(mu);
    const int n = static_cast<int>(agoraLidos.size());
    monVistos = std::move(agoraLidos);
    // With monitor 1 shown and two connected, unplugging one leaves n at 1, so the shown index
    // goes back to 0. n is taken before the list is moved away.
    if (mudou && mostrado >= n) mostrado = 0;
  }
  if (mudou) {
    novaGeracao(
        "os monitores deste computador mudaram: o celular precisa ver a tela de novo antes do "
        "próximo clique");
  }
}

bool Sessao::trocarMonitor(int i) {
  const ruvo::Tela t = cfg.Tela ? cfg.Tela() : ruvo::Tela{};
  if (i < 0 || i >= static_cast<int>(t.Monitores.size())) return false;
  int antes;
  {
    std::lock_guard l(mu);
    antes = mostrado;
    mostrado = i;
  }
  // Choosing the monitor already shown succeeds without a new generation, so the phone's
  // confirmation stays valid.
  if (i == antes) return true;
  novaGeracao("passou a usar a " + TextoMonitor(i, t.Monitores[static_cast<std::size_t>(i)]));
  return true;
}

void Sessao::novaGeracao(const std::string& texto) {
  std::uint64_t g;
  int mon;
  std::shared_ptr<ConfirmadorVideo> vc;
  {
    std::lock_guard l(mu);
    g = ++geracao;
    mon = mostrado;
    vc = vconf;
  }
  // Buttons are released because a press begun on the old screen must not become a drag on the new
  // one.
  ex->SoltarBotoes();
  diario(texto);
  if (!vc || M->Estado() == Encerrado) return;
  if (auto* tt = dynamic_cast<TrocaDeTelaVideo*>(cfg.Video.get())) tt->TrocarTela(g, mon);
  tarefas.Lancar([vc] { (void)vc->Anunciar(); });
}

ruvo::Tela Sessao::tela() {
  ruvo::Tela t = cfg.Tela ? cfg.Tela() : ruvo::Tela{};
  std::lock_guard l(mu);
  t.Mostrado = mostrado;
  return t;
}

void Sessao::videoCaiu(const Erro& e) {
  if (M->Estado() == Encerrado) return;
  std::shared_ptr<ConfirmadorVideo> vc;
  std::shared_ptr<Enviador> r;
  {
    std::lock_guard l(mu);
    // A null vconf means the switch to photos was already made or there was no video, so a
    // repeated fall does nothing.
    if (!vconf) return;
    vc = std::move(vconf);
    vconf.reset();
    if (reserva) {
      r = std::move(reserva);
      reserva.reset();
      quad = r;
    }
  }
  // The notice goes out through vc, so it is sent before vc is retired.
  if (Erro a = vc->AvisarQueda()) {
    diario("o aviso de que o vídeo parou não chegou ao celular (as fotos chegam mesmo assim): " +
           a.Text());
  }
  vc->aposentar();
  if (cfg.Video) cfg.Video->Parar();
  if (r) {
    r->Iniciar();
    diario("o vídeo da tela parou de sair; a ajuda segue por fotos: " + e.Text());
  } else {
    diario(
        "o vídeo da tela parou de sair e não há fotos de reserva: a imagem fica parada, o "
        "controle continua: " +
        e.Text());
  }
}

void Sessao::lacoVida(std::shared_ptr<Vida> v, std::string ajuda, std::string conexao,
                      std::string segredo) {
  auto tique = cfg.TiqueVida;
  std::unique_ptr<Tiquetaque> relogioTique;
  if (!tique) {
    tique = std::make_shared<CanalTique>(1);
    relogioTique = std::make_unique<Tiquetaque>(tique, Vida::Tique);
  }
  auto campainha = std::make_shared<Campainha>();
  // Both channels ring the same bell, so one wait covers ticks and early requests.
  tique->Ligar(campainha);
  vidaJa->Ligar(campainha);

  enum class Veio { Tique, Sinal, Prazo, Fechou };
  // Espera um tique, um pedido já (quando aceita) ou o prazo no relógio da
  // sessão; o tempo real só serve de teto para reler o relógio.
  auto esperar = [&](bool aceitaSinal, std::optional<Instante> prazo) {
    for (;;) {
      // The count is read before the channels are tried. A ring that arrives between those tries
      // and Esperar changes the count, so the wait does not miss it.
      const std::uint64_t visto = campainha->Toques();
      if (tique->TentarReceber()) return Veio::Tique;
      if (aceitaSinal && vidaJa->TentarReceber()) return Veio::Sinal;
      if (vidaJa->Fechado()) return Veio::Fechou;
      std::chrono::nanoseconds teto = std::chrono::hours(1);
      if (prazo) {
        const Instante t = agora();
        if (t >= *prazo) return Veio::Prazo;
        teto = *prazo - t;
      }
      campainha->Esperar(visto, teto);
    }
  };

  for (;;) {
    const std::uint64_t n = v->Enviar();
    if (n == 0) break;
    const Instante enviado = agora();
    if (cfg.PedirVida) {
      // The request runs in its own task, so a slow answer does not hold up the ticks. If it
      // fails, Receber is not called and v->Conferir judges the silence.
      tarefas.Lancar([this, v, pv = PedidoVida{ajuda, conexao, segredo, n}] {
        auto eco = cfg.PedirVida(pv);
        if (eco) (void)v->Receber(*eco);
      });
    }
    Veio veio = esperar(true, std::nullopt);
    // Early requests cannot bring rounds closer than IntervaloMinimo. If the minimum were 2 s and
    // a request came after 0.5 s, the loop would wait the other 1.5 s, ignoring further requests
    // but still waking for a tick or a close.
    if (veio == Veio::Sinal && agora() - enviado < Vida::IntervaloMinimo) {
      veio = esperar(false, enviado + Vida::IntervaloMinimo);
    }
    v->Conferir();
    if (veio == Veio::Fechou) break;
  }
  // segredo was passed by value, so this copy belongs to the loop. Both ways out of the loop reach
  // this wipe.
  base::Wipe(segredo.data(), segredo.size());
}

}  // namespace ruvo
