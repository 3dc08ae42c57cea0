#!/usr/bin/env node
// The whole bench in one process: the room server and the portal, both on
// 127.0.0.1. Commands come as JSON lines on stdin; replies and events go out
// as JSON lines on stdout; diagnostics on stderr. Closing stdin ends it.
//
//   node bancada/bancada.mjs [--port N] [--portal-port N]
import readline from "node:readline";
import { commands as roomCommands } from "./lib/commands.mjs";
import { Portal } from "./lib/portal.mjs";
import { portalCommands } from "./lib/portal_commands.mjs";
import { Server } from "./lib/server.mjs";
import { phoneCommands } from "./lib/phone_commands.mjs";

// Tables whose commands take ctx; names must not repeat across tables.
const ctxTables = [portalCommands, phoneCommands];

const args = process.argv.slice(2);
const flag = (name) => {
  const at = args.indexOf(name);
  if (at < 0) return 0;
  const v = Number(args[at + 1]);
  if (!Number.isInteger(v) || v < 0 || v > 65535) {
    process.stderr.write(`bancada: ${name} wants a port number\n`);
    process.exit(2);
  }
  return v;
};
const roomPort = flag("--port");
const portalPort = flag("--portal-port");

const out = (o) => process.stdout.write(JSON.stringify(o, (_, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
const log = (text) => process.stderr.write(`bancada: ${text}\n`);

// Room commands take the room server itself; the others take ctx.
const table = new Map(Object.entries(roomCommands).map(([t, fn]) => [t, (ctx, m) => fn(ctx.sala, m)]));
for (const t of ctxTables) {
  for (const [name, fn] of Object.entries(t)) {
    if (table.has(name)) throw new Error(`command ${name} defined twice`);
    table.set(name, fn);
  }
}

async function run(ctx, line) {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return { t: "error", id: null, message: "not JSON" };
  }
  const id = m?.id ?? null;
  const fn = typeof m?.t === "string" ? table.get(m.t) : undefined;
  if (!fn) return { t: "error", id, message: `unknown command ${m?.t}` };
  try {
    return { t: "ok", id, ...(await fn(ctx, m)) };
  } catch (e) {
    return { t: "error", id, message: e.message };
  }
}

const sala = new Server({ emit: out, log });
let roomUrl;
const portal = new Portal({
  emit: out,
  log,
  engineUrl: () => roomUrl,
  mintToken: ({ identity, room, name }) => sala.token({ identity, room, name }),
});
// phones: simulated phones by identity, for the phone commands.
const ctx = { sala, portal, phones: new Map() };

let bound, portalBound;
try {
  bound = await sala.listen(roomPort);
  portalBound = await portal.listen(portalPort);
} catch (e) {
  log(`listen: ${e.message}`);
  process.exit(1);
}
roomUrl = `ws://127.0.0.1:${bound}`;
out({ t: "ready", url: roomUrl, http: `http://127.0.0.1:${bound}`, portal: `http://127.0.0.1:${portalBound}` });

// Commands run one after another, in the order they came.
let chain = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (line.trim() === "") return;
  chain = chain.then(async () => out(await run(ctx, line)));
});
rl.on("close", async () => {
  const deadline = setTimeout(() => process.exit(0), 1000);
  deadline.unref();
  await chain.catch(() => {});
  const closing = [...ctx.phones.values()].map((p) => p.close?.());
  closing.push(sala.close(), portal.close());
  await Promise.all(closing.map((c) => Promise.resolve(c).catch((e) => log(`close: ${e.message}`))));
  process.exit(0);
});
process.on("uncaughtException", (e) => log(`uncaught: ${e.stack ?? e}`));
process.on("unhandledRejection", (e) => log(`unhandled: ${e?.stack ?? e}`));
