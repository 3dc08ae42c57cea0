// ruvo.exe under Wine as a black box: the command-line modes and their exit
// codes, the log file, the stop boxes (real MessageBoxW windows, read and
// pressed by janelas.exe) and the single instance. No network: every run here
// ends before the portal.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import * as T from "./textos.mjs";
import { BOTAO, EXE, Wine, faltando, linhasDoDiario } from "./wine.mjs";

const falta = faltando();

// One file: ruvo.exe imports only Windows's own DLLs. A MinGW runtime DLL
// here would mean the static link failed, and the copy the installer puts in
// the user's folder would not start.
test("ruvo.exe é um arquivo só: importa só DLLs do Windows", { skip: falta ?? false }, () => {
  const r = spawnSync("x86_64-w64-mingw32-objdump", ["-p", EXE.ruvo], {
    encoding: "utf8",
    maxBuffer: 256 << 20,
  });
  assert.equal(r.status, 0, r.error?.message ?? r.stderr);
  const dlls = [...r.stdout.matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1].toLowerCase());
  assert.ok(dlls.includes("kernel32.dll"), dlls.join(" "));
  const doWindows =
    /^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ntdll|advapi32|user32|gdi32|shell32|ole32|oleaut32|crypt32|bcrypt|secur32|ws2_32|mswsock|iphlpapi|d3d11|dxgi|mfplat|mf|mfreadwrite|shcore)\.dll$/;
  assert.deepEqual(
    dlls.filter((d) => !doWindows.test(d)),
    [],
  );
});

describe("ruvo.exe no Wine: modos, diário e caixas", { skip: falta ?? false }, () => {
  let w;
  let pasta; // %LOCALAPPDATA%\VEXA-Zunto, Unix side
  let diario;

  before(async () => {
    w = await Wine.abrir();
    pasta = path.join(w.localAppData, "VEXA-Zunto");
    diario = path.join(pasta, "ruvo.log");
  });
  after(async () => {
    await w?.fechar();
  });
  beforeEach(() => {
    fs.rmSync(pasta, { recursive: true, force: true });
  });

  // Runs exe and presses the button `botao` of the box it shows; the box as
  // janelas.exe read it and the run's end.
  async function comCaixa(exe, args, botao = BOTAO.ok) {
    const p = w.iniciar(exe, args);
    const caixa = await w.janelas("caixa", { exe: path.basename(exe), id: botao, tempo: 30000 });
    if (caixa.codigo !== 0) await p.matar();
    return { ...(await p.fim), caixa };
  }

  // Lines of the log, each checked for its format and for a time of now
  // (the program writes local time, as this process reads it).
  function linhas() {
    const ls = linhasDoDiario(diario);
    for (const l of ls) {
      const atraso = Math.abs(Date.now() - l.quando.getTime());
      assert.ok(atraso < 120000, `hora da linha ${l.quando} longe de agora: ${l.texto}`);
    }
    return ls.map((l) => l.texto);
  }

  // A stop box: caption, text, one OK button, in front. Wine 8.0's
  // MessageBoxW does not apply MB_TOPMOST (later Wine does), so whether the
  // box is topmost cannot be seen here.
  function caixaDeParada(caixa, texto) {
    assert.equal(caixa.codigo, 0, JSON.stringify(caixa));
    assert.equal(caixa.titulo, "VEXA Zunto");
    assert.equal(caixa.texto, texto);
    assert.deepEqual(
      caixa.botoes.map((b) => b.id),
      [BOTAO.ok],
    );
    assert.equal(caixa.frente, true, "MB_SETFOREGROUND");
    assert.equal(caixa.icone, true);
    assert.equal(caixa.fechou, true);
  }

  test("linha de comando desconhecida: saída 2, sem caixa e sem diário", async () => {
    const casos = [
      ["--INSTALAR"],
      ["--instalar", "x"],
      ["vexa-zunto:", "x"],
      ["vexa-zunto://aceitar?b=bilhete_de_teste-0123456789", "--instalar"],
      ["--desinstalar", "--instalar"],
      ["--Desinstalar"],
      ["ajuda"],
      [""],
      ["vexa-zunto"],
      ["-instalar"],
    ];
    for (const args of casos) {
      // A box would hold the process until the limit: the exit itself shows
      // that none came.
      const r = await w.rodar(EXE.zunto, args, { limiteMs: 20000 });
      assert.equal(r.estourou, false, `${JSON.stringify(args)}: ficou esperando`);
      assert.equal(r.codigo, 2, JSON.stringify(args));
      assert.equal(fs.existsSync(diario), false, JSON.stringify(args));
    }
  });

  test("sem endereço do Zunto gravado: a caixa e a saída 3", async () => {
    const r = await comCaixa(EXE.ruvo, ["vexa-zunto://aceitar?b=bilhete_de_teste-0123456789"]);
    caixaDeParada(r.caixa, T.SEM_ENDERECO);
    assert.equal(r.codigo, 3);
    assert.deepEqual(linhas(), [T.VERSAO, "fim: programa sem endereço do Zunto gravado"]);
  });

  // The log says why the link was refused; the box is the same either way.
  test("link recusado: a caixa, o diário e a saída 0", async () => {
    const casos = [
      ["vexa-zunto:", "link recusado: link inválido"],
      // Scheme in capitals: run mode, and the link reader still reads it.
      [
        "VEXA-ZUNTO://aceitar?b=bilhete_de_teste-0123456789&s=https://outro.example",
        "link recusado: link de outro servidor",
      ],
      ["vexa-zunto://ACEITAR?b=bilhete_de_teste-0123456789", "link recusado: link inválido"],
      [
        "vexa-zunto://aceitar?b=bilhete_de_teste-0123456789&n=Jo%C3%A3o&s=http://127.0.0.1:47613/",
        "link recusado: link de outro servidor",
      ],
    ];
    for (const [link, recusa] of casos) {
      fs.rmSync(pasta, { recursive: true, force: true });
      const r = await comCaixa(EXE.zunto, [link]);
      caixaDeParada(r.caixa, T.LINK_RECUSADO);
      assert.equal(r.codigo, 0, link);
      assert.deepEqual(
        linhas(),
        [
          T.VERSAO,
          recusa,
          "comandos obedecidos: 0, barrados: 0",
          "fim: link inválido ou de outro servidor",
        ],
        link,
      );
    }
  });

  // The first run holds the single-instance mutex until it exits (here,
  // while its own stop box is up); a second run meanwhile gets its own box
  // and leaves the first alone.
  test("segunda instância: a caixa dela, saída 0, e a primeira segue", async () => {
    const primeira = w.iniciar(EXE.zunto, ["vexa-zunto:"]);
    try {
      const c1 = await w.janelas("caixas", { minimo: 1, tempo: 30000 });
      assert.equal(c1.codigo, 0, JSON.stringify(c1));
      assert.equal(c1.caixas.length, 1);
      const h1 = c1.caixas[0].hwnd;
      assert.equal(c1.caixas[0].texto, T.LINK_RECUSADO);

      const segunda = w.iniciar(EXE.zunto, ["vexa-zunto://aceitar?b=bilhete_de_teste-0123456789"]);
      const c2 = await w.janelas("caixas", { minimo: 2, tempo: 30000 });
      assert.equal(c2.codigo, 0, JSON.stringify(c2));
      const outra = c2.caixas.find((c) => c.hwnd !== h1);
      assert.ok(outra, JSON.stringify(c2));
      assert.notEqual(outra.pid, c1.caixas[0].pid);
      const apertada = await w.janelas("caixa", { hwnd: outra.hwnd, id: BOTAO.ok });
      caixaDeParada(apertada, T.OUTRA_INSTANCIA);
      const r2 = await segunda.fim;
      assert.equal(r2.codigo, 0);

      // The first is untouched: still running, its box still up.
      assert.equal(primeira.vivo, true);
      const ainda = await w.janelas("esperar", { hwnd: h1, tempo: 0 });
      assert.equal(ainda.codigo, 0, "a caixa da primeira sumiu");
      const r1 = await w.janelas("caixa", { hwnd: h1, id: BOTAO.ok });
      caixaDeParada(r1, T.LINK_RECUSADO);
      assert.equal((await primeira.fim).codigo, 0);

      assert.deepEqual(linhas(), [
        T.VERSAO,
        "link recusado: link inválido",
        "comandos obedecidos: 0, barrados: 0",
        "fim: link inválido ou de outro servidor",
        T.VERSAO,
        "fim: já existe uma ajuda em andamento neste computador",
      ]);
    } finally {
      await primeira.matar();
    }
  });
});
