// The portal stand-in: issues launch links and answers the agent's three
// JSON requests (ticket exchange, lease, stop notice) over plain HTTP on
// loopback. Built from the wire formats alone; `defaults` and each help's
// `lease` hold what tests set to make it misbehave.
import crypto from "node:crypto";
import http from "node:http";
import { LOOPBACK } from "./loopback.mjs";

export const BODY_LIMIT = 64 * 1024;
const SCHEME_LINK = "vexa-zunto://aceitar";
const MAX_MONITORS = 8;
const KEEP_LEASES = 64; // recent lease requests kept per help

// The refusal kinds the agent knows, with what a portal would say. The texts
// carry the words the agent falls back on when "codigo" is missing.
export const REFUSALS = {
  usado: { status: 409, erro: "Este pedido de ajuda já foi usado." },
  vencido: { status: 410, erro: "O pedido de ajuda venceu; peça ajuda de novo." },
  invalido: { status: 404, erro: "Pedido de ajuda desconhecido." },
  nao_vale: { status: 403, erro: "Este pedido de ajuda não vale mais." },
  pontas: { status: 409, erro: "As duas pontas precisam estar conectadas ao Zunto." },
};

// Lease answers a real portal would give: 3 s is the most the agent grants
// from one answer, and it asks every second.
export const leaseDefaults = () => ({
  answer: true, // false: requests are held unanswered until lifted or closed
  delayMs: 0,
  fim: false,
  controleLiberado: true,
  rodadaAtual: 1,
  porMs: 3000,
});

// Random texts from [A-Za-z0-9_-], so ids fit the agent's identifier rule.
const rid = (bytes) => crypto.randomBytes(bytes).toString("base64url");

// Compares secrets without leaking where (or whether the lengths) differ.
const sameSecret = (a, b) => {
  const h = (s) => crypto.createHash("sha256").update(String(s)).digest();
  return typeof a === "string" && crypto.timingSafeEqual(h(a), h(b));
};

class Refusal extends Error {
  constructor(status, why, body = { ok: false }) {
    super(why);
    this.status = status;
    this.body = body;
  }
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isDim = (v) => Number.isInteger(v) && v > 0;

// Checks a lease setting change; unknown keys are an error.
function checkLease(m) {
  const rules = {
    answer: (v) => typeof v === "boolean",
    delayMs: (v) => Number.isInteger(v) && v >= 0 && v <= 60000,
    fim: (v) => typeof v === "boolean",
    controleLiberado: (v) => typeof v === "boolean",
    rodadaAtual: (v) => Number.isSafeInteger(v) && v >= 0,
    porMs: (v) => Number.isSafeInteger(v),
  };
  const out = {};
  for (const [k, v] of Object.entries(m)) {
    if (!rules[k]) throw new Error(`unknown lease setting ${k}`);
    if (!rules[k](v)) throw new Error(`bad value for ${k}`);
    out[k] = v;
  }
  return out;
}

export class Portal {
  // emit(event object), log(text), engineUrl() → ws URL of the room server,
  // mintToken({identity, room, name}) → room token.
  constructor({ emit, log, engineUrl, mintToken }) {
    this.emit = emit;
    this.log = log;
    this.engineUrl = engineUrl;
    this.mintToken = mintToken;
    this.base = null;
    this.tickets = new Map(); // ticket → help
    this.helps = new Map(); // help id → help
    this.exchanges = []; // every exchange request, known ticket or not
    this.defaults = leaseDefaults();
    this.refuseNext = null; // {codigo, status, erro} for the next exchange
    this.pending = new Set(); // lease requests held or delayed
    this.http = http.createServer((req, res) => this.onRequest(req, res));
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.http.once("error", reject);
      this.http.listen(port, LOOPBACK, () => {
        const bound = this.http.address().port;
        this.base = `http://${LOOPBACK}:${bound}`;
        resolve(bound);
      });
    });
  }

  close() {
    for (const p of this.pending) {
      clearTimeout(p.timer);
      p.res.destroy();
    }
    this.pending.clear();
    for (const h of this.helps.values()) h.key.fill(0);
    return new Promise((resolve) => {
      this.http.close(() => resolve());
      this.http.closeAllConnections();
    });
  }

  // ---- controls ----

  // A new ticket and the help behind it. Options:
  //   phoneIdentity, phoneName, video (true), room, agentIdentity, help,
  //   refuse (codigo given to this ticket's exchange), validMs (600 s),
  //   linkName (default phoneName; null leaves "n" out), linkServer (default
  //   this portal; null leaves "s" out), answer (members merged into the
  //   exchange answer; null removes one).
  issue(o = {}) {
    if (!this.base) throw new Error("portal not listening");
    const str = (k, dflt) => {
      const v = o[k] ?? dflt;
      if (typeof v !== "string") throw new Error(`${k} must be a string`);
      return v;
    };
    if (o.refuse != null && typeof o.refuse !== "string") throw new Error("refuse must be a string");
    if (o.answer != null && !isObject(o.answer)) throw new Error("answer must be an object");
    if (o.validMs != null && !(Number.isSafeInteger(o.validMs) && o.validMs >= 0)) {
      throw new Error("validMs must be a whole number");
    }
    const help = {
      id: str("help", "aj-" + rid(12)),
      ticket: rid(24),
      key: crypto.randomBytes(32),
      room: str("room", "ajuda-" + rid(9)),
      agentIdentity: str("agentIdentity", "ruvo:" + rid(9)),
      phoneIdentity: str("phoneIdentity", "tel-" + rid(9)),
      phoneName: str("phoneName", "Maria da Silva"),
      video: o.video ?? true,
      refuse: o.refuse ?? null,
      answerOverride: o.answer ?? null,
      expiresAt: Date.now() + (o.validMs ?? 600000),
      presented: 0,
      conexao: null, // lease credentials: set by the exchange that succeeds
      segredo: null,
      lease: { ...this.defaults },
      exchanges: [],
      leases: { count: 0, lastN: null, refused: 0, recent: [] },
      stops: [],
      stopsRefused: 0,
    };
    if (typeof help.video !== "boolean") throw new Error("video must be a boolean");
    if (this.helps.has(help.id)) throw new Error(`help ${help.id} exists`);
    this.helps.set(help.id, help);
    this.tickets.set(help.ticket, help);

    const q = new URLSearchParams({ b: help.ticket });
    const name = o.linkName === undefined ? help.phoneName : o.linkName;
    if (name !== null && name !== "") q.set("n", String(name));
    const server = o.linkServer === undefined ? this.base : o.linkServer;
    if (server !== null) q.set("s", String(server));

    const engineUrl = this.engineUrl();
    return {
      link: `${SCHEME_LINK}?${q}`,
      ticket: help.ticket,
      help: help.id,
      room: help.room,
      engineUrl,
      agentIdentity: help.agentIdentity,
      phoneIdentity: help.phoneIdentity,
      phoneName: help.phoneName,
      k: help.key.toString("base64url"),
      phoneToken: this.mintToken({ identity: help.phoneIdentity, room: help.room, name: help.phoneName }),
      video: help.video,
    };
  }

  // Changes lease answers: of one help, or (help absent) of every help and of
  // the ones issued later. Lifting `answer` releases the held requests.
  setLease(settings, helpId) {
    const change = checkLease(settings);
    const targets = helpId == null ? [...this.helps.values()] : [this.helpOf(helpId)];
    if (helpId == null) Object.assign(this.defaults, change);
    for (const h of targets) Object.assign(h.lease, change);
    for (const p of [...this.pending]) {
      if (p.held && p.help.lease.answer) this.answerLease(p);
    }
    return { ...(helpId == null ? this.defaults : targets[0].lease) };
  }

  // The next exchange, whatever its ticket, is refused with `codigo`
  // (null clears it). status and erro default to the kind's own.
  refuseNextExchange({ codigo, status, erro } = {}) {
    if (codigo === null) {
      this.refuseNext = null;
      return;
    }
    if (typeof codigo !== "string") throw new Error("codigo must be a string");
    const known = REFUSALS[codigo];
    if (status != null && !(Number.isInteger(status) && status >= 200 && status <= 599)) {
      throw new Error("status must be an HTTP status");
    }
    this.refuseNext = {
      codigo,
      status: status ?? known?.status ?? 403,
      erro: erro ?? known?.erro ?? "Pedido de ajuda recusado.",
    };
  }

  // What the portal saw: of one help, or (no help) every exchange and the
  // totals of every help.
  records(helpId) {
    const copy = (v) => structuredClone(v);
    if (helpId == null) {
      return {
        exchanges: copy(this.exchanges),
        helps: [...this.helps.values()].map((h) => ({
          help: h.id,
          leaseCount: h.leases.count,
          stops: h.stops.length,
        })),
      };
    }
    const h = this.helpOf(helpId);
    return {
      help: h.id,
      presented: h.presented,
      exchanges: copy(h.exchanges),
      leases: { ...copy(h.leases), pending: [...this.pending].filter((p) => p.help === h).length },
      stops: copy(h.stops),
      stopsRefused: h.stopsRefused,
      lease: { ...h.lease },
    };
  }

  helpOf(id) {
    const h = this.helps.get(id);
    if (!h) throw new Error(`unknown help ${id}`);
    return h;
  }

  // ---- HTTP ----

  async onRequest(req, res) {
    const path = (req.url ?? "").split("?")[0];
    const routes = {
      "/api/ruvo/troca": (b) => this.exchange(b, res),
      "/api/ruvo/vida": (b) => this.lease(b, res),
      "/api/ruvo/parar": (b) => this.stop(b, res),
    };
    try {
      const route = routes[path];
      if (!route) throw new Refusal(404, "unknown path", { ok: false, erro: "não encontrado" });
      if (req.method !== "POST") throw new Refusal(405, "method not allowed", { ok: false, erro: "use POST" });
      const type = String(req.headers["content-type"] ?? "");
      if (!/^application\/json\s*(;|$)/i.test(type)) {
        throw new Refusal(415, "not JSON content type", { ok: false, erro: "envie JSON" });
      }
      const raw = await readBody(req);
      let body;
      try {
        body = JSON.parse(raw.toString("utf8"));
      } catch {
        throw new Refusal(400, "body not JSON", { ok: false, erro: "corpo ilegível" });
      }
      if (!isObject(body)) throw new Refusal(400, "body not an object", { ok: false, erro: "corpo ilegível" });
      route(body);
    } catch (e) {
      if (!(e instanceof Refusal)) {
        this.log(`portal: ${path}: ${e.message}`);
        e = new Refusal(500, "internal error", { ok: false, erro: "erro interno" });
      }
      this.emit({ t: "portal_refused", method: req.method, path, status: e.status, why: e.message });
      const headers = e.status === 405 ? { Allow: "POST" } : {};
      // An oversized body is left unread: the connection goes with it.
      if (e.status === 413) headers.Connection = "close";
      reply(res, e.status, e.body, headers);
    }
  }

  exchange(body, res) {
    const { bilhete, protocolo, monitores } = body;
    const help = typeof bilhete === "string" ? this.tickets.get(bilhete) : undefined;
    const record = { at: Date.now(), body: structuredClone(body), monitores: monitores ?? null };
    this.exchanges.push(record);
    if (help) help.exchanges.push(record);

    let status = 200;
    let answer;
    const refuse = (codigo, forced) => {
      const r = forced ?? { ...REFUSALS[codigo], codigo };
      status = r.status;
      answer = { ok: false, codigo: r.codigo, erro: r.erro };
    };
    const malformed =
      typeof bilhete !== "string" ||
      !Number.isInteger(protocolo) ||
      protocolo < 1 ||
      (monitores !== undefined &&
        !(
          Array.isArray(monitores) &&
          monitores.length >= 1 &&
          monitores.length <= MAX_MONITORS &&
          monitores.every((m) => Array.isArray(m) && m.length === 2 && isDim(m[0]) && isDim(m[1]))
        ));
    if (help && !malformed) help.presented++;
    if (malformed) {
      status = 400;
      answer = { ok: false, erro: "pedido malformado" };
    } else if (this.refuseNext) {
      refuse(null, this.refuseNext);
      this.refuseNext = null;
    } else if (!help) refuse("invalido");
    else if (help.presented > 1) refuse("usado");
    else if (Date.now() >= help.expiresAt) refuse("vencido");
    else if (help.refuse) refuse(null, { ...(REFUSALS[help.refuse] ?? REFUSALS.invalido), codigo: help.refuse });
    else {
      help.conexao = "vc-" + rid(12);
      help.segredo = rid(32);
      answer = {
        ok: true,
        passe: this.mintToken({ identity: help.agentIdentity, room: help.room }),
        sala: help.room,
        motor: this.engineUrl(),
        identidade: help.agentIdentity,
        quem_pede: help.phoneIdentity,
        nome_quem_pede: help.phoneName,
        chave: help.key.toString("base64url"),
        video: help.video && protocolo === 3,
        ajuda: help.id,
        vida: { conexao: help.conexao, segredo: help.segredo },
      };
      for (const [k, v] of Object.entries(help.answerOverride ?? {})) {
        if (v === null) delete answer[k];
        else answer[k] = v;
      }
    }
    Object.assign(record, { status, ok: answer.ok === true, codigo: answer.codigo ?? null });
    this.emit({
      t: "portal_troca",
      ajuda: help?.id ?? null,
      status,
      ok: record.ok,
      codigo: record.codigo,
      protocolo: protocolo ?? null,
      monitores: monitores ?? null,
      video: answer.ok === true ? answer.video : null,
    });
    this.log(`portal: troca ${help?.id ?? "(bilhete desconhecido)"}: ${record.ok ? "ok" : status}`);
    reply(res, status, answer);
  }

  // The help whose lease credentials the body carries, or a 403; a refusal
  // of a known help is counted in `refused` (leases or stop notices).
  credentialed(body, refused) {
    const { ajuda, conexao, segredo } = body;
    const h = typeof ajuda === "string" ? this.helps.get(ajuda) : undefined;
    const good = h && h.conexao !== null && conexao === h.conexao && sameSecret(segredo, h.segredo);
    if (!good) {
      if (h) refused(h);
      throw new Refusal(403, "wrong lease credentials");
    }
    return h;
  }

  lease(body, res) {
    const help = this.credentialed(body, (h) => h.leases.refused++);
    const { n } = body;
    if (!Number.isSafeInteger(n) || n < 0) {
      help.leases.refused++;
      throw new Refusal(400, "lease without a number", { ok: false, erro: "pedido malformado" });
    }
    const l = help.leases;
    l.count++;
    l.lastN = n;
    l.recent.push({ n, at: Date.now() });
    if (l.recent.length > KEEP_LEASES) l.recent.shift();
    if (l.count === 1) this.emit({ t: "portal_vida", ajuda: help.id, n });

    const p = { res, help, n, held: false, timer: null };
    const s = help.lease;
    if (!s.answer) {
      p.held = true;
      this.pending.add(p);
    } else if (s.delayMs > 0) {
      p.timer = setTimeout(() => this.answerLease(p), s.delayMs);
      this.pending.add(p);
    } else {
      this.answerLease(p);
      return;
    }
    res.once("close", () => {
      clearTimeout(p.timer);
      this.pending.delete(p);
    });
  }

  // Answers with the settings in force now, not those of the request's time.
  answerLease(p) {
    this.pending.delete(p);
    clearTimeout(p.timer);
    if (p.res.destroyed || p.res.writableEnded) return;
    const { help } = p;
    const s = help.lease;
    reply(p.res, 200, {
      ok: true,
      ajuda: help.id,
      conexao: help.conexao,
      n: p.n,
      por_ms: s.porMs,
      rodada_atual: s.rodadaAtual,
      controle_liberado: s.controleLiberado,
      // A help the person stopped is over for the portal too.
      fim: s.fim || help.stops.length > 0,
    });
  }

  stop(body, res) {
    const help = this.credentialed(body, (h) => h.stopsRefused++);
    help.stops.push({ at: Date.now(), body: { ...body, segredo: "***" } });
    this.emit({ t: "portal_parar", ajuda: help.id });
    this.log(`portal: parar ${help.id}`);
    reply(res, 200, { ok: true });
  }
}

function reply(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

// The whole body, or a 413 refusal past BODY_LIMIT.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers["content-length"]);
    if (declared > BODY_LIMIT) {
      reject(new Refusal(413, "body too large", { ok: false, erro: "corpo grande demais" }));
      return;
    }
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > BODY_LIMIT) {
        req.removeAllListeners("data");
        req.pause();
        reject(new Refusal(413, "body too large", { ok: false, erro: "corpo grande demais" }));
      } else {
        chunks.push(c);
      }
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}
