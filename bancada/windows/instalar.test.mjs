// ruvo.exe under Wine as a black box: the install question, install (the
// copy into %LOCALAPPDATA%\VEXA-Zunto and the six registry values, read back
// with `reg export`), installing again, uninstall (both key trees, then the
// folder a moment after the program ends) and a failed install.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import * as T from "./textos.mjs";
import { BOTAO, EXE, Wine, ate, caminhoWindows, faltando, linhasDoDiario, sleep } from "./wine.mjs";

const falta = faltando();

const ESQUEMA = "HKEY_CURRENT_USER\\Software\\Classes\\vexa-zunto";
const REMOCAO =
  "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VEXAZuntoRuvo";

// A `reg export` text as {key: {value name ("" = default): {tipo, dado}}}.
// Strings are REG_SZ; any other type keeps its raw text.
function lerExport(texto) {
  const linhas = texto.replace(/\\\r\n\s*/g, "").split("\r\n");
  assert.equal(linhas[0], "Windows Registry Editor Version 5.00");
  const chaves = {};
  let atual = null;
  for (const l of linhas.slice(1)) {
    if (l === "") continue;
    const k = /^\[(.*)\]$/.exec(l);
    if (k) {
      atual = chaves[k[1]] = {};
      continue;
    }
    const v = /^(@|"((?:[^"\\]|\\.)*)")=(.*)$/.exec(l);
    assert.ok(v && atual, `linha do export: ${l}`);
    const nome = v[1] === "@" ? "" : v[2].replace(/\\(.)/g, "$1");
    const s = /^"((?:[^"\\]|\\.)*)"$/.exec(v[3]);
    atual[nome] = s
      ? { tipo: "REG_SZ", dado: s[1].replace(/\\(.)/g, "$1") }
      : { tipo: "outro", dado: v[3] };
  }
  return chaves;
}

const sz = (dado) => ({ tipo: "REG_SZ", dado });

describe("ruvo.exe no Wine: instalar e desinstalar", { skip: falta ?? false }, () => {
  let w;
  let pasta; // %LOCALAPPDATA%\VEXA-Zunto, Unix side
  let instalado; // ruvo.exe there, Unix side
  let instaladoWin; // the same, as Windows names it

  before(async () => {
    w = await Wine.abrir();
    pasta = path.join(w.localAppData, "VEXA-Zunto");
    instalado = path.join(pasta, "ruvo.exe");
    instaladoWin = `${w.localAppDataWindows}\\VEXA-Zunto\\ruvo.exe`;
  });
  after(async () => {
    await w?.fechar();
  });
  beforeEach(async () => {
    fs.rmSync(pasta, { recursive: true, force: true });
    await w.apagarChave(ESQUEMA);
    await w.apagarChave(REMOCAO);
  });

  // Runs exe, reads the box it shows and presses `botao`; the box and the
  // run's end.
  async function comCaixa(exe, args, botao = BOTAO.ok, nome = path.basename(exe)) {
    const p = w.iniciar(exe, args);
    const caixa = await w.janelas("caixa", { exe: nome, id: botao, tempo: 30000 });
    if (caixa.codigo !== 0) await p.matar();
    return { ...(await p.fim), caixa };
  }

  function caixa(c, texto, botoes) {
    assert.equal(c.codigo, 0, JSON.stringify(c));
    assert.equal(c.titulo, "VEXA Zunto");
    assert.equal(c.texto, texto);
    assert.deepEqual(
      c.botoes.map((b) => b.id),
      botoes,
    );
    assert.equal(c.frente, true, "MB_SETFOREGROUND");
    assert.equal(c.icone, true);
    assert.equal(c.fechou, true);
  }

  const diario = () => linhasDoDiario(path.join(pasta, "ruvo.log")).map((l) => l.texto);

  // The registry as the install leaves it: exactly these keys and values.
  async function exportar(chave) {
    const t = await w.exportar(chave);
    assert.ok(t !== null, `${chave} não existe`);
    return t;
  }

  async function conferirChaves() {
    const esquema = lerExport(await exportar(ESQUEMA));
    assert.deepEqual(esquema, {
      [ESQUEMA]: { "": sz("URL:VEXA Zunto (ruvo)"), "URL Protocol": sz("") },
      [`${ESQUEMA}\\shell`]: {},
      [`${ESQUEMA}\\shell\\open`]: {},
      [`${ESQUEMA}\\shell\\open\\command`]: { "": sz(`"${instaladoWin}" "%1"`) },
    });
    const remocao = lerExport(await exportar(REMOCAO));
    assert.deepEqual(remocao, {
      [REMOCAO]: {
        DisplayName: sz("VEXA Zunto \u2014 controle remoto (ruvo)"),
        Publisher: sz("VEXA"),
        UninstallString: sz(`"${instaladoWin}" --desinstalar`),
      },
    });
  }

  test("sem argumento pergunta; Não não instala nada", async () => {
    const r = await comCaixa(EXE.ruvo, [], BOTAO.nao);
    caixa(r.caixa, T.PERGUNTA, [BOTAO.sim, BOTAO.nao]);
    assert.equal(r.codigo, 0);
    assert.equal(fs.existsSync(pasta), false);
    assert.equal(await w.existeChave(ESQUEMA), false);
    assert.equal(await w.existeChave(REMOCAO), false);
  });

  test("sem argumento, Sim instala: a cópia, as seis chaves e o diário", async () => {
    const p = w.iniciar(EXE.ruvo, []);
    try {
      const pergunta = await w.janelas("caixa", { exe: "ruvo.exe", id: BOTAO.sim, tempo: 30000 });
      caixa(pergunta, T.PERGUNTA, [BOTAO.sim, BOTAO.nao]);
      const pronto = await w.janelas("caixa", { exe: "ruvo.exe", id: BOTAO.ok, tempo: 30000 });
      caixa(pronto, T.INSTALADO, [BOTAO.ok]);
      assert.equal((await p.fim).codigo, 0);
    } finally {
      await p.matar();
    }
    assert.ok(fs.readFileSync(instalado).equals(fs.readFileSync(EXE.ruvo)), "cópia diferente");
    await conferirChaves();
    assert.deepEqual(diario(), [`instalado em ${instaladoWin}`]);
  });

  test("instalar de novo é o mesmo que uma vez; a cópia instalada não se copia", async () => {
    let r = await comCaixa(EXE.ruvo, ["--instalar"]);
    caixa(r.caixa, T.INSTALADO, [BOTAO.ok]);
    assert.equal(r.codigo, 0);
    const esquema = await exportar(ESQUEMA);
    const remocao = await exportar(REMOCAO);

    r = await comCaixa(EXE.ruvo, ["--instalar"]);
    assert.equal(r.codigo, 0);
    assert.equal(await w.exportar(ESQUEMA), esquema);
    assert.equal(await w.exportar(REMOCAO), remocao);
    assert.ok(fs.readFileSync(instalado).equals(fs.readFileSync(EXE.ruvo)), "cópia diferente");
    await conferirChaves();

    // From the installed copy: nothing is written over it.
    const antes = fs.statSync(instalado).mtimeMs;
    fs.utimesSync(instalado, new Date(2001, 0, 1), new Date(2001, 0, 1));
    const marcado = fs.statSync(instalado).mtimeMs;
    assert.notEqual(marcado, antes);
    r = await comCaixa(instaladoWin, ["--instalar"], BOTAO.ok, "ruvo.exe");
    caixa(r.caixa, T.INSTALADO, [BOTAO.ok]);
    assert.equal(r.codigo, 0);
    assert.equal(fs.statSync(instalado).mtimeMs, marcado, "a cópia instalada foi reescrita");
    await conferirChaves();
    assert.deepEqual(diario(), Array(3).fill(`instalado em ${instaladoWin}`));
  });

  // The person reads the farewell box at their own pace: pressed at once, or
  // only after the removal's own delay (about two seconds) is long past,
  // while the installed ruvo.exe, still running, cannot be deleted.
  for (const [quando, esperaMs] of [
    ["logo", 0],
    ["devagar", 4000],
  ]) {
    const nome = `desinstalar (caixa fechada ${quando}): as duas árvores e, depois, a pasta`;
    test(nome, async () => {
      let r = await comCaixa(EXE.ruvo, ["--instalar"]);
      assert.equal(r.codigo, 0);
      assert.equal(await w.existeChave(ESQUEMA), true);

      // The uninstall string's command, as Windows' list of programs runs it.
      const p = w.iniciar(instaladoWin, ["--desinstalar"]);
      try {
        const lida = await w.janelas("caixa", { exe: "ruvo.exe", tempo: 30000 });
        assert.equal(lida.codigo, 0, JSON.stringify(lida));
        assert.equal(await w.existeChave(ESQUEMA), false);
        assert.equal(await w.existeChave(REMOCAO), false);
        await sleep(esperaMs);
        const c = await w.janelas("caixa", { hwnd: lida.hwnd, id: BOTAO.ok });
        caixa(c, T.REMOVIDO, [BOTAO.ok]);
        assert.equal((await p.fim).codigo, 0);
      } finally {
        await p.matar();
      }
      await ate("a pasta do programa sumir", () => !fs.existsSync(pasta), 20000);
    });
  }

  // The removal command waits, suspended, for the program's normal exit; a
  // program killed with the box open takes it along before it ever ran.
  test("desinstalar morto com a caixa aberta: o cmd da remoção morre sem rodar", async () => {
    assert.equal((await comCaixa(EXE.ruvo, ["--instalar"])).codigo, 0);
    const p = w.iniciar(instaladoWin, ["--desinstalar"]);
    try {
      const lida = await w.janelas("caixa", { exe: "ruvo.exe", tempo: 30000 });
      assert.equal(lida.codigo, 0, JSON.stringify(lida));
      const cmds = await w.janelas("lista", { exe: "cmd.exe" });
      assert.equal(cmds.pids.length, 1, JSON.stringify(cmds));
    } finally {
      await p.matar();
    }
    const semCmd = async () => (await w.janelas("lista", { exe: "cmd.exe" })).pids.length === 0;
    await ate("o cmd sumir", semCmd);
    assert.ok(fs.existsSync(path.join(pasta, "ruvo.log")), "o cmd rodou");
    assert.ok(fs.existsSync(instalado), "o cmd rodou");
  });

  test("desinstalar sem nada instalado dá certo", async () => {
    const r = await comCaixa(EXE.ruvo, ["--desinstalar"]);
    caixa(r.caixa, T.REMOVIDO, [BOTAO.ok]);
    assert.equal(r.codigo, 0);
    assert.equal(await w.existeChave(ESQUEMA), false);
  });

  test("instalação que falha: a caixa de erro e a saída 1", async () => {
    // %LOCALAPPDATA% is a file: the program folder cannot be made. Wine sets
    // the variable from the prefix, so cmd changes it for the child.
    const arquivoWin = "C:\\nao-e-pasta";
    fs.writeFileSync(w.noDiscoC(arquivoWin), "x");
    try {
      const p = w.iniciar("cmd", [
        "/c",
        `set LOCALAPPDATA=${arquivoWin}&& ${caminhoWindows(EXE.ruvo)} --instalar`,
      ]);
      const c = await w.janelas("caixa", { exe: "ruvo.exe", id: BOTAO.ok, tempo: 30000 });
      if (c.codigo !== 0) await p.matar();
      assert.equal(c.codigo, 0, JSON.stringify(c));
      assert.ok(
        c.texto.startsWith(`Não consegui instalar: criar a pasta ${arquivoWin}\\VEXA-Zunto: `),
        c.texto,
      );
      assert.deepEqual(
        c.botoes.map((b) => b.id),
        [BOTAO.ok],
      );
      assert.equal((await p.fim).codigo, 1);
      assert.equal(await w.existeChave(ESQUEMA), false);
      assert.equal(fs.existsSync(pasta), false);
    } finally {
      fs.rmSync(w.noDiscoC(arquivoWin), { force: true });
    }
  });
});
