// The Windows build under Wine, for black-box tests: an Xvfb of its own
// (-displayfd), a throw-away WINEPREFIX with a persistent wineserver for the
// whole test file, and helpers that run ruvo.exe and janelas.exe (the test
// helper that finds, reads, presses and clicks windows) and collect exit
// codes and output. Everything stays in the prefix and the X server this
// module starts; close() removes both.
//
//   flock /tmp/ruvo-windows-build.lock cmake --build build/windows \
//     --target ruvo_exe ruvo_zunto_teste ruvo_janelas
//   node --test bancada/windows/        # RUVO_WINDOWS_BUILD=dir (build/windows)
//
// ajuda.test.mjs holds 127.0.0.1:47613, the test portal's port, and skips
// when another test has it.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, until } from "../lib/roteiro.mjs";

const RAIZ = fileURLToPath(new URL("../..", import.meta.url));
export const BUILD = path.resolve(RAIZ, process.env.RUVO_WINDOWS_BUILD ?? "build/windows");
const PASTA_EXES = path.join(BUILD, "ruvo", "cmd", "ruvo");
export const EXE = {
  ruvo: path.join(PASTA_EXES, "ruvo.exe"), // no compiled portal address
  zunto: path.join(PASTA_EXES, "ruvo_zunto_teste.exe"), // portal http://127.0.0.1:47613
  janelas: path.join(PASTA_EXES, "janelas.exe"),
};
export const PORTA_ZUNTO = 47613;

// Message-box button identifiers (IDOK, IDYES, IDNO): pressing by id does not
// depend on the language Wine shows the buttons in.
export const BOTAO = { ok: 1, sim: 6, nao: 7 };

function temPrograma(nome) {
  return (process.env.PATH ?? "")
    .split(path.delimiter)
    .some((d) => d && fs.existsSync(path.join(d, nome)));
}

// Why these tests cannot run here, or null when they can. With the build
// named in RUVO_WINDOWS_BUILD (make test), a missing piece is a failure,
// never a skip.
export function faltando(motivo = null) {
  for (const p of ["wine", "wineserver", "Xvfb"]) {
    if (!motivo && !temPrograma(p)) motivo = `sem ${p} no PATH`;
  }
  for (const e of Object.values(EXE)) {
    if (!motivo && !fs.existsSync(e)) motivo = `sem ${e} (build do Windows)`;
  }
  if (motivo && process.env.RUVO_WINDOWS_BUILD) throw new Error(motivo);
  return motivo;
}

export { sleep } from "../lib/roteiro.mjs";

// Polls fn until it gives a truthy value; throws after ms.
export const ate = (oque, fn, ms = 10000, passo = 100) => until(oque, fn, ms, passo);

// A Windows path for a Unix one (Wine maps / to drive Z:).
export const caminhoWindows = (p) => "Z:" + path.resolve(p).replaceAll("/", "\\");

function iniciarXvfb() {
  return new Promise((resolve, reject) => {
    const args = ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"];
    const x = spawn("Xvfb", args, { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    let numero = "";
    let erro = "";
    x.stderr.on("data", (d) => (erro += d));
    x.stdio[3].on("data", (d) => {
      numero += d;
      if (numero.includes("\n")) resolve({ proc: x, display: `:${numero.trim()}` });
    });
    x.on("error", reject);
    x.on("exit", (code) => reject(new Error(`Xvfb saiu (${code}): ${erro.trim()}`)));
  });
}

// One running Windows process. `fim` resolves with {codigo, saida, erro} at
// its exit. Wine's own helpers (the desktop, services) may inherit the pipes
// and hold them open: the exit, not the pipes' end, ends a run, after a short
// wait for what is still in the pipes.
class Processo {
  constructor(proc, limiteMs) {
    this.proc = proc;
    this.saida = "";
    this.erro = "";
    this.codigo = null;
    this.avisar = () => {};
    proc.stdout.on("data", (d) => {
      this.saida += d;
      this.avisar();
    });
    proc.stderr.on("data", (d) => (this.erro += d));
    const fimDaSaida = new Promise((r) => proc.stdout.on("end", r));
    this.limite = limiteMs
      ? setTimeout(() => {
          this.estourou = true;
          proc.kill("SIGKILL");
        }, limiteMs)
      : null;
    this.fim = new Promise((resolve, reject) => {
      proc.on("error", reject);
      proc.on("exit", async (code, signal) => {
        clearTimeout(this.limite);
        this.codigo = code;
        await Promise.race([fimDaSaida, sleep(300)]);
        resolve({
          codigo: code,
          sinal: signal,
          estourou: !!this.estourou,
          saida: this.saida,
          erro: this.erro,
        });
      });
    });
  }
  // The output lines so far, each parsed as JSON.
  get linhas() {
    return this.saida
      .split("\n")
      .slice(0, -1)
      .filter((l) => l.trim())
      .map((l) => JSON.parse(l));
  }

  // The first output line (JSON) that pred(line, index) accepts, once it
  // comes.
  async linha(pred, ms = 10000) {
    const fim = Date.now() + ms;
    for (;;) {
      const l = this.linhas.find((x, i) => pred(x, i));
      if (l) return l;
      if (Date.now() >= fim || !this.vivo) throw new Error("a linha esperada não veio");
      await new Promise((r) => {
        this.avisar = r;
        setTimeout(r, 100);
      });
    }
  }

  // Writes to the program's input (started with {entrada: true}).
  escrever(texto) {
    this.proc.stdin.write(texto);
  }
  fecharEntrada() {
    this.proc.stdin.end();
  }

  get vivo() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  matar() {
    if (this.vivo) this.proc.kill("SIGKILL");
    return this.fim.catch(() => {});
  }
}

export class Wine {
  // Starts Xvfb, creates the prefix and keeps a wineserver and the desktop
  // process alive until close().
  static async abrir() {
    const w = new Wine();
    try {
      await w.#abrir();
    } catch (e) {
      await w.fechar();
      throw e;
    }
    return w;
  }

  processos = new Set();

  async #abrir() {
    const x = await iniciarXvfb();
    this.xvfb = x.proc;
    this.display = x.display;
    this.prefixo = fs.mkdtempSync(path.join(os.tmpdir(), "ruvo-wine-"));
    this.env = {
      ...process.env,
      WINEPREFIX: this.prefixo,
      DISPLAY: this.display,
      WINEDEBUG: "-all",
      // No Mono or Gecko installers while the prefix is made.
      WINEDLLOVERRIDES: "mscoree,mshtml=",
      // Arguments and console text pass through as UTF-8.
      LANG: "C.UTF-8",
      LC_ALL: "C.UTF-8",
    };
    // Nothing made here keeps a test's pipes: the services and the desktop
    // process start from these two, with no stdio.
    await this.#semSaida("wineserver", ["-p"], 30000);
    await this.#semSaida("wine", ["wineboot", "-i"], 180000);
    // A crashing program exits at once, with winedbg's report on its stderr,
    // instead of waiting on an error dialog until the test's limit.
    await this.#semSaida(
      "wine",
      [
        "reg",
        "add",
        "HKCU\\Software\\Wine\\WineDbg",
        "/v",
        "ShowCrashDialog",
        "/t",
        "REG_DWORD",
        "/d",
        "0",
        "/f",
      ],
      60000,
    );
    // A process that stays on the desktop keeps Wine's desktop process up
    // between the test's programs (it would otherwise restart each time).
    this.guarda = spawn(
      "wine",
      [EXE.janelas, "esperar", "--classe", "ruvo-teste-guarda", "--tempo", "600000"],
      { env: this.env, stdio: "ignore" },
    );
    await this.janelas("cursor");
    const usuarios = fs
      .readdirSync(path.join(this.prefixo, "drive_c", "users"))
      .filter((u) => u !== "Public");
    if (usuarios.length !== 1) throw new Error(`usuários no prefixo: ${usuarios}`);
    this.usuario = usuarios[0];
  }

  #semSaida(cmd, args, ms) {
    return new Promise((resolve, reject) => {
      const p = spawn(cmd, args, { env: this.env, stdio: "ignore" });
      const t = setTimeout(() => p.kill("SIGKILL"), ms);
      p.on("error", reject);
      p.on("exit", (code) => {
        clearTimeout(t);
        if (code === 0) resolve();
        else reject(new Error(`${cmd} ${args.join(" ")} saiu com ${code}`));
      });
    });
  }

  // %LOCALAPPDATA% of the prefix's user, on the Unix side and as Windows
  // sees it.
  get localAppData() {
    return path.join(this.prefixo, "drive_c", "users", this.usuario, "AppData", "Local");
  }
  get localAppDataWindows() {
    return `C:\\users\\${this.usuario}\\AppData\\Local`;
  }
  // A Unix path inside the prefix's drive C: for a Windows one.
  noDiscoC(caminhoWin) {
    const m = /^C:\\(.*)$/i.exec(caminhoWin);
    if (!m) throw new Error(`fora do disco C: ${caminhoWin}`);
    return path.join(this.prefixo, "drive_c", ...m[1].split("\\"));
  }

  // Starts a Windows program (a Unix path or a Windows one); killed after
  // limiteMs. With `entrada`, its input is a pipe the test writes to.
  iniciar(exe, args = [], { limiteMs = 60000, entrada = false } = {}) {
    const stdio = [entrada ? "pipe" : "ignore", "pipe", "pipe"];
    const proc = spawn("wine", [exe, ...args], { env: this.env, stdio });
    const p = new Processo(proc, limiteMs);
    this.processos.add(p);
    p.fim.finally(() => this.processos.delete(p)).catch(() => {});
    return p;
  }

  rodar(exe, args = [], opcoes) {
    return this.iniciar(exe, args, opcoes).fim;
  }

  // Runs janelas.exe: {codigo, ...its JSON answer} (the last line).
  async janelas(cmd, opcoes = {}, { limiteMs = 60000 } = {}) {
    const args = [cmd];
    for (const [k, v] of Object.entries(opcoes)) {
      if (v === true) args.push(`--${k}`);
      else if (v !== undefined && v !== false) args.push(`--${k}`, String(v));
    }
    const r = await this.rodar(EXE.janelas, args, { limiteMs });
    const linhas = r.saida.split("\n").filter((l) => l.trim());
    let json = {};
    try {
      json = JSON.parse(linhas.at(-1) ?? "{}");
    } catch {
      throw new Error(`janelas ${args.join(" ")}: saída ${JSON.stringify(r.saida)}`);
    }
    return { codigo: r.codigo, ...json };
  }

  // The key's export (REGEDIT5 text) or null when the key does not exist.
  async exportar(chave) {
    const nome = `export-${process.pid}-${Date.now()}.reg`;
    const r = await this.rodar("reg", ["export", chave, `C:\\${nome}`, "/y"]);
    const arquivo = path.join(this.prefixo, "drive_c", nome);
    if (r.codigo !== 0) return null;
    const b = fs.readFileSync(arquivo);
    fs.rmSync(arquivo);
    let t = b.toString("utf16le");
    if (t.charCodeAt(0) === 0xfeff) t = t.slice(1);
    return t;
  }

  async existeChave(chave) {
    return (await this.rodar("reg", ["query", chave])).codigo === 0;
  }

  async apagarChave(chave) {
    await this.rodar("reg", ["delete", chave, "/f"]);
  }

  // Ends every program still running, the wineserver, Xvfb, and removes the
  // prefix.
  async fechar() {
    await Promise.all([...this.processos].map((p) => p.matar()));
    this.guarda?.kill("SIGKILL");
    if (this.prefixo) {
      await this.#semSaida("wineserver", ["-k"], 30000).catch(() => {});
      // -k returns before every process is gone; wait for the server to go.
      await ate("wineserver -k", () => !this.#servidorVivo(), 10000).catch(() => {});
    }
    if (this.xvfb && this.xvfb.exitCode === null) {
      const saiu = new Promise((r) => this.xvfb.once("exit", r));
      this.xvfb.kill("SIGTERM");
      await Promise.race([saiu, sleep(3000)]);
    }
    if (this.prefixo) fs.rmSync(this.prefixo, { recursive: true, force: true });
  }

  // Whether a wineserver of this prefix still runs (its socket dir holds a
  // lock only it keeps).
  #servidorVivo() {
    for (const p of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(p)) continue;
      try {
        const env = fs.readFileSync(`/proc/${p}/environ`, "latin1");
        if (env.split("\0").includes(`WINEPREFIX=${this.prefixo}`)) return true;
      } catch {
        // gone, or not ours to read
      }
    }
    return false;
  }
}

// The log lines of the program: each "AAAA-MM-DD hh:mm:ss text". Throws when a
// line breaks the format.
export function linhasDoDiario(arquivo) {
  if (!fs.existsSync(arquivo)) return [];
  const texto = fs.readFileSync(arquivo, "utf8");
  if (texto === "") return [];
  if (!texto.endsWith("\n")) throw new Error(`diário sem \\n no fim: ${JSON.stringify(texto)}`);
  return texto
    .slice(0, -1)
    .split("\n")
    .map((l) => {
      const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$/s.exec(l);
      if (!m) throw new Error(`linha fora do formato: ${JSON.stringify(l)}`);
      const [, a, me, d, h, mi, s, t] = m;
      return { quando: new Date(+a, +me - 1, +d, +h, +mi, +s), texto: t };
    });
}
