// Reassembly of screen photos from their pieces. A photo travels as an
// 8-byte header (JPEG length u32, width u16, height u16, big-endian) and the
// JPEG, cut into pieces of 14000 bytes, each in its own envelope whose
// header names round r, photo p, generation g, piece index i and count t.
import crypto from "node:crypto";
import { inspectJpeg } from "./jpeg.mjs";

export const PIECE = 14000;
export const PHOTO_HEADER = 8;
export const MAX_PIECES = 15; // the agent's largest ceiling: 200000 bytes

export const PhotoFault = Object.freeze({
  FIELDS: "campos", // r, p, g, i or t missing, or i outside 0..t-1
  TOO_MANY: "pedacos_demais",
  MISMATCH: "pedaco_incoerente", // r, g or t differ between pieces of one photo
  REPEATED: "pedaco_repetido",
  PIECE_SIZE: "tamanho_do_pedaco",
  OLD: "foto_velha", // a piece of a photo already completed or dropped
  LENGTH: "comprimento", // the header's JPEG length is not what arrived
  SIZE: "dimensoes", // zero size, or the JPEG's own size differs from the header's
  JPEG: "jpeg",
});

export class PhotoError extends Error {
  constructor(kind, detail) {
    super(`photo: ${kind}${detail ? ` (${detail})` : ""}`);
    this.kind = kind;
  }
}

// First 16 bytes of SHA-256 of the JPEG: how the phone names a photo it drew.
export const photoDigest = (jpeg) => crypto.createHash("sha256").update(jpeg).digest().subarray(0, 16);

// Checks a whole payload: -> {jpeg, width, height}.
export function readPayload(payload) {
  if (payload.length < PHOTO_HEADER) throw new PhotoError(PhotoFault.LENGTH);
  const length = payload.readUInt32BE(0);
  const width = payload.readUInt16BE(4);
  const height = payload.readUInt16BE(6);
  if (length !== payload.length - PHOTO_HEADER) throw new PhotoError(PhotoFault.LENGTH);
  if (width === 0 || height === 0) throw new PhotoError(PhotoFault.SIZE);
  const jpeg = payload.subarray(PHOTO_HEADER);
  let seen;
  try {
    seen = inspectJpeg(jpeg);
  } catch (e) {
    throw new PhotoError(PhotoFault.JPEG, e.kind);
  }
  if (seen.width !== width || seen.height !== height) {
    throw new PhotoError(PhotoFault.SIZE, `${seen.width}x${seen.height} in a ${width}x${height} header`);
  }
  return { jpeg, width, height };
}

export class PhotoAssembler {
  // now(): milliseconds, for dropping photos that stopped arriving.
  constructor({ now = Date.now, staleMs = 3000, maxPartial = 4 } = {}) {
    this.now = now;
    this.staleMs = staleMs;
    this.maxPartial = maxPartial;
    this.partial = new Map(); // p -> {r, g, t, pieces: [], got, firstAt}
    this.done = 0; // highest photo number completed or given up on
    this.dropped = 0;
  }

  // Photos still arriving, after dropping the stale ones.
  inFlight() {
    const limit = this.now() - this.staleMs;
    for (const [p, ph] of this.partial) {
      if (ph.firstAt <= limit) this.drop(p);
    }
    return this.partial.size;
  }

  drop(p) {
    this.partial.delete(p);
    this.dropped++;
    this.done = Math.max(this.done, p);
  }

  // One opened piece. -> {first: bool, photo?} where photo is
  // {p, r, g, pieces, payload} once the last piece is in.
  add(header, body) {
    const { r, p, g, i, t } = header;
    if ([r, p, g, i, t].some((v) => v === undefined) || t < 1 || i >= t) throw new PhotoError(PhotoFault.FIELDS);
    if (t > MAX_PIECES) throw new PhotoError(PhotoFault.TOO_MANY);
    if (p <= this.done && !this.partial.has(p)) throw new PhotoError(PhotoFault.OLD);
    if (body.length === 0 || body.length > PIECE || (i < t - 1 && body.length !== PIECE)) {
      throw new PhotoError(PhotoFault.PIECE_SIZE);
    }
    let ph = this.partial.get(p);
    const first = !ph;
    if (!ph) {
      ph = { r, g, t, pieces: new Array(t), got: 0, firstAt: this.now() };
      this.partial.set(p, ph);
      while (this.partial.size > this.maxPartial) this.drop(Math.min(...this.partial.keys()));
    } else if (ph.r !== r || ph.g !== g || ph.t !== t) {
      throw new PhotoError(PhotoFault.MISMATCH);
    }
    if (ph.pieces[i]) throw new PhotoError(PhotoFault.REPEATED);
    ph.pieces[i] = Buffer.from(body);
    ph.got++;
    if (ph.got < t) return { first };
    this.partial.delete(p);
    this.done = Math.max(this.done, p);
    return { first, photo: { p, r, g, pieces: t, payload: Buffer.concat(ph.pieces) } };
  }
}
