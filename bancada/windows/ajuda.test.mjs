// A help session of ruvo_zunto_teste.exe under Wine against the bench: the
// portal stand-in on 127.0.0.1:47613 (the address compiled into that
// program) and the room server, in this process. The requester is a virtual
// participant of the room, so the agent sees them present. Checks the red
// banner, the Stop button (a real click by janelas.exe), the stop hotkey
// (SendInput), a second instance while the help runs, and a banner moved off
// the top of the screen.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { Portal } from "../lib/portal.mjs";
import { portalCommands } from "../lib/portal_commands.mjs";
import { Server } from "../lib/server.mjs";
import * as T from "./textos.mjs";
import { BOTAO, EXE, PORTA_ZUNTO, Wine, faltando, linhasDoDiario, sleep } from "./wine.mjs";

const FAIXA = "VEXARuvoFaixa";
const PROGRAMA = path.basename(EXE.zunto);
const FAIXA_FORA =
  "A faixa vermelha de aviso não ficou visível na tela, então o controle parou por segurança." +
  "\n\nPeça a ajuda de novo pelo Zunto.";

// The test portal's port is shared by every black-box test of the machine:
// only one may hold it.
function portaLivre(porta) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(porta, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

const falta = faltando((await portaLivre(PORTA_ZUNTO)) ? null : `porta ${PORTA_ZUNTO} em uso`);

describe("ruvo_zunto_teste.exe no Wine: uma ajuda até a faixa", { skip: falta ?? false }, () => {
  let w;
  let sala;
  let portal;
  let ctx;
  let pasta;
  const quieto = () => {};

  before(async () => {
    sala = new Server({ emit: quieto, log: quieto });
    const porta = await sala.listen(0);
    portal = new Portal({
      emit: quieto,
      log: quieto,
      engineUrl: () => `ws://127.0.0.1:${porta}`,
      mintToken: ({ identity, room, name }) => sala.token({ identity, room, name }),
    });
    await portal.listen(PORTA_ZUNTO);
    ctx = { sala, portal, emit: quieto, log: quieto };
    w = await Wine.abrir();
    pasta = path.join(w.localAppData, "VEXA-Zunto");
  });
  after(async () => {
    await w?.fechar();
    await Promise.allSettled([sala?.close(), portal?.close()]);
  });
  beforeEach(() => {
    fs.rmSync(pasta, { recursive: true, force: true });
  });

  const diario = () => linhasDoDiario(path.join(pasta, "ruvo.log")).map((l) => l.texto);

  // A ticket with its requester already in the room, and the agent started
  // by its link; resolves once the banner is up.
  async function ajuda({ video = false } = {}) {
    const bilhete = portalCommands.portal_ticket(ctx, { t: "portal_ticket", video });
    sala.virtualJoin({
      room: bilhete.room,
      identity: bilhete.phoneIdentity,
      name: bilhete.phoneName,
    });
    const p = w.iniciar(EXE.zunto, [bilhete.link], { limiteMs: 90000 });
    const faixa = await w.janelas("esperar", { classe: FAIXA, filhas: true, tempo: 40000 });
    if (faixa.codigo !== 0) {
      await p.matar();
      const linhas = diario().join(" | ");
      assert.fail(`a faixa não apareceu: ${JSON.stringify(faixa)}; diário: ${linhas}`);
    }
    return { bilhete, p, faixa };
  }

  const registros = (help) => portalCommands.portal_records(ctx, { help });

  // The hotkey is registered with the banner, and its callback set just
  // after the banner is up: a press in between is ignored. Pressed again
  // until the program ends (or a few times, and the test fails).
  async function apertarAtalho(p) {
    for (let i = 0; i < 5 && p.vivo; i++) {
      const a = await w.janelas("atalho");
      assert.equal(a.codigo, 0, JSON.stringify(a));
      await Promise.race([p.fim, sleep(2000)]);
    }
    assert.equal(p.vivo, false, "o atalho não encerrou a ajuda");
  }

  test("a faixa no alto da tela, e Parar clicado de verdade encerra sem caixa", async () => {
    const { bilhete, p, faixa } = await ajuda();
    try {
      // (0, 0, W, 40) on the 1280-pixel screen, topmost, a tool window that
      // takes no focus.
      assert.deepEqual([faixa.x, faixa.y, faixa.l, faixa.a], [0, 0, 1280, 40]);
      assert.equal(faixa.topo, true);
      const tem = (bits, mascara) => ((bits & mascara) >>> 0) === mascara;
      // Pop-up and visible; topmost, tool window, no activation.
      assert.ok(tem(faixa.estilo, 0x90000000), `estilo ${faixa.estilo}`);
      assert.ok(tem(faixa.estiloEx, 0x08000088), `estiloEx ${faixa.estiloEx}`);
      const [rotulo, botao] = [
        faixa.filhas.find((f) => f.classe.toLowerCase() === "static"),
        faixa.filhas.find((f) => f.classe.toLowerCase() === "button"),
      ];
      assert.equal(
        rotulo?.titulo,
        `${bilhete.phoneName} está controlando seu mouse e teclado.   ` +
          "Parar: botão ao lado ou Ctrl+Alt+Shift+P",
      );
      assert.deepEqual([rotulo.x, rotulo.y, rotulo.l, rotulo.a], [12, 9, 1280 - 160, 24]);
      assert.equal(botao?.titulo, "Parar");
      assert.equal(botao.id, 1001);
      assert.deepEqual([botao.x, botao.y, botao.l, botao.a], [1280 - 130, 6, 110, 28]);

      const clique = await w.janelas("clicar", { classe: FAIXA, botao: "Parar" });
      assert.equal(clique.codigo, 0, JSON.stringify(clique));
      assert.equal(clique.livre, true, "outra janela cobre o botão");
      // No box for this reason: the exit itself shows none held the program.
      const r = await p.fim;
      assert.equal(r.estourou, false);
      assert.equal(r.codigo, 0);
    } finally {
      await p.matar();
    }
    const fim = await w.janelas("esperar", { classe: FAIXA, sumir: true, tempo: 5000 });
    assert.equal(fim.codigo, 0);
    const linhas = diario();
    assert.equal(linhas.at(-1), "fim: pessoa apertou Parar");
    assert.ok(linhas.includes("comandos obedecidos: 0, barrados: 0"), linhas.join("\n"));
    const rec = registros(bilhete.help);
    assert.equal(rec.exchanges.length, 1);
    assert.deepEqual(rec.exchanges[0].monitores, [[1280, 800]]);
    assert.equal(rec.stops.length, 1, "o Zunto não soube do Parar");
  });

  // With video allowed: Wine's DXGI has no desktop duplication
  // (DuplicateOutput gives E_NOTIMPL), so the help goes on by photos.
  test("com vídeo, que o Wine não tem: segue por fotos; o atalho encerra sem caixa", async () => {
    const { bilhete, p } = await ajuda({ video: true });
    try {
      await apertarAtalho(p);
      const r = await p.fim;
      assert.equal(r.estourou, false);
      assert.equal(r.codigo, 0);
    } finally {
      await p.matar();
    }
    const linhas = diario();
    assert.ok(
      linhas.some((l) => l.startsWith("o vídeo da tela não ligou; a ajuda segue por fotos: ")),
      linhas.join("\n"),
    );
    assert.equal(linhas.at(-1), "fim: atalho de parada");
    assert.equal(registros(bilhete.help).stops.length, 1, "o Zunto não soube do atalho");
  });

  test("segunda instância durante a ajuda: a caixa dela, e a ajuda segue", async () => {
    const { bilhete, p } = await ajuda();
    try {
      const s = w.iniciar(EXE.zunto, [bilhete.link]);
      const c = await w.janelas("caixa", { exe: PROGRAMA, id: BOTAO.ok, tempo: 30000 });
      if (c.codigo !== 0) await s.matar();
      assert.equal(c.codigo, 0, JSON.stringify(c));
      assert.equal(c.texto, T.OUTRA_INSTANCIA);
      assert.equal((await s.fim).codigo, 0);
      // The running help is untouched: same banner, one ticket exchange.
      assert.equal(p.vivo, true);
      const faixa = await w.janelas("esperar", { classe: FAIXA, tempo: 0 });
      assert.equal(faixa.codigo, 0);
      assert.equal(registros(bilhete.help).exchanges.length, 1);
      await apertarAtalho(p);
      assert.equal((await p.fim).codigo, 0);
    } finally {
      await p.matar();
    }
    const linhas = diario();
    assert.ok(linhas.includes("fim: já existe uma ajuda em andamento neste computador"));
    assert.equal(linhas.at(-1), "fim: atalho de parada");
  });

  test("a faixa tirada do alto da tela: a ajuda para com a caixa", async () => {
    const { p } = await ajuda();
    try {
      // Top at 50 still counts as visible; at 120 it does not.
      const m = await w.janelas("mover", { classe: FAIXA, x: 0, y: 120 });
      assert.equal(m.codigo, 0, JSON.stringify(m));
      assert.equal(m.y, 120);
      const c = await w.janelas("caixa", { exe: PROGRAMA, id: BOTAO.ok, tempo: 30000 });
      assert.equal(c.codigo, 0, JSON.stringify(c));
      assert.equal(c.texto, FAIXA_FORA);
      assert.equal((await p.fim).codigo, 0);
    } finally {
      await p.matar();
    }
    assert.equal(diario().at(-1), "fim: faixa de aviso não ficou visível");
    const sumiu = await w.janelas("esperar", { classe: FAIXA, sumir: true, tempo: 5000 });
    assert.equal(sumiu.codigo, 0);
  });
});
