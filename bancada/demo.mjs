#!/usr/bin/env node
// The demonstration: the whole bench (room, portal, phone) on 127.0.0.1, a
// ticket, the agent on its virtual desktop opened by the launch link, and a
// short scripted help from the phone, printed step by step. Exits 0 only
// when the help ran as expected.
//
//   node bancada/demo.mjs --agente PATH [--portal-port 47613] [--segurar S] [--checar-pagina] [--limpar]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Pagina } from "./lib/pagina.mjs";
import { Portal } from "./lib/portal.mjs";
import { phoneCommands } from "./lib/phone_commands.mjs";
import { portalCommands } from "./lib/portal_commands.mjs";
import { Server } from "./lib/server.mjs";
import { controle, opt as optArg, sleep, until } from "./lib/roteiro.mjs";

const args = process.argv.slice(2);
const opt = (name, def) => optArg(args, name, def);
const agente = opt("--agente");
const portalPort = Number(opt("--portal-port", "47613"));
const segurar = Number(opt("--segurar", "0"));
const checarPagina = args.includes("--checar-pagina");
const limpar = args.includes("--limpar"); // apaga a pasta da demonstração no fim (testes)
if (!agente || !fs.existsSync(agente)) {
  process.stderr.write("demo: --agente aponta o programa construído\n");
  process.exit(2);
}

const say = (t) => process.stdout.write(t + "\n");
const quiet = () => {};

// Runs a program to its end (killed after ms); its output.
function correr(cmd, argv, ms) {
  return new Promise((resolve) => {
    const p = spawn(cmd, argv, { stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    p.stdout.on("data", (d) => (stdout += d));
    p.stderr.on("data", (d) => (stderr += d));
    const limite = setTimeout(() => p.kill("SIGKILL"), ms);
    p.on("error", (e) => (stderr += e.message));
    p.on("close", () => {
      clearTimeout(limite);
      resolve({ stdout, stderr });
    });
  });
}

const raiz = fs.mkdtempSync(path.join(os.tmpdir(), "ruvo-demo-"));
for (const d of ["casa", "local", "run", "celular"]) fs.mkdirSync(path.join(raiz, d), { mode: 0o700 });
const sock = path.join(raiz, "run", "vexa-zunto-ruvo.ctl");
const diario = path.join(raiz, "local", "VEXA-Zunto", "ruvo.log");

const sala = new Server({ emit: quiet, log: quiet });
let roomUrl;
const portal = new Portal({
  emit: quiet,
  log: quiet,
  engineUrl: () => roomUrl,
  mintToken: ({ identity, room, name }) => sala.token({ identity, room, name }),
});
const ctx = { sala, portal, phones: new Map(), emit: quiet, log: quiet };
const pagina = new Pagina({ dir: () => path.join(raiz, "celular") });
let programa = null;
let saida = null;

async function fechar() {
  if (programa && saida === null) programa.kill("SIGKILL");
  for (const p of ctx.phones.values()) await p.close?.();
  await Promise.allSettled([sala.close(), portal.close(), pagina.close()]);
}

const ph = (t, m = {}) => phoneCommands[t](ctx, { name: nome, ...m });
let nome;
let agenteId;
let passo = 0;
async function etapa(texto, fn) {
  passo++;
  process.stdout.write(`${passo}. ${texto}… `);
  const r = await fn();
  say(r ? `ok: ${r}` : "ok");
}

async function estado() {
  const r = await controle(sock, "estado");
  try {
    return JSON.parse(r);
  } catch {
    return null;
  }
}

// Taps until the virtual desktop shows the pointer there: before the phone
// confirms the current screen, the agent refuses positional commands.
async function tocar(x, y, px, py) {
  await until(`o ponteiro em ${px},${py}`, async () => {
    ph("phone_command", { json: { v: 1, t: "mover", x, y } });
    await sleep(150);
    const e = await estado();
    return e && e.ponteiro[0] === px && e.ponteiro[1] === py;
  });
}

async function principal() {
  const porta = await sala.listen(0);
  roomUrl = `ws://127.0.0.1:${porta}`;
  await portal.listen(portalPort);
  const portaPagina = await pagina.listen(0);
  say(`bancada no ar: sala ${roomUrl}, Zunto http://127.0.0.1:${portalPort}`);
  say(`veja o que o celular vê em http://127.0.0.1:${portaPagina}/`);

  const bilhete = await portalCommands.portal_ticket(ctx, { t: "portal_ticket", video: true });
  say(`bilhete emitido: ajuda ${bilhete.help} de ${bilhete.phoneName}`);
  agenteId = bilhete.agentIdentity;
  say(`link: ${bilhete.link.replace(/b=[^&]+/, "b=…")}`);

  programa = spawn(agente, [bilhete.link], {
    env: {
      HOME: path.join(raiz, "casa"),
      LOCALAPPDATA: path.join(raiz, "local"),
      XDG_RUNTIME_DIR: path.join(raiz, "run"),
      PATH: "/usr/bin:/bin",
      RUVO_MONITORES: "1280x720,1024x768+1280+0",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let caixas = "";
  programa.stderr.on("data", (d) => (caixas += d));
  const terminou = new Promise((resolve) => programa.on("exit", (code) => resolve((saida = code))));
  say("programa aberto pelo link, na área de trabalho virtual (monitores 1280×720 e 1024×768)");

  const entrou = await phoneCommands.phone_join(ctx, {
    help: bilhete.help,
    dir: path.join(raiz, "celular"),
    auto: "auto",
    timeoutMs: 30000,
  });
  nome = entrou.name;
  say(`celular de ${bilhete.phoneName} na sala`);

  let video = false;
  await etapa("primeira imagem no celular", async () => {
    return await until("a primeira imagem", async () => {
      const s = ph("phone_state").state;
      const v = (await ph("phone_video")).video;
      if (v.decoded > 0 && v.lastConfirmed) {
        video = true;
        return `vídeo ${v.width}×${v.height} decodificado e confirmado`;
      }
      if (s.photos.count > 0 && s.imagePath === "photos") return `foto ${s.photos.last.width}×${s.photos.last.height}`;
      return null;
    });
  });

  await etapa("um toque no meio da tela", async () => {
    await tocar(0.5, 0.5, 640, 360);
    ph("phone_command", { json: { v: 1, t: "botao", b: "esq", acao: "desce" } });
    ph("phone_command", { json: { v: 1, t: "botao", b: "esq", acao: "sobe" } });
    await until("o botão solto", async () => (await estado())?.botoes?.length === 0);
    return "ponteiro em 640,360, clique";
  });

  const frase = "olá, tudo bem?";
  await etapa(`digitando "${frase}"`, async () => {
    ph("phone_command", { json: { v: 1, t: "texto", s: frase } });
    await until("o texto na área", async () => (await estado())?.texto?.endsWith(frase));
    return "apareceu na área de trabalho";
  });

  await etapa("a segunda tela", async () => {
    const antes = (await ph("phone_video")).video.lastConfirmed?.g ?? -1;
    ph("phone_command", { json: { v: 1, t: "tela", n: 1 } });
    const r = await until("a segunda tela no celular", async () => {
      if (video) {
        const v = (await ph("phone_video")).video;
        if (v.lastConfirmed && v.lastConfirmed.g > antes && v.width === 1024) return `vídeo ${v.width}×${v.height}`;
        return null;
      }
      const f = ph("phone_state").state.photos.last;
      return f && f.width === 1024 ? `foto ${f.width}×${f.height}` : null;
    });
    // 1280 + round(0,5 × 1023), round(0,5 × 767)
    await tocar(0.5, 0.5, 1792, 384);
    return r;
  });

  await etapa("vídeo", async () => {
    if (!bilhete.video || !video) return "o passe não trouxe vídeo: a ajuda seguiu com fotos";
    const v = (await ph("phone_video")).video;
    if (v.decoded === 0 || Object.keys(v.refused).length > 0) throw new Error(`vídeo com problema: ${JSON.stringify(v)}`);
    return `${v.decrypted} quadros decifrados, ${v.decoded} decodificados, nenhum claro`;
  });

  if (segurar > 0) {
    say(`segurando ${segurar} s para quem assiste…`);
    await sleep(segurar * 1000);
  }

  if (checarPagina) {
    await etapa("a página mostra a tela do celular (Chromium sem janela)", async () => {
      const perfil = fs.mkdtempSync(path.join(os.tmpdir(), "ruvo-demo-chromium-"));
      try {
        // Async: the bench (portal leases, the page itself) keeps running.
        const r = await correr(
          "chromium",
          [
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-first-run",
            `--user-data-dir=${perfil}`,
            "--virtual-time-budget=3000",
            "--dump-dom",
            `http://127.0.0.1:${portaPagina}/`,
          ],
          60000,
        );
        const m = /id="estado">imagem (\d+)x(\d+)</.exec(r.stdout ?? "");
        if (!m) throw new Error(`a página não mostrou imagem: ${(r.stdout ?? "").slice(0, 300)} ${r.stderr ?? ""}`);
        return `imagem ${m[1]}×${m[2]}`;
      } finally {
        fs.rmSync(perfil, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      }
    });
  }

  await etapa("Parar na faixa vermelha", async () => {
    await controle(sock, "parar");
    const code = await Promise.race([terminou, sleep(20000).then(() => "tempo")]);
    if (code !== 0) throw new Error(`o programa saiu com ${code}`);
    const linhas = fs.readFileSync(diario, "utf8");
    if (!linhas.includes("fim: pessoa apertou Parar")) throw new Error("o diário não tem o fim esperado");
    const avisado = (await portalCommands.portal_records(ctx, { t: "portal_records", help: bilhete.help })).stops.length;
    if (avisado !== 1) throw new Error(`o Zunto recebeu ${avisado} avisos de parada`);
    return "o programa saiu com 0 e o Zunto recebeu o aviso de parada";
  });

  say("");
  say(`imagens que o celular desenhou: ${path.join(raiz, "celular")} (ultima.jpg, video.jpg)`);
  say("diário do programa:");
  for (const l of fs.readFileSync(diario, "utf8").trimEnd().split("\n")) say(`  ${l}`);
  if (caixas) say(`caixas mostradas:\n${caixas}`);
}

let codigo = 0;
try {
  await principal();
  say("\ndemonstração completa.");
} catch (e) {
  say(`\nfalhou: ${e.message}`);
  if (nome) {
    try {
      const s = ph("phone_state").state;
      const v = (await ph("phone_video")).video;
      say(`celular: caminho ${s.imagePath}, controle ${JSON.stringify(s.control)}, fotos ${s.photos.count}, recusas ${JSON.stringify(s.refused)}`);
      say(`vídeo: ${JSON.stringify({ ...v, refused: v.refused })}`);
      if (agenteId) {
        say(`sala, do programa: ${JSON.stringify(sala.trackStats({ identity: agenteId }))}`);
        say(`sala, repasses: ${JSON.stringify(sala.forwardStats({ identity: agenteId }))}`);
      }
    } catch {
      // sem celular
    }
  }
  try {
    for (const l of fs.readFileSync(diario, "utf8").trimEnd().split("\n")) say(`  ${l}`);
  } catch {
    // sem diário
  }
  codigo = 1;
}
await fechar();
if (limpar) fs.rmSync(raiz, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
process.exit(codigo);
