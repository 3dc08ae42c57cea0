// The video frame key from the 32-byte help key K, in two HKDF-SHA-256
// steps: a private one (material) and the standard frame-cryptor one, whose
// salt is "LKFrameEncryptionKey" and info 128 zero bytes. Neither result may
// equal a piece of K.
import crypto from "node:crypto";

const MATERIAL_SALT = Buffer.from("rotulo-k9 quadro pwx etapa-beta 7");
const MATERIAL_INFO = Buffer.from("chave da cifra de quadro (AES-128, FrameCryptor)");
const CRYPTOR_SALT = Buffer.from("LKFrameEncryptionKey");
const CRYPTOR_INFO = Buffer.alloc(128);

export const FrameKeyFault = Object.freeze({
  K_SIZE: "k_size",
  MATERIAL_SIZE: "material_size",
  MATERIAL_IN_K: "material_in_k",
  KEY_IN_K: "key_in_k",
});

export class FrameKeyError extends Error {
  constructor(kind) {
    super(`frame key: ${kind}`);
    this.kind = kind;
  }
}

const hkdf = (ikm, salt, info) => Buffer.from(crypto.hkdfSync("sha256", ikm, salt, info, 16));

// Whether x equals some contiguous window of k (every window compared in
// full, so the time does not depend on where a match is).
export function isPieceOf(x, k) {
  let found = false;
  for (let i = 0; i + x.length <= k.length; i++) {
    let diff = 0;
    for (let j = 0; j < x.length; j++) diff |= x[j] ^ k[i + j];
    found = found || diff === 0;
  }
  return found;
}

export function videoMaterial(k) {
  if (k.length !== 32) throw new FrameKeyError(FrameKeyFault.K_SIZE);
  const m = hkdf(k, MATERIAL_SALT, MATERIAL_INFO);
  if (isPieceOf(m, k)) throw new FrameKeyError(FrameKeyFault.MATERIAL_IN_K);
  return m;
}

export function frameKey(material) {
  if (material.length !== 16) throw new FrameKeyError(FrameKeyFault.MATERIAL_SIZE);
  return hkdf(material, CRYPTOR_SALT, CRYPTOR_INFO);
}

export function frameKeyFromK(k) {
  const material = videoMaterial(k);
  const key = frameKey(material);
  material.fill(0);
  if (isPieceOf(key, k)) throw new FrameKeyError(FrameKeyFault.KEY_IN_K);
  return key;
}
