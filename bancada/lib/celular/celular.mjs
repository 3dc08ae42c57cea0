// The helper's phone as a room participant: its own signal connection, a
// subscriber connection (the server offers; the agent's packets and video
// arrive there) and a publisher connection (the phone offers; its sealed
// commands and requests leave on "_reliable"). It opens what the agent
// sends, rebuilds and checks photos, decrypts and decodes the screen video,
// and, in automatic mode, asks and confirms the way the phone app does.
import crypto from "node:crypto";
import fs from "node:fs";
import fsp from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { RTCIceCandidate, RTCPeerConnection, useH264 } from "werift";
import {
  DataPacket,
  DataPacket_Kind,
  DisconnectReason,
  LeaveRequest_Action,
  ParticipantInfo_State,
  SignalTarget,
  TrackType,
} from "@livekit/protocol";
import { LOSSY, RELIABLE } from "../channels.mjs";
import { LOOPBACK, isLoopbackAddress, loopbackCandidate, loopbackSdp } from "../loopback.mjs";
import { EnvelopeError, Family, Opener, PHONE_OPENS, PHONE_SEALS, Sealer, sealWith } from "./envelope.mjs";
import { frameKeyFromK } from "./framekey.mjs";
import { FFMPEG, decodesAsJpeg } from "./decoder.mjs";
import { PhotoAssembler, PhotoError, photoDigest, readPayload } from "./photos.mjs";
import { PhoneSignal } from "./signal.mjs";
import { VideoReceiver } from "./video.mjs";

export const TRACK_NAME = "tela-do-pc";
export const TOPIC = "tela";
export const PHOTO_FILE = "ultima.jpg";
export const PHOTO_META = "ultima.json";
const MAX_PHOTOS_IN_FLIGHT = 2;
const KEYFRAME_EVERY_MS = 500; // at most one picture-loss request per this
const VIDEO_EVENT_EVERY_MS = 1000;
const TICK_MS = 250;

export const realClock = Object.freeze({
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (t) => clearInterval(t),
});

// werift kept on loopback: an interface filter that matches, no STUN, no
// IPv6 or TCP, and only loopback pairs; H.264 for the screen video.
export const phonePeerConfig = () => ({
  iceInterfaceAddresses: { udp4: LOOPBACK },
  iceAdditionalHostAddresses: [LOOPBACK],
  iceUseIpv4: false,
  iceUseIpv6: false,
  iceUseTcp: false,
  iceServers: [],
  iceFilterCandidatePair: (p) => isLoopbackAddress(p.localCandidate.host) && isLoopbackAddress(p.remoteCandidate.host),
  codecs: { audio: [], video: [useH264()] },
  bundlePolicy: "max-bundle",
});

export const Mode = Object.freeze({ OFF: "off", AUTO: "auto", PHOTOS: "photos", VIDEO: "video" });

const DEFAULT_COMMAND = Object.freeze({ v: 1, t: "mover", x: 0.5, y: 0.5 });
const HOSTILE = ["replay", "garbage", "burst", "wrongkey", "wrongfamily", "wronghelp"];

export class PhoneError extends Error {
  constructor(kind, detail) {
    super(`phone: ${kind}${detail ? ` (${detail})` : ""}`);
    this.kind = kind;
  }
}

// K as sent by the portal: unpadded base64url of 32 bytes.
export function decodeKey(k) {
  if (Buffer.isBuffer(k) || k instanceof Uint8Array) {
    if (k.length !== 32) throw new PhoneError("key");
    return Buffer.from(k);
  }
  if (typeof k !== "string" || !/^[A-Za-z0-9_-]{43}$/.test(k)) throw new PhoneError("key");
  const key = Buffer.from(k, "base64url");
  if (key.length !== 32 || key.toString("base64url") !== k) throw new PhoneError("key");
  return key;
}

const ufragOf = (sdp) => /^a=ice-ufrag:(\S+)/m.exec(sdp ?? "")?.[1];

// The msid of the media section with that mid: {stream, track}.
function msidOf(sdp, mid) {
  for (const section of (sdp ?? "").split(/\r?\nm=/).slice(1)) {
    if (!new RegExp(`^a=mid:${mid}\\s*$`, "m").test(section)) continue;
    const m = /^a=msid:(\S+)(?: (\S+))?/m.exec(section);
    if (m) return { stream: m[1], track: m[2] ?? null };
  }
  return { stream: null, track: null };
}

const count = (map, key) => (map[key] = (map[key] ?? 0) + 1);

export class Celular {
  // emit(event) gets phone_* events (no secrets); log(text) diagnostics.
  constructor({ name = "celular", emit = () => {}, log = () => {}, clock = realClock, ffmpeg = FFMPEG } = {}) {
    this.name = name;
    this.emit = (e) => emit({ ...e, name });
    this.log = (text) => log(`${name}: ${text}`);
    this.clock = clock;
    this.ffmpeg = ffmpeg;
    this.joined = false;
    this.closed = false;
    this.refused = {}; // "where:why" -> count
    this.received = { packets: 0, envelopes: { [Family.PHOTO]: 0, [Family.CONTROL]: 0 } };
    this.sent = { commands: 0, requests: 0, videoSeen: 0, hostile: {}, lastCounter: {} };
    this.control = { sem_mudanca: 0, recusado: {}, video: 0, video_caiu: 0, last: null };
    this.agentInfo = null; // the agent's ParticipantInfo while present
    this.monitor = 0; // the monitor the phone last asked for ("tela")
    this.photos = {
      count: 0,
      last: null, // metadata of the last photo drawn
      drawn: null, // {p, r, g, digest} of the last photo checked whole
      ack: 0, // highest photo number fully received
      pending: null, // {at, round} of a request not answered yet
      unanswered: 0, // requests given up on
      waiters: [],
    };
    this.announcements = []; // {g, n, r, at, decodedBefore, confirmedAt, again}
    this.videoFallen = false;
    this.remoteTracks = []; // video tracks offered on the subscriber connection
    this.videoTrack = null; // the one matched to the agent's screen track
    this.keyframeAt = -Infinity;
    this.videoEventAt = -Infinity;
    this.work = Promise.resolve(); // signal messages, one at a time
    this.photoWork = Promise.resolve();
    this.lastEnvelope = null;
    this.hostileCounter = 0n;
  }

  // ---- joining ----

  // o: {url, token, k, help, agent, dir?, round: () => number | number,
  //     auto?: Mode | {mode, confirm, large, videoGraceMs, retryMs},
  //     decodePhotos? (true), decodeVideo? (true), waitAgent? (true),
  //     timeoutMs? (15000), probe? (measurements only: {videoSample: the
  //     VideoReceiver's sample, onPhoto({p, jpeg, width, height,
  //     completeAt, at}) with process.hrtime.bigint() of the last piece and
  //     of the photo drawn)}. A key given as bytes is wiped once taken.
  async join(o) {
    if (this.joined || this.closed) throw new PhoneError("already_used");
    for (const k of ["url", "token", "k", "help", "agent"]) {
      if (!o[k]) throw new PhoneError("missing", k);
    }
    this.agent = o.agent;
    this.help = o.help;
    this.round = typeof o.round === "function" ? o.round : () => o.round ?? 1;
    this.dir = o.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), "celular-"));
    fs.mkdirSync(this.dir, { recursive: true });
    this.decodePhotos = o.decodePhotos ?? true;
    this.probe = o.probe ?? null;
    const k = decodeKey(o.k);
    if (Buffer.isBuffer(o.k)) o.k.fill(0); // a key handed over as bytes is taken, not shared
    try {
      this.sealer = new Sealer(k, PHONE_SEALS);
      this.opener = new Opener(k, o.help, PHONE_OPENS);
      this.frameKey = frameKeyFromK(k);
    } finally {
      k.fill(0);
    }
    this.setAuto(o.auto ?? Mode.AUTO);
    this.assembler = new PhotoAssembler({ now: () => this.clock.now() });
    this.video = new VideoReceiver({
      key: this.frameKey,
      dir: this.dir,
      now: () => this.clock.now(),
      ffmpeg: this.ffmpeg,
      decode: o.decodeVideo ?? true,
      sample: this.probe?.videoSample ?? null,
      hooks: {
        onPicture: (p) => this.onVideoPicture(p),
        onRefused: (why) => this.refuse("frame", why),
        wantKeyframe: (why) => this.requestKeyframe(why),
      },
    });

    try {
      return await this.connect(o);
    } catch (e) {
      await this.shutdown();
      throw e;
    }
  }

  async connect(o) {
    const timeoutMs = o.timeoutMs ?? 15000;
    this.signal = await PhoneSignal.connect(
      o.url,
      o.token,
      {
        onMessage: (msg) => this.queue(() => this.onSignal(msg)),
        onClosed: (why) => this.onSignalClosed(why),
      },
      { timeoutMs },
    );
    await this.waitFor(() => this.sid, "join response", timeoutMs);
    this.joined = true;
    this.joinedAt = this.clock.now();
    this.ticker = this.clock.setInterval(() => this.tick(), TICK_MS);
    this.ticker?.unref?.();
    await this.queue(() => this.offerPublisher());
    await this.waitFor(() => this.reliable?.readyState === "open", "publisher data channel", timeoutMs);
    if (o.waitAgent ?? true) await this.waitFor(() => this.agentInfo, `agent ${this.agent}`, timeoutMs);
    this.emit({
      t: "phone_joined",
      identity: this.identity,
      sid: this.sid,
      room: this.room,
      agentPresent: !!this.agentInfo,
    });
    this.tick();
    return this.summary();
  }

  summary() {
    return { identity: this.identity, sid: this.sid, room: this.room, dir: this.dir, agentPresent: !!this.agentInfo };
  }

  // Polls a condition: joining waits on the network, not on a clock.
  waitFor(cond, what, ms) {
    return new Promise((resolve, reject) => {
      const end = Date.now() + ms;
      const check = () => {
        const v = cond();
        if (v) return resolve(v);
        if (this.closed) return reject(new PhoneError("closed", `while waiting for ${what}`));
        if (Date.now() > end) return reject(new PhoneError("timeout", what));
        setTimeout(check, 20);
      };
      check();
    });
  }

  queue(fn) {
    const p = this.work.then(fn);
    this.work = p.catch((e) => this.log(`signal handling: ${e.stack ?? e}`));
    return p;
  }

  // ---- signal ----

  async onSignal({ case: kind, value }) {
    if (this.closed) return;
    switch (kind) {
      case "join":
        this.sid = value.participant.sid;
        this.identity = value.participant.identity;
        this.room = value.room?.name ?? "";
        this.updateParticipants(value.otherParticipants);
        this.makePeers();
        this.signal.keepAlive(value.pingInterval || 10, value.pingTimeout || 20);
        return;
      case "offer":
        return this.answerSubscriber(value);
      case "answer":
        await this.pub.setRemoteDescription({ type: "answer", sdp: loopbackSdp(value.sdp) });
        return this.flushCandidates(this.pub);
      case "trickle":
        return this.onTrickle(value);
      case "update":
        return this.updateParticipants(value.participants);
      case "leave":
        this.emit({ t: "phone_left", why: "server", reason: DisconnectReason[value.reason] ?? value.reason });
        await this.shutdown();
        return;
      default:
        return; // pongs are taken by the signal connection; the rest is not for a phone
    }
  }

  onSignalClosed(why) {
    if (this.closed) return;
    this.emit({ t: "phone_left", why: `signal ${why}` });
    this.shutdown();
  }

  makePeers() {
    this.sub = new RTCPeerConnection(phonePeerConfig());
    this.pub = new RTCPeerConnection(phonePeerConfig());
    this.pending = new Map([
      [this.sub, []],
      [this.pub, []],
    ]);
    this.subChannels = new Map();
    for (const [pc, target] of [
      [this.sub, SignalTarget.SUBSCRIBER],
      [this.pub, SignalTarget.PUBLISHER],
    ]) {
      pc.onIceCandidate.subscribe((c) => {
        if (!c || this.closed) return;
        const candidate = c.candidate.startsWith("candidate:") ? c.candidate : "candidate:" + c.candidate;
        if (!loopbackCandidate(candidate)) return;
        const init = { candidate, sdpMid: c.sdpMid ?? "0", sdpMLineIndex: c.sdpMLineIndex ?? 0 };
        this.signal.send("trickle", { candidateInit: JSON.stringify(init), target });
      });
    }
    this.sub.onDataChannel.subscribe((ch) => {
      this.subChannels.set(ch.label, ch);
      ch.onMessage.subscribe((data) => this.onData(ch.label, data));
    });
    this.seenTracks = new WeakSet();
    this.sub.ontrack = (ev) => this.onRemoteTrack(ev);
    this.reliable = this.pub.createDataChannel(RELIABLE, { ordered: true });
    this.lossy = this.pub.createDataChannel(LOSSY, { ordered: false, maxRetransmits: 0 });
    for (const ch of [this.reliable, this.lossy]) ch.onMessage.subscribe((data) => this.onData(ch.label, data));
    this.outbox = [];
    this.reliable.stateChanged.subscribe((s) => {
      if (s === "open") for (const data of this.outbox.splice(0)) this.reliable.send(data);
    });
  }

  async offerPublisher() {
    await this.pub.setLocalDescription(await this.pub.createOffer());
    this.signal.send("offer", { type: "offer", sdp: loopbackSdp(this.pub.localDescription.sdp), id: 1 });
  }

  async answerSubscriber(offer) {
    const sdp = loopbackSdp(offer.sdp);
    const before = ufragOf(this.sub.remoteDescription?.sdp);
    this.midToTrackId = { ...(this.midToTrackId ?? {}), ...(offer.midToTrackId ?? {}) };
    await this.sub.setRemoteDescription({ type: "offer", sdp });
    await this.sub.setLocalDescription(await this.sub.createAnswer());
    this.signal.send("answer", { type: "answer", sdp: loopbackSdp(this.sub.localDescription.sdp), id: offer.id });
    await this.flushCandidates(this.sub);
    // werift runs no checks of its own after an ICE restart once DTLS is up.
    if (before !== undefined && before !== ufragOf(sdp)) {
      for (const dtls of this.sub.dtlsTransports) {
        const ice = dtls.iceTransport;
        if (dtls.state === "connected" && (ice.state === "new" || ice.state === "completed")) {
          ice.start().catch((e) => this.log(`ice restart checks: ${e.message}`));
        }
      }
    }
    this.matchTracks();
  }

  async onTrickle(trickle) {
    let init;
    try {
      init = JSON.parse(trickle.candidateInit);
    } catch {
      return;
    }
    if (typeof init?.candidate !== "string" || !loopbackCandidate(init.candidate)) return;
    const pc = trickle.target === SignalTarget.SUBSCRIBER ? this.sub : this.pub;
    if (!pc.remoteDescription) return void this.pending.get(pc).push(init);
    await this.addCandidate(pc, init);
  }

  async flushCandidates(pc) {
    for (const init of this.pending.get(pc).splice(0)) await this.addCandidate(pc, init);
  }

  async addCandidate(pc, init) {
    const where =
      init.sdpMid == null && init.sdpMLineIndex == null
        ? { sdpMLineIndex: 0 }
        : { sdpMid: init.sdpMid ?? undefined, sdpMLineIndex: init.sdpMLineIndex ?? undefined };
    await pc.addIceCandidate(new RTCIceCandidate({ candidate: init.candidate, ...where })).catch((e) => {
      this.log(`candidate refused: ${e.message}`);
    });
  }

  updateParticipants(list) {
    for (const info of list ?? []) {
      if (info.identity !== this.agent) continue;
      if (info.state === ParticipantInfo_State.DISCONNECTED) {
        if (this.agentInfo) this.emit({ t: "phone_agent", present: false });
        this.agentInfo = null;
        continue;
      }
      if (this.agentInfo && info.sid === this.agentInfo.sid && info.version < this.agentInfo.version) continue;
      if (!this.agentInfo) this.emit({ t: "phone_agent", present: true, sid: info.sid });
      this.agentInfo = info;
    }
    this.matchTracks();
  }

  // ---- screen video track ----

  onRemoteTrack(ev) {
    if (ev.track.kind !== "video" || this.seenTracks.has(ev.track)) return;
    this.seenTracks.add(ev.track);
    const entry = { ev, mid: ev.transceiver?.mid ?? null, matched: null, rtpBefore: 0 };
    this.remoteTracks.push(entry);
    ev.track.onReceiveRtp.subscribe((rtp) => {
      if (entry !== this.videoTrack) {
        entry.rtpBefore++;
        return;
      }
      entry.ssrc = rtp.header.ssrc;
      if (this.video.stats.rtpPackets === entry.firstPacketAt) this.requestKeyframe("start");
      this.video.push(rtp);
    });
    this.matchTracks();
  }

  // Ties an offered video track to the agent's "tela-do-pc" TrackInfo by
  // track sid (msid, the receiver's ids, or the offer's mid map); when
  // nothing names it, a lone video track of a lone screen track is taken.
  matchTracks() {
    const screens = (this.agentInfo?.tracks ?? []).filter((t) => t.name === TRACK_NAME && t.type === TrackType.VIDEO);
    if (screens.length === 0) return;
    const sdp = this.sub?.remoteDescription?.sdp;
    const open = this.remoteTracks.filter((e) => !e.matched);
    for (const e of open) {
      const msid = msidOf(sdp, e.mid);
      const ids = [
        msid.track,
        msid.stream,
        e.ev.receiver?.remoteTrackId,
        e.ev.receiver?.remoteStreamId,
        e.ev.track.id,
        this.midToTrackId?.[e.mid],
      ].filter(Boolean);
      const t = screens.find((s) => ids.some((id) => id === s.sid || id.split("|").includes(s.sid)));
      if (t) this.useTrack(e, t.sid, "sid");
    }
    const left = this.remoteTracks.filter((e) => !e.matched);
    if (!this.videoTrack && screens.length === 1 && left.length === 1) this.useTrack(left[0], screens[0].sid, "only");
  }

  useTrack(entry, sid, how) {
    entry.matched = { sid, how };
    if (this.videoTrack === entry) return;
    this.videoTrack = entry;
    this.video.newSource();
    entry.firstPacketAt = this.video.stats.rtpPackets;
    this.emit({ t: "phone_video_track", sid, mid: entry.mid, matchedBy: how });
  }

  requestKeyframe(why) {
    const e = this.videoTrack;
    const now = this.clock.now();
    if (!e?.ssrc || now - this.keyframeAt < KEYFRAME_EVERY_MS) return false;
    this.keyframeAt = now;
    this.video.stats.plis = (this.video.stats.plis ?? 0) + 1;
    e.ev.receiver.sendRtcpPLI(e.ssrc).catch((err) => this.log(`PLI (${why}): ${err.message}`));
    return true;
  }

  onVideoPicture({ decoded, width, height }) {
    const now = this.clock.now();
    const news = this.announcements.some((a) => a.decodedBefore === decoded - 1);
    if (news || now - this.videoEventAt >= VIDEO_EVENT_EVERY_MS) {
      this.videoEventAt = now;
      this.emit({ t: "phone_video_frame", decoded, width, height });
    }
    this.pumpVideo();
  }

  // ---- incoming data ----

  refuse(where, why) {
    count(this.refused, `${where}:${why}`);
    this.emit({ t: "phone_refused", where, reason: why });
  }

  onData(label, data) {
    if (this.closed) return;
    this.received.packets++;
    let pkt;
    try {
      pkt = typeof data === "string" ? DataPacket.fromJsonString(data) : DataPacket.fromBinary(new Uint8Array(data));
    } catch {
      return this.refuse("packet", "undecodable");
    }
    if (pkt.value.case !== "user") return this.refuse("packet", pkt.value.case ?? "empty");
    const user = pkt.value.value;
    const sender = pkt.participantIdentity || user.participantIdentity;
    if (sender !== this.agent) return this.refuse("packet", "sender");
    if (user.topic !== TOPIC) return this.refuse("packet", "topic");
    let env;
    try {
      env = this.opener.open(user.payload);
    } catch (e) {
      if (!(e instanceof EnvelopeError)) throw e;
      return this.refuse("envelope", e.kind);
    }
    this.received.envelopes[env.family]++;
    if (env.family === Family.PHOTO) this.onPiece(env);
    else this.onControl(env);
  }

  onPiece({ header, body }) {
    let r;
    try {
      r = this.assembler.add(header, body);
    } catch (e) {
      if (!(e instanceof PhotoError)) throw e;
      return this.refuse("photo", e.kind);
    }
    if (r.first) this.answered();
    if (r.photo) {
      this.photos.ack = Math.max(this.photos.ack, r.photo.p);
      const photo = r.photo;
      if (this.probe) photo.completeAt = process.hrtime.bigint();
      this.photoWork = this.photoWork
        .then(() => this.checkPhoto(photo))
        .catch((e) => this.log(`photo: ${e.stack ?? e}`));
    }
    this.pumpPhotos();
  }

  async checkPhoto({ p, r, g, pieces, payload, completeAt }) {
    let jpeg, width, height;
    try {
      ({ jpeg, width, height } = readPayload(payload));
    } catch (e) {
      if (!(e instanceof PhotoError)) throw e;
      return this.refuse("photo", e.kind);
    }
    if (this.decodePhotos) {
      const d = await decodesAsJpeg(jpeg, this.ffmpeg);
      if (!d.ok) return this.refuse("photo", "decode");
    }
    if (this.closed) return;
    this.probe?.onPhoto?.({ p, jpeg, width, height, completeAt, at: process.hrtime.bigint() });
    const digest = photoDigest(jpeg);
    const file = path.join(this.dir, PHOTO_FILE);
    const meta = {
      p,
      r,
      g,
      monitor: this.monitor,
      width,
      height,
      bytes: jpeg.length,
      pieces,
      digest: digest.toString("hex"),
      receivedAt: new Date(this.clock.now()).toISOString(),
      file,
    };
    await fsp.writeFile(file + ".tmp", jpeg);
    await fsp.rename(file + ".tmp", file);
    await fsp.writeFile(path.join(this.dir, PHOTO_META), JSON.stringify(meta) + "\n");
    this.photos.count++;
    this.photos.last = meta;
    if (!this.photos.drawn || p > this.photos.drawn.p) this.photos.drawn = { p, r, g, digest };
    this.emit({ t: "phone_photo", ...meta });
    for (const w of this.photos.waiters.splice(0)) w(meta);
    this.pumpPhotos();
  }

  onControl({ header, body }) {
    let msg;
    try {
      msg = JSON.parse(body.toString("utf8"));
    } catch {
      return this.refuse("control", "json");
    }
    const t = msg?.t;
    const info = { r: header.r ?? null, p: header.p ?? null, g: header.g ?? null };
    switch (t) {
      case "sem_mudanca":
        this.control.sem_mudanca++;
        this.answered();
        break;
      case "recusado":
        if (typeof msg.por !== "string") return this.refuse("control", "recusado");
        count(this.control.recusado, msg.por);
        info.por = msg.por;
        break;
      case "video":
        if (!Number.isSafeInteger(msg.g) || !Number.isSafeInteger(msg.n) || msg.g !== header.g || msg.n !== header.p) {
          return this.refuse("control", "video");
        }
        this.control.video++;
        this.onAnnouncement(msg.g, msg.n, header.r);
        info.n = msg.n;
        break;
      case "video_caiu":
        this.control.video_caiu++;
        this.videoFallen = true;
        if (this.auto.mode !== Mode.VIDEO) this.imagePath = "photos";
        break;
      default:
        return this.refuse("control", "unknown");
    }
    this.control.last = { kind: t, ...info };
    this.emit({ t: "phone_control", kind: t, ...info });
    if (t === "recusado") this.onRefusal(msg.por);
    this.pumpPhotos();
    this.pumpVideo();
  }

  onAnnouncement(g, n, r) {
    const now = this.clock.now();
    let a = this.announcements.find((x) => x.n === n && x.g === g);
    if (a) {
      a.again = true; // repeated: the agent has not taken our confirmation
    } else {
      a = { g, n, r: r ?? null, at: now, decodedBefore: this.video.stats.decoded, confirmedAt: null, again: false };
      this.announcements.push(a);
      if (this.announcements.length > 8) this.announcements.shift();
      this.requestKeyframe("announcement");
    }
    this.announcements.sort((x, y) => x.at - y.at);
    this.videoFallen = false;
    if (this.auto.mode === Mode.AUTO || this.auto.mode === Mode.VIDEO) this.imagePath = "video";
  }

  // A command was refused because the phone has not confirmed the current
  // screen: confirm what it shows now, or get a picture to confirm.
  onRefusal() {
    if (this.auto.mode === Mode.OFF) return;
    if (this.imagePath === "video") {
      const a = this.announcements.at(-1);
      if (a) a.again = true;
      if (!this.pumpVideo()) this.requestKeyframe("refused");
    } else if (this.imagePath === "photos" && !this.photos.pending) {
      this.askPhoto();
    }
  }

  // ---- automatic mode ----

  // mode: off | auto (video when announced, else photos) | photos | video.
  setAuto(a) {
    const o = typeof a === "string" ? { mode: a } : { ...a };
    if (!Object.values(Mode).includes(o.mode ?? Mode.AUTO)) throw new PhoneError("mode", o.mode);
    this.auto = {
      mode: o.mode ?? Mode.AUTO,
      confirm: o.confirm ?? true, // send "h" and "video_visto"
      large: o.large ?? false, // ask for large photos
      videoGraceMs: o.videoGraceMs ?? 1500, // how long "auto" waits for a video announcement
      retryMs: o.retryMs ?? 1500, // an unanswered photo request is asked again after this
    };
    this.photos.pending = null; // a new mode starts asking at once
    if (this.auto.mode === Mode.PHOTOS) this.imagePath = "photos";
    else if (this.auto.mode === Mode.VIDEO) this.imagePath = "video";
    else if (this.auto.mode === Mode.AUTO && !this.imagePath) this.imagePath = null;
    if (this.joined) this.tick();
    return this.auto;
  }

  tick() {
    if (this.closed || !this.joined) return;
    const now = this.clock.now();
    if (this.photos.pending && now - this.photos.pending.at >= this.auto.retryMs) {
      this.photos.pending = null;
      this.photos.unanswered++;
    }
    if (this.auto.mode === Mode.AUTO && !this.imagePath && now - this.joinedAt >= this.auto.videoGraceMs) {
      this.imagePath = "photos";
    }
    this.pumpPhotos();
    this.pumpVideo();
  }

  answered() {
    this.photos.pending = null;
  }

  pumpPhotos() {
    if (this.auto.mode === Mode.OFF || this.imagePath !== "photos" || this.photos.pending || this.closed) return;
    if (!this.agentInfo) return;
    if (this.assembler.inFlight() >= MAX_PHOTOS_IN_FLIGHT) return;
    this.askPhoto();
  }

  // Confirms the newest announcement once a picture decoded after it exists.
  pumpVideo() {
    if (this.auto.mode === Mode.OFF || !this.auto.confirm || this.closed) return false;
    const a = this.announcements.at(-1);
    if (!a || (a.confirmedAt !== null && !a.again)) return false;
    if (this.video.stats.decoded <= a.decodedBefore) return false;
    this.confirmVideo(a);
    return true;
  }

  // ---- outgoing ----

  currentRound() {
    const r = Number(this.round());
    return Number.isSafeInteger(r) && r > 0 ? r : 0;
  }

  // A frame request acknowledging the last photo received and, when it was
  // drawn in this round, confirming it by digest.
  askPhoto({ large = this.auto.large, confirm = this.auto.confirm } = {}) {
    const r = this.currentRound();
    if (!r) {
      count(this.refused, "request:no_round");
      return null;
    }
    const header = { a: this.help, r };
    if (this.photos.ack > 0) header.p = this.photos.ack;
    const body = { t: "quadro" };
    const d = this.photos.drawn;
    if (confirm && d && d.p === this.photos.ack && d.r === r) {
      header.g = d.g;
      body.h = d.digest.toString("hex");
    }
    if (large) body.f = 2;
    const counter = this.send(Family.REQUEST, Buffer.from(JSON.stringify(body)), header);
    this.sent.requests++;
    this.photos.pending = { at: this.clock.now(), round: r };
    if (body.h) this.emit({ t: "phone_confirmed", kind: "photo", p: header.p, g: header.g, r });
    const { a: _help, ...shown } = header;
    return { counter, header: { f: Family.REQUEST, ...shown }, body };
  }

  confirmVideo(a = this.announcements.at(-1)) {
    if (!a) throw new PhoneError("no_announcement");
    const header = { a: this.help, r: this.currentRound() || a.r || 1, p: a.n, g: a.g };
    const counter = this.send(Family.REQUEST, Buffer.from('{"t":"video_visto"}'), header);
    a.confirmedAt = this.clock.now();
    a.again = false;
    this.sent.videoSeen++;
    this.emit({ t: "phone_confirmed", kind: "video", n: a.n, g: a.g, r: header.r });
    return { counter, n: a.n, g: a.g };
  }

  // One command object (or its JSON text) sealed as family 17.
  sendCommand(json = DEFAULT_COMMAND) {
    const text = typeof json === "string" ? json : JSON.stringify(json);
    const counter = this.send(Family.COMMAND, Buffer.from(text), { a: this.help });
    this.sent.commands++;
    try {
      const obj = typeof json === "string" ? JSON.parse(json) : json;
      if (obj?.t === "tela" && Number.isInteger(obj.n)) this.monitor = obj.n;
    } catch {} // a malformed command is sent as it is
    return { counter };
  }

  send(family, body, header) {
    if (!this.joined || this.closed) throw new PhoneError("not_joined");
    const { bytes, counter } = this.sealer.seal(family, body, header);
    this.sent.lastCounter[family] = Number(counter);
    this.sendPayload(bytes);
    return Number(counter);
  }

  sendPayload(payload) {
    this.lastEnvelope = payload;
    const pkt = new DataPacket({
      kind: DataPacket_Kind.RELIABLE,
      destinationIdentities: [this.agent],
      value: {
        case: "user",
        value: { participantIdentity: this.identity, payload, topic: TOPIC, destinationIdentities: [this.agent] },
      },
    });
    pkt.sequence = this.sequence = (this.sequence ?? 0) + 1;
    const data = Buffer.from(pkt.toBinary());
    if (this.reliable.readyState === "open") this.reliable.send(data);
    else this.outbox.push(data);
  }

  // ---- a hostile phone ----

  // kind: replay (the last envelope again, same counter), garbage (n random
  // bytes), burst (n commands at once), wrongkey (sealed with another key,
  // next counter), wrongfamily (a family the agent itself seals), wronghelp
  // (another help id in the header).
  hostile({ kind, n, json = DEFAULT_COMMAND }) {
    if (!this.joined || this.closed) throw new PhoneError("not_joined");
    const body = Buffer.from(typeof json === "string" ? json : JSON.stringify(json));
    if (!HOSTILE.includes(kind)) throw new PhoneError("hostile_kind", kind);
    count(this.sent.hostile, kind);
    switch (kind) {
      case "replay":
        if (!this.lastEnvelope) throw new PhoneError("nothing_to_replay");
        this.sendPayload(this.lastEnvelope);
        return { sent: 1 };
      case "garbage": {
        const size = n ?? 64;
        if (!Number.isInteger(size) || size < 1 || size > 65536) throw new PhoneError("n", size);
        this.sendPayload(crypto.randomBytes(size));
        return { sent: 1, bytes: size };
      }
      case "burst": {
        const times = n ?? 150;
        if (!Number.isInteger(times) || times < 1 || times > 10000) throw new PhoneError("n", times);
        const first = this.sealer.next(Family.COMMAND);
        for (let i = 0; i < times; i++) this.sendCommand(json);
        return { sent: times, firstCounter: Number(first) };
      }
      case "wrongkey": {
        const counter = this.sealer.next(Family.COMMAND); // not spent: the real one still opens
        this.sendPayload(sealWith(crypto.randomBytes(32), Family.COMMAND, counter, { a: this.help }, body));
        return { sent: 1, counter: Number(counter) };
      }
      case "wrongfamily": {
        const counter = ++this.hostileCounter;
        this.sendPayload(sealWith(this.sealer.key, Family.CONTROL, counter, { a: this.help }, body));
        return { sent: 1, family: Family.CONTROL, counter: Number(counter) };
      }
      default: // wronghelp
        return { sent: 1, counter: this.send(Family.COMMAND, body, { a: "outra-ajuda" }) };
    }
  }

  // ---- state ----

  // Resolves with the next photo drawn after the call (or the last one,
  // with last: true and a photo already there).
  nextPhoto({ last = false, timeoutMs = 10000 } = {}) {
    if (last && this.photos.last) return Promise.resolve(this.photos.last);
    return new Promise((resolve, reject) => {
      const timer = this.clock.setTimeout(() => {
        const i = this.photos.waiters.indexOf(done);
        if (i >= 0) this.photos.waiters.splice(i, 1);
        reject(new PhoneError("timeout", "photo"));
      }, timeoutMs);
      const done = (meta) => {
        this.clock.clearTimeout(timer);
        resolve(meta);
      };
      this.photos.waiters.push(done);
    });
  }

  async videoStatus() {
    if (!this.video) return null;
    await this.video.save();
    const a = this.announcements.at(-1);
    const confirmed = this.announcements.filter((x) => x.confirmedAt !== null).at(-1);
    return {
      track: this.videoTrack
        ? { ...this.videoTrack.matched, mid: this.videoTrack.mid, ssrc: this.videoTrack.ssrc ?? null }
        : null,
      offeredTracks: this.remoteTracks.length,
      unmatchedRtp: this.remoteTracks.reduce((n, e) => n + e.rtpBefore, 0),
      ...this.video.status(),
      plis: this.video.stats.plis ?? 0,
      lastAnnouncement: a ? { g: a.g, n: a.n } : null,
      lastConfirmed: confirmed ? { g: confirmed.g, n: confirmed.n } : null,
      fallen: this.videoFallen,
    };
  }

  state() {
    const { waiters, drawn, ...photos } = this.photos;
    return {
      identity: this.identity ?? null,
      sid: this.sid ?? null,
      room: this.room ?? null,
      agent: this.agent ?? null,
      agentPresent: !!this.agentInfo,
      agentTracks: (this.agentInfo?.tracks ?? []).map((t) => ({ sid: t.sid, name: t.name })),
      joined: this.joined,
      closed: this.closed,
      dir: this.dir ?? null,
      signal: this.signal?.open ?? false,
      ice: { publisher: this.pub?.iceConnectionState ?? null, subscriber: this.sub?.iceConnectionState ?? null },
      channels: {
        publisher: this.reliable?.readyState ?? null,
        subscriber: this.subChannels?.get(RELIABLE)?.readyState ?? null,
      },
      auto: { ...this.auto },
      imagePath: this.imagePath,
      round: this.round ? this.currentRound() : null,
      monitor: this.monitor,
      sent: { ...this.sent, hostile: { ...this.sent.hostile }, lastCounter: { ...this.sent.lastCounter } },
      received: { packets: this.received.packets, envelopes: { ...this.received.envelopes } },
      refused: { ...this.refused },
      control: { ...this.control, recusado: { ...this.control.recusado } },
      photos: {
        ...photos,
        inFlight: this.assembler?.inFlight() ?? 0,
        dropped: this.assembler?.dropped ?? 0,
        confirmable: drawn ? { p: drawn.p, r: drawn.r, g: drawn.g } : null,
      },
    };
  }

  // ---- leaving ----

  async leave() {
    if (this.closed) return;
    this.signal?.send("leave", {
      canReconnect: false,
      reason: DisconnectReason.CLIENT_INITIATED,
      action: LeaveRequest_Action.DISCONNECT,
    });
    this.emit({ t: "phone_left", why: "leave" });
    await this.shutdown();
  }

  close() {
    return this.leave();
  }

  async shutdown() {
    if (this.closed) return;
    this.closed = true;
    this.clock.clearInterval(this.ticker);
    for (const w of this.photos.waiters.splice(0)) w(null);
    this.sealer?.wipe();
    this.opener?.wipe();
    this.frameKey?.fill(0);
    // werift's close can stall on a transport that is already gone.
    const pcs = Promise.all([this.pub?.close().catch(() => {}), this.sub?.close().catch(() => {})]);
    const stall = new Promise((resolve) => setTimeout(resolve, 1000).unref());
    await Promise.all([this.signal?.close(), Promise.race([pcs, stall]), this.video?.close(), this.photoWork]);
  }
}
