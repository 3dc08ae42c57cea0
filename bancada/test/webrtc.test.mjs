// The server's WebRTC legs against a werift client: the subscriber offer
// brings the server's channels, packets flow both ways, and a published
// video track is counted and can be asked for key frames.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  MediaStreamTrack,
  RTCPeerConnection,
  RTCIceCandidate,
  RtpHeader,
  RtpPacket,
} from "werift";
import { DataPacket, DataPacket_Kind, SignalTarget, TrackSource, TrackType } from "@livekit/protocol";
import { peerConfig } from "../lib/peer.mjs";
import { SignalClient, dial, joinQuery, startSala } from "../lib/harness.mjs";

let sala;
const clients = [];
before(async () => {
  sala = await startSala();
});
after(async () => {
  // A failed test leaves its clients open; werift would keep the process up.
  await Promise.all(clients.map((c) => c.close()));
  await sala.stop();
});

// A client with both peer connections, wired to its signal connection the
// way a LiveKit client wires them.
class RtcClient {
  constructor(signal) {
    clients.push(this);
    // One transport per connection, as LiveKit clients bundle.
    this.sub = new RTCPeerConnection({ ...peerConfig(null), bundlePolicy: "max-bundle" });
    this.pub = new RTCPeerConnection({ ...peerConfig(null), bundlePolicy: "max-bundle" });
    this.channels = new Map();
    this.received = [];
    this.sub.onDataChannel.subscribe((ch) => {
      this.channels.set(ch.label, ch);
      ch.onMessage.subscribe((raw) => {
        let packet = null;
        try {
          packet = typeof raw === "string" ? DataPacket.fromJsonString(raw) : DataPacket.fromBinary(raw);
        } catch {} // garbage sent on purpose
        this.received.push({ label: ch.label, raw, packet });
      });
    });
    for (const [pc, target] of [
      [this.sub, SignalTarget.SUBSCRIBER],
      [this.pub, SignalTarget.PUBLISHER],
    ]) {
      pc.onIceCandidate.subscribe((c) => {
        if (!c) return;
        const candidate = c.candidate.startsWith("candidate:") ? c.candidate : "candidate:" + c.candidate;
        if (candidate.split(" ")[4] !== "127.0.0.1") return;
        this.signal.send("trickle", {
          candidateInit: JSON.stringify({ candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }),
          target,
        });
      });
    }
    this.work = Promise.resolve();
    this.use(signal);
  }

  // Takes a (new) signal connection, after a resume.
  use(signal) {
    this.signal = signal;
    this.seen = 0;
    signal.ws.on("message", () => this.pump());
    this.pump();
  }

  // werift, like the server, runs no checks of its own after an ICE restart.
  static recheck(pc) {
    for (const dtls of pc.dtlsTransports) {
      const state = dtls.iceTransport.state;
      if (dtls.state === "connected" && (state === "new" || state === "completed")) {
        dtls.iceTransport.start().catch(() => {});
      }
    }
  }

  // Handles offers, answers and candidates from the server in order.
  pump() {
    const items = this.signal.inbox.items;
    while (this.seen < items.length) {
      const { message } = items[this.seen++];
      this.work = this.work.then(() => this.onResponse(message));
    }
  }

  async onResponse({ case: kind, value }) {
    if (kind === "offer") {
      await this.sub.setRemoteDescription({ type: "offer", sdp: value.sdp });
      await this.sub.setLocalDescription(await this.sub.createAnswer());
      this.signal.send("answer", { type: "answer", sdp: this.sub.localDescription.sdp, id: value.id });
      RtcClient.recheck(this.sub);
    } else if (kind === "answer") {
      await this.pub.setRemoteDescription({ type: "answer", sdp: value.sdp });
      RtcClient.recheck(this.pub);
    } else if (kind === "trickle") {
      const init = JSON.parse(value.candidateInit);
      const pc = value.target === SignalTarget.SUBSCRIBER ? this.sub : this.pub;
      await pc.addIceCandidate(new RTCIceCandidate(init));
    }
  }

  async offer(iceRestart = false) {
    await this.pub.setLocalDescription(await this.pub.createOffer({ iceRestart }));
    this.signal.send("offer", { type: "offer", sdp: this.pub.localDescription.sdp, id: 1 });
  }

  async close() {
    await Promise.all([this.sub.close(), this.pub.close()]);
    if (this.signal.ws.readyState <= 1) await this.signal.close();
  }
}

const until = async (cond, what, ms = 8000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

const channelOpen = (c, label) => () => c.channels.get(label)?.readyState === "open";

test("subscriber offer brings _reliable and an unordered _lossy; virtual packets arrive on them", async () => {
  await sala.cmd({ t: "virtual_join", room: "w1", identity: "tarumo" });
  const c = new RtcClient(await SignalClient.join(sala, "agente", "w1"));
  await until(channelOpen(c, "_reliable"), "_reliable open");
  await until(channelOpen(c, "_lossy"), "_lossy open");
  assert.equal(c.channels.get("_reliable").ordered, true);
  assert.equal(c.channels.get("_lossy").ordered, false);
  assert.equal(c.channels.get("_lossy").maxRetransmits, 0);

  const payload = Buffer.from("olá");
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: ["agente"], payload: payload.toString("base64"), topic: "tela" });
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: [], payload: "AA==", reliable: false, userIdentity: "" });
  await until(() => c.received.length === 2, "two packets");
  const [first, second] = c.received;
  assert.equal(first.label, "_reliable");
  assert.equal(first.packet.participantIdentity, "tarumo");
  assert.deepEqual(first.packet.destinationIdentities, ["agente"]);
  assert.equal(first.packet.value.case, "user");
  assert.equal(first.packet.value.value.participantIdentity, "tarumo");
  assert.equal(first.packet.value.value.topic, "tela");
  assert.deepEqual(Buffer.from(first.packet.value.value.payload), payload);
  assert.equal(second.label, "_lossy");
  assert.equal(second.packet.kind, DataPacket_Kind.LOSSY);
  assert.equal(second.packet.value.value.participantIdentity, "");

  // Packets a real server would not send: as JSON text, with the agent's
  // own identity as sender, encrypted, and plain garbage.
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: ["agente"], payload: "AQ==", text: true });
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: ["agente"], payload: "AQ==", override: { participantIdentity: "agente" } });
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: ["agente"], payload: "AQ==", override: { encrypted: true } });
  await sala.cmd({ t: "raw_send", to: "agente", base64: "/wEC" });
  await until(() => c.received.length === 6, "four more messages");
  const [text, own, encrypted, garbage] = c.received.slice(2);
  assert.equal(typeof text.raw, "string");
  assert.equal(text.packet.participantIdentity, "tarumo");
  assert.equal(own.packet.participantIdentity, "agente");
  assert.equal(own.packet.value.value.participantIdentity, "tarumo");
  assert.equal(encrypted.packet.value.case, "encryptedPacket");
  assert.deepEqual(Buffer.from(garbage.raw), Buffer.from([0xff, 1, 2]));
  await c.close();
});

test("client packets are reported and routed with the sender's identity; video is counted and gets PLIs", async () => {
  await sala.cmd({ t: "virtual_join", room: "w2", identity: "tarumo" });
  const a = new RtcClient(await SignalClient.join(sala, "agente", "w2"));
  const b = new RtcClient(await SignalClient.join(sala, "ajudante", "w2"));
  await until(channelOpen(b, "_reliable"), "b's _reliable open");

  const sent = a.pub.createDataChannel("_reliable");
  a.signal.send("addTrack", {
    cid: "TR_local1",
    name: "tela-do-pc",
    type: TrackType.VIDEO,
    source: TrackSource.SCREEN_SHARE,
    width: 640,
    height: 360,
  });
  const published = await a.signal.next("trackPublished");
  assert.equal(published.cid, "TR_local1");
  assert.match(published.track.sid, /^TR_/);
  assert.equal(published.track.mimeType, "video/H264");

  const track = new MediaStreamTrack({ kind: "video", id: "TR_local1" });
  const transceiver = a.pub.addTransceiver(track, { direction: "sendonly" });
  await a.offer();
  await sala.event((e) => e.t === "offer" && e.identity === "agente", "offer event");
  await until(() => sent.readyState === "open", "a's _reliable open");

  // To everyone (binary, with a forged sender), to the virtual participant
  // only, then to everyone as protobuf JSON text.
  const user = (payload, extra = {}) => ({ case: "user", value: { payload: Buffer.from(payload), ...extra } });
  sent.send(Buffer.from(new DataPacket({ participantIdentity: "impostor", value: user("um", { topic: "tela" }) }).toBinary()));
  sent.send(Buffer.from(new DataPacket({ destinationIdentities: ["tarumo"], value: user("dois", { destinationIdentities: ["tarumo"] }) }).toBinary()));
  sent.send(new DataPacket({ value: user("três") }).toJsonString());
  const b64 = (text) => Buffer.from(text).toString("base64");
  const [one, two, three] = await Promise.all(
    ["um", "dois", "três"].map((p) => sala.event((e) => e.t === "data" && e.payload === b64(p), `data ${p}`)),
  );
  assert.equal(one.from, "agente");
  assert.equal(one.participantIdentity, "impostor");
  assert.equal(one.topic, "tela");
  assert.deepEqual(one.to, ["ajudante"]);
  assert.deepEqual(two.destinationIdentities, ["tarumo"]);
  assert.deepEqual(two.userDestinationIdentities, ["tarumo"]);
  assert.deepEqual(two.to, []);
  assert.equal(three.text, true);
  // The reliable channel keeps order: had "dois" been routed to b, it
  // would sit between the other two.
  await until(() => b.received.length >= 2, "routed packets");
  assert.deepEqual(b.received.map((r) => Buffer.from(r.packet.value.value.payload).toString()), ["um", "três"]);
  for (const { packet } of b.received) {
    assert.equal(packet.participantIdentity, "agente");
    assert.equal(packet.value.value.participantIdentity, "agente");
  }

  // Video: a few RTP packets, the first one an IDR unit.
  await until(() => a.pub.connectionState === "connected", "publisher connected");
  const pt = transceiver.codecs[0].payloadType;
  const ssrc = transceiver.sender.ssrc;
  for (let i = 0; i < 5; i++) {
    const nal = Buffer.from([i === 0 ? 0x65 : 0x41, 1, 2, 3]);
    const header = new RtpHeader({ payloadType: pt, sequenceNumber: 100 + i, timestamp: 3000 * i, ssrc, marker: true });
    track.writeRtp(new RtpPacket(header, nal));
  }
  let stats;
  await until(() => {
    sala.send({ t: "track_stats", identity: "agente" }).then((r) => (stats = r.tracks));
    return stats?.[0]?.rtpPackets === 5;
  }, "5 RTP packets counted");
  assert.equal(stats[0].sid, published.track.sid);
  assert.equal(stats[0].keyframes, 1);

  const rtcp = [];
  transceiver.sender.onRtcp.subscribe((p) => rtcp.push(p));
  const r = await sala.cmd({ t: "send_rtcp", identity: "agente", trackSid: published.track.sid, kind: "pli" });
  assert.equal(r.mediaSsrc, ssrc);
  await until(() => rtcp.some((p) => p.type === 206 && p.feedback?.count === 1), "PLI received");

  // The video section turned inactive: the track is gone.
  transceiver.setDirection("inactive");
  await a.offer();
  const gone = await sala.event((e) => e.t === "track_unpublished" && e.identity === "agente", "unpublished");
  assert.equal(gone.sid, published.track.sid);
  const { participants } = await sala.cmd({ t: "participants", room: "w2" });
  assert.deepEqual(participants.find((p) => p.identity === "agente").tracks, []);

  await a.close();
  await b.close();
});

test("after a resume both connections restart ICE and carry data again", async () => {
  await sala.cmd({ t: "virtual_join", room: "w3", identity: "tarumo" });
  const c = new RtcClient(await SignalClient.join(sala, "retomador", "w3"));
  const sid = c.signal.joinResponse.participant.sid;
  const sent = c.pub.createDataChannel("_reliable");
  await c.offer();
  await until(() => sent.readyState === "open" && channelOpen(c, "_reliable")(), "channels open");

  await sala.cmd({ t: "drop_signal", identity: "retomador" });
  await c.signal.closed;
  const r = await dial(sala, await sala.token("retomador", "w3"), joinQuery(`&reconnect=1&sid=${sid}`));
  const signal = new SignalClient(r.ws);
  await signal.next("reconnect");
  c.use(signal);
  await c.offer(true);
  const ev = await sala.event((e) => e.t === "offer" && e.identity === "retomador" && e.iceRestart, "restart offer");
  assert.equal(ev.target, "publisher");
  await sala.event((e) => e.t === "subscriber_offer" && e.identity === "retomador" && e.iceRestart, "subscriber restart");
  const connectedAgain = (target) =>
    sala.event(
      (e) => e.t === "ice" && e.identity === "retomador" && e.target === target && e.state === "connected" &&
        sala.events.items.indexOf(e) > sala.events.items.indexOf(ev),
      `${target} connected again`,
    );
  await connectedAgain("publisher");
  await connectedAgain("subscriber");

  sent.send(Buffer.from(new DataPacket({ value: { case: "user", value: { payload: Buffer.from("de volta") } } }).toBinary()));
  await sala.event((e) => e.t === "data" && e.from === "retomador", "data after resume");
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: ["retomador"], payload: "AQI=" });
  await until(() => c.received.length === 1, "packet after resume");
  await c.close();
});

test("without subscriber primary the server's channels come once the publisher connects", async () => {
  await sala.cmd({ t: "config", subscriberPrimary: false });
  await sala.cmd({ t: "virtual_join", room: "w4", identity: "tarumo" });
  const c = new RtcClient(await SignalClient.join(sala, "sozinho", "w4"));
  await sala.cmd({ t: "config", subscriberPrimary: true });
  // Sent before any subscriber connection exists: held until it does.
  await sala.cmd({ t: "virtual_send", from: "tarumo", to: ["sozinho"], payload: "BwE=" });
  c.pub.createDataChannel("_reliable");
  await c.offer();
  await until(() => c.received.length === 1, "held packet");
  assert.deepEqual(Buffer.from(c.received[0].packet.value.value.payload), Buffer.from([7, 1]));
  await c.close();
});
