#!/usr/bin/env node
// A LiveKit-protocol room server for tests, on 127.0.0.1. Commands come as
// JSON lines on stdin; replies and events go out as JSON lines on stdout;
// diagnostics on stderr. Closing stdin ends it.
//
//   node bancada/sala.mjs [--port N]
import readline from "node:readline";
import { run } from "./lib/commands.mjs";
import { Server } from "./lib/server.mjs";

const args = process.argv.slice(2);
const portAt = args.indexOf("--port");
const port = portAt >= 0 ? Number(args[portAt + 1]) : 0;

const out = (o) =>
  process.stdout.write(JSON.stringify(o, (_, v) => (typeof v === "bigint" ? v.toString() : v)) + "\n");
const log = (text) => process.stderr.write(`sala: ${text}\n`);

const server = new Server({ emit: out, log });
const bound = await server.listen(port);
out({ t: "ready", url: `ws://127.0.0.1:${bound}`, http: `http://127.0.0.1:${bound}` });

// Commands run one after another, in the order they came.
let chain = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (line.trim() === "") return;
  chain = chain.then(async () => out(await run(server, line)));
});
rl.on("close", async () => {
  const deadline = setTimeout(() => process.exit(0), 1000);
  deadline.unref();
  await chain.catch(() => {});
  await server.close().catch((e) => log(`close: ${e.message}`));
  process.exit(0);
});
process.on("uncaughtException", (e) => log(`uncaught: ${e.stack ?? e}`));
process.on("unhandledRejection", (e) => log(`unhandled: ${e?.stack ?? e}`));
