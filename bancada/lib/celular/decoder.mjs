// Decoding through ffmpeg, to prove that what arrived is a real picture:
// one long-lived process turns an H.264 Annex B stream into JPEG pictures,
// and a short one checks a single JPEG.
import { spawn } from "node:child_process";
import { JpegSplitter } from "./jpeg.mjs";

export const FFMPEG = process.env.FFMPEG ?? "ffmpeg";

export class H264Decoder {
  // onPicture({jpeg, width, height}); onEnd({code, stderr})
  constructor({ ffmpeg = FFMPEG, onPicture, onEnd = () => {} }) {
    this.stderr = "";
    this.ended = false;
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
        "-q:v",
        "6",
        "-f",
        "image2pipe",
        "pipe:1",
      ],
      { stdio: ["pipe", "pipe", "pipe"] },
    );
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

  write(annexB) {
    if (!this.ended && this.proc.stdin.writable) this.proc.stdin.write(annexB);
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
