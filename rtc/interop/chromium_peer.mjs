// A headless Chromium peer driven by a test over JSON lines on stdin/stdout,
// with the same messages as werift_peer.mjs; for a received video track:
// "track" when it arrives, "stats" (the inbound-rtp counters), "pixels"
// (colours of the frame shown) and "pli" (a key frame request to the
// sender, answered "pli-sent"). Chromium is controlled over the DevTools
// protocol on a pipe (no port is opened), and reaches the other peer only
// through the TURN relay the test runs on loopback (iceTransportPolicy
// "relay"), since it ignores loopback interfaces.
//
// Environment: CHROMIUM (binary, default "chromium"), TURN_URL (e.g.
// "turn:127.0.0.1:3478?transport=udp"), TURN_USER, TURN_PASS, PEER_SECONDS.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import readline from "node:readline";

const send = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const profile = mkdtempSync(join(tmpdir(), "rtc-chromium-"));
const chrome = spawn(
  process.env.CHROMIUM ?? "chromium",
  [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    `--user-data-dir=${profile}`,
    "--remote-debugging-pipe",
    "about:blank",
  ],
  { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
);
let finished = false;
let exited = false;
// The profile goes once Chromium has exited (its helper processes may still
// be writing for a moment: retried), or after a second at most.
const finish = (code) => {
  if (finished) return;
  finished = true;
  const done = () => {
    try {
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    } catch {}
    process.exit(code);
  };
  if (exited) return done();
  chrome.once("exit", done);
  setTimeout(done, 1000);
  chrome.kill("SIGKILL");
};
chrome.on("exit", () => {
  exited = true;
  finish(4);
});
setTimeout(() => finish(3), Number(process.env.PEER_SECONDS ?? 120) * 1000).unref();

// DevTools protocol over fds 3 (to Chromium) and 4 (from it), NUL-separated.
let nextId = 1;
const pending = new Map();
const listeners = [];
const cdp = (method, params = {}, sessionId) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    chrome.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
  });
let inbox = "";
chrome.stdio[4].on("data", (d) => {
  inbox += d.toString("utf8");
  let i;
  while ((i = inbox.indexOf("\0")) >= 0) {
    const m = JSON.parse(inbox.slice(0, i));
    inbox = inbox.slice(i + 1);
    if (m.id && pending.has(m.id)) {
      const p = pending.get(m.id);
      pending.delete(m.id);
      m.error ? p.reject(new Error(m.error.message)) : p.resolve(m.result);
    } else {
      for (const f of listeners) f(m);
    }
  }
});

// The page side: the same protocol as werift_peer.mjs, on the browser API.
const pageCode = (config) => `
(() => {
  const out = (o) => toDriver(JSON.stringify(o));
  const pc = new RTCPeerConnection(${JSON.stringify(config)});
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return out({ t: "end" });
    out({ t: "candidate", candidate: e.candidate.candidate, mid: e.candidate.sdpMid });
  };
  pc.oniceconnectionstatechange = () => out({ t: "ice", state: pc.iceConnectionState });
  const payload = (seq, n) => {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (seq * 31 + i) & 0xff;
    if (n >= 4) new DataView(b.buffer).setUint32(0, seq);
    return b;
  };
  const watch = (ch) => {
    ch.binaryType = "arraybuffer";
    ch.onmessage = (e) => ch.send(e.data);
    for (const s of ["open", "closing", "close"]) {
      ch.addEventListener(s, () => out({ t: "channel-state", label: ch.label, state: ch.readyState }));
    }
  };
  // Received video plays in a muted <video>, so its frames are decoded and
  // rendered as on a real page. Its encoded frames pass unchanged through a
  // script transform, whose transformer can ask the sender for a key frame.
  let video = null;
  let keyWorker = null;
  const keyWorkerCode = [
    "let transformer = null;",
    "onrtctransform = (e) => {",
    "  transformer = e.transformer;",
    "  transformer.readable.pipeTo(transformer.writable);",
    "};",
    "onmessage = async () => {",
    "  try {",
    "    if (!transformer) throw new Error('no receiver transform yet');",
    "    await transformer.sendKeyFrameRequest();",
    "    postMessage({ ok: true });",
    "  } catch (e) {",
    "    postMessage({ ok: false, message: String(e) });",
    "  }",
    "};",
  ].join("\\n");
  pc.ontrack = (e) => {
    if (e.track.kind !== "video") return;
    if (typeof RTCRtpScriptTransform === "function") {
      const code = new Blob([keyWorkerCode], { type: "text/javascript" });
      keyWorker = new Worker(URL.createObjectURL(code));
      e.receiver.transform = new RTCRtpScriptTransform(keyWorker, {});
    }
    video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
    video.play().catch(() => {});
    out({ t: "track", kind: e.track.kind, id: e.track.id });
  };
  pc.ondatachannel = (e) => {
    const c = e.channel;
    out({ t: "channel", label: c.label, ordered: c.ordered, maxRetransmits: c.maxRetransmits, id: c.id });
    watch(e.channel);
  };
  const early = [];
  const handlers = {
    async offer() {
      watch(pc.createDataChannel("chromium"));
      await pc.setLocalDescription();
      out({ t: "sdp", type: "offer", sdp: pc.localDescription.sdp });
    },
    async sdp(m) {
      await pc.setRemoteDescription({ type: m.type, sdp: m.sdp });
      for (const c of early.splice(0)) await handlers.candidate(c);
      if (m.type === "offer") {
        await pc.setLocalDescription();
        out({ t: "sdp", type: "answer", sdp: pc.localDescription.sdp });
      } else {
        out({ t: "applied" });
      }
    },
    async candidate(m) {
      // Trickled before the description they belong to: held until it is set.
      if (!pc.remoteDescription) return void early.push(m);
      await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.mid ?? "0" });
    },
    async end() {
      await pc.addIceCandidate(null).catch(() => {});
    },
    async open(m) {
      const opts = { ordered: m.ordered ?? true };
      if (m.maxRetransmits != null) opts.maxRetransmits = m.maxRetransmits;
      const ch = pc.createDataChannel(m.label, opts);
      watch(ch);
      ch.addEventListener("open", () => {
        const sizes = m.sizes ?? [16];
        for (let i = 0; i < (m.count ?? 0); i++) ch.send(payload(i, sizes[i % sizes.length]));
        out({ t: "sent", label: m.label });
      });
    },
    // The receiving side of the video: the inbound-rtp counters, what the
    // sender reports said (remote-outbound-rtp) and what the <video> element
    // presented.
    async stats() {
      const reply = { t: "stats" };
      const report = await pc.getStats();
      const copy = (r, to, keys) => {
        for (const k of keys) if (r[k] !== undefined) to[k] = r[k];
      };
      report.forEach((r) => {
        if (r.kind !== "video") return;
        if (r.type === "inbound-rtp") {
          copy(r, reply, [
            "ssrc", "framesDecoded", "keyFramesDecoded", "framesReceived", "framesDropped",
            "pliCount", "firCount", "nackCount", "packetsReceived", "packetsLost", "jitter",
            "freezeCount", "frameWidth", "frameHeight", "decoderImplementation",
          ]);
        } else if (r.type === "remote-outbound-rtp") {
          reply.remote = {};
          const keys = ["ssrc", "packetsSent", "bytesSent", "reportsSent", "remoteTimestamp"];
          copy(r, reply.remote, keys);
        }
      });
      if (video) {
        reply.videoWidth = video.videoWidth;
        reply.videoHeight = video.videoHeight;
        reply.framesPresented = video.getVideoPlaybackQuality().totalVideoFrames;
      }
      out(reply);
    },
    // The colours of the frame the <video> shows now, at the given points
    // of its intrinsic size.
    async pixels(m) {
      if (!video || !video.videoWidth) throw new Error("no video frame shown");
      const canvas = document.createElement("canvas");
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      ctx.drawImage(video, 0, 0);
      const rgba = m.points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data));
      out({ t: "pixels", rgba });
    },
    // Asks the sender of the video for a key frame (a PLI or FIR on the wire).
    async pli() {
      if (!keyWorker) throw new Error("no video received, or no script transform");
      const r = await new Promise((resolve) => {
        keyWorker.onmessage = (e) => resolve(e.data);
        keyWorker.postMessage("key");
      });
      if (!r.ok) throw new Error(r.message);
      out({ t: "pli-sent" });
    },
    async close() {
      pc.close();
      out({ t: "closed" });
    },
  };
  let chain = Promise.resolve();
  window.fromDriver = (m) => {
    chain = chain.then(() => handlers[m.t](m)).catch((e) => out({ t: "error", message: String(e) }));
  };
})();
`;

const targets = await cdp("Target.getTargets");
const page = targets.targetInfos.find((t) => t.type === "page");
const { sessionId } = await cdp("Target.attachToTarget", { targetId: page.targetId, flatten: true });
await cdp("Runtime.enable", {}, sessionId);
await cdp("Runtime.addBinding", { name: "toDriver" }, sessionId);
listeners.push((m) => {
  if (m.method !== "Runtime.bindingCalled" || m.sessionId !== sessionId) return;
  const o = JSON.parse(m.params.payload);
  send(o);
  if (o.t === "closed") finish(0);
});
const config = { iceTransportPolicy: "relay", iceServers: [] };
if (process.env.TURN_URL) {
  config.iceServers.push({
    urls: process.env.TURN_URL,
    username: process.env.TURN_USER,
    credential: process.env.TURN_PASS,
  });
}
const made = await cdp("Runtime.evaluate", { expression: pageCode(config) }, sessionId);
if (made.exceptionDetails) {
  send({ t: "error", message: made.exceptionDetails.text });
  finish(5);
}
send({ t: "ready" });

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  // The line goes in as a string literal and is parsed in the page: it is
  // data, never code.
  const expression = `fromDriver(JSON.parse(${JSON.stringify(line)}))`;
  cdp("Runtime.evaluate", { expression }, sessionId).catch((e) =>
    send({ t: "error", message: String(e) }),
  );
});
rl.on("close", () => finish(0));
