// One server-side peer connection of a participant, on werift. The
// "publisher" leg answers the client's offers (it receives the client's data
// channels and video); the "subscriber" leg offers, and carries the server's
// own "_reliable" and "_lossy" channels towards the client.
import { RTCIceCandidate, RTCPeerConnection, RTCSctpTransport, useH264 } from "werift";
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
  // onMessage(label, data), onState(iceState), log(text).
  constructor(role, turn, hooks) {
    this.role = role;
    this.hooks = hooks;
    this.pc = new RTCPeerConnection(peerConfig(turn));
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
    });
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
    return loopbackSdp(this.pc.localDescription.sdp);
  }

  releaseCandidates() {
    const held = this.held ?? [];
    this.held = null;
    for (const init of held) this.hooks.onCandidate(init);
  }

  async applyAnswer(sdp) {
    await this.pc.setRemoteDescription({ type: "answer", sdp: loopbackSdp(sdp) });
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
