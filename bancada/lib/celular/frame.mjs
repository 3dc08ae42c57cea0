// Decryption of an end-to-end-encrypted H.264 access unit. The sender
// leaves clear everything up to and including the first coded slice's NAL
// header byte and one more byte; the rest is AES-128-GCM ciphertext, tag,
// IV, IV length (12) and key index, with H.264 emulation prevention applied
// to all of that so no start code appears inside it.
import crypto from "node:crypto";

export const FrameFault = Object.freeze({
  NO_SLICE: "sem_fatia", // no coded slice: the frame would have left unencrypted
  SHORT: "curto",
  TRAILER: "trailer",
  KEY_INDEX: "indice",
  AUTH: "autenticacao",
});

export class FrameError extends Error {
  constructor(kind) {
    super(`frame: ${kind}`);
    this.kind = kind;
  }
}

const TAG = 16;
const IV = 12;

// Start offsets (first byte after the start code) of the NAL units, found
// the way the sender finds them.
export function nalStarts(frame) {
  const starts = [];
  const n = frame.length;
  for (let i = 0; i < n - 3;) {
    if (i < n - 4 && frame[i] === 0 && frame[i + 1] === 0 && frame[i + 2] === 0 && frame[i + 3] === 1) {
      starts.push(i + 4);
      i += 4;
    } else if (frame[i] === 0 && frame[i + 1] === 0 && frame[i + 2] === 1) {
      starts.push(i + 3);
      i += 3;
    } else {
      i++;
    }
  }
  return starts;
}

// Number of clear bytes at the front: up to the first slice (type 1 or 5),
// its header byte and one more. -1 when there is no slice.
export function clearLength(frame) {
  for (const p of nalStarts(frame)) {
    if (p >= frame.length) continue;
    const type = frame[p] & 0x1f;
    if (type === 1 || type === 5) return p + 2;
  }
  return -1;
}

// Removes emulation prevention: every 03 that follows two zero bytes.
export function unescapeRbsp(bytes) {
  const out = Buffer.alloc(bytes.length);
  let len = 0;
  let zeros = 0;
  for (const b of bytes) {
    if (zeros >= 2 && b === 3) {
      zeros = 0;
      continue;
    }
    out[len++] = b;
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return out.subarray(0, len);
}

// keyFor(index) -> 16-byte key or undefined. Returns the plain access unit
// (clear header followed by the decrypted rest) and the key index.
export function decryptFrame(frame, keyFor) {
  const f = Buffer.from(frame.buffer, frame.byteOffset, frame.length);
  const n = clearLength(f);
  if (n < 0) throw new FrameError(FrameFault.NO_SLICE);
  if (n >= f.length) throw new FrameError(FrameFault.SHORT);
  const body = unescapeRbsp(f.subarray(n));
  if (body.length < TAG + IV + 2) throw new FrameError(FrameFault.SHORT);
  const keyIndex = body[body.length - 1];
  const ivLength = body[body.length - 2];
  if (ivLength !== IV) throw new FrameError(FrameFault.TRAILER);
  const key = keyFor(keyIndex);
  if (!key) throw new FrameError(FrameFault.KEY_INDEX);
  const ivAt = body.length - 2 - IV;
  const tagAt = ivAt - TAG;
  const clear = f.subarray(0, n);
  let plain;
  try {
    const d = crypto.createDecipheriv("aes-128-gcm", key, body.subarray(ivAt, ivAt + IV));
    d.setAAD(clear);
    d.setAuthTag(body.subarray(tagAt, ivAt));
    plain = Buffer.concat([d.update(body.subarray(0, tagAt)), d.final()]);
  } catch {
    throw new FrameError(FrameFault.AUTH);
  }
  return { frame: Buffer.concat([clear, plain]), keyIndex };
}
