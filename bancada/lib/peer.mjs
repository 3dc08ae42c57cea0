// One server-side peer connection of a participant, on werift. The
// "publisher" leg answers the client's offers (it receives the client's data
// channels and video); the "subscriber" leg offers, and carries the server's
// own "_reliable" and "_lossy" channels and the video forwarded from others
// towards the client.
import {
  RTCIceCandidate,
  RTCPeerConnection,
  RTCSctpTransport,
  RtpHeader,
  ntpTime,
  useFIR,
  useH264,
  useNACK,
  usePLI,
} from "werift";
import { LOSSY, RELIABLE } from "./channels.mjs";
import { LOOPBACK, isLoopbackAddress, loopbackCandidate, loopbackSdp } from "./loopback.mjs";

// werift options that keep it on loopback. werift falls back to every
// interface when its interface filter matches nothing, and by default asks a
// public STUN server, so each one matters. turn: {urls, username,
// credential} or null; with a TURN server werift gathers relay candidates
// only, through that server.
export function peerConfig(turn) {
  const config = {
    iceInterfaceAddresses: { udp4: LOOPBACK },
    iceAdditionalHostAddresses: [LOOPBACK],
    iceUseIpv4: false,
    iceUseIpv6: false,
    iceUseTcp: false,
    iceServers: [],
    iceFilterCandidatePair: (p) =>
      isLoopbackAddress(p.localCandidate.host) && isLoopbackAddress(p.remoteCandidate.host),
    codecs: { audio: [], video: [useH264()] },
  };
  if (turn) {
    config.iceServers = [
      { urls: turn.urls, username: turn.username, credential: turn.credential },
    ];
    config.iceTransportPolicy = "relay";
  }
  return config;
}

// werift 0.25.2 announces an unordered channel with a retransmission limit as
// ordered (its DCEP channel type loses the 0x80 bit), so "_lossy" would reach
// the client as an ordered channel. The channel type is rebuilt here as
// RFC 8832 section 5.1 defines it.
const DATA_CHANNEL_OPEN = 0x03;
const WEBRTC_DCEP = 50;
RTCSctpTransport.prototype.dataChannelOpen = function dataChannelOpen(channel) {
  if (channel.id !== undefined) {
    if (this.dataChannels[channel.id]) {
      throw new Error(`Data channel with ID ${channel.id} already registered`);
    }
    this.dataChannels[channel.id] = channel;
  }
  let type = 0x00;
  let reliability = 0;
  if (channel.maxRetransmits !== null && channel.maxRetransmits !== undefined) {
    type = 0x01;
    reliability = channel.maxRetransmits;
  } else if (channel.maxPacketLifeTime !== null && channel.maxPacketLifeTime !== undefined) {
    type = 0x02;
    reliability = channel.maxPacketLifeTime;
  }
  if (!channel.ordered) type |= 0x80;
  const label = Buffer.from(channel.label, "utf8");
  const protocol = Buffer.from(channel.protocol, "utf8");
  const head = Buffer.alloc(12);
  head.writeUInt8(DATA_CHANNEL_OPEN, 0);
  head.writeUInt8(type, 1);
  head.writeUInt16BE(0, 2); // priority
  head.writeUInt32BE(reliability, 4);
  head.writeUInt16BE(label.length, 8);
  head.writeUInt16BE(protocol.length, 10);
  this.dataChannelQueue.push([channel, WEBRTC_DCEP, Buffer.concat([head, label, protocol])]);
  this.dataChannelFlush();
};

// What the subscriber leg offers for forwarded video: the same H.264 as the
// publisher leg takes, with the feedback the server acts on.
const forwardedH264 = () => useH264({ rtcpFeedback: [useNACK(), usePLI(), useFIR()] });

// RTCP feedback as RFC 4585 (PLI, generic NACK) and RFC 5104 (FIR) lay it out.
export function pliBytes(senderSsrc, mediaSsrc) {
  const b = Buffer.alloc(12);
  b.writeUInt32BE(0x81ce0002, 0); // V=2 FMT=1 PT=206 length=2
  b.writeUInt32BE(senderSsrc >>> 0, 4);
  b.writeUInt32BE(mediaSsrc >>> 0, 8);
  return b;
}

export function firBytes(senderSsrc, mediaSsrc, seq) {
  const b = Buffer.alloc(20);
  b.writeUInt32BE(0x84ce0004, 0); // V=2 FMT=4 PT=206 length=4
  b.writeUInt32BE(senderSsrc >>> 0, 4);
  b.writeUInt32BE(0, 8); // media source unused in FIR
  b.writeUInt32BE(mediaSsrc >>> 0, 12);
  b[16] = seq & 0xff;
  return b;
}

// Sequence numbers in the order given; each FCI holds a packet id and the
// 16 that follow it (modulo 2^16) as a bitmask.
export function nackBytes(senderSsrc, mediaSsrc, seqs) {
  const fci = [];
  for (const raw of seqs) {
    const seq = raw & 0xffff;
    const last = fci.at(-1);
    const diff = last ? (seq - last.pid - 1) & 0xffff : -1;
    if (last && diff < 16) last.blp |= 1 << diff;
    else if (!last || seq !== last.pid) fci.push({ pid: seq, blp: 0 });
  }
  const b = Buffer.alloc(12 + 4 * fci.length);
  b.writeUInt32BE((0x81cd0000 | (2 + fci.length)) >>> 0, 0); // V=2 FMT=1 PT=205
  b.writeUInt32BE(senderSsrc >>> 0, 4);
  b.writeUInt32BE(mediaSsrc >>> 0, 8);
  fci.forEach(({ pid, blp }, i) => {
    b.writeUInt16BE(pid, 12 + 4 * i);
    b.writeUInt16BE(blp, 14 + 4 * i);
  });
  return b;
}

// The last `size` RTP packets of a track by sequence number, for answering
// NACKs without asking the publisher.
export class RtpHistory {
  constructor(size = 512) {
    this.size = size;
    this.slots = new Array(size);
  }

  put(rtp) {
    this.slots[rtp.header.sequenceNumber % this.size] = rtp;
  }

  get(seq) {
    const rtp = this.slots[seq % this.size];
    return rtp && rtp.header.sequenceNumber === seq ? rtp : undefined;
  }
}

const ufragOf = (sdp) => /^a=ice-ufrag:(\S+)/m.exec(sdp ?? "")?.[1];

// Whether an RTP payload starts an IDR picture (RFC 6184: a single NAL unit
// of type 5, a STAP-A holding one, or the first fragment of an FU-A of one).
export function startsKeyframe(payload) {
  if (!payload || payload.length < 1) return false;
  const type = payload[0] & 0x1f;
  if (type === 5) return true;
  if (type === 28) return payload.length >= 2 && (payload[1] & 0x80) !== 0 && (payload[1] & 0x1f) === 5;
  if (type === 24) {
    for (let i = 1; i + 2 < payload.length; ) {
      const size = payload.readUInt16BE(i);
      if ((payload[i + 2] & 0x1f) === 5) return true;
      i += 2 + size;
    }
  }
  return false;
}

export class Leg {
  // role: "publisher" | "subscriber". hooks: onCandidate(initJson),
  // onMessage(label, data), onState(iceState), onRtp(mid, rtp) (publisher),
  // onRtcp(packet) (subscriber), log(text).
  constructor(role, turn, hooks) {
    this.role = role;
    this.hooks = hooks;
    const config = peerConfig(turn);
    if (role === "subscriber") {
      config.codecs = { audio: [], video: [forwardedH264()] };
      // One transport for every section, also for a video section added
      // before the first answer said the client bundles (werift would
      // otherwise gather a second transport, never closed).
      config.bundlePolicy = "max-bundle";
    }
    this.pc = new RTCPeerConnection(config);
    this.rtcpWatched = new WeakSet(); // transports whose RTCP goes to hooks.onRtcp
    this.channels = new Map(); // label -> werift channel
    this.waiting = new Map(); // label -> messages sent before the channel opened
    this.media = new Map(); // mid -> {mid, ssrc, rtpPackets, rtpBytes, keyframes}
    this.counted = new WeakSet(); // tracks already counted
    this.remoteUfrag = undefined;
    this.closed = false;
    // Candidates gathered while a description is being made go out only
    // after that description has been sent (see releaseCandidates).
    this.held = null;

    this.pc.onIceCandidate.subscribe((c) => {
      if (!c || this.closed) return;
      const candidate = c.candidate.startsWith("candidate:") ? c.candidate : "candidate:" + c.candidate;
      if (!loopbackCandidate(candidate)) return;
      const init = JSON.stringify({
        candidate,
        sdpMid: c.sdpMid ?? "0",
        sdpMLineIndex: c.sdpMLineIndex ?? 0,
      });
      if (this.held) this.held.push(init);
      else hooks.onCandidate(init);
    });
    // werift says "completed" when it has gathered, not after checks: not news.
    this.pc.iceConnectionStateChange.subscribe((s) => {
      if (s !== "completed") hooks.onState?.(s);
    });
    this.pc.onDataChannel.subscribe((ch) => this.watch(ch));
    this.pc.ontrack = (ev) => this.count(ev.transceiver, ev.track);
  }

  watch(ch) {
    this.channels.set(ch.label, ch);
    ch.onMessage.subscribe((data) => this.hooks.onMessage?.(ch.label, data));
    ch.stateChanged.subscribe((s) => {
      if (s !== "open") return;
      for (const m of this.waiting.get(ch.label)?.splice(0) ?? []) ch.send(m);
    });
  }

  // Counts the RTP of a received track. werift may announce the track again
  // on a renegotiation: counting goes on in the same entry.
  count(transceiver, track) {
    if (this.counted.has(track)) return;
    this.counted.add(track);
    const mid = transceiver.mid ?? "";
    if (!this.media.has(mid)) this.media.set(mid, { mid, ssrc: 0, rtpPackets: 0, rtpBytes: 0, keyframes: 0 });
    const stats = this.media.get(mid);
    let keyTimestamp;
    track.onReceiveRtp.subscribe((rtp) => {
      stats.ssrc = rtp.header.ssrc;
      stats.rtpPackets++;
      stats.rtpBytes += rtp.payload.length;
      if (rtp.header.timestamp !== keyTimestamp && startsKeyframe(rtp.payload)) {
        keyTimestamp = rtp.header.timestamp;
        stats.keyframes++;
      }
      this.hooks.onRtp?.(mid, rtp);
    });
  }

  // RTCP from the client reaches hooks.onRtcp whole, on every transport:
  // werift's own routing looks for a FIR's SSRC where RFC 5104 puts zero.
  watchRtcp() {
    for (const dtls of this.pc.dtlsTransports) {
      if (this.rtcpWatched.has(dtls)) continue;
      this.rtcpWatched.add(dtls);
      dtls.onRtcp.subscribe((packet) => this.hooks.onRtcp?.(packet));
    }
  }

  // Subscriber leg: a send-only video section for a forwarded track, its
  // msid "<stream id> <track id>" as given. Negotiated by the next offer.
  addDownTrack(streamId, trackId) {
    const t = this.pc.addTransceiver("video", { direction: "sendonly", streams: [{ id: streamId }] });
    t.sender.trackId = trackId;
    return t;
  }

  // The section goes to port 0 in the next offer.
  removeDownTrack(t) {
    if (!this.closed && !t.stopping && !t.stopped) t.stop();
  }

  // After an answer: "negotiated", "refused" (port 0, or no codec in common)
  // or "pending" (not in an answered offer yet).
  downTrackState(t) {
    if (t.stopped || t.stopping) return "refused";
    if (t.mid == null || this.pc.signalingState !== "stable") return "pending";
    return t.sender.codec ? "negotiated" : "refused";
  }

  // Whether a down track can send now: negotiated, not closing, transport up.
  canForward(t) {
    const sender = t.sender;
    return !this.closed && !t.stopping && !t.stopped && !!sender.codec && sender.dtlsTransport?.state === "connected";
  }

  // Sends one forwarded packet on a down track: the payload as it came, the
  // publisher's sequence number, timestamp and marker; this section's SSRC
  // and payload type; no header extensions (none are negotiated here). The
  // packet bypasses werift's sender, whose own NACK answers would only
  // know what it sent itself. False when the section cannot send (yet).
  forwardRtp(t, rtp) {
    if (!this.canForward(t)) return false;
    const sender = t.sender;
    const dtls = sender.dtlsTransport;
    const { header: h, payload } = rtp;
    const header = new RtpHeader({
      marker: h.marker,
      payloadType: sender.codec.payloadType,
      sequenceNumber: h.sequenceNumber,
      timestamp: h.timestamp,
      ssrc: sender.ssrc,
      csrc: [...h.csrc],
      csrcLength: h.csrc.length,
    });
    dtls.sendRtp(payload, header).catch((e) => this.hooks.log?.(`forwarding: ${e.message}`));
    // What werift's sender reports (RTCP SR) follows the forwarded stream.
    sender.ntpTimestamp = ntpTime();
    sender.rtpTimestamp = h.timestamp;
    sender.packetCount = (sender.packetCount + 1) >>> 0;
    sender.octetCount += payload.length;
    sender.runRtcp();
    return true;
  }

  // Subscriber leg: the server's offer (the first one also opens the
  // server's data channels).
  async offer({ iceRestart = false } = {}) {
    this.held ??= [];
    if (this.channels.size === 0) {
      this.watch(this.pc.createDataChannel(RELIABLE, { ordered: true }));
      this.watch(this.pc.createDataChannel(LOSSY, { ordered: false, maxRetransmits: 0 }));
    }
    await this.pc.setLocalDescription(await this.pc.createOffer({ iceRestart }));
    this.watchRtcp();
    return loopbackSdp(this.pc.localDescription.sdp);
  }

  // The offer still waiting for its answer, if any.
  get pendingOffer() {
    return this.pc.signalingState === "have-local-offer" ? loopbackSdp(this.pc.localDescription.sdp) : null;
  }

  releaseCandidates() {
    const held = this.held ?? [];
    this.held = null;
    for (const init of held) this.hooks.onCandidate(init);
  }

  async applyAnswer(sdp) {
    await this.pc.setRemoteDescription({ type: "answer", sdp: loopbackSdp(sdp) });
    this.watchRtcp();
    this.recheck();
  }

  // Publisher leg: answers an offer of the client. Tells whether the offer
  // restarted ICE (new ufrag).
  async answer(sdp) {
    const ufrag = ufragOf(sdp);
    const iceRestart = this.remoteUfrag !== undefined && ufrag !== this.remoteUfrag;
    this.remoteUfrag = ufrag;
    this.held ??= [];
    await this.pc.setRemoteDescription({ type: "offer", sdp: loopbackSdp(sdp) });
    await this.pc.setLocalDescription(await this.pc.createAnswer());
    this.recheck();
    return { sdp: loopbackSdp(this.pc.localDescription.sdp), iceRestart };
  }

  // werift runs no connectivity checks after an ICE restart once DTLS is up
  // (its connect step sees DTLS connected and stops there): start them here,
  // or the restarted path never comes back. A restarted transport is "new",
  // or "completed" once it has gathered (werift's name for that).
  recheck() {
    for (const dtls of this.pc.dtlsTransports) {
      const ice = dtls.iceTransport;
      if (dtls.state === "connected" && (ice.state === "new" || ice.state === "completed")) {
        ice.start().catch((e) => this.hooks.log?.(`${this.role} ice restart checks: ${e.message}`));
      }
    }
  }

  async addCandidate(init) {
    if (this.closed || typeof init?.candidate !== "string" || init.candidate === "") return;
    if (!loopbackCandidate(init.candidate)) return;
    const where =
      init.sdpMid == null && init.sdpMLineIndex == null
        ? { sdpMLineIndex: 0 }
        : { sdpMid: init.sdpMid ?? undefined, sdpMLineIndex: init.sdpMLineIndex ?? undefined };
    await this.pc.addIceCandidate(new RTCIceCandidate({ candidate: init.candidate, ...where }));
  }

  // Sends on one of this leg's channels; held until the channel opens.
  send(label, data) {
    const ch = this.channels.get(label);
    if (ch && ch.readyState === "open") {
      ch.send(data);
      return true;
    }
    if (!this.waiting.has(label)) this.waiting.set(label, []);
    this.waiting.get(label).push(data);
    return false;
  }

  // Raw RTCP bytes through werift's SRTCP path, on the transport of the given
  // media section (or the bundled one).
  async sendRtcp(bytes, mid) {
    const t = this.pc.getTransceivers().find((x) => x.mid === mid);
    const dtls = t?.receiver?.dtlsTransport ?? this.pc.dtlsTransports[0];
    if (!dtls || dtls.state !== "connected") throw new Error("no connected transport");
    await dtls.sendRtcp([{ serialize: () => bytes }]);
  }

  // SSRC the client announced for a media section, when RTP has not told yet.
  announcedSsrc(mid) {
    const sdp = this.pc.remoteDescription?.sdp ?? "";
    for (const section of sdp.split(/\r\nm=/).slice(1)) {
      if (!new RegExp(`^a=mid:${mid}$`, "m").test(section)) continue;
      const m = /^a=ssrc:(\d+)/m.exec(section);
      if (m) return Number(m[1]);
    }
    return 0;
  }

  rtcpSenderSsrc(mid) {
    const t = this.pc.getTransceivers().find((x) => x.mid === mid);
    return t?.receiver?.rtcpSsrc ?? 1;
  }

  get iceState() {
    return this.pc.iceConnectionState;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    await this.pc.close().catch(() => {});
  }

  // Like a network cut: the ICE sockets go first, so the peer hears nothing
  // more (no SCTP ABORT) and finds out through its own consent checks.
  async cut() {
    if (this.closed) return;
    for (const dtls of this.pc.dtlsTransports) await dtls.iceTransport.connection.close().catch(() => {});
    await this.close();
  }
}
