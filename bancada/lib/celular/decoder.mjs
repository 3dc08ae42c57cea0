// Decoding through ffmpeg, to prove that what arrived is a real picture:
// one long-lived process turns an H.264 Annex B stream into JPEG pictures,
// and a short one checks a single JPEG.
import { spawn } from "node:child_process";
import { JpegSplitter } from "./jpeg.mjs";

export const FFMPEG = process.env.FFMPEG ?? "ffmpeg";

// Size of the picture a sample is scaled to: one RGB24 block per picture.
export const SAMPLE_SIDE = 4;
const SAMPLE_BYTES = SAMPLE_SIDE * SAMPLE_SIDE * 3;
// Access unit delimiter: nal_unit_type 9, primary_pic_type 7 (any), stop bit.
const AUD = Buffer.from([0, 0, 0, 1, 0x09, 0xf0]);

export class H264Decoder {
  // onPicture({jpeg, width, height}); onEnd({code, stderr}). sample
  // (measurements only): {x, y, w, h} as fractions of the picture, and
  // onSample({index, rgb: [r, g, b]}) with the mean colour of that region of
  // each decoded picture, index counting pictures from 0; a second output of
  // the same ffmpeg, so it comes out with the picture itself.
  constructor({ ffmpeg = FFMPEG, onPicture, onEnd = () => {}, sample = null }) {
    this.stderr = "";
    this.ended = false;
    const extra = sample
      ? [
          "-fps_mode",
          "passthrough",
          "-vf",
          `crop=w=iw*${sample.w}:h=ih*${sample.h}:x=iw*${sample.x}:y=ih*${sample.y},scale=${SAMPLE_SIDE}:${SAMPLE_SIDE}`,
          "-pix_fmt",
          "rgb24",
          "-threads",
          "1",
          "-flush_packets",
          "1",
          "-f",
          "rawvideo",
          "pipe:3",
        ]
      : [];
    this.proc = spawn(
      ffmpeg,
      [
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostdin",
        "-flags",
        "low_delay",
        "-probesize",
        "32",
        "-analyzeduration",
        "0",
        "-f",
        "h264",
        "-i",
        "pipe:0",
        "-fps_mode",
        "passthrough",
        "-c:v",
        "mjpeg",
        // Frame threads in an encoder hold each picture until the next one.
        "-threads",
        "1",
        "-q:v",
        "6",
        "-f",
        "image2pipe",
        "pipe:1",
        ...extra,
      ],
      { stdio: sample ? ["pipe", "pipe", "pipe", "pipe"] : ["pipe", "pipe", "pipe"] },
    );
    if (sample) {
      let pending = Buffer.alloc(0);
      let index = 0;
      this.proc.stdio[3].on("data", (d) => {
        pending = Buffer.concat([pending, d]);
        for (; pending.length >= SAMPLE_BYTES; pending = pending.subarray(SAMPLE_BYTES)) {
          const rgb = [0, 0, 0];
          for (let i = 0; i < SAMPLE_BYTES; i++) rgb[i % 3] += pending[i];
          sample.onSample({ index: index++, rgb: rgb.map((v) => Math.round(v / (SAMPLE_BYTES / 3))) });
        }
      });
    }
    const splitter = new JpegSplitter(onPicture);
    this.proc.stdout.on("data", (d) => {
      try {
        splitter.push(d);
      } catch (e) {
        this.stderr += `output: ${e.message}\n`;
      }
    });
    this.proc.stderr.on("data", (d) => {
      if (this.stderr.length < 8192) this.stderr += d;
    });
    this.proc.stdin.on("error", () => {}); // a dead decoder shows in onEnd
    this.done = new Promise((resolve) => {
      const finish = (code) => {
        if (this.ended) return;
        this.ended = true;
        onEnd({ code, stderr: this.stderr });
        resolve(code);
      };
      this.proc.on("error", (e) => {
        this.stderr += `${e.message}\n`;
        finish(null);
      });
      this.proc.on("close", (code) => finish(code));
    });
  }

  // One whole access unit (the RTP marker ended it). ffmpeg's raw H.264
  // parser only sees a picture end when the next one starts, which holds
  // every picture back until the next arrives; an access unit delimiter
  // right after it says the picture is complete.
  write(annexB) {
    if (!this.ended && this.proc.stdin.writable) this.proc.stdin.write(Buffer.concat([annexB, AUD]));
  }

  // Ends the input: what is buffered is decoded and comes out first.
  async finish() {
    if (!this.ended) this.proc.stdin.end();
    return this.done;
  }

  async close() {
    if (!this.ended) {
      this.proc.stdin.destroy();
      this.proc.kill("SIGKILL");
    }
    return this.done;
  }
}

// Whether ffmpeg decodes one JPEG without complaint.
export function decodesAsJpeg(jpeg, ffmpeg = FFMPEG) {
  return new Promise((resolve) => {
    const proc = spawn(
      ffmpeg,
      ["-hide_banner", "-loglevel", "error", "-nostdin", "-f", "jpeg_pipe", "-i", "pipe:0", "-f", "null", "-"],
      {
        stdio: ["pipe", "ignore", "pipe"],
      },
    );
    let stderr = "";
    proc.stderr.on("data", (d) => (stderr += d));
    proc.stdin.on("error", () => {});
    proc.on("error", (e) => resolve({ ok: false, why: e.message }));
    proc.on("close", (code) =>
      resolve({ ok: code === 0 && stderr.trim() === "", why: stderr.trim() || `exit ${code}` }),
    );
    proc.stdin.end(jpeg);
  });
}
