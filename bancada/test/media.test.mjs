// Video forwarding: a werift publisher sends H.264 RTP of hand-made NAL
// units; the server forwards it to the subscribers the publisher's
// subscription permission lets in, carries key-frame requests back, answers
// NACKs, and takes the forwarding away again.
import crypto from "node:crypto";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { MediaStreamTrack, RTCIceCandidate, RTCPeerConnection, RtpHeader, RtpPacket, useH264 } from "werift";
import {
  DisconnectReason,
  Encryption_Type,
  LeaveRequest_Action,
  ParticipantInfo_State,
  SignalTarget,
  SubscriptionPermission,
  TrackSource,
  TrackType,
} from "@livekit/protocol";
import { RtpHistory, firBytes, nackBytes, peerConfig, pliBytes } from "../lib/peer.mjs";
import { Participant, Subscription } from "../lib/rooms.mjs";
import { SignalClient, dial, joinQuery, startSala } from "../lib/harness.mjs";

let sala;
const clients = [];
before(async () => {
  sala = await startSala();
});
after(async () => {
  await Promise.all(clients.map((c) => c.close()));
  await sala.stop();
});

const until = async (cond, what, ms = 8000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

// A participant with both peer connections, answering the server's
// subscriber offers the way a LiveKit client does. It publishes H.264 with
// payload type 102, so the subscriber side (offered by the server) shows
// the rewrite; it keeps every RTP packet and RTCP packet it receives.
class MediaClient {
  static async join(identity, room, query = joinQuery()) {
    return new MediaClient(await SignalClient.join(sala, identity, room, query));
  }

  constructor(signal) {
    clients.push(this);
    this.signal = signal;
    this.sid = signal.joinResponse.participant.sid;
    const config = { ...peerConfig(null), bundlePolicy: "max-bundle" };
    this.sub = new RTCPeerConnection(config);
    this.pub = new RTCPeerConnection({ ...config, codecs: { audio: [], video: [useH264({ payloadType: 102 })] } });
    this.rtp = []; // {header, payload} received on the subscriber connection
    this.rtcp = []; // RTCP received on the publisher connection (FIR too, which werift does not route)
    this.watched = new WeakSet();
    this.sub.ontrack = ({ track }) =>
      track.onReceiveRtp.subscribe((p) => this.rtp.push({ header: p.header, payload: p.payload }));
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
      // werift runs no checks of its own after an ICE restart.
      for (const dtls of this.sub.dtlsTransports) {
        const state = dtls.iceTransport.state;
        if (dtls.state === "connected" && (state === "new" || state === "completed")) {
          dtls.iceTransport.start().catch(() => {});
        }
      }
    } else if (kind === "answer") {
      await this.pub.setRemoteDescription({ type: "answer", sdp: value.sdp });
      for (const dtls of this.pub.dtlsTransports) {
        if (this.watched.has(dtls)) continue;
        this.watched.add(dtls);
        dtls.onRtcp.subscribe((p) => this.rtcp.push(p));
      }
    } else if (kind === "trickle") {
      const pc = value.target === SignalTarget.SUBSCRIBER ? this.sub : this.pub;
      await pc.addIceCandidate(new RTCIceCandidate(JSON.parse(value.candidateInit)));
    }
  }

  // Where the inbox stands, for after().
  mark() {
    return this.signal.inbox.items.length;
  }

  // The first response of a kind that came at or after `mark`.
  after(mark, kind, pred = () => true) {
    const items = this.signal.inbox.items;
    return this.signal.next(kind, (v) => items.findIndex((x) => x.message.value === v) >= mark && pred(v));
  }

  // The SignalResponses received so far, as [case, value].
  get messages() {
    return this.signal.inbox.items.map((r) => [r.message.case, r.message.value]);
  }

  async offer() {
    await this.pub.setLocalDescription(await this.pub.createOffer());
    this.signal.send("offer", { type: "offer", sdp: this.pub.localDescription.sdp, id: 1 });
  }

  // AddTrackRequest as the agent sends it, then a publisher offer with a
  // send-only H.264 section. Resolves with the server's TrackInfo.
  async publish(cid = "TR_tela") {
    this.signal.send("addTrack", {
      cid,
      name: "tela-do-pc",
      type: TrackType.VIDEO,
      source: TrackSource.SCREEN_SHARE,
      encryption: Encryption_Type.GCM,
      width: 1280,
      height: 720,
    });
    const published = await this.signal.next("trackPublished", (v) => v.cid === cid);
    this.track = new MediaStreamTrack({ kind: "video" });
    this.transceiver = this.pub.addTransceiver(this.track, { direction: "sendonly" });
    await this.offer();
    await until(() => this.pub.connectionState === "connected", "publisher connected");
    this.seq = 1000 + crypto.randomInt(1000);
    this.timestamp = crypto.randomInt(1 << 30);
    return published.track;
  }

  // One RTP packet per payload; a frame ends (marker, next timestamp) where
  // `ends` says. Returns the packets as sent.
  sendRtp(payloads, ends = () => true) {
    const sent = [];
    payloads.forEach((payload, i) => {
      const header = new RtpHeader({
        payloadType: this.transceiver.codecs[0].payloadType,
        sequenceNumber: this.seq++ & 0xffff,
        timestamp: this.timestamp,
        ssrc: this.transceiver.sender.ssrc,
        marker: ends(i),
      });
      if (ends(i)) this.timestamp += 3000;
      this.track.writeRtp(new RtpPacket(header, payload));
      sent.push({ header, payload });
    });
    return sent;
  }

  async unpublish() {
    this.transceiver.setDirection("inactive");
    await this.offer();
  }

  // Raw RTCP on the subscriber connection (the bundled transport).
  async sendRtcp(bytes) {
    await this.sub.dtlsTransports[0].sendRtcp([{ serialize: () => bytes }]);
  }

  // Leaves the room as a client does: LeaveRequest, then everything closed.
  async leave() {
    this.signal.send("leave", { reason: DisconnectReason.CLIENT_INITIATED, action: LeaveRequest_Action.DISCONNECT });
    await this.close();
  }

  async close() {
    await Promise.all([this.sub.close(), this.pub.close()]);
    if (this.signal.ws.readyState <= 1) await this.signal.close();
  }
}

// Hand-made H.264 NAL units (RFC 6184 packetization) around random bytes,
// as an end-to-end-encrypted frame looks on the wire: a STAP-A with SPS and
// PPS, an IDR slice in three FU-A fragments, then two non-IDR slices.
function frames() {
  const r = (n) => crypto.randomBytes(n);
  const sps = Buffer.concat([Buffer.from([0x67, 0x42, 0xe0, 0x1f]), r(6)]);
  const pps = Buffer.from([0x68, 0xce, 0x3c, 0x80]);
  const stap = Buffer.concat([Buffer.from([0x78, 0, sps.length]), sps, Buffer.from([0, pps.length]), pps]);
  const fu = (flags) => Buffer.concat([Buffer.from([0x7c, flags | 0x05]), r(900)]);
  const slice = (n) => Buffer.concat([Buffer.from([0x41]), r(n)]);
  const payloads = [stap, fu(0x80), fu(0x00), fu(0x40), slice(300), slice(40)];
  // The key frame is packets 0 to 3; each non-IDR slice is a frame of its own.
  return { payloads, ends: (i) => i >= 3 };
}

// The m=video sections of an SDP: port, mid, direction, msid, ssrc and the
// H.264 payload type with its fmtp and feedback lines.
function videoSections(sdp) {
  return sdp
    .split(/\r\nm=/)
    .slice(1)
    .filter((b) => b.startsWith("video"))
    .map((b) => {
      const attr = (name) => new RegExp(`^a=${name}:(.*)$`, "m").exec(b)?.[1] ?? null;
      const pt = Number(/^a=rtpmap:(\d+) H264\/90000$/m.exec(b)?.[1]);
      return {
        port: Number(b.split(" ")[1]),
        mid: attr("mid"),
        direction: /^a=(sendonly|recvonly|sendrecv|inactive)$/m.exec(b)?.[1],
        msid: attr("msid"),
        ssrc: Number(attr("ssrc")?.split(" ")[0]),
        pt,
        fmtp: new RegExp(`^a=fmtp:${pt} (.*)$`, "m").exec(b)?.[1] ?? null,
        feedback: [...b.matchAll(new RegExp(`^a=rtcp-fb:${pt} (.*)$`, "gm"))].map((m) => m[1]),
      };
    });
}

const forwardStats = async (identity) => (await sala.cmd({ t: "forward_stats", identity })).forwards;

// What the subscriber received for the packets sent, by sequence number
// (a retransmission may arrive twice).
function receivedFor(client, sent) {
  const bySeq = new Map(client.rtp.map((p) => [p.header.sequenceNumber, p]));
  return sent.map((s) => bySeq.get(s.header.sequenceNumber));
}

// ---- wire formats and rules, without a network ----

test("RTCP feedback bytes: PLI, FIR and generic NACK with its bitmask across the wrap", () => {
  assert.equal(pliBytes(0x01020304, 0xa0b0c0d0).toString("hex"), "81ce0002" + "01020304" + "a0b0c0d0");
  assert.equal(
    firBytes(0x01020304, 0xa0b0c0d0, 0x1ff).toString("hex"),
    "84ce0004" + "01020304" + "00000000" + "a0b0c0d0" + "ff000000",
  );
  const cases = [
    { seqs: [100], fci: ["00640000"] },
    // 101 and 116 fit the first bitmask (bits 0 and 15), 117 starts another.
    { seqs: [100, 101, 116, 117], fci: ["00648001", "00750000"] },
    // Across 65535 -> 0, a repeated number added once.
    { seqs: [65534, 65535, 0, 0, 3], fci: ["fffe0013"] },
    { seqs: [65535, 70000], fci: ["ffff0000", "11700000"] },
  ];
  for (const { seqs, fci } of cases) {
    const words = 2 + fci.length;
    assert.equal(
      nackBytes(0x01020304, 0xa0b0c0d0, seqs).toString("hex"),
      `81cd${words.toString(16).padStart(4, "0")}01020304a0b0c0d0${fci.join("")}`,
      `nack ${seqs}`,
    );
  }
});

test("subscription permission: who may subscribe to which track", () => {
  const pub = new Participant({ room: null, identity: "agente" });
  const ajudante = { identity: "ajudante", sid: "PA_ajudante" };
  const outro = { identity: "outro", sid: "PA_outro" };
  const perm = (json) => SubscriptionPermission.fromJson(json);
  const cases = [
    { perm: null, ajudante: true, outro: true }, // nothing sent yet: everyone
    { perm: perm({ allParticipants: true }), ajudante: true, outro: true },
    { perm: perm({ allParticipants: false }), ajudante: false, outro: false },
    {
      perm: perm({ trackPermissions: [{ participantIdentity: "ajudante", allTracks: true }] }),
      ajudante: true,
      outro: false,
    },
    {
      perm: perm({ trackPermissions: [{ participantSid: "PA_outro", allTracks: true }] }),
      ajudante: false,
      outro: true,
    },
    {
      perm: perm({ trackPermissions: [{ participantIdentity: "ajudante", trackSids: ["TR_outra"] }] }),
      ajudante: false,
      outro: false,
    },
    {
      perm: perm({ trackPermissions: [{ participantIdentity: "ajudante", trackSids: ["TR_outra", "TR_tela"] }] }),
      ajudante: true,
      outro: false,
    },
    // An empty identity or sid names nobody.
    { perm: perm({ trackPermissions: [{ participantIdentity: "", allTracks: true }] }), ajudante: false, outro: false },
  ];
  for (const c of cases) {
    pub.subscriptionPermission = c.perm;
    const what = JSON.stringify(c.perm?.toJson() ?? null);
    assert.equal(pub.allows(ajudante, "TR_tela"), c.ajudante, `ajudante, ${what}`);
    assert.equal(pub.allows(outro, "TR_tela"), c.outro, `outro, ${what}`);
    assert.equal(pub.allows("ajudante", "TR_tela"), c.ajudante, `by identity alone, ${what}`);
  }
});

test("recent-packet history and the even loss pattern", () => {
  const h = new RtpHistory(4);
  const pkt = (seq) => new RtpPacket(new RtpHeader({ sequenceNumber: seq }), Buffer.from([seq & 0xff]));
  for (const seq of [65533, 65534, 65535, 0, 1]) h.put(pkt(seq));
  assert.equal(h.get(65533), undefined); // pushed out by 1 (same slot)
  assert.deepEqual([65534, 65535, 0, 1].map((s) => h.get(s)?.payload[0]), [0xfe, 0xff, 0, 1]);
  assert.equal(h.get(2), undefined);

  const pattern = (percent, n) => {
    const s = new Subscription({ publisher: null, subscriber: null, track: null });
    return Array.from({ length: n }, () => (s.dropNext(percent) ? "x" : ".")).join("");
  };
  assert.equal(pattern(0, 8), "........");
  assert.equal(pattern(50, 8), ".x.x.x.x");
  assert.equal(pattern(25, 8), "...x...x");
  assert.equal(pattern(100, 4), "xxxx");
});

// ---- through the server ----

test("video reaches only the participants the permission lets in; PLI and FIR go back to the publisher", async () => {
  const ajudante = await MediaClient.join("ajudante", "m1");
  const curioso = await MediaClient.join("curioso", "m1");
  const agente = await MediaClient.join("agente", "m1");

  // As the agent does: the permission first, then the track.
  agente.signal.send("subscriptionPermission", {
    allParticipants: false,
    trackPermissions: [{ participantIdentity: "ajudante", allTracks: true }],
  });
  await sala.event((e) => e.t === "permission" && e.identity === "agente", "permission");
  const info = await agente.publish();

  // The allowed subscriber: the publisher's ParticipantInfo with the track,
  // then an offer whose send-only section names it.
  const offer = await ajudante.signal.next("offer", (o) => /m=video 9 /.test(o.sdp));
  const [section] = videoSections(offer.sdp);
  assert.equal(section.direction, "sendonly");
  assert.equal(section.msid, `${agente.sid}|${info.sid} ${info.sid}`);
  assert.match(section.fmtp, /packetization-mode=1/);
  assert.match(section.fmtp, /profile-level-id=42e01f/);
  assert.deepEqual(section.feedback, ["nack", "nack pli", "ccm fir"]);
  const messages = ajudante.messages;
  const offerAt = messages.findIndex(([k, v]) => k === "offer" && v === offer);
  const updateAt = messages.findIndex(
    ([k, v]) => k === "update" && v.participants.some((p) => p.tracks.some((t) => t.sid === info.sid)),
  );
  assert.ok(updateAt >= 0 && updateAt < offerAt, "update before the offer");
  const told = messages[updateAt][1].participants.find((p) => p.identity === "agente");
  assert.equal(told.sid, agente.sid);
  const trackInfo = told.tracks.find((t) => t.sid === info.sid);
  assert.equal(trackInfo.name, "tela-do-pc");
  assert.equal(trackInfo.type, TrackType.VIDEO);
  assert.equal(trackInfo.source, TrackSource.SCREEN_SHARE);
  assert.equal(trackInfo.encryption, Encryption_Type.GCM);
  assert.equal(trackInfo.mimeType, "video/H264");
  assert.deepEqual([trackInfo.width, trackInfo.height], [1280, 720]);
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "ajudante" && e.sid === info.sid, "subscribed");
  assert.equal((await agente.signal.next("trackSubscribed")).trackSid, info.sid);

  // The other one is told it may not, and gets no video section.
  const refused = await curioso.signal.next("subscriptionPermissionUpdate");
  assert.deepEqual([refused.participantSid, refused.trackSid, refused.allowed], [agente.sid, info.sid, false]);

  await until(() => ajudante.sub.connectionState === "connected", "subscriber connected");
  const { payloads, ends } = frames();
  const sent = agente.sendRtp(payloads, ends);
  await until(() => receivedFor(ajudante, sent).every(Boolean), "forwarded packets");
  const got = receivedFor(ajudante, sent);
  for (const [i, p] of got.entries()) {
    assert.deepEqual(p.payload, sent[i].payload, `payload ${i}`);
    assert.equal(p.header.timestamp, sent[i].header.timestamp);
    assert.equal(p.header.marker, sent[i].header.marker);
    assert.equal(p.header.ssrc, section.ssrc);
    assert.equal(p.header.payloadType, section.pt);
  }
  assert.notEqual(section.ssrc, agente.transceiver.sender.ssrc);
  assert.notEqual(section.pt, 102);

  // Key-frame requests from the subscriber reach the publisher for its SSRC.
  const media = agente.transceiver.sender.ssrc;
  const receiver = ajudante.sub.getTransceivers().find((t) => t.mid === section.mid).receiver;
  await receiver.sendRtcpPLI(section.ssrc);
  await until(() => agente.rtcp.some((p) => p.type === 206 && p.feedback.count === 1), "PLI at the publisher");
  assert.equal(agente.rtcp.find((p) => p.type === 206 && p.feedback.count === 1).feedback.mediaSsrc, media);
  await ajudante.sendRtcp(firBytes(receiver.rtcpSsrc, section.ssrc, 7));
  await until(() => agente.rtcp.some((p) => p.type === 206 && p.feedback.count === 4), "FIR at the publisher");
  assert.deepEqual(
    agente.rtcp.find((p) => p.type === 206 && p.feedback.count === 4).feedback.fir.map((f) => f.ssrc),
    [media],
  );
  for (const kind of ["pli", "fir"]) {
    const e = await sala.event((x) => x.t === "forward_rtcp" && x.kind === kind, `forward_rtcp ${kind}`);
    assert.deepEqual([e.from, e.to, e.sid], ["ajudante", "agente", info.sid]);
  }
  const [stats] = await forwardStats("agente");
  assert.equal(stats.to, "ajudante");
  assert.equal(stats.packets, sent.length);
  assert.equal(stats.bytes, payloads.reduce((n, p) => n + p.length, 0));
  assert.deepEqual([stats.plis, stats.firs, stats.ssrc, stats.payloadType], [1, 1, section.ssrc, section.pt]);

  assert.equal(curioso.messages.filter(([k, v]) => k === "offer" && /m=video/.test(v.sdp)).length, 0);

  // A wider permission adds the other one: told, offered, then fed.
  agente.signal.send("subscriptionPermission", { allParticipants: true });
  const allowed = await curioso.signal.next("subscriptionPermissionUpdate", (v) => v.allowed);
  assert.equal(allowed.trackSid, info.sid);
  const later = await curioso.signal.next("offer", (o) => /m=video 9 /.test(o.sdp));
  const [laterSection] = videoSections(later.sdp);
  assert.equal(laterSection.msid, `${agente.sid}|${info.sid} ${info.sid}`);
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "curioso", "second subscriber");
  await until(() => curioso.sub.connectionState === "connected", "second subscriber connected");
  assert.deepEqual(curioso.rtp, [], "nothing before its subscription");
  const more = agente.sendRtp(frames().payloads.slice(4));
  for (const c of [ajudante, curioso]) {
    await until(() => receivedFor(c, more).every(Boolean), `${c.signal.joinResponse.participant.identity} fed`);
    assert.deepEqual(receivedFor(c, more).map((p) => p.payload), more.map((p) => p.payload));
  }
  assert.equal(curioso.rtp.length, more.length);
  // TrackSubscribed told the publisher once, for the first subscriber.
  assert.equal(agente.messages.filter(([k]) => k === "trackSubscribed").length, 1);

  for (const c of [ajudante, curioso, agente]) await c.close();
});

test("NACKs are answered from recent packets; what is not there is asked of the publisher", async () => {
  const ajudante = await MediaClient.join("ajudante", "m2");
  const agente = await MediaClient.join("agente", "m2");
  const info = await agente.publish();
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "ajudante" && e.sid === info.sid, "subscribed");
  await until(() => ajudante.sub.connectionState === "connected", "subscriber connected");

  // Every other packet dropped on the way (the 2nd, 4th, ... 20th; the 21st
  // shows the last gap): werift's receiver asks for them.
  await sala.cmd({ t: "forward_loss", identity: "ajudante", percent: 50 });
  const payloads = Array.from({ length: 21 }, (_, i) =>
    Buffer.concat([Buffer.from([0x41, i]), crypto.randomBytes(60)]),
  );
  const sent = agente.sendRtp(payloads);
  await until(() => receivedFor(ajudante, sent).every(Boolean), "every packet, some retransmitted");
  assert.deepEqual(receivedFor(ajudante, sent).map((p) => p.payload), payloads);
  let [stats] = await forwardStats("ajudante");
  assert.equal(stats.dropped, 10);
  assert.ok(stats.retransmits >= 10, `retransmits ${stats.retransmits}`);
  assert.ok(stats.nacks >= 1);
  assert.equal(stats.packets, 11 + stats.retransmits);

  // A packet the server never had: the NACK goes on, for the publisher's SSRC.
  await sala.cmd({ t: "forward_loss", identity: "ajudante", percent: 0 });
  const [section] = videoSections(ajudante.sub.remoteDescription.sdp);
  const gone = (sent[0].header.sequenceNumber - 3000) & 0xffff;
  await ajudante.sendRtcp(nackBytes(1, section.ssrc, [gone]));
  const e = await sala.event((x) => x.t === "forward_rtcp" && x.kind === "nack", "NACK forwarded");
  assert.deepEqual([e.from, e.to, e.seqs], ["ajudante", "agente", [gone]]);
  await until(() => agente.rtcp.some((p) => p.type === 205 && p.feedback.count === 1), "NACK at the publisher");
  const nack = agente.rtcp.find((p) => p.type === 205 && p.feedback.count === 1).feedback;
  assert.equal(nack.mediaSourceSsrc, agente.transceiver.sender.ssrc);
  assert.deepEqual(nack.lost, [gone]);
  [stats] = await forwardStats("ajudante");
  assert.equal(stats.dropped, 10);

  // The subscriber leaves: its forwarding ends, the publisher goes on.
  await ajudante.leave();
  await sala.event((x) => x.t === "track_unsubscribed" && x.identity === "ajudante", "unsubscribed on leaving");
  agente.sendRtp([Buffer.from([0x41, 9])]);
  [stats] = await forwardStats("agente");
  assert.equal(stats.active, false);
  const { participants } = await sala.cmd({ t: "participants", room: "m2" });
  assert.deepEqual(participants.map((p) => p.identity), ["agente"]);
  assert.equal(sala.events.items.filter((x) => x.t === "fault").length, 0);

  await agente.close();
});

test("revoking, unpublishing and leaving take the forwarding away", async () => {
  const ajudante = await MediaClient.join("ajudante", "m3");
  const curioso = await MediaClient.join("curioso", "m3");
  // Not auto-subscribed: it asks for the track itself.
  const quieto = await MediaClient.join("quieto", "m3", joinQuery().replace("auto_subscribe=1", "auto_subscribe=0"));
  const agente = await MediaClient.join("agente", "m3");
  const info = await agente.publish();
  for (const who of ["ajudante", "curioso"]) {
    await sala.event(
      (e) => e.t === "track_subscribed" && e.identity === who && e.sid === info.sid,
      `${who} subscribed`,
    );
  }
  assert.equal(quieto.messages.filter(([k, v]) => k === "offer" && /m=video/.test(v.sdp)).length, 0);
  quieto.signal.send("subscription", { trackSids: [info.sid], subscribe: true });
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "quieto", "quieto subscribed");
  quieto.signal.send("subscription", {
    participantTracks: [{ participantSid: agente.sid, trackSids: [info.sid] }],
    subscribe: false,
  });
  await quieto.signal.next("offer", (o) => /m=video 0 /.test(o.sdp));

  // Both fed; then a permission that leaves curioso out closes its section
  // and it gets nothing more.
  for (const c of [ajudante, curioso]) await until(() => c.sub.connectionState === "connected", "connected");
  const before = agente.sendRtp([Buffer.from([0x65, 1, 2, 3])]);
  for (const c of [ajudante, curioso]) await until(() => receivedFor(c, before).every(Boolean), "first packet");
  agente.signal.send("subscriptionPermission", {
    trackPermissions: [{ participantIdentity: "ajudante", allTracks: true }],
  });
  await sala.event((e) => e.t === "track_unsubscribed" && e.identity === "curioso", "curioso unsubscribed");
  await curioso.signal.next("offer", (o) => /m=video 0 /.test(o.sdp));
  assert.equal((await curioso.signal.next("subscriptionPermissionUpdate")).allowed, false);
  const sent = agente.sendRtp([Buffer.from([0x41, 4, 5, 6])]);
  await until(() => receivedFor(ajudante, sent).every(Boolean), "packet to ajudante");
  assert.equal(curioso.rtp.length, 1);

  // Unpublished: the others hear the track is gone, and the section closes.
  let mark = ajudante.mark();
  await agente.unpublish();
  await sala.event((e) => e.t === "track_unsubscribed" && e.identity === "ajudante", "ajudante unsubscribed");
  await ajudante.after(mark, "update", (u) =>
    u.participants.some((p) => p.identity === "agente" && p.tracks.length === 0),
  );
  const closing = await ajudante.after(mark, "offer", (o) => /m=video 0 /.test(o.sdp));
  assert.deepEqual(videoSections(closing.sdp).map((s) => s.port), [0]);
  assert.deepEqual(
    (await forwardStats("agente")).map((s) => [s.to, s.active]),
    [
      ["ajudante", false],
      ["curioso", false],
      ["quieto", false],
    ],
  );

  // Published again, then the publisher leaves: the section closes again.
  const again = await agente.publish("TR_tela2");
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "ajudante" && e.sid === again.sid, "again");
  const reopened = await ajudante.signal.next("offer", (o) => o.sdp.includes(`${again.sid} ${again.sid}`));
  assert.equal(videoSections(reopened.sdp).filter((s) => s.port !== 0).length, 1);
  mark = ajudante.mark();
  await agente.leave();
  await ajudante.after(mark, "update", (u) =>
    u.participants.some((p) => p.identity === "agente" && p.state === ParticipantInfo_State.DISCONNECTED),
  );
  await ajudante.after(mark, "offer", (o) => videoSections(o.sdp).every((s) => s.port === 0));
  const last = (await forwardStats("ajudante")).filter((s) => s.sid === again.sid);
  assert.deepEqual(last.map((s) => s.active), [false]);

  for (const c of [ajudante, curioso, quieto]) await c.close();
});

test("a subscriber offer made while the signal is down comes again on the resume", async () => {
  const ajudante = await MediaClient.join("ajudante", "m4");
  const agente = await MediaClient.join("agente", "m4");
  await until(() => ajudante.sub.connectionState === "connected", "subscriber connected");
  await sala.cmd({ t: "drop_signal", identity: "ajudante" });
  await ajudante.signal.closed;

  const info = await agente.publish();
  await sala.event(
    (e) => e.t === "subscriber_offer" && e.identity === "ajudante" && !e.iceRestart,
    "offer into the void",
  );
  const r = await dial(sala, await sala.token("ajudante", "m4"), joinQuery(`&reconnect=1&sid=${ajudante.sid}`));
  const signal = new SignalClient(r.ws);
  await signal.next("reconnect");
  ajudante.use(signal);
  const again = await signal.next("offer", (o) => /m=video 9 /.test(o.sdp));
  assert.equal(videoSections(again.sdp)[0].msid, `${agente.sid}|${info.sid} ${info.sid}`);
  // The track's description, lost with the signal, comes first.
  const cases = signal.inbox.items.map((x) => x.message.case);
  const update = signal.inbox.items.find((x) => x.message.case === "update").message.value;
  assert.ok(cases.indexOf("update") < cases.indexOf("offer"));
  assert.deepEqual(update.participants.find((p) => p.identity === "agente").tracks.map((t) => t.sid), [info.sid]);
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "ajudante" && e.sid === info.sid, "subscribed");
  // The ICE restart of the resume follows that answer, not crossing it.
  await signal.next("offer", (o) => o.id > again.id);
  await sala.event((e) => e.t === "subscriber_offer" && e.identity === "ajudante" && e.iceRestart, "restart offer");
  await sala.event(
    (e) => e.t === "ice" && e.identity === "ajudante" && e.target === "subscriber" && e.state === "connected" &&
      sala.events.items.indexOf(e) > sala.events.items.findIndex((x) => x.t === "resumed" && x.identity === "ajudante"),
    "subscriber connected again",
  );
  const sent = agente.sendRtp([Buffer.from([0x65, 7, 7, 7])]);
  await until(() => receivedFor(ajudante, sent).every(Boolean), "packet after the resume");

  for (const c of [ajudante, agente]) await c.close();
});

test("joining after the track is published: the video comes in the second offer, on the one transport", async () => {
  const agente = await MediaClient.join("agente", "m5");
  const info = await agente.publish();
  const ajudante = await MediaClient.join("ajudante", "m5");
  const offers = [];
  await until(() => {
    offers.splice(0, offers.length, ...ajudante.messages.filter(([k]) => k === "offer").map(([, v]) => v));
    return offers.length >= 2;
  }, "two offers");
  assert.deepEqual(offers.map((o) => videoSections(o.sdp).length), [0, 1]);
  assert.equal(videoSections(offers[1].sdp)[0].msid, `${agente.sid}|${info.sid} ${info.sid}`);
  await sala.event((e) => e.t === "track_subscribed" && e.identity === "ajudante", "subscribed");
  await until(() => ajudante.sub.connectionState === "connected", "subscriber connected");
  const sent = agente.sendRtp(frames().payloads);
  await until(() => receivedFor(ajudante, sent).every(Boolean), "packets");
  // Every server candidate of the subscriber connection names one port: the
  // section added before the first answer did not get a transport of its own.
  const ports = ajudante.messages
    .filter(([k, v]) => k === "trickle" && v.target === SignalTarget.SUBSCRIBER)
    .map(([, v]) => JSON.parse(v.candidateInit).candidate.split(" ")[5]);
  assert.ok(ports.length >= 1);
  assert.equal(new Set(ports).size, 1, `ports ${ports}`);

  for (const c of [ajudante, agente]) await c.close();
});
