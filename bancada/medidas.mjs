#!/usr/bin/env node
// End-to-end measurements of the agent on the bench, all on 127.0.0.1: the
// room server, the portal and the phone in this process, the agent on its
// virtual desktop driven through the control socket. Prints a table; exits
// 0 when every measurement ran (a goal missed is reported, not a failure).
//
//   node bancada/medidas.mjs --agente PATH [--portal-port 47613] [--toques 200] [--marcas 20] [--memoria-s 60]
//
// Times on both sides come from CLOCK_MONOTONIC: the virtual desktop reports
// std::chrono::steady_clock and this process reads process.hrtime.bigint().
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Celular } from "./lib/celular/index.mjs";
import { Portal } from "./lib/portal.mjs";
import { phoneCommands } from "./lib/phone_commands.mjs";
import { portalCommands } from "./lib/portal_commands.mjs";
import { Server } from "./lib/server.mjs";
import { controle, opt as optArg, sleep, until } from "./lib/roteiro.mjs";

const args = process.argv.slice(2);
const opt = (name, def) => optArg(args, name, def);
const agente = opt("--agente");
const portalPort = Number(opt("--portal-port", "47613"));
const TOQUES = Number(opt("--toques", "200"));
const MARCAS = Number(opt("--marcas", "20"));
const MEMORIA_S = Number(opt("--memoria-s", "60"));
const CPU_S = 10;
const MONITOR = { l: 1920, a: 1080 };
// 50 taps a second: well inside the agent's window of 100 commands a second.
const INTERVALO_TOQUE_MS = 20;
if (!agente || !fs.existsSync(agente)) {
  process.stderr.write("medidas: --agente aponta o programa construído (cmake --preset demo)\n");
  process.exit(2);
}

const say = (t) => process.stdout.write(t + "\n");
const quiet = () => {};
const agora = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;

async function estado(sock) {
  const r = await controle(sock, "estado");
  try {
    const e = JSON.parse(r);
    // Nanoseconds since boot may pass 2^53: read them as BigInt.
    e.ultima_injecao_ns = BigInt(/"ultima_injecao_ns":(\d+)/.exec(r)?.[1] ?? 0);
    return e;
  } catch {
    return null;
  }
}

// "ok T X Y L A" -> {t (BigInt ns), x, y, l, a}.
async function marcar(sock, n) {
  const r = await controle(sock, `marca ${n}`);
  const m = /^ok (\d+) (\d+) (\d+) (\d+) (\d+)$/.exec(r);
  if (!m) throw new Error(`marca ${n}: ${r}`);
  return { t: BigInt(m[1]), x: +m[2], y: +m[3], l: +m[4], a: +m[5] };
}

// The colour of mark n as the virtual desktop draws it (desenho.cpp).
function corDaMarca(n) {
  const k = n === 0 ? 0 : ((n - 1) % 7) + 1;
  return [k & 1, (k >> 1) & 1, (k >> 2) & 1].map((b) => (b ? 255 : 0));
}
// Channels on the right side of the middle: compression moves colours a little.
const mostra = (rgb, n) => corDaMarca(n).every((c, i) => (c ? rgb[i] > 160 : rgb[i] < 96));

// The middle half of the mark's block, as fractions of the monitor.
const regiao = (m) => ({
  x: (m.x + m.l / 4) / MONITOR.l,
  y: (m.y + m.a / 4) / MONITOR.a,
  w: m.l / 2 / MONITOR.l,
  h: m.a / 2 / MONITOR.a,
});

// Mean colour of a region of a JPEG, through ffmpeg.
function corNoJpeg(jpeg, r) {
  return new Promise((resolve) => {
    const p = spawn(
      process.env.FFMPEG ?? "ffmpeg",
      [
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostdin",
        "-f",
        "jpeg_pipe",
        "-i",
        "pipe:0",
        "-vf",
        `crop=w=iw*${r.w}:h=ih*${r.h}:x=iw*${r.x}:y=ih*${r.y},scale=1:1`,
        "-pix_fmt",
        "rgb24",
        "-f",
        "rawvideo",
        "pipe:1",
      ],
      { stdio: ["pipe", "pipe", "ignore"] },
    );
    const out = [];
    p.stdout.on("data", (d) => out.push(d));
    p.stdin.on("error", () => {});
    p.on("error", () => resolve(null));
    p.on("close", () => {
      const b = Buffer.concat(out);
      resolve(b.length >= 3 ? [b[0], b[1], b[2]] : null);
    });
    p.stdin.end(jpeg);
  });
}

// /proc/PID/stat: utime + stime in clock ticks.
function tiques(pid) {
  const s = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const campos = s.slice(s.lastIndexOf(")") + 2).split(" ");
  return Number(campos[11]) + Number(campos[12]);
}
const TIQUES_POR_S = 100; // USER_HZ on Linux

// tid -> {nome, tiques} of every thread of pid.
function tarefas(pid) {
  const m = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const s = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const nome = s.slice(s.indexOf("(") + 1, s.lastIndexOf(")"));
      const campos = s.slice(s.lastIndexOf(")") + 2).split(" ");
      m.set(tid, { nome, tiques: Number(campos[11]) + Number(campos[12]) });
    } catch {} // the thread ended meanwhile
  }
  return m;
}

function memoria(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, "m").exec(s)?.[1] ?? NaN);
  return { rss: kb("VmRSS") / 1024, hwm: kb("VmHWM") / 1024 };
}

// % of one core over s seconds while fn runs alongside (if any), and the
// three busiest threads ("nome/tid pct").
async function cpu(pid, s, fn = null) {
  const t0 = tiques(pid);
  const antes = tarefas(pid);
  const h0 = agora();
  let parar = false;
  const lado = fn ? fn(() => parar) : Promise.resolve();
  await sleep(s * 1000);
  parar = true;
  await lado;
  const t1 = tiques(pid);
  const depois = tarefas(pid);
  const seg = ms(agora() - h0) / 1000;
  const pct = (t) => (100 * t) / TIQUES_POR_S / seg;
  const threads = [...depois]
    .map(([tid, d]) => ({ tid, nome: d.nome, pct: pct(d.tiques - (antes.get(tid)?.tiques ?? 0)) }))
    .sort((a, b) => b.pct - a.pct)
    .slice(0, 3)
    .map((t) => `${t.nome}/${t.tid} ${t.pct.toFixed(1)} %`)
    .join(", ");
  const total = new Number(pct(t1 - t0));
  total.threads = threads;
  return total;
}

function mediana(v) {
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  return n === 0 ? NaN : n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}
// Nearest-rank percentile.
function percentil(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

// One help: bench, ticket, agent on a 1920×1080 virtual desktop, phone in.
// probe: the phone's measurement hooks, given the mark's region.
async function ajuda({ video, probe }) {
  const raiz = fs.mkdtempSync(path.join(os.tmpdir(), "ruvo-medidas-"));
  for (const d of ["casa", "local", "run", "celular"]) fs.mkdirSync(path.join(raiz, d), { mode: 0o700 });
  const sock = path.join(raiz, "run", "vexa-zunto-ruvo.ctl");
  const chegadas = []; // {payload (base64), at}: data packets the room server received from the phone
  const sala = new Server({
    emit: (e) => {
      if (e.t === "data" && e.topic === "tela") chegadas.push({ from: e.from, payload: e.payload, at: agora() });
    },
    log: quiet,
  });
  let roomUrl;
  const portal = new Portal({
    emit: quiet,
    log: quiet,
    engineUrl: () => roomUrl,
    mintToken: ({ identity, room, name }) => sala.token({ identity, room, name }),
  });
  const ctx = { sala, portal, phones: new Map(), emit: quiet, log: quiet };
  let programa = null;
  let saida = null;
  const fechar = async () => {
    if (programa && saida === null) {
      await controle(sock, "parar");
      await Promise.race([new Promise((r) => programa.once("exit", r)), sleep(10000)]);
      if (saida === null) programa.kill("SIGKILL");
    }
    for (const p of ctx.phones.values()) await p.close?.();
    await Promise.allSettled([sala.close(), portal.close()]);
    fs.rmSync(raiz, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  try {
    roomUrl = `ws://127.0.0.1:${await sala.listen(0)}`;
    await portal.listen(portalPort);
    const bilhete = await portalCommands.portal_ticket(ctx, { t: "portal_ticket", video });
    programa = spawn(agente, [bilhete.link], {
      env: {
        HOME: path.join(raiz, "casa"),
        LOCALAPPDATA: path.join(raiz, "local"),
        XDG_RUNTIME_DIR: path.join(raiz, "run"),
        PATH: "/usr/bin:/bin",
        RUVO_MONITORES: `${MONITOR.l}x${MONITOR.a}`,
      },
      stdio: ["ignore", "ignore", "ignore"],
    });
    programa.on("exit", (code) => (saida = code));
    // The block's place, before the phone (its decoder samples there) joins.
    const bloco = await until("o soquete de controle", async () => {
      if (saida !== null) throw new Error(`o programa saiu com ${saida}`);
      return (await controle(sock, "marca 0")).startsWith("ok ") ? marcar(sock, 0) : null;
    });
    const celular = new Celular({ name: "celular", emit: quiet, log: quiet });
    ctx.phones.set("celular", celular);
    await celular.join({
      url: roomUrl,
      token: bilhete.phoneToken,
      k: bilhete.k,
      help: bilhete.help,
      agent: bilhete.agentIdentity,
      round: () => portal.helpOf(bilhete.help).lease.rodadaAtual,
      dir: path.join(raiz, "celular"),
      auto: "auto",
      timeoutMs: 30000,
      probe: probe(regiao(bloco)),
    });
    const ph = (t, m = {}) => phoneCommands[t](ctx, { name: "celular", ...m });
    await until("a primeira imagem no celular", async () => {
      const v = (await ph("phone_video")).video;
      const s = ph("phone_state").state;
      return video ? v.decoded > 0 && v.lastConfirmed : s.photos.count > 0 && s.imagePath === "photos";
    });
    return { pid: programa.pid, sock, celular, ph, chegadas, fechar, saiu: () => saida };
  } catch (e) {
    await fechar();
    throw e;
  }
}

// Taps "mover" from the phone. Per tap: sealed (hrtime just before) ->
// received by the room server -> applied by the virtual injector.
async function toques(a) {
  // Before the phone confirms the screen the agent refuses positional
  // commands: tap until one lands.
  await until("um toque aplicado", async () => {
    a.ph("phone_command", { json: { v: 1, t: "mover", x: 0.25, y: 0.25 } });
    await sleep(150);
    return (await estado(a.sock))?.ponteiro?.[0] === 480;
  });
  const total = [];
  const transporte = [];
  let perdidos = 0;
  for (let i = 0; i < TOQUES; i++) {
    const antes = await estado(a.sock);
    const x = 0.1 + 0.8 * ((i * 37) % 100) / 100;
    const t0 = agora();
    a.celular.sendCommand({ v: 1, t: "mover", x, y: 0.5 });
    const selado = a.celular.lastEnvelope.toString("base64");
    const e = await until(
      `o toque ${i + 1} aplicado`,
      async () => {
        const e = await estado(a.sock);
        return e && e.injetados > antes.injetados ? e : null;
      },
      2000,
      1,
    ).catch(() => null);
    const chegou = a.chegadas.find((c) => c.payload === selado);
    if (!e || !chegou) {
      perdidos++;
    } else {
      total.push(ms(e.ultima_injecao_ns - t0));
      transporte.push(ms(chegou.at - t0));
    }
    a.chegadas.length = 0;
    await sleep(Math.max(0, INTERVALO_TOQUE_MS - ms(agora() - t0)));
  }
  return { total, transporte, perdidos };
}

// Marks 1..MARCAS, each waited for in what the phone holds; the gaps vary so
// the marks do not lock onto the agent's capture ticks.
async function marcas(a, vistos, base) {
  const atrasos = [];
  for (let i = 1; i <= MARCAS; i++) {
    const n = base + i;
    vistos.length = 0;
    const m = await marcar(a.sock, n);
    const visto = await until(
      `a marca ${n} no celular`,
      () => vistos.find((v) => v.at > m.t && mostra(v.rgb, n)),
      10000,
      5,
    );
    atrasos.push({ ...visto, t: m.t });
    await sleep(300 + ((i * 53) % 200));
  }
  return atrasos;
}

const linhas = [];
const linha = (o) => {
  linhas.push(o);
  say(`  ${o.o}: ${o.valor}${o.ref ? `  (referência: ${o.ref})` : ""}${o.meta ? `  [meta ${o.meta}]` : ""}`);
};
const f1 = (v) => v.toFixed(1);

async function principal() {
  // ---- photos: the reference run (idle agent) and screen change -> photo ----
  say("ajuda só com fotos (video:false), 1920×1080");
  const fotos = [];
  const a1 = await ajuda({
    video: false,
    probe: (r) => ({
      onPhoto: ({ jpeg, completeAt, at }) => {
        corNoJpeg(jpeg, r).then((rgb) => rgb && fotos.push({ rgb, at, unitAt: completeAt }));
      },
    }),
  });
  let foto;
  let cpuFotos;
  let memFotos;
  try {
    await sleep(2000);
    cpuFotos = await cpu(a1.pid, CPU_S);
    memFotos = memoria(a1.pid);
    foto = await marcas(a1, fotos, 0);
  } finally {
    await a1.fechar();
  }

  // ---- video: taps, screen change -> picture, CPU, memory ----
  say("ajuda com vídeo, 1920×1080");
  const quadros = [];
  const a2 = await ajuda({
    video: true,
    probe: (r) => ({ videoSample: { ...r, onSample: (s) => quadros.push(s) } }),
  });
  const inicioVideo = Date.now();
  const rss = [];
  const amostrar = setInterval(() => {
    try {
      rss.push(memoria(a2.pid).rss);
    } catch {} // the agent is gone: the run fails below
  }, 1000);
  let toque, video, cpuParada, cpuMovendo, quadrosMovendo, memVideo;
  try {
    toque = await toques(a2);
    video = await marcas(a2, quadros, 100);
    cpuParada = await cpu(a2.pid, CPU_S);
    const decodificados0 = (await a2.ph("phone_video")).video.decoded;
    // A window dragged in a circle, 30 moves a second.
    cpuMovendo = await cpu(a2.pid, CPU_S, async (parou) => {
      for (let k = 0; !parou(); k++) {
        const ang = (k / 60) * 2 * Math.PI;
        await controle(a2.sock, `janela ${Math.round(150 * Math.cos(ang))} ${Math.round(100 * Math.sin(ang))}`);
        await sleep(33);
      }
      await controle(a2.sock, "janela 0 0");
    });
    quadrosMovendo = ((await a2.ph("phone_video")).video.decoded - decodificados0) / CPU_S;
    const resta = MEMORIA_S * 1000 - (Date.now() - inicioVideo);
    if (resta > 0) await sleep(resta);
    memVideo = memoria(a2.pid);
    const v = (await a2.ph("phone_video")).video;
    if (a2.saiu() !== null) throw new Error(`o programa saiu com ${a2.saiu()} durante o vídeo`);
    if (v.decoded === 0 || Object.keys(v.refused).length > 0) throw new Error(`vídeo com problema: ${JSON.stringify(v)}`);
  } finally {
    clearInterval(amostrar);
    await a2.fechar();
  }

  const segVideo = ((Date.now() - inicioVideo) / 1000).toFixed(0);
  say("");
  say(`resultados (${os.cpus().length} núcleos, ${os.cpus()[0]?.model ?? "?"})`);
  linha({
    o: `toque: celular sela "mover" → injetor virtual aplica, mediana (${toque.total.length} toques, ${toque.perdidos} perdidos)`,
    valor: `${f1(mediana(toque.total))} ms`,
    ref: `só o transporte até a sala ${f1(mediana(toque.transporte))} ms`,
    meta: "≤ 5 ms",
    ok: mediana(toque.total) <= 5,
  });
  linha({
    o: "toque: p99",
    valor: `${f1(percentil(toque.total, 99))} ms`,
    ref: `transporte p99 ${f1(percentil(toque.transporte, 99))} ms`,
  });
  const fotoTotal = foto.map((v) => ms(v.at - v.t));
  const fotoCompleta = foto.map((v) => ms(v.unitAt - v.t));
  linha({
    o: `tela muda → foto decodificável no celular, mediana (${foto.length} mudanças)`,
    valor: `${f1(mediana(fotoTotal))} ms`,
    ref: `último pedaço recebido ${f1(mediana(fotoCompleta))} ms; o resto é a conferência do JPEG no ffmpeg do celular`,
    meta: "≤ 300 ms",
    ok: mediana(fotoTotal) <= 300,
  });
  const videoTotal = video.map((v) => ms(v.at - v.t));
  const videoUnidade = video.map((v) => ms(v.unitAt - v.t));
  linha({
    o: `tela muda → quadro de vídeo decodificado no celular, mediana (${video.length} mudanças)`,
    valor: `${f1(mediana(videoTotal))} ms`,
    ref: `quadro inteiro decifrado e entregue ao decodificador ${f1(mediana(videoUnidade))} ms`,
    meta: "≤ 150 ms",
    ok: mediana(videoTotal) <= 150,
  });
  linha({
    o: `CPU do programa, vídeo 1920×1080 com a tela parada (só o relógio), ${CPU_S} s`,
    valor: `${f1(cpuParada)} % de um núcleo`,
    ref: `só fotos, parado: ${f1(cpuFotos)} %; threads mais ocupadas: ${cpuParada.threads}`,
    meta: "≤ 10 %",
    ok: cpuParada <= 10,
  });
  linha({
    o: `CPU do programa, vídeo 1920×1080 com uma janela arrastada (30 movimentos/s), ${CPU_S} s`,
    valor: `${f1(cpuMovendo)} % de um núcleo, ${f1(quadrosMovendo)} quadros/s decodificados no celular`,
    ref: `só fotos, parado: ${f1(cpuFotos)} %; threads mais ocupadas: ${cpuMovendo.threads}`,
  });
  linha({
    o: `memória residente do programa, ${segVideo} s de vídeo 1920×1080 (VmRSS máx. amostrado / VmHWM)`,
    valor: `${f1(Math.max(...rss))} MB / ${f1(memVideo.hwm)} MB`,
    ref: `só fotos: VmRSS ${f1(memFotos.rss)} MB, VmHWM ${f1(memFotos.hwm)} MB`,
    meta: "≤ 80 MB",
    ok: Math.max(memVideo.hwm, ...rss) <= 80,
  });
  say("");
  say("| medida | valor | referência | meta |");
  say("|---|---|---|---|");
  for (const l of linhas) {
    const meta = l.meta ? `${l.meta}${l.ok === false ? " (não atingida)" : ""}` : "—";
    say(`| ${l.o} | ${l.valor} | ${l.ref ?? "—"} | ${meta} |`);
  }
}

let codigo = 0;
try {
  await principal();
} catch (e) {
  say(`\nfalhou: ${e.stack ?? e.message}`);
  codigo = 1;
}
process.exit(codigo);
