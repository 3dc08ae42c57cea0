// janelas.exe, the hands and eyes of the other tests, checked on its own
// windows under Wine: bad arguments, UTF-8 to UTF-16 and back (a title with a
// character outside the BMP), Unicode keys into its text window, reading that
// window on request and at the end, the cursor, moving a window, a real click
// on a message box's button, and waiting for a window to go.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import * as T from "./textos.mjs";
import { EXE, Wine, ate, faltando } from "./wine.mjs";

const falta = faltando();

describe("janelas.exe no Wine", { skip: falta ?? false }, () => {
  let w;

  before(async () => {
    w = await Wine.abrir();
  });
  after(async () => {
    await w?.fechar();
  });

  test("argumentos errados saem 2", async () => {
    const casos = [
      [],
      ["nada"],
      ["esperar", "--classe"],
      ["esperar", "--classe", "A", "--classe", "B"],
      ["esperar", "--tempo", "-1"],
      ["esperar", "--pid", "x"],
      ["esperar", "classe"],
      ["caixa", "--apertar", "OK", "--id", "1"],
      ["clicar", "--classe", "A"],
      ["cursor", "--x", "1"],
      ["mover", "--x", "1", "--y", "y"],
      ["lista"],
      ["lista", "--pid", "1", "--exe", "a.exe"],
      ["teclar"],
    ];
    for (const args of casos) {
      const r = await w.rodar(EXE.janelas, args);
      assert.equal(r.codigo, 2, JSON.stringify(args));
      assert.equal(JSON.parse(r.saida).ok, false, JSON.stringify(args));
    }
  });

  test("o que não aparece a tempo sai 1", async () => {
    const r = await w.janelas("esperar", { classe: "ninguem-tem-esta", tempo: 200 });
    assert.equal(r.codigo, 1);
    assert.equal(r.ok, false);
  });

  test("janela de texto: título de ida e volta, teclas Unicode, ler e o fim", async () => {
    const titulo = "Texto: ação \u{1F600}";
    const p = w.iniciar(EXE.janelas, ["texto", "--titulo", titulo], { entrada: true });
    try {
      const pronta = await p.linha((l) => l.pronto);
      assert.equal(pronta.titulo, titulo);
      const achada = await w.janelas("esperar", { titulo });
      assert.equal(achada.codigo, 0, JSON.stringify(achada));
      assert.equal(achada.hwnd, pronta.hwnd);
      assert.equal(achada.titulo, titulo);
      const lista = await w.janelas("lista", { exe: "janelas.exe" });
      assert.equal(lista.codigo, 0, JSON.stringify(lista));
      assert.ok(lista.janelas.some((j) => j.hwnd === pronta.hwnd));

      const digitado = "olá, \u{1F600} ok";
      const t = await w.janelas("teclar", { texto: digitado });
      assert.equal(t.codigo, 0, JSON.stringify(t));
      assert.equal(t.enviados, 2 * digitado.length); // down and up per UTF-16 unit
      // The keys reach the window one message at a time: ask until all are in.
      await ate("o texto digitado na janela", async () => {
        const antes = p.linhas.length;
        p.escrever("ler\n");
        const lida = await p.linha((l, i) => i >= antes && "texto" in l);
        return lida.texto === digitado;
      });

      const m = await w.janelas("mover", { hwnd: pronta.hwnd, x: 300, y: 250 });
      assert.equal(m.codigo, 0);
      assert.deepEqual([m.x, m.y, m.l, m.a], [300, 250, pronta.l, pronta.a]);

      p.fecharEntrada();
      const fim = await p.linha((l) => l.fim);
      assert.equal(fim.texto, digitado);
      assert.equal((await p.fim).codigo, 0);
      const sumiu = await w.janelas("esperar", { titulo, sumir: true, tempo: 5000 });
      assert.equal(sumiu.codigo, 0);
    } finally {
      await p.matar();
    }
  });

  test("cursor: vai aonde se pede, bordas incluídas", async () => {
    for (const [x, y] of [
      [0, 0],
      [100, 200],
      [641, 399],
      [1279, 799],
    ]) {
      const c = await w.janelas("cursor", { x, y });
      assert.equal(c.codigo, 0);
      assert.deepEqual([c.x, c.y], [x, y]);
      const lido = await w.janelas("cursor");
      assert.deepEqual([lido.x, lido.y], [x, y]);
    }
  });

  test("clicar: um clique de mouse de verdade no OK de uma caixa", async () => {
    const p = w.iniciar(EXE.ruvo, ["vexa-zunto://aceitar?b=bilhete_de_teste-0123456789"]);
    try {
      const caixa = await w.janelas("caixa", { exe: "ruvo.exe", tempo: 30000 });
      assert.equal(caixa.texto, T.SEM_ENDERECO);
      const c = await w.janelas("clicar", { hwnd: caixa.hwnd, botao: "OK" });
      assert.equal(c.codigo, 0, JSON.stringify(c));
      assert.equal(c.livre, true);
      assert.equal((await p.fim).codigo, 3);
    } finally {
      await p.matar();
    }
  });
});
