// What the scripts that drive the agent (the demonstration, the
// measurements) share: the command line, waiting for a condition, and the
// virtual desktop's control socket.
import net from "node:net";

// The value after `name` on the command line, or def.
export function opt(args, name, def) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : def;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// fn() until it gives something truthy (returned), every `passo` ms; an
// error naming `what` after `limite` ms.
export async function until(what, fn, limite = 30000, passo = 100) {
  const end = Date.now() + limite;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`não aconteceu a tempo: ${what}`);
    await sleep(passo);
  }
}

// One request line to the virtual desktop's control socket; its answer
// ("" when the agent did not answer within 10 s or is gone).
export function controle(sock, linha) {
  return new Promise((resolve) => {
    const c = net.createConnection(sock);
    let buf = "";
    const done = (v) => {
      c.destroy();
      resolve(v);
    };
    c.setTimeout(10000, () => done(""));
    c.on("error", () => done(""));
    c.on("data", (d) => {
      buf += d;
      const at = buf.indexOf("\n");
      if (at >= 0) done(buf.slice(0, at));
    });
    c.on("connect", () => c.write(linha + "\n"));
    c.on("close", () => done(buf));
  });
}
