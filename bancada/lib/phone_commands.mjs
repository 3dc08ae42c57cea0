// The phone's JSON-lines commands. Each takes ctx ({sala, portal?, phones})
// and the command, and returns the extra fields of its "ok" reply or
// throws. ctx.phones maps a phone's name to its Celular.
import { Celular } from "./celular/index.mjs";

const JOIN_FIELDS = [
  "name",
  "help",
  "identity",
  "room",
  "token",
  "url",
  "k",
  "agent",
  "round",
  "dir",
  "auto",
  "decodePhotos",
  "decodeVideo",
  "waitAgent",
  "timeoutMs",
];
const AUTO_FIELDS = ["mode", "confirm", "large", "videoGraceMs", "retryMs"];

function allow(m, fields) {
  const extra = Object.keys(m).filter((k) => k !== "t" && k !== "id" && !fields.includes(k));
  if (extra.length > 0) throw new Error(`unknown field ${extra[0]}`);
}

const pick = (m, keys) => Object.fromEntries(keys.filter((k) => m[k] !== undefined).map((k) => [k, m[k]]));

const phonesOf = (ctx) => (ctx.phones ??= new Map());

// The phone named by m.name, or the only one when there is a single phone.
function phone(ctx, m) {
  const phones = phonesOf(ctx);
  if (m.name === undefined) {
    if (phones.size !== 1) throw new Error(phones.size ? "several phones: name one" : "no phone");
    return [...phones.values()][0];
  }
  const p = phones.get(m.name);
  if (!p) throw new Error(`no phone ${m.name}`);
  return p;
}

const roomUrl = (ctx) => `ws://127.0.0.1:${ctx.sala.http.address().port}`;

// What the portal knows of a help: key, room, identities and its round.
// Explicit fields win; without a portal (or a help it knows) they are needed.
function fromPortal(ctx, m) {
  if (m.help === undefined) return {};
  let h;
  try {
    if (!ctx.portal) throw new Error("no portal to take the help from");
    h = ctx.portal.helpOf(m.help);
  } catch (e) {
    if (m.k !== undefined && m.agent !== undefined) return {};
    throw e;
  }
  return {
    k: Buffer.from(h.key),
    room: h.room,
    agent: h.agentIdentity,
    identity: h.phoneIdentity,
    displayName: h.phoneName,
    round: () => ctx.portal.helpOf(m.help).lease.rodadaAtual,
  };
}

export const phoneCommands = {
  async phone_join(ctx, m) {
    allow(m, JOIN_FIELDS);
    const base = fromPortal(ctx, m);
    const o = { ...base, ...pick(m, JOIN_FIELDS) };
    o.round ??= 1;
    if (!o.identity && !o.token) throw new Error("missing identity");
    if (!o.token) {
      if (!o.room) throw new Error("missing room");
      o.token = ctx.sala.token({ identity: o.identity, room: o.room, name: base.displayName });
    }
    o.url ??= roomUrl(ctx);
    const name = o.name ?? o.identity ?? "celular";
    const phones = phonesOf(ctx);
    if (phones.has(name)) throw new Error(`phone ${name} exists`);
    const c = new Celular({ name, emit: ctx.emit ?? ctx.sala.emit, log: ctx.log ?? ctx.sala.log });
    phones.set(name, c);
    try {
      return { name, ...(await c.join(o)) };
    } catch (e) {
      phones.delete(name);
      throw e;
    }
  },
  phone_auto(ctx, m) {
    allow(m, ["name", ...AUTO_FIELDS]);
    return { auto: phone(ctx, m).setAuto(pick(m, AUTO_FIELDS)) };
  },
  phone_command(ctx, m) {
    allow(m, ["name", "json"]);
    if (m.json === undefined) throw new Error("missing json");
    return phone(ctx, m).sendCommand(m.json);
  },
  phone_ask(ctx, m) {
    allow(m, ["name", "large", "confirm"]);
    const r = phone(ctx, m).askPhoto(pick(m, ["large", "confirm"]));
    if (!r) throw new Error("no round to ask with");
    return r;
  },
  phone_video_seen(ctx, m) {
    allow(m, ["name"]);
    return phone(ctx, m).confirmVideo();
  },
  async phone_photo(ctx, m) {
    allow(m, ["name", "timeoutMs", "last"]);
    const photo = await phone(ctx, m).nextPhoto(pick(m, ["timeoutMs", "last"]));
    if (!photo) throw new Error("phone left");
    return { photo };
  },
  async phone_video(ctx, m) {
    allow(m, ["name"]);
    return { video: await phone(ctx, m).videoStatus() };
  },
  phone_state(ctx, m) {
    allow(m, ["name"]);
    return { state: phone(ctx, m).state() };
  },
  phone_hostile(ctx, m) {
    allow(m, ["name", "kind", "n", "json"]);
    if (!m.kind) throw new Error("missing kind");
    return phone(ctx, m).hostile(pick(m, ["kind", "n", "json"]));
  },
  async phone_leave(ctx, m) {
    allow(m, ["name"]);
    const p = phone(ctx, m);
    await p.leave();
    phonesOf(ctx).delete(p.name);
    return {};
  },
};
