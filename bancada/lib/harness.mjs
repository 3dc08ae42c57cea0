// Drives a sala.mjs process the way the C++ tests do (JSON lines), and
// talks to it as a signalling client over `ws` with @livekit/protocol.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import readline from "node:readline";
import WebSocket from "ws";
import { SignalRequest, SignalResponse } from "@livekit/protocol";

const SALA = fileURLToPath(new URL("../sala.mjs", import.meta.url));

// Resolves when pred(item) holds for an item already seen or a later one.
class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
  }
  push(item) {
    this.items.push(item);
    for (const w of [...this.waiters]) {
      if (w.pred(item)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(item);
      }
    }
  }
  wait(pred, what, ms = 5000) {
    const found = this.items.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`timed out waiting for ${what}`));
      }, ms);
      this.waiters.push(w);
    });
  }
}

export async function startSala() {
  const proc = spawn(process.execPath, [SALA], { stdio: ["pipe", "pipe", "pipe"] });
  const events = new Inbox();
  const replies = new Map();
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  readline.createInterface({ input: proc.stdout }).on("line", (line) => {
    const m = JSON.parse(line);
    if ((m.t === "ok" || m.t === "error") && replies.has(m.id)) {
      replies.get(m.id)(m);
      replies.delete(m.id);
    } else {
      events.push(m);
    }
  });
  const ready = await events.wait((e) => e.t === "ready", "ready");
  let nextId = 1;
  const sala = {
    url: ready.url,
    http: ready.http,
    events,
    get stderr() {
      return stderr;
    },
    // Sends a command; resolves with its reply ("ok" or "error").
    send(cmd) {
      const id = nextId++;
      return new Promise((resolve) => {
        replies.set(id, resolve);
        proc.stdin.write(JSON.stringify({ ...cmd, id }) + "\n");
      });
    },
    // Sends a command that must succeed.
    async cmd(cmd) {
      const r = await sala.send(cmd);
      if (r.t !== "ok") throw new Error(`${cmd.t}: ${r.message}`);
      return r;
    },
    event(pred, what, ms) {
      return events.wait(pred, what, ms);
    },
    async token(identity, room, extra = {}) {
      return (await sala.cmd({ t: "token", identity, room, ...extra })).token;
    },
    stop() {
      return new Promise((resolve) => {
        proc.once("exit", (code) => resolve(code));
        proc.stdin.end();
      });
    },
  };
  return sala;
}

export const joinQuery = (extra = "") =>
  `version=2.20.0&protocol=17&auto_subscribe=1${extra}&sdk=cpp&os=windows`;

// An HTTP upgrade to /rtc. Resolves with {ws} when accepted or
// {status, headers, body} when refused.
export function dial(sala, token, query = joinQuery()) {
  return new Promise((resolve, reject) => {
    const headers = token === null ? {} : { Authorization: `Bearer ${token}` };
    const ws = new WebSocket(`${sala.url}/rtc?${query}`, { headers });
    // The first frames can come in the same read as the upgrade answer:
    // keep them until a SignalClient takes the socket.
    ws.early = [];
    ws.on("message", (data) => ws.early?.push(data));
    ws.on("unexpected-response", (_req, res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    ws.on("open", () => resolve({ ws }));
    ws.on("error", (e) => {
      if (!/Unexpected server response/.test(e.message)) reject(e);
    });
  });
}

// A signalling client: every SignalResponse that arrives is kept.
export class SignalClient {
  constructor(ws) {
    this.ws = ws;
    this.inbox = new Inbox();
    this.closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
    const take = (data) => this.inbox.push(SignalResponse.fromBinary(new Uint8Array(data)));
    for (const data of ws.early ?? []) take(data);
    ws.early = null;
    ws.on("message", take);
  }
  static async join(sala, identity, room, query) {
    const r = await dial(sala, await sala.token(identity, room), query);
    if (!r.ws) throw new Error(`join refused: ${r.status} ${r.body}`);
    const c = new SignalClient(r.ws);
    c.joinResponse = await c.next("join");
    return c;
  }
  // The next response of a kind (a SignalResponse oneof case), optionally
  // matching pred on its value.
  async next(kind, pred = () => true, ms) {
    const r = await this.inbox.wait((x) => x.message.case === kind && pred(x.message.value), kind, ms);
    return r.message.value;
  }
  // Forgets what came so far (so next() waits for a new one).
  clear() {
    this.inbox.items = [];
  }
  send(kind, value) {
    this.ws.send(new SignalRequest({ message: { case: kind, value } }).toBinary());
  }
  close() {
    this.ws.close();
    return this.closed;
  }
}
