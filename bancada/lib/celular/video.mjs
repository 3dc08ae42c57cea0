// The screen video as the phone receives it: RTP in, access units out of
// the depacketizer, each one decrypted with the frame key and, from the
// first key frame on, decoded by ffmpeg. Whatever cannot be used makes the
// receiver ask for a key frame.
import fs from "node:fs/promises";
import path from "node:path";
import { H264Decoder } from "./decoder.mjs";
import { Depacketizer } from "./h264.mjs";
import { FrameError, decryptFrame } from "./frame.mjs";

export const VIDEO_FILE = "video.jpg";
const SAVE_EVERY_MS = 250;

// The first SPS unit (type 7) of an Annex B access unit, or null.
export function firstSps(au) {
  for (let i = 0; i + 3 < au.length; i++) {
    if (au[i] !== 0 || au[i + 1] !== 0 || au[i + 2] !== 1) continue;
    const start = i + 3;
    if ((au[start] & 0x1f) !== 7) continue;
    let end = start;
    while (end + 2 < au.length && !(au[end] === 0 && au[end + 1] === 0 && (au[end + 2] === 1 || au[end + 2] === 0)))
      end++;
    return Buffer.from(au.subarray(start, end + 2 < au.length ? end : au.length));
  }
  return null;
}

export class VideoReceiver {
  // key: the 16-byte frame key (index 0). hooks: onPicture({decoded, width,
  // height}), onRefused(kind), wantKeyframe(why). now(): milliseconds.
  // sample (measurements only): {x, y, w, h, onSample({rgb, unitAt, at})},
  // the mean colour of that region of each decoded picture, with the
  // process.hrtime.bigint() of when its access unit went to the decoder and
  // of when the picture came out.
  constructor({ key, dir, now = Date.now, ffmpeg, decode = true, hooks = {}, sample = null }) {
    this.key = Buffer.from(key);
    this.dir = dir;
    this.now = now;
    this.ffmpeg = ffmpeg;
    this.decode = decode;
    this.hooks = hooks;
    this.sample = sample;
    this.stats = {
      rtpPackets: 0,
      rtpBytes: 0,
      latePackets: 0,
      units: 0,
      lost: 0,
      decrypted: 0,
      keyframes: 0,
      skipped: 0, // decrypted while waiting for a key frame: not decoded
      refused: {}, // why -> count
      decoded: 0,
    };
    this.waitingKey = true;
    this.last = null; // {jpeg, width, height, at}
    this.savedAt = -Infinity;
    this.saving = Promise.resolve();
    this.file = null;
    this.decoder = null;
    this.decoderError = null;
    this.closed = false;
    this.newSource();
  }

  // A new RTP stream (a new or renegotiated track): sequence numbers start
  // over, and decoding waits for a key frame.
  newSource() {
    if (this.depacketizer) this.stats.latePackets += this.depacketizer.late;
    this.depacketizer = new Depacketizer({
      onUnit: (u) => this.onUnit(u),
      onLoss: () => {
        this.stats.lost++;
        this.waitingKey = true;
        this.hooks.wantKeyframe?.("loss");
      },
    });
    this.waitingKey = true;
  }

  // rtp: werift's RtpPacket or {header: {sequenceNumber, timestamp, marker}, payload}
  push(rtp) {
    if (this.closed) return;
    this.stats.rtpPackets++;
    this.stats.rtpBytes += rtp.payload.length;
    const { sequenceNumber, timestamp, marker } = rtp.header;
    this.depacketizer.push({ sequenceNumber, timestamp, marker, payload: rtp.payload });
  }

  onUnit(unit) {
    this.stats.units++;
    let plain;
    try {
      plain = decryptFrame(unit.data, (i) => (i === 0 && this.key ? this.key : undefined)).frame;
    } catch (e) {
      if (!(e instanceof FrameError)) throw e;
      this.stats.refused[e.kind] = (this.stats.refused[e.kind] ?? 0) + 1;
      this.hooks.onRefused?.(e.kind);
      this.waitingKey = true;
      this.hooks.wantKeyframe?.("refused");
      return;
    }
    this.stats.decrypted++;
    if (unit.keyframe) {
      this.stats.keyframes++;
      this.waitingKey = false;
      // A new sequence parameter set (a monitor switch changes the size)
      // gets a decoder of its own: ffmpeg would scale the new pictures to
      // the first size.
      const sps = firstSps(plain);
      if (sps && this.sps && !sps.equals(this.sps) && this.decoder) {
        this.decoder.finish().catch(() => {});
        this.decoder = null;
      }
      if (sps) this.sps = sps;
    }
    if (this.waitingKey) {
      this.stats.skipped++;
      this.hooks.wantKeyframe?.("waiting");
      return;
    }
    if (!this.decode) return;
    const d = this.decoderFor(unit.keyframe);
    if (!d) return;
    d.unitTimes?.push(process.hrtime.bigint());
    d.write(plain);
  }

  // The running decoder; one that died is replaced at the next key frame.
  decoderFor(keyframe) {
    if (this.decoder && !this.decoder.ended) return this.decoder;
    if (!keyframe) return null;
    const sample = this.sample;
    const d = new H264Decoder({
      ffmpeg: this.ffmpeg,
      sample: sample && {
        ...sample,
        // One picture per access unit (passthrough), so the n-th picture
        // is the n-th unit written.
        onSample: ({ index, rgb }) => {
          const unitAt = d.unitTimes[index] ?? null;
          sample.onSample({ rgb, unitAt, at: process.hrtime.bigint() });
        },
      },
      onPicture: (p) => this.onPicture(p),
      onEnd: ({ code, stderr }) => {
        if (!this.closed && this.decoder === d) this.decoderError = `ffmpeg ended (${code}): ${stderr.trim()}`;
      },
    });
    if (sample) d.unitTimes = [];
    this.decoder = d;
    return d;
  }

  onPicture({ jpeg, width, height }) {
    this.stats.decoded++;
    this.last = { jpeg, width, height, at: this.now() };
    if (this.now() - this.savedAt >= SAVE_EVERY_MS) this.save();
    this.hooks.onPicture?.({ decoded: this.stats.decoded, width, height });
  }

  // Writes the last decoded picture (write then rename, so a reader never
  // sees half a file). Resolves with its path, or null when there is none.
  save() {
    const last = this.last;
    if (!last) return Promise.resolve(null);
    this.savedAt = this.now();
    const file = path.join(this.dir, VIDEO_FILE);
    this.saving = this.saving
      .then(async () => {
        await fs.writeFile(file + ".tmp", last.jpeg);
        await fs.rename(file + ".tmp", file);
        this.file = file;
      })
      .catch(() => {});
    return this.saving.then(() => this.file);
  }

  status() {
    const s = this.stats;
    return {
      ...s,
      refused: { ...s.refused },
      latePackets: s.latePackets + this.depacketizer.late,
      waitingKeyframe: this.waitingKey,
      width: this.last?.width ?? null,
      height: this.last?.height ?? null,
      lastDecodedAt: this.last?.at ?? null,
      file: this.file,
      decoderError: this.decoderError,
    };
  }

  // Ends decoding; with flush, what ffmpeg still holds is decoded first.
  async close({ flush = false } = {}) {
    if (this.decoder) {
      if (flush) await this.decoder.finish();
      else await this.decoder.close();
    }
    this.closed = true;
    this.key?.fill(0);
    this.key = null;
    await this.save();
  }
}
