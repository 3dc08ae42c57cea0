// A help session of ruvo_zunto_teste.exe under Wine against the bench: the
// portal stand-in on 127.0.0.1:47613 (the address compiled into that
// program) and the room server, in this process. The requester is a virtual
// participant of the room, so the agent sees them present. Checks the red
// banner, the Stop button (a real click by janelas.exe), the stop hotkey
// (SendInput), a second instance while the help runs, and a banner moved off
// the top of the screen; and a whole help with the bench's phone: real GDI
// photos of the Xvfb screen, a move and typed text reaching Windows, Stop.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { phoneCommands } from "../lib/phone_commands.mjs";
import { Portal } from "../lib/portal.mjs";
import { portalCommands } from "../lib/portal_commands.mjs";
import { Server } from "../lib/server.mjs";
import * as T from "./textos.mjs";
import { BOTAO, EXE, PORTA_ZUNTO, Wine, ate, faltando, linhasDoDiario, sleep } from "./wine.mjs";

const FAIXA = "VEXARuvoFaixa";
const PROGRAMA = path.basename(EXE.zunto);
const FAIXA_FORA =
  "A faixa vermelha de aviso não ficou visível na tela, então o controle parou por segurança." +
  "\n\nPeça a ajuda de novo pelo Zunto.";

// A JPEG decoded by ffmpeg (the phone's own decoder): {l, a, px(x, y)} with
// px the mean [r, g, b] of the 5×5 block around (x, y).
function decodificar(arquivo, l, a) {
  return new Promise((resolve, reject) => {
    const f = spawn("ffmpeg", ["-v", "error", "-i", arquivo, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    const partes = [];
    let erro = "";
    f.stdout.on("data", (d) => partes.push(d));
    f.stderr.on("data", (d) => (erro += d));
    f.on("error", reject);
    f.on("close", (code) => {
      const b = Buffer.concat(partes);
      if (code !== 0 || b.length !== l * a * 3) {
        return reject(new Error(`ffmpeg (${code}): ${b.length} bytes para ${l}×${a}; ${erro.trim()}`));
      }
      const px = (x, y) => {
        const soma = [0, 0, 0];
        for (let dy = -2; dy <= 2; dy++) {
          for (let dx = -2; dx <= 2; dx++) {
            const i = ((y + dy) * l + (x + dx)) * 3;
            for (let c = 0; c < 3; c++) soma[c] += b[i + c];
          }
        }
        return soma.map((v) => Math.round(v / 25));
      };
      resolve({ l, a, px });
    });
  });
}

const deHex = (h) => [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
// JPEG at the agent's quality keeps a flat area within a few steps.
const perto = (rgb, alvo, tol = 24) => rgb.every((v, i) => Math.abs(v - alvo[i]) <= tol);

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

describe("ruvo_zunto_teste.exe no Wine: ajudas contra a bancada", { skip: falta ?? false }, () => {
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

  // Wine now and then loses an injected press while another process's
  // windows come or go (the banner's thread keeps a press that comes before
  // the session sets the callback): pressed again until the program ends, or
  // a few times and the test fails.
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

  // The phone of the bench joins as the requester: the agent's photos are
  // GDI captures of the Xvfb screen, its moves and text go through SendInput
  // to the windows of janelas.exe, and Stop on the banner ends it all.
  test("uma ajuda inteira com o celular: fotos da tela, mover, clique, texto e Parar", async () => {
    // Four flat quadrants right of the text window (100, 100, 600 × 400),
    // below the banner, where neither the cursor nor a window crosses.
    const Q = { x: 760, y: 440, l: 400, a: 280 };
    const CORES = ["d02020", "20b040", "2848d0", "f0d020"];
    const cores = w.iniciar(
      EXE.janelas,
      ["cores", "--x", Q.x, "--y", Q.y, "--l", Q.l, "--a", Q.a, "--cores", CORES.join(",")].map(String),
      { entrada: true, limiteMs: 240000 },
    );
    const texto = w.iniciar(EXE.janelas, ["texto"], { entrada: true, limiteMs: 240000 });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ruvo-celular-"));
    let p;
    let nome;
    try {
      await Promise.all([cores.linha((l) => l.pronto, 30000), texto.linha((l) => l.pronto, 30000)]);
      const bilhete = portalCommands.portal_ticket(ctx, { t: "portal_ticket", video: false });
      p = w.iniciar(EXE.zunto, [bilhete.link], { limiteMs: 180000 });
      nome = (
        await phoneCommands.phone_join(ctx, { help: bilhete.help, dir, auto: "photos", timeoutMs: 60000 })
      ).name;
      const ph = (t, m = {}) => phoneCommands[t](ctx, { name: nome, ...m });

      // The photos: the whole 1280×800 screen, the quadrants where they are.
      // Photos taken before the windows were painted may come first.
      let visto = "";
      await ate(
        "as cores da janela na foto do celular",
        async () => {
          const { photo } = await ph("phone_photo", { last: true, timeoutMs: 30000 });
          assert.deepEqual([photo.width, photo.height], [1280, 800]);
          const f = await decodificar(photo.file, photo.width, photo.height);
          const amostras = [
            [Q.x + Q.l / 4, Q.y + Q.a / 4],
            [Q.x + (3 * Q.l) / 4, Q.y + Q.a / 4],
            [Q.x + Q.l / 4, Q.y + (3 * Q.a) / 4],
            [Q.x + (3 * Q.l) / 4, Q.y + (3 * Q.a) / 4],
          ].map(([x, y]) => f.px(x, y));
          // The edges: 8 pixels inside the window is its colour, 8 outside
          // it is not.
          const dentro = f.px(Q.x + 8, Q.y + 8);
          const fora = [f.px(Q.x - 8, Q.y + 8), f.px(Q.x + 8, Q.y - 8)];
          visto = JSON.stringify({ p: photo.p, amostras, dentro, fora });
          return (
            amostras.every((rgb, i) => perto(rgb, deHex(CORES[i]))) &&
            perto(dentro, deHex(CORES[0])) &&
            fora.every((rgb) => !perto(rgb, deHex(CORES[0]), 60))
          );
        },
        45000,
        500,
      ).catch((e) => assert.fail(`${e.message}: ${visto}`));

      // A move lands on the pixel (round(x × 1279), round(y × 799)). Sent
      // again until it lands: the agent drops positional commands until the
      // phone has confirmed the screen it shows.
      const alvo = [400, 300];
      let onde = null;
      await ate(
        "o cursor do Windows no pixel do toque",
        async () => {
          ph("phone_command", { json: { v: 1, t: "mover", x: alvo[0] / 1279, y: alvo[1] / 799 } });
          await sleep(200);
          onde = await w.janelas("cursor");
          return onde.x === alvo[0] && onde.y === alvo[1];
        },
        30000,
        0,
      ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(onde)}`));

      // A tap there, as a helper does before typing: the click brings the
      // text window to the front, where typed text goes. Tapped again when
      // it does not (a few times), and each try is kept for the message.
      const toques = [];
      for (let i = 0; i < 4 && !toques.at(-1)?.frente; i++) {
        ph("phone_command", { json: { v: 1, t: "botao", b: "esq", acao: "desce" } });
        ph("phone_command", { json: { v: 1, t: "botao", b: "esq", acao: "sobe" } });
        let j = null;
        await ate("a janela de texto na frente", async () => {
          j = await w.janelas("esperar", { classe: "JanelasTexto", tempo: 0 });
          return j.frente;
        }, 4000).catch(() => {});
        toques.push({ frente: j?.frente, cursor: await w.janelas("cursor") });
      }
      assert.ok(toques.at(-1).frente, `${JSON.stringify(toques)}; ${diario().join(" | ")}`);

      // Accents and a character outside the BMP (a surrogate pair in
      // UTF-16) reach the focused EDIT.
      const frase = "olá, ação 𝄞 ok";
      ph("phone_command", { json: { v: 1, t: "texto", s: frase } });
      let lido = null;
      await ate(
        "o texto na janela",
        async () => {
          const antes = texto.linhas.length;
          texto.escrever("ler\n");
          lido = (await texto.linha((l, i) => i >= antes && "texto" in l, 10000)).texto;
          return lido === frase;
        },
        20000,
        200,
      ).catch(async (e) => {
        const janela = await w.janelas("esperar", { classe: "JanelasTexto", tempo: 0 });
        assert.fail(`${e.message}: ${JSON.stringify(lido)}; ${JSON.stringify(janela)}; ${diario().join(" | ")}`);
      });

      const clique = await w.janelas("clicar", { classe: FAIXA, botao: "Parar" });
      assert.equal(clique.codigo, 0, JSON.stringify(clique));
      const r = await p.fim;
      assert.equal(r.estourou, false);
      assert.equal(r.codigo, 0);
      const linhas = diario();
      assert.equal(linhas.at(-1), "fim: pessoa apertou Parar", linhas.join("\n"));
      const obedecidos = linhas
        .map((l) => /^comandos obedecidos: (\d+), barrados: (\d+)$/.exec(l))
        .find(Boolean);
      // At least the move that landed, the two button halves and the text.
      assert.ok(obedecidos && Number(obedecidos[1]) >= 4, linhas.join("\n"));
      const rec = registros(bilhete.help);
      assert.equal(rec.exchanges.length, 1);
      assert.equal(rec.stops.length, 1, "o Zunto não soube do Parar");
    } finally {
      await p?.matar();
      if (nome) await phoneCommands.phone_leave(ctx, { name: nome }).catch(() => {});
      cores.fecharEntrada();
      texto.fecharEntrada();
      await Promise.race([Promise.all([cores.fim, texto.fim]), sleep(5000)]);
      await Promise.all([cores.matar(), texto.matar()]);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
