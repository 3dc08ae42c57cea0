// The helper's phone: its wire formats against byte vectors written by hand
// (node:crypto as the reference primitive), the H.264 receive path with a
// real encoder and decoder, and a live phone in a bench room where a
// virtual participant plays the agent.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { EnvelopeError, Opener, Refusal, Sealer, headerText, parseHeader, sealWith } from "../lib/celular/envelope.mjs";
import {
  FrameKeyError,
  FrameKeyFault,
  frameKey,
  frameKeyFromK,
  isPieceOf,
  videoMaterial,
} from "../lib/celular/framekey.mjs";
import { FrameError, FrameFault, clearLength, decryptFrame, unescapeRbsp } from "../lib/celular/frame.mjs";
import { Depacketizer, Loss } from "../lib/celular/h264.mjs";
import { PhotoAssembler, PhotoError, PhotoFault, readPayload } from "../lib/celular/photos.mjs";
import { VideoReceiver, firstSps } from "../lib/celular/video.mjs";
import { MediaStreamTrack, RTCIceCandidate, RTCPeerConnection, RtpHeader, RtpPacket } from "werift";
import { DataPacket, Encryption_Type, SignalTarget, TrackSource, TrackType } from "@livekit/protocol";
import { Portal } from "../lib/portal.mjs";
import { Server } from "../lib/server.mjs";
import { phoneCommands } from "../lib/phone_commands.mjs";
import { Celular, phonePeerConfig } from "../lib/celular/celular.mjs";
import { SignalClient, dial } from "../lib/harness.mjs";

const hex = (s) => Buffer.from(s.replace(/\s+/g, ""), "hex");
const dirs = [];
const tmp = () => {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), "celular-test-"));
  dirs.push(d);
  return d;
};
after(() => {
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

// ---- reference helpers, written from the formats ----

// An envelope built byte by byte: version 1, family, 00 00 00, counter,
// header length, header text, AES-256-GCM(body) with the prefix as AAD, tag.
function handSeal(key, family, counter, header, body, { version = 1, nonceByte = 0 } = {}) {
  const h = Buffer.from(header);
  const prefix = Buffer.concat([
    Buffer.from([version, family, 0, nonceByte, 0]),
    (() => {
      const c = Buffer.alloc(8);
      c.writeBigUInt64BE(BigInt(counter));
      return c;
    })(),
    Buffer.from([h.length >> 8, h.length & 0xff]),
    h,
  ]);
  const c = crypto.createCipheriv("aes-256-gcm", key, prefix.subarray(1, 13));
  c.setAAD(prefix);
  return Buffer.concat([prefix, c.update(Buffer.from(body)), c.final(), c.getAuthTag()]);
}

function handOpen(key, bytes) {
  const b = Buffer.from(bytes);
  const h = b.readUInt16BE(13);
  const d = crypto.createDecipheriv("aes-256-gcm", key, b.subarray(1, 13));
  d.setAAD(b.subarray(0, 15 + h));
  d.setAuthTag(b.subarray(b.length - 16));
  const body = Buffer.concat([d.update(b.subarray(15 + h, b.length - 16)), d.final()]);
  return {
    family: b[1],
    counter: Number(b.readBigUInt64BE(5)),
    header: b.subarray(15, 15 + h).toString(),
    body: body.toString(),
  };
}

// RFC 5869 from HMAC-SHA-256 alone.
function handHkdf(ikm, salt, info, length) {
  const prk = crypto.createHmac("sha256", salt).update(ikm).digest();
  let t = Buffer.alloc(0);
  let okm = Buffer.alloc(0);
  for (let i = 1; okm.length < length; i++) {
    t = crypto
      .createHmac("sha256", prk)
      .update(Buffer.concat([t, info, Buffer.from([i])]))
      .digest();
    okm = Buffer.concat([okm, t]);
  }
  return okm.subarray(0, length);
}

// Emulation prevention as the sender applies it to the encrypted part.
function escapeRbsp(bytes) {
  const out = [];
  let zeros = 0;
  for (const b of bytes) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Buffer.from(out);
}

// An encrypted access unit: clear header of n bytes, then escape(AES-128-GCM
// ciphertext, tag, IV, 12, key index).
function handEncryptFrame(key, frame, n, { iv = crypto.randomBytes(12), keyIndex = 0, ivLength = 12 } = {}) {
  const c = crypto.createCipheriv("aes-128-gcm", key, iv);
  c.setAAD(frame.subarray(0, n));
  const body = Buffer.concat([
    c.update(frame.subarray(n)),
    c.final(),
    c.getAuthTag(),
    iv,
    Buffer.from([ivLength, keyIndex]),
  ]);
  return Buffer.concat([frame.subarray(0, n), escapeRbsp(body)]);
}

// NAL units of an Annex B stream (without start codes).
function nalUnits(stream) {
  const units = [];
  let start = -1;
  for (let i = 0; i + 2 < stream.length; i++) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1) {
      if (start >= 0) units.push(stream.subarray(start, i - (stream[i - 1] === 0 ? 1 : 0)));
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0) units.push(stream.subarray(start));
  return units;
}

// RFC 6184 packetization mode 1: parameter sets aggregated in a STAP-A, a
// unit over the MTU cut into FU-A, the rest as single NAL units.
function packetize(units, { mtu = 1200 } = {}) {
  const payloads = [];
  const params = units.filter((u) => (u[0] & 0x1f) === 7 || (u[0] & 0x1f) === 8);
  if (params.length) {
    payloads.push(
      Buffer.concat([
        Buffer.from([0x18]),
        ...params.flatMap((u) => [Buffer.from([u.length >> 8, u.length & 0xff]), u]),
      ]),
    );
  }
  for (const u of units.filter((x) => !params.includes(x))) {
    if (u.length <= mtu) {
      payloads.push(u);
      continue;
    }
    const indicator = (u[0] & 0xe0) | 28;
    for (let at = 1; at < u.length; at += mtu - 2) {
      const last = at + mtu - 2 >= u.length;
      const fuHeader = (at === 1 ? 0x80 : 0) | (last ? 0x40 : 0) | (u[0] & 0x1f);
      payloads.push(Buffer.concat([Buffer.from([indicator, fuHeader]), u.subarray(at, at + mtu - 2)]));
    }
  }
  return payloads;
}

const annexB = (units) => Buffer.concat(units.flatMap((u) => [Buffer.from([0, 0, 0, 1]), u]));

function ffmpeg(args) {
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", ...args], { maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, r.stderr?.toString());
  return r.stdout;
}

// ---- envelope ----

describe("envelope", () => {
  const key = Buffer.alloc(32, 7);

  test('family 2, counter 5, header {"f":2,"a":"abc"}: the prefix byte by byte, and the seal built by hand', () => {
    const header = '{"f":2,"a":"abc"}';
    const sealed = sealWith(key, 2, 5n, { a: "abc" }, Buffer.from("oi"));
    assert.deepEqual(
      sealed.subarray(0, 15 + 17),
      Buffer.concat([hex("01 02 000000 0000000000000005 0011"), Buffer.from(header)]),
    );
    assert.deepEqual(sealed, handSeal(key, 2, 5, header, "oi"));
    const opened = new Opener(key, "abc", [1, 2]).open(sealed);
    assert.deepEqual(
      [opened.family, opened.counter, opened.header, opened.body.toString()],
      [2, 5n, { f: 2, a: "abc" }, "oi"],
    );
  });

  test("header text: fixed key order, absent and 0 differ", () => {
    const cases = [
      [{ f: 1, a: "h1", r: 3, p: 7, g: 2, i: 0, t: 1 }, '{"f":1,"a":"h1","r":3,"p":7,"g":2,"i":0,"t":1}'],
      [{ f: 2, a: "x" }, '{"f":2,"a":"x"}'],
      [{ t: 4, i: 0, a: "x", f: 18, c: "c-1" }, '{"f":18,"a":"x","c":"c-1","i":0,"t":4}'],
    ];
    for (const [h, text] of cases) assert.equal(headerText(h), text);
    for (const bad of [
      { f: 3, a: "x" },
      { f: 1, a: "x y" },
      { f: 1, a: "x", r: -1 },
      { f: 1, a: "x", p: 2 ** 53 },
    ]) {
      assert.throws(
        () => headerText(bad),
        (e) => e.kind === Refusal.HEADER,
        JSON.stringify(bad),
      );
    }
  });

  test("header reading", () => {
    const good = [
      ['{"f":17.0,"a":"x"}', { f: 17, a: "x" }],
      ['{"F":1.7e1,"A":"x","R":null,"p":0}', { f: 17, a: "x", p: 0 }],
      [' {"f":1,"a":"x","c":"y","t":9007199254740991} \n', { f: 1, a: "x", c: "y", t: 9007199254740991 }],
    ];
    for (const [text, h] of good) assert.deepEqual(parseHeader(Buffer.from(text)), h, text);
    const bad = [
      '{"f":17.5,"a":"x"}',
      '{"f":-1,"a":"x"}',
      '{"f":256,"a":"x"}',
      '{"f":"17","a":"x"}',
      '{"f":1,"a":"x","z":1}',
      '{"f":1}',
      '{"f":1,"a":""}',
      '{"f":1,"a":"x"} x',
      "[1]",
      '{"f":1,"a":"x","g":1.5}',
      '{"f":1,"a":"x","c":"a b"}',
    ];
    for (const text of bad)
      assert.throws(
        () => parseHeader(Buffer.from(text)),
        (e) => e.kind === Refusal.HEADER,
        text,
      );
  });

  test("opening refuses in order and changes nothing on a refusal", () => {
    const open = new Opener(key, "h1", [1, 2]);
    const h = (f) => `{"f":${f},"a":"h1"}`;
    const ok = handSeal(key, 1, 3, h(1), "x");
    const flipped = Buffer.from(ok);
    flipped[flipped.length - 1] ^= 1;
    const cases = [
      [Buffer.alloc(32), Refusal.SIZE],
      [Buffer.concat([Buffer.from([2]), Buffer.alloc(32)]), Refusal.VERSION],
      [handSeal(key, 1, 1, h(1), "x", { nonceByte: 1 }), Refusal.NONCE],
      [handSeal(key, 3, 1, h(3), "x"), Refusal.UNKNOWN_FAMILY],
      [handSeal(key, 17, 1, h(17), "x"), Refusal.OTHER_DIRECTION],
      [handSeal(key, 1, 0, h(1), "x"), Refusal.REPLAY],
      [handSeal(key, 1, 1, "{", "x".repeat(20)), Refusal.SIZE],
      [handSeal(key, 1, 1, h(2), "x"), Refusal.HEADER],
      [handSeal(key, 1, 1, '{"f":1,"a":"h2"}', "x"), Refusal.HELP],
      [handSeal(crypto.randomBytes(32), 1, 1, h(1), "x"), Refusal.AUTH],
      [flipped, Refusal.AUTH],
    ];
    for (const [bytes, kind] of cases)
      assert.throws(
        () => open.open(bytes),
        (e) => e instanceof EnvelopeError && e.kind === kind,
        kind,
      );
    assert.equal(open.open(ok).counter, 3n); // the failed tag did not move the counter
    assert.throws(
      () => open.open(ok),
      (e) => e.kind === Refusal.REPLAY,
    );
    assert.throws(
      () => open.open(handSeal(key, 1, 2, h(1), "x")),
      (e) => e.kind === Refusal.REPLAY,
    );
    assert.equal(open.open(handSeal(key, 2, 1, h(2), "x")).counter, 1n); // families count apart
    assert.equal(open.open(handSeal(key, 1, 10, h(1), "x")).counter, 10n); // gaps are fine
    open.wipe();
    assert.throws(
      () => open.open(handSeal(key, 1, 11, h(1), "x")),
      (e) => e.kind === Refusal.WIPED,
    );
  });

  test("the phone seals 17 and 18 with their own rising counters", () => {
    const s = new Sealer(key, [17, 18]);
    const seals = [
      s.seal(17, Buffer.from("a"), { a: "h1" }),
      s.seal(17, Buffer.from("b"), { a: "h1" }),
      s.seal(18, Buffer.from("c"), { a: "h1", r: 1 }),
    ];
    assert.deepEqual(
      seals.map((x) => x.counter),
      [1n, 2n, 1n],
    );
    assert.deepEqual(handOpen(key, seals[2].bytes), {
      family: 18,
      counter: 1,
      header: '{"f":18,"a":"h1","r":1}',
      body: "c",
    });
    const refusals = [
      [() => s.seal(1, Buffer.from("x"), { a: "h1" }), Refusal.OTHER_DIRECTION],
      [() => s.seal(3, Buffer.from("x"), { a: "h1" }), Refusal.UNKNOWN_FAMILY],
      [() => s.seal(17, Buffer.alloc(16385), { a: "h1" }), Refusal.BODY],
      [() => s.sealNumbered(17, 2n, Buffer.from("x"), { a: "h1" }), Refusal.COUNTER_USED],
    ];
    for (const [fn, kind] of refusals) assert.throws(fn, (e) => e.kind === kind, kind);
    assert.equal(s.next(17), 3n); // refusals spent nothing
    s.wipe();
    assert.throws(
      () => s.seal(17, Buffer.from("x"), { a: "h1" }),
      (e) => e.kind === Refusal.WIPED,
    );
  });
});

// ---- video key and frames ----

describe("video frame key", () => {
  test("the HKDF reference reproduces RFC 5869 A.1", () => {
    const okm = handHkdf(Buffer.alloc(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    assert.deepEqual(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  });

  test("two steps: private labels, then the frame cryptor's salt and 128 zero bytes", () => {
    const k = Buffer.from([...Array(32).keys()]);
    const material = handHkdf(
      k,
      Buffer.from("rotulo-k9 quadro pwx etapa-beta 7"),
      Buffer.from("chave da cifra de quadro (AES-128, FrameCryptor)"),
      16,
    );
    const expected = handHkdf(material, Buffer.from("LKFrameEncryptionKey"), Buffer.alloc(128), 16);
    assert.deepEqual(videoMaterial(k), material);
    assert.deepEqual(frameKey(material), expected);
    assert.deepEqual(frameKeyFromK(k), expected);
    const other = Buffer.from(k);
    other[31] ^= 1;
    assert.notDeepEqual(frameKeyFromK(other), expected);
    for (const [fn, kind] of [
      [() => frameKeyFromK(Buffer.alloc(31)), FrameKeyFault.K_SIZE],
      [() => frameKeyFromK(Buffer.alloc(33)), FrameKeyFault.K_SIZE],
      [() => frameKey(Buffer.alloc(15)), FrameKeyFault.MATERIAL_SIZE],
    ]) {
      assert.throws(fn, (e) => e instanceof FrameKeyError && e.kind === kind);
    }
  });

  test("a piece of K is any window of it", () => {
    const k = Buffer.from([...Array(32).keys()]);
    const cases = [
      [k.subarray(16), true],
      [k.subarray(1, 17), true],
      [k.subarray(0, 16), true],
      [Buffer.from([...Array(15).keys(), 0xff]), false],
      [Buffer.alloc(16), false],
    ];
    for (const [x, want] of cases) assert.equal(isPieceOf(x, k), want, x.toString("hex"));
  });
});

describe("encrypted frame", () => {
  const key = crypto.randomBytes(16);
  const idr = hex("00000001 6742c01e aa 00000001 68ce3c80 00000001 65 88 99 aabbccdd");

  test("clear part: everything before the first slice, its header byte and one more", () => {
    const cases = [
      [idr, 23],
      [hex("00000001 09f0 00000001 419a 0102"), 12],
      [hex("000001 67aa 000001 41 9a 01"), 10],
      [hex("00000001 6742 00000001 68ce"), -1],
      [hex("000001"), -1],
    ];
    for (const [frame, n] of cases) assert.equal(clearLength(frame), n, frame.toString("hex"));
  });

  test("unescaping drops each 03 after two zeros", () => {
    const cases = [
      ["000003 01", "000001"],
      ["000003 03", "000003"],
      ["000003 00 000003 02", "000000 000002"],
      ["0003 0000 03", "0003 0000"],
      ["000003", "0000"],
    ];
    for (const [escaped, plain] of cases) assert.deepEqual(unescapeRbsp(hex(escaped)), hex(plain), escaped);
    for (const plain of ["00000000", "000102", "0000030003", ""])
      assert.deepEqual(unescapeRbsp(escapeRbsp(hex(plain))), hex(plain));
  });

  test("decryption of a hand-encrypted frame, and what it refuses", () => {
    const iv = hex("000000010000000200000003");
    const sealed = handEncryptFrame(key, idr, 23, { iv });
    assert.deepEqual(sealed.subarray(-2), hex("0c00"));
    assert.deepEqual(sealed.subarray(0, 23), idr.subarray(0, 23));
    assert.ok(sealed.length >= idr.length + 30);
    assert.deepEqual(
      decryptFrame(sealed, (i) => (i === 0 ? key : undefined)),
      { frame: idr, keyIndex: 0 },
    );

    const tampered = Buffer.from(sealed);
    tampered[22] ^= 1; // a clear byte: authenticated
    const cases = [
      [handEncryptFrame(crypto.randomBytes(16), idr, 23), FrameFault.AUTH],
      [tampered, FrameFault.AUTH],
      [handEncryptFrame(key, idr, 23, { keyIndex: 1 }), FrameFault.KEY_INDEX],
      [handEncryptFrame(key, idr, 23, { ivLength: 11 }), FrameFault.TRAILER],
      [hex("00000001 6742 00000001 68ce"), FrameFault.NO_SLICE],
      [Buffer.concat([idr.subarray(0, 23), hex("0102030405")]), FrameFault.SHORT],
      [idr.subarray(0, 23), FrameFault.SHORT],
    ];
    for (const [frame, kind] of cases) {
      assert.throws(
        () => decryptFrame(frame, (i) => (i === 0 ? key : undefined)),
        (e) => e instanceof FrameError && e.kind === kind,
        kind,
      );
    }
  });
});

// ---- RTP depacketizer ----

describe("H.264 depacketizer", () => {
  const run = (packets) => {
    const units = [];
    const losses = [];
    const d = new Depacketizer({ onUnit: (u) => units.push(u), onLoss: (l) => losses.push(l.why) });
    for (const [seq, ts, marker, payload] of packets)
      d.push({ sequenceNumber: seq, timestamp: ts, marker, payload: hex(payload) });
    return { units: units.map((u) => [u.timestamp, u.data.toString("hex"), u.keyframe]), losses, late: d.late };
  };
  const SPS_PPS = "18 0003 6742aa 0002 68ce";
  const au = (...nals) => nals.map((n) => "00000001" + n.replace(/\s+/g, "")).join("");

  test("STAP-A, FU-A and single units make access units by marker and timestamp", () => {
    const r = run([
      [65534, 100, false, SPS_PPS],
      [65535, 100, false, "7c 85 0102"], // FU-A start of an IDR (NRI 3)
      [0, 100, false, "7c 05 0304"],
      [1, 100, true, "7c 45 05"], // end
      [2, 200, false, "41 9a01"], // no marker: the next timestamp ends it
      [3, 300, true, "41 9a02"],
    ]);
    assert.deepEqual(r.units, [
      [100, au("6742aa", "68ce", "65 0102 0304 05"), true],
      [200, au("419a01"), false],
      [300, au("419a02"), false],
    ]);
    assert.deepEqual(r.losses, []);
  });

  test("damaged units are reported, never handed on", () => {
    const cases = [
      [
        "gap inside a fragmented unit",
        [
          [1, 100, false, "7c 85 01"],
          [3, 100, true, "7c 45 02"],
          [4, 200, true, "41 01"],
        ],
        [[200, au("4101"), false]],
        [Loss.GAP],
      ],
      [
        "gap between units",
        [
          [1, 100, true, "41 01"],
          [3, 200, true, "41 02"],
          [4, 300, true, "41 03"],
        ],
        [
          [100, au("4101"), false],
          [300, au("4103"), false],
        ],
        [Loss.GAP],
      ],
      ["fragment without its start", [[1, 100, true, "7c 05 01"]], [], [Loss.FU]],
      [
        "fragment without its end",
        [
          [1, 100, false, "7c 85 01"],
          [2, 100, true, "41 01"],
        ],
        [],
        [Loss.FU],
      ],
      ["STAP-A with a size past the end", [[1, 100, true, "18 0009 6742"]], [], [Loss.MALFORMED]],
      ["STAP-B", [[1, 100, true, "19 0000 0001 41"]], [], [Loss.UNSUPPORTED]],
    ];
    for (const [name, packets, units, losses] of cases) {
      const r = run(packets);
      assert.deepEqual(r.units, units, name);
      assert.deepEqual(r.losses, losses, name);
    }
  });

  test("a late or repeated packet is dropped", () => {
    const r = run([
      [10, 100, true, "41 01"],
      [10, 100, true, "41 01"],
      [9, 100, true, "41 00"],
      [11, 200, true, "41 02"],
    ]);
    assert.deepEqual(
      r.units.map((u) => u[0]),
      [100, 200],
    );
    assert.equal(r.late, 2);
  });
});

// ---- photos ----

describe("photos", () => {
  let jpeg;
  before(() => {
    jpeg = ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1", "-q:v", "2", "-f", "mjpeg", "-"]);
    assert.ok(jpeg.length > 14000 && jpeg.length < 3 * 14000 - 8, `test picture of ${jpeg.length} bytes`);
  });
  const payloadOf = (j, w = 640, h = 360, len = j.length) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(len, 0);
    head.writeUInt16BE(w, 4);
    head.writeUInt16BE(h, 6);
    return Buffer.concat([head, j]);
  };

  test("the 8-byte header must describe the JPEG that follows", () => {
    assert.deepEqual(readPayload(payloadOf(jpeg)), { jpeg, width: 640, height: 360 });
    const cases = [
      [payloadOf(jpeg, 320), PhotoFault.SIZE],
      [payloadOf(jpeg, 640, 0), PhotoFault.SIZE],
      [payloadOf(jpeg, 640, 360, jpeg.length - 1), PhotoFault.LENGTH],
      [payloadOf(jpeg.subarray(0, jpeg.length - 2)), PhotoFault.JPEG],
      [payloadOf(Buffer.concat([jpeg, hex("00")])), PhotoFault.JPEG],
      [payloadOf(Buffer.from("not a jpeg at all")), PhotoFault.JPEG],
      [hex("0000"), PhotoFault.LENGTH],
    ];
    for (const [p, kind] of cases)
      assert.throws(
        () => readPayload(p),
        (e) => e instanceof PhotoError && e.kind === kind,
        kind,
      );
  });

  test("pieces of 14000 bytes come together; bad pieces are refused", () => {
    const a = new PhotoAssembler();
    const payload = payloadOf(jpeg);
    const t = Math.ceil(payload.length / 14000);
    const piece = (i) => payload.subarray(i * 14000, (i + 1) * 14000);
    const hdr = (i, extra = {}) => ({ r: 1, p: 1, g: 0, i, t, ...extra });
    assert.deepEqual(a.add(hdr(0), piece(0)), { first: true });
    const refusals = [
      [hdr(0), piece(0), PhotoFault.REPEATED],
      [hdr(1, { g: 1 }), piece(1), PhotoFault.MISMATCH],
      [hdr(t), piece(1), PhotoFault.FIELDS],
      [{ r: 1, p: 1, i: 1, t }, piece(1), PhotoFault.FIELDS],
      [hdr(0, { p: 2, t: 16 }), piece(0), PhotoFault.TOO_MANY],
      [hdr(0, { p: 2 }), piece(0).subarray(1), PhotoFault.PIECE_SIZE],
    ];
    for (const [h, body, kind] of refusals)
      assert.throws(
        () => a.add(h, body),
        (e) => e.kind === kind,
        kind,
      );
    let r;
    for (let i = 1; i < t; i++) r = a.add(hdr(i), piece(i));
    assert.deepEqual(r.photo.payload, payload);
    assert.equal(r.photo.pieces, t);
    assert.throws(
      () => a.add(hdr(0), piece(0)),
      (e) => e.kind === PhotoFault.OLD,
    );
  });

  test("a photo that stops arriving stops counting after 3 s", () => {
    let now = 1000;
    const a = new PhotoAssembler({ now: () => now });
    a.add({ r: 1, p: 1, g: 0, i: 0, t: 2 }, Buffer.alloc(14000));
    now += 1000;
    a.add({ r: 1, p: 2, g: 0, i: 0, t: 2 }, Buffer.alloc(14000));
    now += 1999;
    assert.equal(a.inFlight(), 2);
    now += 1;
    assert.equal(a.inFlight(), 1);
    assert.throws(
      () => a.add({ r: 1, p: 1, g: 0, i: 1, t: 2 }, Buffer.alloc(1)),
      (e) => e.kind === PhotoFault.OLD,
    );
    assert.equal(a.dropped, 1);
  });
});

// ---- video receive path, with a real encoder and decoder ----

describe("video receiver", { timeout: 60000 }, () => {
  test("finds the SPS that starts a new decoder", () => {
    const cases = [
      [[0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 1], [0x67, 0x42, 0xe0, 0x1f]],
      [[0, 0, 1, 0x27, 0x4d, 0, 0, 1, 0x65], [0x27, 0x4d]],
      [[0, 0, 1, 0x67, 5, 6], [0x67, 5, 6]],
      [[0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41], null],
    ];
    for (const [au, sps] of cases) {
      const got = firstSps(Buffer.from(au));
      assert.deepEqual(got && [...got], sps);
    }
  });

  test("hand-packetized encrypted H.264 is decrypted and decoded; a bad frame waits for a key frame", async () => {
    const stream = ffmpeg([
      "-f",
      "lavfi",
      "-i",
      "testsrc2=s=160x120:r=10",
      "-frames:v",
      "8",
      "-c:v",
      "libx264",
      "-profile:v",
      "baseline",
      "-g",
      "4",
      "-bf",
      "0",
      "-f",
      "h264",
      "-",
    ]);
    // One access unit per picture: whatever precedes a slice goes with it.
    const aus = [];
    let cur = [];
    for (const u of nalUnits(stream)) {
      cur.push(u);
      if ((u[0] & 0x1f) === 1 || (u[0] & 0x1f) === 5) {
        aus.push(cur);
        cur = [];
      }
    }
    assert.equal(aus.length, 8);
    const key = crypto.randomBytes(16);
    const dir = tmp();
    const wanted = [];
    const refused = [];
    const v = new VideoReceiver({
      key,
      dir,
      hooks: { wantKeyframe: (why) => wanted.push(why), onRefused: (k) => refused.push(k) },
    });
    let seq = 40000;
    aus.forEach((units, n) => {
      const frame = annexB(units);
      const enc = handEncryptFrame(n === 5 ? crypto.randomBytes(16) : key, frame, clearLength(frame));
      const payloads = packetize(nalUnits(enc), { mtu: 300 });
      payloads.forEach((payload, i) => {
        v.push({
          header: { sequenceNumber: seq++ & 0xffff, timestamp: 9000 * n, marker: i === payloads.length - 1 },
          payload,
        });
      });
    });
    await v.close({ flush: true });
    const s = v.status();
    // Frame 5 (a P frame) fails; 6 and 7 wait for a key frame that this
    // stream only has at 0 and 4.
    assert.deepEqual([s.units, s.decrypted, s.skipped, s.keyframes, s.refused], [8, 7, 2, 2, { [FrameFault.AUTH]: 1 }]);
    assert.equal(s.decoded, 5, s.decoderError ?? "");
    assert.deepEqual(refused, [FrameFault.AUTH]);
    assert.ok(wanted.includes("refused") && wanted.includes("waiting"));
    const saved = fs.readFileSync(path.join(dir, "video.jpg"));
    assert.deepEqual(saved.subarray(0, 2), hex("ffd8"));
    assert.deepEqual([s.width, s.height], [160, 120]);
  });
});

// ---- a live phone in a bench room ----

describe("live phone", { timeout: 60000 }, () => {
  let server;
  const events = [];
  const waiters = [];
  const event = (pred, what, ms = 10000) =>
    new Promise((resolve, reject) => {
      const found = events.find(pred);
      if (found) return resolve(found);
      const w = { pred, resolve };
      w.timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
      waiters.push(w);
    });
  const push = (e) => {
    events.push(e);
    for (const w of [...waiters]) {
      if (w.pred(e)) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(e);
      }
    }
  };
  const ctx = { phones: new Map() };
  const K = crypto.randomBytes(32);
  const help = "ajuda-1";
  let jpeg;
  let agentCounter = { 1: 0, 2: 0 };

  before(async () => {
    server = new Server({ emit: push, log: () => {} });
    await server.listen(0);
    ctx.sala = server;
    ctx.emit = push;
    jpeg = ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1", "-q:v", "2", "-f", "mjpeg", "-"]);
  });
  after(async () => {
    for (const p of ctx.phones.values()) await p.leave();
    await server.close();
  });

  // The agent's side, by hand: seal and send as the virtual participant.
  const agentSend = (family, header, body, { from = "agente", topic = "tela", key = K, counter } = {}) => {
    const c = counter ?? ++agentCounter[family];
    const bytes = handSeal(key, family, c, header, body);
    server.virtualSend({ from, to: ["tel"], payload: bytes.toString("base64"), topic });
    return bytes;
  };
  // What the phone sent, in order, as the server's "data" events.
  const phoneData = () => events.filter((x) => x.t === "data" && x.from === "tel");
  let seen = 0;
  const nextFromPhone = async (what) => {
    await event(() => phoneData().length > seen, what);
    return phoneData()[seen++];
  };
  const sendPhoto = (p, g) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(jpeg.length, 0);
    head.writeUInt16BE(640, 4);
    head.writeUInt16BE(360, 6);
    const payload = Buffer.concat([head, jpeg]);
    const t = Math.ceil(payload.length / 14000);
    for (let i = 0; i < t; i++) {
      agentSend(
        1,
        `{"f":1,"a":"${help}","r":1,"p":${p},"g":${g},"i":${i},"t":${t}}`,
        payload.subarray(i * 14000, (i + 1) * 14000),
      );
    }
  };

  test("joins through the commands, asks for a photo, gets it, confirms it by digest", async () => {
    server.virtualJoin({ room: "sala-c", identity: "agente" });
    const joined = await phoneCommands.phone_join(ctx, {
      name: "tel",
      identity: "tel",
      room: "sala-c",
      k: K.toString("base64url"),
      help,
      agent: "agente",
      round: 1,
      auto: "off",
      dir: tmp(),
    });
    assert.equal(joined.agentPresent, true);
    const connect = await event((e) => e.t === "connect" && e.identity === "tel", "connect");
    assert.deepEqual(
      connect.query.map(([k]) => k),
      ["version", "protocol", "auto_subscribe", "sdk", "os"],
    );
    assert.ok(
      events
        .filter((e) => e.t === "candidate" && e.identity === "tel")
        .every((e) => e.candidate.split(" ")[4].startsWith("127.")),
    );

    phoneCommands.phone_ask(ctx, { name: "tel" });
    const ask = await nextFromPhone("first request");
    assert.deepEqual(
      [ask.topic, ask.destinationIdentities, ask.userDestinationIdentities, ask.kind, ask.label],
      ["tela", ["agente"], ["agente"], "RELIABLE", "_reliable"],
    );
    assert.deepEqual(handOpen(K, Buffer.from(ask.payload, "base64")), {
      family: 18,
      counter: 1,
      header: `{"f":18,"a":"${help}","r":1}`,
      body: '{"t":"quadro"}',
    });

    const photo = phoneCommands.phone_photo(ctx, { name: "tel" });
    sendPhoto(1, 4);
    const { photo: meta } = await photo;
    assert.deepEqual(
      [meta.p, meta.r, meta.g, meta.width, meta.height, meta.bytes, meta.pieces, meta.monitor],
      [1, 1, 4, 640, 360, jpeg.length, 2, 0],
    );
    assert.deepEqual(fs.readFileSync(meta.file), jpeg);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(path.dirname(meta.file), "ultima.json"))), meta);

    phoneCommands.phone_ask(ctx, { name: "tel", large: true });
    const confirm = handOpen(K, Buffer.from((await nextFromPhone("confirming request")).payload, "base64"));
    const digest = crypto.createHash("sha256").update(jpeg).digest().subarray(0, 16).toString("hex");
    assert.deepEqual(confirm, {
      family: 18,
      counter: 2,
      header: `{"f":18,"a":"${help}","r":1,"p":1,"g":4}`,
      body: `{"t":"quadro","h":"${digest}","f":2}`,
    });
  });

  test("control messages are taken; bad packets and envelopes are refused and counted", async () => {
    const h2 = `{"f":2,"a":"${help}","r":1,"p":1,"g":4}`;
    agentSend(2, h2, '{"t":"sem_mudanca"}');
    agentSend(2, h2, '{"por":"tela","t":"recusado"}');
    agentSend(2, `{"f":2,"a":"${help}","r":1,"p":77,"g":5}`, '{"g":5,"n":77,"t":"video"}');
    agentSend(2, h2, '{"t":"video_caiu"}');
    await event((e) => e.t === "phone_control" && e.kind === "video_caiu", "last control message");
    const kinds = events.filter((e) => e.t === "phone_control").map((e) => [e.kind, e.por ?? e.n ?? null]);
    assert.deepEqual(kinds, [
      ["sem_mudanca", null],
      ["recusado", "tela"],
      ["video", 77],
      ["video_caiu", null],
    ]);

    server.virtualJoin({ room: "sala-c", identity: "intruso" });
    const replayed = agentSend(2, h2, '{"t":"sem_mudanca"}');
    const bad = [
      ["packet:sender", () => agentSend(2, h2, '{"t":"sem_mudanca"}', { from: "intruso", counter: 100 })],
      ["packet:topic", () => agentSend(2, h2, '{"t":"sem_mudanca"}', { topic: "outro", counter: 101 })],
      [
        "envelope:repetido_ou_menor",
        () => server.virtualSend({ from: "agente", to: ["tel"], payload: replayed.toString("base64"), topic: "tela" }),
      ],
      [
        "envelope:autenticacao",
        () => agentSend(2, h2, '{"t":"sem_mudanca"}', { key: crypto.randomBytes(32), counter: 102 }),
      ],
      ["envelope:ajuda", () => agentSend(2, '{"f":2,"a":"outra"}', '{"t":"sem_mudanca"}', { counter: 103 })],
      ["envelope:tamanho", () => server.virtualSend({ from: "agente", to: ["tel"], payload: "AAEC", topic: "tela" })],
      ["control:unknown", () => agentSend(2, h2, '{"t":"quadro"}')],
      ["control:video", () => agentSend(2, h2, '{"g":4,"n":2,"t":"video"}')],
      ["photo:campos", () => agentSend(1, `{"f":1,"a":"${help}","r":1,"p":9,"g":4}`, "x")],
    ];
    for (const [, send] of bad) send();
    await event((e) => e.t === "phone_refused" && e.where === "photo", "last refusal");
    const { state } = phoneCommands.phone_state(ctx, { name: "tel" });
    for (const [reason] of bad) assert.equal(state.refused[reason], 1, reason);
    assert.equal(state.control.sem_mudanca, 2);
  });

  test("commands and hostile packets leave as the agent would read them", async () => {
    assert.deepEqual(phoneCommands.phone_command(ctx, { name: "tel", json: { v: 1, t: "tela", n: 1 } }), {
      counter: 1,
    });
    const cmd = await nextFromPhone("command");
    assert.deepEqual(handOpen(K, Buffer.from(cmd.payload, "base64")), {
      family: 17,
      counter: 1,
      header: `{"f":17,"a":"${help}"}`,
      body: '{"v":1,"t":"tela","n":1}',
    });
    assert.equal(phoneCommands.phone_state(ctx, { name: "tel" }).state.monitor, 1);

    const hostile = (kind, n) => phoneCommands.phone_hostile(ctx, { name: "tel", kind, n });
    hostile("replay");
    assert.equal((await nextFromPhone("replay")).payload, cmd.payload);
    hostile("wrongkey");
    const wrongKey = Buffer.from((await nextFromPhone("wrong key")).payload, "base64");
    assert.deepEqual([wrongKey[1], Number(wrongKey.readBigUInt64BE(5))], [17, 2]);
    assert.throws(() => handOpen(K, wrongKey));
    hostile("wrongfamily");
    const wrongFamily = handOpen(K, Buffer.from((await nextFromPhone("wrong family")).payload, "base64"));
    assert.deepEqual([wrongFamily.family, wrongFamily.header], [2, `{"f":2,"a":"${help}"}`]);
    hostile("wronghelp");
    assert.equal(
      handOpen(K, Buffer.from((await nextFromPhone("wrong help")).payload, "base64")).header,
      '{"f":17,"a":"outra-ajuda"}',
    );
    hostile("garbage", 20);
    assert.equal(Buffer.from((await nextFromPhone("garbage")).payload, "base64").length, 20);
    assert.deepEqual(hostile("burst", 5), { sent: 5, firstCounter: 3 });
    const burst = [];
    for (let i = 0; i < 5; i++) burst.push(handOpen(K, Buffer.from((await nextFromPhone("burst")).payload, "base64")));
    assert.deepEqual(
      burst.map((b) => [b.family, b.counter]),
      [
        [17, 3],
        [17, 4],
        [17, 5],
        [17, 6],
        [17, 7],
      ],
    );
  });

  test("in automatic mode the phone keeps asking and confirms what it drew", async () => {
    // No retries in this test: each request seen is an answer to the agent.
    phoneCommands.phone_auto(ctx, { name: "tel", mode: "photos", retryMs: 60000 });
    const first = handOpen(K, Buffer.from((await nextFromPhone("automatic request")).payload, "base64"));
    assert.equal(first.family, 18);
    const n0 = first.counter;
    sendPhoto(2, 4);
    // The first piece answers the request: the next one goes out at once,
    // while photo 2 is still arriving.
    const second = handOpen(K, Buffer.from((await nextFromPhone("pipelined request")).payload, "base64"));
    assert.equal(second.counter, n0 + 1);
    await event((e) => e.t === "phone_photo" && e.p === 2, "photo 2");
    agentSend(2, `{"f":2,"a":"${help}","r":1,"p":2,"g":4}`, '{"t":"sem_mudanca"}');
    const third = handOpen(K, Buffer.from((await nextFromPhone("confirming request")).payload, "base64"));
    const digest = crypto.createHash("sha256").update(jpeg).digest().subarray(0, 16).toString("hex");
    assert.deepEqual(
      [third.header, third.body],
      [`{"f":18,"a":"${help}","r":1,"p":2,"g":4}`, `{"t":"quadro","h":"${digest}"}`],
    );
    phoneCommands.phone_auto(ctx, { name: "tel", mode: "off" });
  });

  test("on its own clock: photos only after the wait for video, and a request with no answer is asked again", async () => {
    // A clock that moves only when the test says so.
    const clock = {
      t: 0,
      timers: new Set(),
      now: () => clock.t,
      setTimeout: (fn, ms) => clock.add({ fn, at: clock.t + ms }),
      setInterval: (fn, ms) => clock.add({ fn, at: clock.t + ms, every: ms }),
      clearTimeout: (x) => clock.timers.delete(x),
      clearInterval: (x) => clock.timers.delete(x),
      add: (x) => (clock.timers.add(x), x),
      advance(ms) {
        const end = clock.t + ms;
        for (let next; (next = [...clock.timers].filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0]);) {
          clock.t = next.at;
          if (next.every) next.at += next.every;
          else clock.timers.delete(next);
          next.fn();
        }
        clock.t = end;
      },
    };
    server.virtualJoin({ room: "sala-r", identity: "agente-r" });
    const p = new Celular({ name: "tel-r", clock, emit: () => {} });
    await p.join({
      url: `ws://127.0.0.1:${server.http.address().port}`,
      token: server.token({ identity: "tel-r", room: "sala-r" }),
      k: K.toString("base64url"),
      help,
      agent: "agente-r",
      round: 1,
      dir: tmp(),
    });
    const sent = () =>
      events
        .filter((e) => e.t === "data" && e.from === "tel-r")
        .map((e) => handOpen(K, Buffer.from(e.payload, "base64")));
    clock.advance(1499);
    assert.deepEqual([p.state().imagePath, p.state().sent.requests], [null, 0]);
    clock.advance(1);
    assert.equal(p.state().imagePath, "photos");
    clock.advance(1499);
    assert.equal(p.state().sent.requests, 1);
    clock.advance(1);
    assert.deepEqual([p.state().sent.requests, p.state().photos.unanswered], [2, 1]);
    await event(() => sent().length === 2, "two requests");
    assert.deepEqual(
      sent().map((x) => [x.counter, x.header, x.body]),
      [
        [1, `{"f":18,"a":"${help}","r":1}`, '{"t":"quadro"}'],
        [2, `{"f":18,"a":"${help}","r":1}`, '{"t":"quadro"}'],
      ],
    );
    await p.leave();
  });

  test("joining by help id takes key, identities and round from the portal", async () => {
    const portal = new Portal({
      emit: () => {},
      log: () => {},
      engineUrl: () => `ws://127.0.0.1:${server.http.address().port}`,
      mintToken: (m) => server.token(m),
    });
    await portal.listen(0);
    const pctx = { sala: server, portal, phones: new Map(), emit: push };
    try {
      const issued = portal.issue({ phoneIdentity: "tel-p" });
      server.virtualJoin({ room: issued.room, identity: issued.agentIdentity });
      const joined = await phoneCommands.phone_join(pctx, { help: issued.help, auto: "off", dir: tmp() });
      assert.deepEqual([joined.name, joined.identity, joined.room], ["tel-p", "tel-p", issued.room]);
      portal.setLease({ rodadaAtual: 3 }, issued.help);
      assert.deepEqual(phoneCommands.phone_ask(pctx, {}).header, { f: 18, r: 3 });
      const data = await event((e) => e.t === "data" && e.from === "tel-p", "request");
      assert.deepEqual(
        handOpen(Buffer.from(issued.k, "base64url"), Buffer.from(data.payload, "base64")).header,
        `{"f":18,"a":"${issued.help}","r":3}`,
      );
      assert.deepEqual(data.destinationIdentities, [issued.agentIdentity]);
    } finally {
      for (const p of pctx.phones.values()) await p.leave();
      await portal.close();
    }
  });

  test("leaving wipes the keys and takes the phone out of the room", async () => {
    const phone = ctx.phones.get("tel");
    await phoneCommands.phone_leave(ctx, { name: "tel" });
    assert.equal(ctx.phones.size, 0);
    assert.equal(phone.sealer.key, null);
    await event((e) => e.t === "left" && e.identity === "tel", "server saw the phone leave");
  });
});

// ---- the screen video, live: a werift participant plays the agent ----

// Publishes "tela-do-pc" and sends data on its own "_reliable" channel, as
// the agent does; the subscriber side it never needs.
class VideoAgent {
  static async join(server, identity, room) {
    const url = `ws://127.0.0.1:${server.http.address().port}`;
    const r = await dial({ url }, server.token({ identity, room }));
    const signal = new SignalClient(r.ws);
    signal.joinResponse = await signal.next("join");
    return new VideoAgent(signal);
  }

  constructor(signal) {
    this.signal = signal;
    this.pub = new RTCPeerConnection(phonePeerConfig());
    this.channel = this.pub.createDataChannel("_reliable");
    this.rtcp = [];
    this.pub.onIceCandidate.subscribe((c) => {
      if (!c) return;
      const candidate = c.candidate.startsWith("candidate:") ? c.candidate : "candidate:" + c.candidate;
      if (candidate.split(" ")[4] !== "127.0.0.1") return;
      signal.send("trickle", {
        candidateInit: JSON.stringify({ candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }),
        target: SignalTarget.PUBLISHER,
      });
    });
    this.work = Promise.resolve();
    this.seen = 0;
    const pump = () => {
      const items = signal.inbox.items;
      while (this.seen < items.length) {
        const { message } = items[this.seen++];
        this.work = this.work.then(async () => {
          if (message.case === "answer")
            await this.pub.setRemoteDescription({ type: "answer", sdp: message.value.sdp });
          if (message.case === "trickle" && message.value.target === SignalTarget.PUBLISHER) {
            await this.pub.addIceCandidate(new RTCIceCandidate(JSON.parse(message.value.candidateInit)));
          }
        });
      }
    };
    signal.ws.on("message", pump);
    pump();
  }

  async publish() {
    this.signal.send("addTrack", {
      cid: "TR_tela",
      name: "tela-do-pc",
      type: TrackType.VIDEO,
      source: TrackSource.SCREEN_SHARE,
      encryption: Encryption_Type.GCM,
      width: 160,
      height: 120,
    });
    const published = await this.signal.next("trackPublished");
    this.track = new MediaStreamTrack({ kind: "video" });
    this.transceiver = this.pub.addTransceiver(this.track, { direction: "sendonly" });
    this.transceiver.sender.onRtcp.subscribe((p) => this.rtcp.push(p));
    await this.pub.setLocalDescription(await this.pub.createOffer());
    this.signal.send("offer", { type: "offer", sdp: this.pub.localDescription.sdp, id: 1 });
    return published.track;
  }

  sendData(to, payload) {
    const pkt = new DataPacket({
      destinationIdentities: [to],
      value: { case: "user", value: { payload, topic: "tela", destinationIdentities: [to] } },
    });
    this.channel.send(Buffer.from(pkt.toBinary()));
  }

  sendUnit(payloads, seq, timestamp) {
    payloads.forEach((payload, i) => {
      const header = new RtpHeader({
        payloadType: this.transceiver.codecs[0].payloadType,
        sequenceNumber: seq + i,
        timestamp,
        ssrc: this.transceiver.sender.ssrc,
        marker: i === payloads.length - 1,
      });
      this.track.writeRtp(new RtpPacket(header, payload));
    });
    return seq + payloads.length;
  }

  async close() {
    await Promise.race([this.pub.close(), new Promise((r) => setTimeout(r, 1000))]);
    if (this.signal.ws.readyState <= 1) await this.signal.close();
  }
}

describe("live phone with video", { timeout: 60000 }, () => {
  let server;
  const events = [];
  const until = async (cond, what, ms = 10000) => {
    const end = Date.now() + ms;
    while (!cond()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const K = crypto.randomBytes(32);
  let agent;
  let phone;

  before(async () => {
    server = new Server({ emit: (e) => events.push(e), log: () => {} });
    await server.listen(0);
  });
  after(async () => {
    await phone?.leave();
    await agent?.close();
    await server.close();
  });

  test("the phone finds the screen track, decodes it and confirms the announced generation", async () => {
    agent = await VideoAgent.join(server, "agente", "sala-v");
    const info = await agent.publish();
    await until(
      () => agent.pub.connectionState === "connected" && agent.channel.readyState === "open",
      "agent connected",
    );
    phone = new Celular({ name: "tel", emit: (e) => events.push(e) });
    await phone.join({
      url: `ws://127.0.0.1:${server.http.address().port}`,
      token: server.token({ identity: "tel", room: "sala-v" }),
      k: K.toString("base64url"),
      help: "h-v",
      agent: "agente",
      round: 2,
      auto: { mode: "auto", videoGraceMs: 60000 }, // no photo requests while the test sets up
      dir: tmp(),
    });
    await until(() => events.some((e) => e.t === "track_subscribed" && e.identity === "tel"), "track subscribed");
    const matched = events.find((e) => e.t === "phone_video_track");
    assert.deepEqual([matched?.sid, matched?.matchedBy], [info.sid, "sid"]);

    // The announcement first, so that every picture decoded counts for it.
    const announce = handSeal(K, 2, 1, '{"f":2,"a":"h-v","r":2,"p":4242,"g":3}', '{"g":3,"n":4242,"t":"video"}');
    agent.sendData("tel", announce);
    await until(() => events.some((e) => e.t === "phone_control" && e.kind === "video"), "announcement taken");

    const material = handHkdf(
      K,
      Buffer.from("rotulo-k9 quadro pwx etapa-beta 7"),
      Buffer.from("chave da cifra de quadro (AES-128, FrameCryptor)"),
      16,
    );
    const frameKeyOfK = handHkdf(material, Buffer.from("LKFrameEncryptionKey"), Buffer.alloc(128), 16);
    const stream = ffmpeg([
      "-f",
      "lavfi",
      "-i",
      "testsrc2=s=160x120:r=10",
      "-frames:v",
      "6",
      "-c:v",
      "libx264",
      "-profile:v",
      "baseline",
      "-g",
      "3",
      "-bf",
      "0",
      "-f",
      "h264",
      "-",
    ]);
    let seq = 5000;
    let cur = [];
    let n = 0;
    for (const u of nalUnits(stream)) {
      cur.push(u);
      if ((u[0] & 0x1f) !== 1 && (u[0] & 0x1f) !== 5) continue;
      const frame = annexB(cur);
      cur = [];
      seq = agent.sendUnit(
        packetize(nalUnits(handEncryptFrame(frameKeyOfK, frame, clearLength(frame)))),
        seq,
        3000 * n++,
      );
      await new Promise((r) => setTimeout(r, 20));
    }
    const seen = await until(
      () =>
        events.some(
          (e) =>
            e.t === "data" &&
            e.from === "tel" &&
            handOpen(K, Buffer.from(e.payload, "base64")).body === '{"t":"video_visto"}',
        ),
      "video_visto",
    ).then(() => events.find((e) => e.t === "data" && e.from === "tel"));
    assert.deepEqual(handOpen(K, Buffer.from(seen.payload, "base64")), {
      family: 18,
      counter: 1,
      header: '{"f":18,"a":"h-v","r":2,"p":4242,"g":3}',
      body: '{"t":"video_visto"}',
    });
    assert.deepEqual(seen.destinationIdentities, ["agente"]);

    const video = await phone.videoStatus();
    assert.equal(video.units, 6);
    assert.equal(video.decrypted, 6);
    assert.deepEqual(video.refused, {});
    assert.ok(video.decoded >= 1);
    assert.deepEqual([video.width, video.height, video.lastConfirmed], [160, 120, { g: 3, n: 4242 }]);
    assert.deepEqual(fs.readFileSync(video.file).subarray(0, 2), hex("ffd8"));
    // Its first picture-loss request reached the agent's sender.
    await until(() => agent.rtcp.some((p) => p.type === 206 && p.feedback?.count === 1), "PLI at the agent");
  });
});
