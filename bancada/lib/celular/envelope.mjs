// The sealed envelope every room message between agent and phone travels
// in: version, a 12-byte nonce (family, three zeros, 64-bit counter), a
// readable but authenticated JSON header, then the AES-256-GCM body and tag.
// The phone seals families 17 (commands) and 18 (requests) and opens 1
// (photo pieces) and 2 (control messages).
import crypto from "node:crypto";

export const Family = Object.freeze({ PHOTO: 1, CONTROL: 2, COMMAND: 17, REQUEST: 18 });
export const PHONE_SEALS = [Family.COMMAND, Family.REQUEST];
export const PHONE_OPENS = [Family.PHOTO, Family.CONTROL];

export const MAX_BODY = 16384;
export const MIN_ENVELOPE = 15 + 2 + 16;
export const MAX_ENVELOPE = 15 + 256 + MAX_BODY + 16;
const PREFIX = 15;
const TAG = 16;
const MAX_NUMBER = Number.MAX_SAFE_INTEGER; // header numbers survive a double
const ID = /^[A-Za-z0-9_-]{1,64}$/;
const KEYS = ["f", "a", "c", "r", "p", "g", "i", "t"];
const NUMBERS = ["r", "p", "g", "i", "t"];

export const isKnownFamily = (f) => f === 1 || f === 2 || f === 17 || f === 18;
export const isIdentifier = (s) => typeof s === "string" && ID.test(s);

// Why an envelope was refused; compared by identity (err.kind === Refusal.X).
export const Refusal = Object.freeze({
  KEY: "chave",
  HELP: "ajuda",
  WIPED: "apagada",
  UNKNOWN_FAMILY: "familia_desconhecida",
  OTHER_DIRECTION: "familia_da_outra_direcao",
  COUNTER_USED: "numero_repetido",
  REPLAY: "repetido_ou_menor",
  SIZE: "tamanho",
  VERSION: "versao",
  NONCE: "numero",
  HEADER: "cabecalho",
  AUTH: "autenticacao",
  BODY: "texto",
});

export class EnvelopeError extends Error {
  constructor(kind) {
    super(`envelope: ${kind}`);
    this.kind = kind;
  }
}
const refuse = (kind) => {
  throw new EnvelopeError(kind);
};

// 12-byte GCM nonce: family, three zero bytes, counter (big-endian).
export function nonce(family, counter) {
  const n = Buffer.alloc(12);
  n[0] = family;
  n.writeBigUInt64BE(BigInt(counter), 4);
  return n;
}

// The header as compact JSON with keys in the fixed order f, a, c, r, p, g,
// i, t. h: {f, a, c?, r?, p?, g?, i?, t?}; absent and 0 differ.
export function headerText(h) {
  if (!isKnownFamily(h.f) || !isIdentifier(h.a)) refuse(Refusal.HEADER);
  let s = `{"f":${h.f},"a":"${h.a}"`;
  if (h.c !== undefined && h.c !== null) {
    if (!isIdentifier(h.c)) refuse(Refusal.HEADER);
    s += `,"c":"${h.c}"`;
  }
  for (const k of NUMBERS) {
    const v = h[k];
    if (v === undefined || v === null) continue;
    if (!Number.isSafeInteger(v) || v < 0) refuse(Refusal.HEADER);
    s += `,"${k}":${v}`;
  }
  return s + "}";
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

// A whole non-negative JSON number that a double holds exactly (17.0 and
// 1.7e1 are 17).
const wholeNumber = (v) => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= MAX_NUMBER;

// Reads a header: one JSON object of the eight keys (any letter case; null
// means absent), "f" and "a" required.
export function parseHeader(bytes) {
  let obj;
  try {
    obj = JSON.parse(utf8.decode(bytes));
  } catch {
    refuse(Refusal.HEADER);
  }
  if (obj === null || typeof obj !== "object" || Array.isArray(obj)) refuse(Refusal.HEADER);
  const raw = {};
  for (const [key, value] of Object.entries(obj)) {
    const k = key.toLowerCase();
    if (!KEYS.includes(k)) refuse(Refusal.HEADER);
    if (value !== null) raw[k] = value;
  }
  if (raw.f === undefined || raw.a === undefined) refuse(Refusal.HEADER);
  if (!isIdentifier(raw.a)) refuse(Refusal.HEADER);
  if (!wholeNumber(raw.f) || raw.f > 255) refuse(Refusal.HEADER);
  if (raw.c !== undefined && !isIdentifier(raw.c)) refuse(Refusal.HEADER);
  const h = { f: raw.f, a: raw.a };
  if (raw.c !== undefined) h.c = raw.c;
  for (const k of NUMBERS) {
    if (raw[k] === undefined) continue;
    if (!wholeNumber(raw[k])) refuse(Refusal.HEADER);
    h[k] = raw[k];
  }
  return h;
}

// Seals one envelope with an explicit counter and no family rules: the
// building block of the sealer, and of deliberately wrong envelopes.
export function sealWith(key, family, counter, header, body) {
  const text = Buffer.from(headerText({ ...header, f: family }));
  if (text.length < 2 || text.length > 256) refuse(Refusal.HEADER);
  if (body.length > MAX_BODY) refuse(Refusal.BODY);
  const prefix = Buffer.alloc(PREFIX + text.length);
  prefix[0] = 1;
  nonce(family, counter).copy(prefix, 1);
  prefix.writeUInt16BE(text.length, 13);
  text.copy(prefix, PREFIX);
  const c = crypto.createCipheriv("aes-256-gcm", key, prefix.subarray(1, 13));
  c.setAAD(prefix);
  const out = Buffer.concat([prefix, c.update(body), c.final(), c.getAuthTag()]);
  return out;
}

const copyKey = (k) => {
  const key = Buffer.from(k);
  if (key.length !== 32) refuse(Refusal.KEY);
  return key;
};

const familySet = (families) => {
  for (const f of families) if (!isKnownFamily(f)) refuse(Refusal.UNKNOWN_FAMILY);
  return new Set(families);
};

// Seals the families it owns with strictly rising counters, one sequence
// per family starting at 1.
export class Sealer {
  constructor(k, families) {
    this.key = copyKey(k);
    this.mine = familySet(families);
    this.last = new Map(); // family -> last counter used (BigInt)
  }

  // The counter the next seal of that family will use.
  next(family) {
    return (this.last.get(family) ?? 0n) + 1n;
  }

  // -> {bytes, counter}
  seal(family, body, header) {
    return this.sealNumbered(family, this.next(family), body, header);
  }

  sealNumbered(family, counter, body, header) {
    counter = BigInt(counter);
    if (!this.key) refuse(Refusal.WIPED);
    if (!isKnownFamily(family)) refuse(Refusal.UNKNOWN_FAMILY);
    if (!this.mine.has(family)) refuse(Refusal.OTHER_DIRECTION);
    const text = headerText({ ...header, f: family });
    if (text.length < 2 || text.length > 256) refuse(Refusal.HEADER);
    if (body.length > MAX_BODY) refuse(Refusal.BODY);
    if (counter === 0n || counter <= (this.last.get(family) ?? 0n)) refuse(Refusal.COUNTER_USED);
    this.last.set(family, counter); // spent, whatever happens to the envelope
    return { bytes: sealWith(this.key, family, counter, header, body), counter };
  }

  wipe() {
    this.key?.fill(0);
    this.key = null;
    this.last = new Map();
  }
}

// Opens the families it accepts; each family's counter must rise strictly
// (gaps allowed), and a refused envelope changes nothing.
export class Opener {
  constructor(k, help, families) {
    if (!isIdentifier(help)) refuse(Refusal.HELP);
    this.key = copyKey(k);
    this.help = help;
    this.mine = familySet(families);
    this.accepted = new Map(); // family -> highest counter accepted (BigInt)
  }

  // -> {family, counter, header, body}
  open(bytes) {
    const b = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
    if (!this.key) refuse(Refusal.WIPED);
    if (b.length < MIN_ENVELOPE || b.length > MAX_ENVELOPE) refuse(Refusal.SIZE);
    if (b[0] !== 1) refuse(Refusal.VERSION);
    if (b[2] !== 0 || b[3] !== 0 || b[4] !== 0) refuse(Refusal.NONCE);
    const family = b[1];
    if (!isKnownFamily(family)) refuse(Refusal.UNKNOWN_FAMILY);
    if (!this.mine.has(family)) refuse(Refusal.OTHER_DIRECTION);
    const counter = b.readBigUInt64BE(5);
    if (counter === 0n || counter <= (this.accepted.get(family) ?? 0n)) refuse(Refusal.REPLAY);
    const h = b.readUInt16BE(13);
    if (h < 2 || h > 256 || b.length < PREFIX + h + TAG) refuse(Refusal.SIZE);
    const header = parseHeader(b.subarray(PREFIX, PREFIX + h));
    if (header.f !== family) refuse(Refusal.HEADER);
    if (header.a !== this.help) refuse(Refusal.HELP);
    let body;
    try {
      const d = crypto.createDecipheriv("aes-256-gcm", this.key, b.subarray(1, 13));
      d.setAAD(b.subarray(0, PREFIX + h));
      d.setAuthTag(b.subarray(b.length - TAG));
      body = Buffer.concat([d.update(b.subarray(PREFIX + h, b.length - TAG)), d.final()]);
    } catch {
      refuse(Refusal.AUTH);
    }
    this.accepted.set(family, counter);
    return { family, counter, header, body };
  }

  wipe() {
    this.key?.fill(0);
    this.key = null;
    this.accepted = new Map();
  }
}
