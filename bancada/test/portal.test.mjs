// The portal stand-in over real HTTP on loopback, with the room server that
// its tokens are for, and bancada.mjs driven over its JSON lines.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { Portal } from "../lib/portal.mjs";
import { portalCommands } from "../lib/portal_commands.mjs";
import { Server } from "../lib/server.mjs";
import { joinQuery } from "../lib/harness.mjs";

const BANCADA = fileURLToPath(new URL("../bancada.mjs", import.meta.url));
const IDENTIFIER = /^[A-Za-z0-9_-]{1,64}$/;
const TICKET = /^[A-Za-z0-9_-]{20,200}$/;

const events = [];
const logs = [];
const secrets = new Set();
let sala, portal, ctx, roomHttp;

before(async () => {
  sala = new Server({ emit: () => {}, log: () => {} });
  const roomPort = await sala.listen(0);
  roomHttp = `http://127.0.0.1:${roomPort}`;
  portal = new Portal({
    emit: (e) => events.push(e),
    log: (text) => logs.push(text),
    engineUrl: () => `ws://127.0.0.1:${roomPort}`,
    mintToken: (m) => sala.token(m),
  });
  await portal.listen(0);
  ctx = { sala, portal };
});
after(async () => {
  await portal.close();
  await sala.close();
});

async function cmd(t, m = {}) {
  return await portalCommands[t](ctx, { t, id: 1, ...m });
}

// POST with a JSON body (or raw text); gives [status, parsed body, headers].
async function post(path, body, { method = "POST", type = "application/json", raw, base = portal.base } = {}) {
  const res = await fetch(base + path, {
    method,
    headers: type ? { "Content-Type": type } : {},
    body: method === "GET" ? undefined : (raw ?? JSON.stringify(body)),
  });
  const text = await res.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = text;
  }
  return [res.status, parsed, res.headers];
}

const exchange = (bilhete, protocolo = 3, extra = {}) => post("/api/ruvo/troca", { bilhete, protocolo, ...extra });

async function validate(base, token) {
  const res = await fetch(`${base}/rtc/validate?${joinQuery()}`, { headers: { Authorization: `Bearer ${token}` } });
  return [res.status, await res.text()];
}

// A ticket exchanged for its pass; the secrets are noted for the log check.
async function passFor(options = {}) {
  const issued = await cmd("portal_ticket", options);
  const [status, pass] = await exchange(issued.ticket);
  assert.equal(status, 200);
  for (const s of [issued.k, issued.phoneToken, pass.passe, pass.vida.segredo]) secrets.add(s);
  return { issued, pass };
}

const leaseBody = (pass, n) => ({ ajuda: pass.ajuda, conexao: pass.vida.conexao, segredo: pass.vida.segredo, n });

async function until(pred, what) {
  for (let i = 0; i < 500; i++) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`never: ${what}`);
}

test("the link carries ticket, name and this portal, form-encoded", async () => {
  const issued = await cmd("portal_ticket", { phoneName: "João & Zé" });
  const want = new RegExp(
    `^vexa-zunto://aceitar\\?b=([A-Za-z0-9_-]{32})&n=Jo%C3%A3o\\+%26\\+Z%C3%A9&s=http%3A%2F%2F127\\.0\\.0\\.1%3A${portal.http.address().port}$`,
  );
  const m = issued.link.match(want);
  assert.ok(m, issued.link);
  assert.equal(m[1], issued.ticket);
  assert.match(issued.ticket, TICKET);

  const cases = [
    [{ linkName: null }, ["b", "s"]],
    [{ linkServer: null }, ["b", "n"]],
    [{ linkName: "Outra", linkServer: "http://127.0.0.1:1/" }, ["b", "n", "s"]],
  ];
  for (const [options, keys] of cases) {
    const q = new URL((await cmd("portal_ticket", options)).link).searchParams;
    assert.deepEqual([...q.keys()], keys, JSON.stringify(options));
    if (options.linkName) assert.equal(q.get("n"), options.linkName);
    if (options.linkServer) assert.equal(q.get("s"), options.linkServer);
  }
});

test("an exchange gives the whole pass", async () => {
  const issued = await cmd("portal_ticket", {});
  const monitores = [
    [1920, 1080],
    [1280, 1024],
  ];
  const [status, pass] = await exchange(issued.ticket, 3, { monitores });
  assert.equal(status, 200);
  assert.deepEqual(Object.keys(pass).sort(), [
    "ajuda",
    "chave",
    "identidade",
    "motor",
    "nome_quem_pede",
    "ok",
    "passe",
    "quem_pede",
    "sala",
    "vida",
    "video",
  ]);
  assert.equal(pass.ok, true);
  assert.equal(pass.sala, issued.room);
  assert.equal(pass.motor, issued.engineUrl);
  assert.equal(pass.identidade, issued.agentIdentity);
  assert.equal(pass.quem_pede, issued.phoneIdentity);
  assert.equal(pass.nome_quem_pede, issued.phoneName);
  assert.equal(pass.ajuda, issued.help);
  assert.equal(pass.video, true);
  assert.match(pass.identidade, /^ruvo:[A-Za-z0-9_-]+$/);
  assert.match(pass.quem_pede, IDENTIFIER);
  assert.ok(!pass.quem_pede.startsWith("ruvo:"));
  assert.match(pass.ajuda, IDENTIFIER);

  // The key: 43 URL-safe characters, 32 bytes, in its one canonical form.
  assert.match(pass.chave, /^[A-Za-z0-9_-]{43}$/);
  const key = Buffer.from(pass.chave, "base64url");
  assert.equal(key.length, 32);
  assert.equal(key.toString("base64url"), pass.chave);
  assert.equal(pass.chave, issued.k);

  assert.equal(typeof pass.vida.conexao, "string");
  assert.ok(pass.vida.conexao.length > 0);
  assert.ok(pass.vida.segredo.length >= 32);

  // Both tokens open the room on the room server.
  assert.deepEqual(await validate(roomHttp, pass.passe), [200, "success"]);
  assert.deepEqual(await validate(roomHttp, issued.phoneToken), [200, "success"]);
  const claims = (t) => JSON.parse(Buffer.from(t.split(".")[1], "base64url"));
  assert.equal(claims(pass.passe).sub, issued.agentIdentity);
  assert.equal(claims(pass.passe).video.room, issued.room);
  assert.equal(claims(issued.phoneToken).sub, issued.phoneIdentity);
  assert.equal(claims(issued.phoneToken).name, issued.phoneName);

  const rec = await cmd("portal_records", { help: issued.help });
  assert.equal(rec.exchanges.length, 1);
  assert.deepEqual(rec.exchanges[0].body, { bilhete: issued.ticket, protocolo: 3, monitores });
  assert.deepEqual(rec.exchanges[0].monitores, monitores);
  assert.equal(rec.exchanges[0].ok, true);

  const ev = events.find((e) => e.t === "portal_troca" && e.ajuda === issued.help);
  assert.deepEqual(ev, {
    t: "portal_troca",
    ajuda: issued.help,
    status: 200,
    ok: true,
    codigo: null,
    protocolo: 3,
    monitores,
    video: true,
  });
  for (const s of [pass.chave, pass.passe, pass.vida.segredo, issued.ticket]) {
    assert.ok(!JSON.stringify(events).includes(s), "secret in an event");
    secrets.add(s);
  }
});

test("video only when the ticket allows it and the agent speaks protocol 3", async () => {
  const cases = [
    [true, 3, true],
    [true, 2, false],
    [false, 3, false],
    [false, 2, false],
  ];
  for (const [video, protocolo, want] of cases) {
    const issued = await cmd("portal_ticket", { video });
    const [status, pass] = await exchange(issued.ticket, protocolo);
    assert.equal(status, 200);
    assert.equal(pass.video, want, `video ${video}, protocolo ${protocolo}`);
  }
});

test("refusals carry their codigo and the words of their kind", async () => {
  const pieces = {
    usado: "já foi usado",
    vencido: "venceu",
    nao_vale: "não vale mais",
    pontas: "precisam estar",
    invalido: null,
  };
  const used = await cmd("portal_ticket", {});
  await exchange(used.ticket);
  const cases = [
    ["second use", async () => exchange(used.ticket), "usado"],
    ["unknown ticket", async () => exchange("A".repeat(32)), "invalido"],
    ["ticket past its time", async () => exchange((await cmd("portal_ticket", { validMs: 0 })).ticket), "vencido"],
    ["refused ticket", async () => exchange((await cmd("portal_ticket", { refuse: "pontas" })).ticket), "pontas"],
  ];
  for (const codigo of Object.keys(pieces)) {
    cases.push([
      `forced ${codigo}`,
      async () => {
        const t = await cmd("portal_ticket", {});
        await cmd("portal_refuse", { codigo });
        return exchange(t.ticket);
      },
      codigo,
    ]);
  }
  for (const [name, run, codigo] of cases) {
    const [status, body] = await run();
    assert.notEqual(status, 200, name);
    assert.equal(body.ok, false, name);
    assert.equal(body.codigo, codigo, name);
    assert.equal(body.passe, undefined, name);
    assert.equal(typeof body.erro, "string", name);
    if (pieces[codigo]) assert.ok(body.erro.toLowerCase().includes(pieces[codigo]), `${name}: ${body.erro}`);
  }

  // A forced refusal is for one exchange only; its fields can be chosen.
  const [a, b] = [await cmd("portal_ticket", {}), await cmd("portal_ticket", {})];
  await cmd("portal_refuse", { codigo: "", status: 403, erro: "ESTE PEDIDO JÁ FOI USADO" });
  assert.deepEqual((await exchange(a.ticket)).slice(0, 2), [
    403,
    { ok: false, codigo: "", erro: "ESTE PEDIDO JÁ FOI USADO" },
  ]);
  assert.equal((await exchange(b.ticket))[0], 200);
});

test("requests that are not the portal's are refused", async () => {
  const t = await cmd("portal_ticket", {});
  const big = JSON.stringify({ bilhete: t.ticket, protocolo: 3, x: "a".repeat(64 * 1024) });
  const cases = [
    ["unknown path", "/api/ruvo/outra", { body: {} }, 404],
    ["root", "/", { body: {} }, 404],
    ["GET", "/api/ruvo/troca", { method: "GET" }, 405],
    ["PUT", "/api/ruvo/vida", { method: "PUT", body: {} }, 405],
    ["not JSON", "/api/ruvo/troca", { raw: "{bilhete" }, 400],
    ["JSON, not an object", "/api/ruvo/troca", { raw: "[1,2]" }, 400],
    ["other content type", "/api/ruvo/troca", { raw: "{}", type: "text/plain" }, 415],
    ["no content type", "/api/ruvo/troca", { raw: "{}", type: null }, 415],
    ["body over 64 KiB", "/api/ruvo/troca", { raw: big }, 413],
    ["ticket not a text", "/api/ruvo/troca", { body: { bilhete: 5, protocolo: 3 } }, 400],
    ["no protocol", "/api/ruvo/troca", { body: { bilhete: t.ticket } }, 400],
    [
      "nine monitors",
      "/api/ruvo/troca",
      { body: { bilhete: t.ticket, protocolo: 3, monitores: Array(9).fill([800, 600]) } },
      400,
    ],
    ["monitor not a pair", "/api/ruvo/troca", { body: { bilhete: t.ticket, protocolo: 3, monitores: [[800]] } }, 400],
  ];
  for (const [name, path, o, want] of cases) {
    const [status, body, headers] = await post(path, o.body, o);
    assert.equal(status, want, name);
    assert.equal(body.ok, false, name);
    if (want === 405) assert.equal(headers.get("allow"), "POST", name);
  }
  // None of them used the ticket.
  assert.equal((await exchange(t.ticket))[0], 200);
  assert.ok(events.some((e) => e.t === "portal_refused" && e.status === 413));
});

test("lease: credentials checked, n echoed, answers follow the controls", async () => {
  const { pass } = await passFor();
  const other = (await passFor()).pass;
  const vida = (body) => post("/api/ruvo/vida", body);

  const [status, eco] = await vida(leaseBody(pass, 1));
  assert.equal(status, 200);
  assert.deepEqual(eco, {
    ok: true,
    ajuda: pass.ajuda,
    conexao: pass.vida.conexao,
    n: 1,
    por_ms: 3000,
    rodada_atual: 1,
    controle_liberado: true,
    fim: false,
  });

  const wrong = [
    ["wrong secret", { ...leaseBody(pass, 2), segredo: pass.vida.segredo.slice(0, -1) + "x" }],
    ["short secret", { ...leaseBody(pass, 2), segredo: "x" }],
    ["no secret", { ...leaseBody(pass, 2), segredo: undefined }],
    ["other help's secret", { ...leaseBody(pass, 2), segredo: other.vida.segredo }],
    ["wrong connection", { ...leaseBody(pass, 2), conexao: other.vida.conexao }],
    ["unknown help", { ...leaseBody(pass, 2), ajuda: "aj-nenhuma" }],
  ];
  for (const [name, body] of wrong) {
    assert.deepEqual((await vida(body)).slice(0, 2), [403, { ok: false }], name);
  }
  assert.equal((await vida({ ...leaseBody(pass, 2), n: "2" }))[0], 400);

  // Settings for one help leave the other alone; answers use them at once.
  await cmd("portal_lease", { help: pass.ajuda, rodadaAtual: 7, controleLiberado: false, porMs: 1500 });
  const [, e2] = await vida(leaseBody(pass, 2));
  assert.deepEqual([e2.n, e2.rodada_atual, e2.controle_liberado, e2.por_ms, e2.fim], [2, 7, false, 1500, false]);
  const [, o1] = await vida(leaseBody(other, 1));
  assert.deepEqual([o1.rodada_atual, o1.controle_liberado, o1.por_ms], [1, true, 3000]);

  await cmd("portal_lease", { help: pass.ajuda, fim: true });
  const [, e3] = await vida(leaseBody(pass, 3));
  assert.equal(e3.fim, true);
  assert.equal(e3.n, 3);

  const rec = await cmd("portal_records", { help: pass.ajuda });
  assert.equal(rec.leases.count, 3);
  assert.equal(rec.leases.lastN, 3);
  assert.equal(rec.leases.refused, 6);
  assert.deepEqual(
    rec.leases.recent.map((r) => r.n),
    [1, 2, 3],
  );
  assert.equal(events.filter((e) => e.t === "portal_vida" && e.ajuda === pass.ajuda).length, 1);

  await assert.rejects(cmd("portal_lease", { help: pass.ajuda, porque: 1 }), /unknown field/);
  await assert.rejects(cmd("portal_lease", { help: pass.ajuda, delayMs: -1 }), /bad value/);
});

test("lease: a slow answer and a held one", async () => {
  const { pass } = await passFor();
  const pending = async () => (await cmd("portal_records", { help: pass.ajuda })).leases.pending;

  await cmd("portal_lease", { help: pass.ajuda, delayMs: 1000 });
  const slow = post("/api/ruvo/vida", leaseBody(pass, 1));
  await until(async () => (await pending()) === 1, "slow request pending");
  // The order to end given while it waits is in its answer.
  await cmd("portal_lease", { help: pass.ajuda, fim: true });
  const [status, eco] = await slow;
  assert.equal(status, 200);
  assert.deepEqual([eco.n, eco.fim], [1, true]);
  assert.equal(await pending(), 0);

  await cmd("portal_lease", { help: pass.ajuda, delayMs: 0, fim: false, answer: false });
  const held = [post("/api/ruvo/vida", leaseBody(pass, 2)), post("/api/ruvo/vida", leaseBody(pass, 3))];
  await until(async () => (await pending()) === 2, "held requests pending");
  await cmd("portal_lease", { help: pass.ajuda, answer: true });
  const answers = await Promise.all(held);
  assert.deepEqual(
    answers.map(([s, e]) => [s, e.n]),
    [
      [200, 2],
      [200, 3],
    ],
  );
});

test("lease: a held request is cut when the portal closes", async () => {
  const own = new Portal({ emit: () => {}, log: () => {}, engineUrl: () => "ws://127.0.0.1:1", mintToken: () => "t" });
  await own.listen(0);
  const issued = own.issue({});
  const [, pass] = await post("/api/ruvo/troca", { bilhete: issued.ticket, protocolo: 3 }, { base: own.base });
  own.setLease({ answer: false });
  const held = post("/api/ruvo/vida", leaseBody(pass, 1), { base: own.base });
  await until(() => own.records(pass.ajuda).leases.pending === 1, "held request");
  await own.close();
  await assert.rejects(held);
});

test("stop notice: checked, recorded, and the help is over", async () => {
  const { pass } = await passFor();
  const parar = (body) => post("/api/ruvo/parar", body);
  const creds = { ajuda: pass.ajuda, conexao: pass.vida.conexao, segredo: pass.vida.segredo };

  assert.deepEqual((await parar({ ...creds, segredo: "nao" })).slice(0, 2), [403, { ok: false }]);
  let rec = await cmd("portal_records", { help: pass.ajuda });
  assert.deepEqual([rec.stops.length, rec.stopsRefused, rec.leases.refused], [0, 1, 0]);

  assert.deepEqual((await parar(creds)).slice(0, 2), [200, { ok: true }]);
  assert.deepEqual(
    events.filter((e) => e.t === "portal_parar" && e.ajuda === pass.ajuda),
    [{ t: "portal_parar", ajuda: pass.ajuda }],
  );
  rec = await cmd("portal_records", { help: pass.ajuda });
  assert.equal(rec.stops.length, 1);
  assert.deepEqual(rec.stops[0].body, { ...creds, segredo: "***" });

  const [, eco] = await post("/api/ruvo/vida", leaseBody(pass, 1));
  assert.equal(eco.fim, true);
});

test("no secret reaches the log", () => {
  assert.ok(logs.length > 0);
  assert.ok(secrets.size > 0);
  for (const s of secrets) assert.ok(!logs.some((l) => l.includes(s)), "secret in the log");
});

test("bancada.mjs: one process for room and portal, commands over stdin", async () => {
  const proc = spawn(process.execPath, [BANCADA, "--portal-port", "0"], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await lines.next()).value);
  let id = 0;
  // Commands are answered in order; events (portal_troca…) may come between.
  const send = async (m) => {
    const mine = ++id;
    proc.stdin.write(JSON.stringify({ ...m, id: mine }) + "\n");
    for (;;) {
      const r = await next();
      if (r.id === mine) return r;
    }
  };

  const ready = await next();
  assert.equal(ready.t, "ready");
  assert.match(ready.url, /^ws:\/\/127\.0\.0\.1:\d+$/);
  assert.match(ready.portal, /^http:\/\/127\.0\.0\.1:\d+$/);

  const ticket = await send({ t: "portal_ticket", phoneName: "Ana" });
  assert.equal(ticket.t, "ok");
  assert.equal(new URL(ticket.link).searchParams.get("s"), ready.portal);
  assert.equal(ticket.engineUrl, ready.url);

  const [status, pass] = await post(
    "/api/ruvo/troca",
    { bilhete: ticket.ticket, protocolo: 3 },
    { base: ready.portal },
  );
  assert.equal(status, 200);
  assert.deepEqual(await validate(ready.http, pass.passe), [200, "success"]);
  assert.deepEqual(await validate(ready.http, ticket.phoneToken), [200, "success"]);

  // Room commands still reach the room server.
  const room = await send({ t: "participants", room: ticket.room });
  assert.deepEqual([room.t, room.participants], ["ok", []]);
  const rec = await send({ t: "portal_records", help: ticket.help });
  assert.equal(rec.exchanges.length, 1);
  const bad = await send({ t: "portal_lease", rodadaAtual: "um" });
  assert.equal(bad.t, "error");
  assert.deepEqual(await send({ t: "nada" }), { t: "error", id, message: "unknown command nada" });

  const code = new Promise((resolve) => proc.once("exit", resolve));
  proc.stdin.end();
  assert.equal(await code, 0);
  assert.ok(!stderr.includes(pass.vida.segredo) && !stderr.includes(pass.chave));
});
