// A werift peer driven by a test over JSON lines on stdin/stdout, as a black
// box: SDP and candidates in and out, data channels echoed, and channels the
// test asks werift to open. Only loopback candidates ever leave or enter it
// (the test network rule: nothing towards the machine's own interface
// addresses).
import {
  RTCPeerConnection,
  RTCIceCandidate,
  H264RtpPayload,
  RtcpPacketConverter,
  RtcpPayloadSpecificFeedback,
  useH264,
} from "werift";
import readline from "node:readline";

const LOOPBACK = "127.0.0.1";
const send = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const loopbackOnly = (line) => !line.startsWith("a=candidate:") || line.split(" ")[4] === LOOPBACK;
const cleanSdp = (sdp) => sdp.split("\r\n").filter(loopbackOnly).join("\r\n");

const pc = new RTCPeerConnection({
  // werift's default asks a public STUN server: none, traffic stays local.
  iceServers: [],
  iceInterfaceAddresses: { udp4: LOOPBACK },
  iceAdditionalHostAddresses: [LOOPBACK],
  iceUseIpv6: false,
  iceFilterCandidatePair: (p) =>
    p.localCandidate.host === LOOPBACK && p.remoteCandidate.host === LOOPBACK,
  codecs: { audio: [], video: [useH264()] },
});

// Video we receive, rebuilt by werift's own H.264 depacketizer: packets are
// put back in sequence order first (retransmissions answer werift's NACKs
// late), then one "frame" line per access unit (the marker ends it). A gap
// still open after GIVE_UP_MS is given up: the access units it touches are
// dropped (never emitted partly), everything up to the next marker. Packets
// lost before the first one that arrives cannot be seen missing: the first
// unit may lack its head.
const GIVE_UP_MS = Number(process.env.WERIFT_GIVE_UP_MS ?? 3000);
let lastSsrc = 0;
// What the reordering saw: packets in, the late ones (a retransmission
// filling a gap) and the longest a gap stayed open before one filled it,
// copies of packets already had, gaps given up and the packets they cost,
// access units emitted and dropped.
const media = {
  received: 0,
  late: 0,
  longestWaitMs: 0,
  duplicates: 0,
  gaps: 0,
  skipped: 0,
  frames: 0,
  dropped: 0,
};
pc.onTrack.subscribe((track) => {
  let fragment;
  let parts = [];
  let packets = 0;
  let broken = false; // inside an access unit a gap cut
  const held = new Map(); // seq -> [packet, arrival]
  let next;
  const depacketize = (rtp) => {
    packets++;
    if (!broken) {
      try {
        const h = H264RtpPayload.deSerialize(rtp.payload, fragment);
        fragment = h.fragment;
        if (h.payload) parts.push(h.payload);
      } catch {
        broken = true; // a payload werift cannot take: the unit is dropped
      }
    }
    if (!rtp.header.marker) return;
    if (broken) {
      media.dropped++;
    } else {
      media.frames++;
      send({
        t: "frame",
        timestamp: rtp.header.timestamp,
        packets,
        data: Buffer.concat(parts).toString("base64"),
      });
    }
    parts = [];
    packets = 0;
    fragment = undefined;
    broken = false;
  };
  const drain = () => {
    while (held.has(next)) {
      const [p] = held.get(next);
      held.delete(next);
      next = (next + 1) & 0xffff;
      depacketize(p);
    }
  };
  // The oldest gap, once it has waited long enough: skipped to the first
  // packet held after it.
  const giveUp = () => {
    if (held.size === 0) return;
    let ahead = 0x10000;
    let since = Infinity;
    for (const [seq, [, at]] of held) {
      ahead = Math.min(ahead, (seq - next) & 0xffff);
      since = Math.min(since, at);
    }
    if (Date.now() - since < GIVE_UP_MS) return;
    media.gaps++;
    media.skipped += ahead;
    next = (next + ahead) & 0xffff;
    broken = true;
    fragment = undefined;
    parts = [];
    drain();
  };
  setInterval(giveUp, 100).unref();
  let highest;
  track.onReceiveRtp.subscribe((rtp) => {
    lastSsrc = rtp.header.ssrc;
    media.received++;
    const seq = rtp.header.sequenceNumber;
    if (next === undefined) next = highest = seq;
    if (((seq - next) & 0xffff) >= 0x8000 || held.has(seq)) {
      media.duplicates++; // already used, or held
      return;
    }
    if (((seq - highest) & 0xffff) >= 0x8000) {
      media.late++;
      // How long the gap it fills has been open.
      let since = Infinity;
      for (const [, at] of held.values()) since = Math.min(since, at);
      if (since !== Infinity) {
        media.longestWaitMs = Math.max(media.longestWaitMs, Date.now() - since);
      }
    } else {
      highest = seq;
    }
    held.set(seq, [rtp, Date.now()]);
    drain();
  });
});

pc.onIceCandidate.subscribe((c) => {
  if (!c) return send({ t: "end" });
  const cand = c.candidate.startsWith("candidate:") ? c.candidate : "candidate:" + c.candidate;
  if (cand.split(" ")[4] === LOOPBACK) send({ t: "candidate", candidate: cand, mid: c.sdpMid });
});
pc.iceConnectionStateChange.subscribe((s) => send({ t: "ice", state: s }));

// Payload of message seq with size n: seq in the first 4 bytes (big
// endian), then a pattern both sides can check.
const payload = (seq, n) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (seq * 31 + i) & 0xff;
  if (n >= 4) b.writeUInt32BE(seq, 0);
  return b;
};

const channels = new Map();
const watch = (ch) => {
  channels.set(ch.label, ch);
  ch.onMessage.subscribe((m) => ch.send(m)); // echo, same type (string or binary)
  ch.stateChanged.subscribe((s) => send({ t: "channel-state", label: ch.label, state: s }));
};
pc.onDataChannel.subscribe((ch) => {
  send({
    t: "channel",
    label: ch.label,
    ordered: ch.ordered,
    maxRetransmits: ch.maxRetransmits ?? null,
    id: ch.id,
  });
  watch(ch);
});

// werift does not export its FIR class by name: parsing one FIR (header,
// sender SSRC, media SSRC 0, one 8-byte entry) yields it.
const FullIntraRequest = (() => {
  const b = Buffer.alloc(20);
  b[0] = 0x80 | 4;
  b[1] = 206;
  b.writeUInt16BE(20 / 4 - 1, 2);
  return RtcpPacketConverter.deSerialize(b)[0].feedback.constructor;
})();
let firSeq = 0;

const early = [];
const handlers = {
  async offer() {
    // A channel of our own, so the offer has its application m-line.
    watch(pc.createDataChannel("werift"));
    await pc.setLocalDescription(await pc.createOffer());
    send({ t: "sdp", type: "offer", sdp: cleanSdp(pc.localDescription.sdp) });
  },
  async sdp(m) {
    await pc.setRemoteDescription({ type: m.type, sdp: m.sdp });
    for (const c of early.splice(0)) await handlers.candidate(c);
    if (m.type === "offer") {
      await pc.setLocalDescription(await pc.createAnswer());
      send({ t: "sdp", type: "answer", sdp: cleanSdp(pc.localDescription.sdp) });
    } else {
      send({ t: "applied" });
    }
  },
  async candidate(m) {
    // Trickled before the description they belong to: held until it is set.
    if (!pc.remoteDescription) return void early.push(m);
    if (m.candidate.split(" ")[4] !== LOOPBACK) return;
    await pc.addIceCandidate(new RTCIceCandidate({ candidate: m.candidate, sdpMid: m.mid ?? "0" }));
  },
  async end() {}, // werift takes no end-of-candidates; its checks run without it
  // Opens a channel and, once open, sends count messages cycling through sizes.
  async open(m) {
    const opts = { ordered: m.ordered ?? true };
    if (m.maxRetransmits != null) opts.maxRetransmits = m.maxRetransmits;
    const ch = pc.createDataChannel(m.label, opts);
    watch(ch);
    ch.stateChanged.subscribe((s) => {
      if (s !== "open") return;
      const sizes = m.sizes ?? [16];
      for (let i = 0; i < (m.count ?? 0); i++) ch.send(payload(i, sizes[i % sizes.length]));
      send({ t: "sent", label: m.label });
    });
  },
  // Asks the sender of the video for a key frame.
  async pli() {
    for (const t of pc.getTransceivers()) {
      if (t.kind === "video") await t.receiver.sendRtcpPLI(lastSsrc);
    }
    send({ t: "pli-sent", ssrc: lastSsrc });
  },
  // A full intra request (RFC 5104) for the video, each with the next
  // command sequence number.
  async fir() {
    const seq = firSeq;
    firSeq = (firSeq + 1) & 0xff;
    for (const t of pc.getTransceivers()) {
      if (t.kind !== "video") continue;
      const feedback = new FullIntraRequest({
        senderSsrc: t.receiver.rtcpSsrc,
        mediaSsrc: 0,
        fir: [{ ssrc: lastSsrc, sequenceNumber: seq }],
      });
      // werift 0.25.2 writes a length one word short (20 bytes announced as
      // 16): a strict receiver drops the whole compound. Set right here.
      const words = (12 + 8 * feedback.fir.length) / 4 - 1;
      Object.defineProperty(feedback, "length", { value: words });
      await t.receiver.dtlsTransport.sendRtcp([new RtcpPayloadSpecificFeedback({ feedback })]);
    }
    send({ t: "fir-sent", ssrc: lastSsrc, seq });
  },
  // What the video reordering saw so far.
  async stats() {
    send({ t: "stats", ...media });
  },
  async close() {
    await pc.close();
    send({ t: "closed" });
    process.exit(0);
  },
};

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on("line", (line) => {
  chain = chain.then(async () => {
    try {
      const m = JSON.parse(line);
      await handlers[m.t](m);
    } catch (e) {
      send({ t: "error", message: String(e && e.message ? e.message : e) });
    }
  });
});
rl.on("close", () => process.exit(0));
// Bounded life: a test that forgets us does not leave a process behind.
setTimeout(() => process.exit(3), Number(process.env.WERIFT_PEER_SECONDS ?? 120) * 1000).unref();
