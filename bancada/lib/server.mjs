// The room server: /rtc (signal WebSocket) and /rtc/validate over HTTP on
// loopback, rooms and participants, the werift legs of each participant,
// the routing of data packets and the forwarding of published video to the
// participants allowed to see it. It behaves towards a client the way a
// LiveKit server does; `control` holds what tests set to make it misbehave.
import crypto from "node:crypto";
import http from "node:http";
import { WebSocketServer } from "ws";
import {
  ClientConfigSetting,
  DataPacket,
  DataPacket_Kind,
  DisconnectReason,
  Encryption_Type,
  LeaveRequest_Action,
  ParticipantInfo_State,
  ServerInfo_Edition,
  SignalTarget,
  TrackType,
} from "@livekit/protocol";
import { accessToken, newCredentials, verify } from "./jwt.mjs";
import { LOSSY, RELIABLE } from "./channels.mjs";
import { Participant, Rooms, Subscription, Track } from "./rooms.mjs";
import { mediaSections } from "./sdp.mjs";
import { SignalConnection, refuseUpgrade, sendOnce } from "./signal.mjs";
import { LOOPBACK } from "./loopback.mjs";

export const SERVER_VERSION = "1.9.0";
const PROTOCOL = 17;
const OCCUPIED_HEADER = "X-VEXA-Retomada";

export const defaultConfig = () => ({
  subscriberPrimary: true,
  pingInterval: 10, // s
  pingTimeout: 20, // s
  turn: null,
  validateStatus: null,
  slotReleaseMs: 60, // an occupied slot is freed this long after refusing a resume
  graceSeconds: 15, // a participant without signal stays this long for a resume
  subscriberRestartOnResume: true,
});

const nameOf = (enumType, value) => enumType[value] ?? String(value);

// auto_subscribe of a join: on unless the client turns it off.
const autoSubscribeOf = (query) => !["0", "false"].includes(query.get("auto_subscribe") ?? "1");

const RTCP_RTPFB = 205;
const RTCP_PSFB = 206;
const FMT_NACK = 1;
const FMT_PLI = 1;
const FMT_FIR = 4;

export class Server {
  // emit(event object), log(text)
  constructor({ emit, log }) {
    this.emit = emit;
    this.log = log;
    this.creds = newCredentials();
    this.config = defaultConfig();
    this.rooms = new Rooms();
    this.control = {
      refuseResumes: { count: 0, status: 403, header: "vaga_ocupada" },
      refuseJoins: { count: 0, status: 503 },
      delayJoinMs: 0,
      dropJoins: 0,
    };
    this.wss = new WebSocketServer({ noServer: true });
    this.http = http.createServer((req, res) => this.onHttp(req, res));
    this.http.on("upgrade", (req, socket, head) => this.onUpgrade(req, socket, head));
    this.peer = null; // werift, loaded once the server listens
    this.media = null; // the same module once loaded (there are legs only then)
    this.forwards = []; // every Subscription made, for forward_stats
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.http.once("error", reject);
      this.http.listen(port, LOOPBACK, () => {
        // werift takes a while to load: the server is ready before it.
        this.peer = import("./peer.mjs");
        this.peer.then((m) => (this.media = m)).catch(() => {});
        resolve(this.http.address().port);
      });
    });
  }

  async close() {
    const legs = [];
    for (const p of this.rooms.participants()) {
      clearTimeout(p.graceTimer);
      p.signal?.shut("shutdown", { abrupt: true });
      if (p.publisher) legs.push(p.publisher.close());
      if (p.subscriber) legs.push(p.subscriber.close());
    }
    for (const ws of this.wss.clients) ws.terminate();
    await Promise.race([Promise.all(legs), new Promise((r) => setTimeout(r, 700))]);
    this.http.close();
    this.http.closeAllConnections();
  }

  // ---- tokens and requests ----

  token(m) {
    const creds = m.secret ? { apiKey: this.creds.apiKey, secret: m.secret } : this.creds;
    return accessToken(creds, m);
  }

  // What every /rtc and /rtc/validate request carries.
  readRequest(req) {
    const url = new URL(req.url, `http://${LOOPBACK}`);
    const auth = req.headers.authorization;
    const bearer = typeof auth === "string" && auth.startsWith("Bearer ") ? auth.slice(7).trim() : "";
    const checked = verify(bearer, this.creds);
    return {
      path: url.pathname,
      query: url.searchParams,
      queryList: [...url.searchParams.entries()],
      auth: auth === undefined ? null : bearer ? "Bearer …" : "present, not Bearer",
      claims: checked.claims ?? null,
      authError: checked.error ?? null,
      reconnect: url.searchParams.get("reconnect") === "1" || url.searchParams.get("reconnect") === "true",
    };
  }

  connectEvent(r, status, sid = null) {
    this.emit({
      t: "connect",
      identity: r.claims?.sub ?? null,
      sid: sid ?? r.query.get("sid"),
      reconnect: r.reconnect,
      query: r.queryList,
      auth: r.auth,
      status,
    });
  }

  // A resumable participant named by a resume request, if any.
  resumable(r) {
    const sid = r.query.get("sid");
    const p = sid ? this.rooms.bySid(sid) : undefined;
    if (!p || p.virtual || p.removed) return undefined;
    if (p.identity !== r.claims.sub || p.room.name !== r.claims.video.room) return undefined;
    return p;
  }

  onHttp(req, res) {
    const r = this.readRequest(req);
    if (r.path !== "/rtc/validate") {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
      return;
    }
    const texts = { 200: "success", 401: "invalid token", 404: "participant not found", 503: "server unavailable" };
    let status = 200;
    let body = texts[200];
    if (r.authError) {
      status = 401;
      body = `invalid token: ${r.authError}`;
    } else if (r.reconnect && !this.resumable(r)) {
      status = 404;
      body = texts[404];
    } else if (this.control.refuseJoins.count > 0) {
      status = 503;
      body = texts[503];
    }
    if (this.config.validateStatus) {
      status = this.config.validateStatus;
      body = texts[status] ?? "error";
    }
    this.emit({ t: "validate", status, identity: r.claims?.sub ?? null, query: r.queryList });
    res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" }).end(body);
  }

  onUpgrade(req, socket, head) {
    socket.on("error", () => {});
    const r = this.readRequest(req);
    if (r.path !== "/rtc") {
      refuseUpgrade(socket, 404, "not found");
      return;
    }
    if (r.authError) {
      this.connectEvent(r, 401);
      refuseUpgrade(socket, 401, `invalid token: ${r.authError}`);
      return;
    }
    if (r.reconnect) this.onResumeRequest(r, req, socket, head);
    else this.onJoinRequest(r, req, socket, head);
  }

  upgrade(req, socket, head) {
    return new Promise((resolve) => this.wss.handleUpgrade(req, socket, head, resolve));
  }

  async onJoinRequest(r, req, socket, head) {
    const c = this.control;
    if (c.refuseJoins.count > 0) {
      c.refuseJoins.count--;
      this.connectEvent(r, c.refuseJoins.status);
      refuseUpgrade(socket, c.refuseJoins.status, "join refused");
      return;
    }
    const ws = await this.upgrade(req, socket, head);
    if (c.dropJoins > 0) {
      c.dropJoins--;
      this.connectEvent(r, 101);
      this.log(`join of ${r.claims.sub} accepted, never answered`);
      return;
    }
    const delay = c.delayJoinMs;
    const p = new Participant({
      room: this.rooms.get(r.claims.video.room),
      identity: r.claims.sub,
      name: r.claims.name ?? "",
      grant: r.claims.video,
      autoSubscribe: autoSubscribeOf(r.query),
    });
    this.connectEvent(r, 101, p.sid);
    if (delay > 0) {
      await new Promise((res) => setTimeout(res, delay));
      if (ws.readyState !== ws.OPEN) return;
    }
    this.join(p, ws);
  }

  onResumeRequest(r, req, socket, head) {
    const forced = this.control.refuseResumes;
    if (forced.count > 0) {
      forced.count--;
      this.connectEvent(r, forced.status);
      const headers = forced.header === null ? {} : { [OCCUPIED_HEADER]: forced.header };
      refuseUpgrade(socket, forced.status, "resume refused", headers);
      return;
    }
    const p = this.resumable(r);
    if (p && p.signal?.open) {
      // The previous connection still holds the slot: refuse, and notice the
      // dead connection shortly after, as a real server would.
      this.connectEvent(r, 403);
      refuseUpgrade(socket, 403, "participant still connected", { [OCCUPIED_HEADER]: "vaga_ocupada" });
      const old = p.signal;
      setTimeout(() => {
        if (p.signal === old) old.shut("slot-released", { abrupt: true });
      }, this.config.slotReleaseMs);
      return;
    }
    this.upgrade(req, socket, head).then((ws) => {
      this.connectEvent(r, 101);
      if (!p || p.cut) {
        // Nothing to resume: the client has to join again.
        sendOnce(ws, {
          case: "leave",
          value: {
            canReconnect: true,
            action: LeaveRequest_Action.RECONNECT,
            reason: DisconnectReason.STATE_MISMATCH,
          },
        });
        ws.close(1000);
        return;
      }
      this.resume(p, ws);
    });
  }

  // ---- join, resume, removal ----

  iceServers() {
    const t = this.config.turn;
    return t ? [{ urls: t.urls, username: t.username ?? "", credential: t.credential ?? "" }] : [];
  }

  clientConfiguration() {
    return this.config.turn ? { forceRelay: ClientConfigSetting.ENABLED } : {};
  }

  serverInfo() {
    return { edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL, nodeId: "bancada" };
  }

  attach(p, ws) {
    const conn = new SignalConnection(ws, this.config.pingTimeout * 1000, {
      onRequest: (req) => this.onRequest(p, req),
      onClosed: (why) => this.onSignalClosed(p, conn, why),
      log: (text) => this.log(`${p.identity}: ${text}`),
    });
    p.signal = conn;
    clearTimeout(p.graceTimer);
    p.graceTimer = null;
  }

  join(p, ws) {
    const room = p.room;
    const old = room.participants.get(p.identity);
    if (old) this.remove(old, DisconnectReason.DUPLICATE_IDENTITY);
    room.participants.set(p.identity, p);
    p.subscriberPrimary = this.config.subscriberPrimary;
    p.turn = this.config.turn;
    this.attach(p, ws);
    const seconds = (s) => Math.max(1, Math.round(s));
    p.signal.send({
      case: "join",
      value: {
        room: room.info(),
        participant: p.info(),
        otherParticipants: room.others(p).map((o) => o.info()),
        serverVersion: SERVER_VERSION,
        serverInfo: this.serverInfo(),
        iceServers: this.iceServers(),
        subscriberPrimary: p.subscriberPrimary,
        clientConfiguration: this.clientConfiguration(),
        pingInterval: seconds(this.config.pingInterval),
        pingTimeout: seconds(this.config.pingTimeout),
      },
    });
    this.emit({ t: "joined", identity: p.identity, sid: p.sid, room: room.name });
    this.broadcast(p);
    if (p.subscriberPrimary) this.serial(p, () => this.offerSubscriber(p));
    this.reconcile(room);
  }

  resume(p, ws) {
    this.attach(p, ws);
    p.signal.send({
      case: "reconnect",
      value: {
        iceServers: this.iceServers(),
        clientConfiguration: this.clientConfiguration(),
        serverInfo: this.serverInfo(),
      },
    });
    this.emit({ t: "resumed", identity: p.identity, sid: p.sid });
    // What was sent while the signal was down never arrived: the others as
    // they are now, then the offer still unanswered, if any.
    const others = p.room.others(p).map((o) => o.info());
    if (others.length > 0) this.send(p, { case: "update", value: { participants: others } });
    this.serial(p, () => this.resendSubscriberOffer(p));
    // A LiveKit server restarts ICE on the subscriber connection of a
    // resumed participant; the client restarts its publisher itself.
    if (this.config.subscriberRestartOnResume && p.subscriber?.pc.remoteDescription) {
      this.serial(p, () => this.offerSubscriber(p, true));
    }
  }

  onSignalClosed(p, conn, why) {
    if (p.signal !== conn) return;
    this.emit({ t: "signal_closed", identity: p.identity, sid: p.sid, why });
    if (p.removed) return;
    clearTimeout(p.graceTimer);
    p.graceTimer = setTimeout(() => {
      if (!p.signal?.open) this.remove(p, DisconnectReason.SIGNAL_CLOSE);
    }, this.config.graceSeconds * 1000);
  }

  // Takes a participant out of its room: its signal closed (after a leave
  // when it is replaced), its legs closed, the others told.
  remove(p, reason) {
    if (p.removed) return;
    p.removed = true;
    clearTimeout(p.graceTimer);
    if (p.room.participants.get(p.identity) === p) p.room.participants.delete(p.identity);
    for (const s of [...p.subscriptions.values()]) this.unsubscribe(s);
    for (const t of p.tracks.values()) for (const s of [...t.subscriptions.values()]) this.unsubscribe(s);
    if (p.signal?.open) {
      if (reason === DisconnectReason.DUPLICATE_IDENTITY) {
        p.signal.send({
          case: "leave",
          value: { canReconnect: false, action: LeaveRequest_Action.DISCONNECT, reason },
        });
      }
      p.signal.shut("removed");
    }
    p.publisher?.close();
    p.subscriber?.close();
    this.emit({ t: "left", identity: p.identity, sid: p.sid, reason: nameOf(DisconnectReason, reason) });
    this.broadcast(p, { ...p.info(ParticipantInfo_State.DISCONNECTED), disconnectReason: reason });
  }

  // A participant update about p to every other real participant.
  broadcast(p, info = p.info()) {
    for (const o of p.room.others(p)) {
      if (!o.virtual) this.send(o, { case: "update", value: { participants: [info] } });
    }
  }

  send(p, message) {
    return p.signal?.send(message) ?? false;
  }

  // Signal requests of one participant are handled one at a time.
  // A failure is reported, not fatal: it is often what a test looks for
  // (an SDP werift would not take, say).
  serial(p, fn) {
    p.chain = p.chain.then(fn).catch((e) => {
      this.log(`${p.identity}: ${e.stack ?? e}`);
      this.emit({ t: "fault", identity: p.identity, message: String(e?.message ?? e) });
    });
    return p.chain;
  }

  // ---- signal requests ----

  onRequest(p, req) {
    const { case: kind, value } = req.message;
    switch (kind) {
      case "ping":
        this.send(p, { case: "pong", value: BigInt(Date.now()) });
        return;
      case "pingReq":
        this.send(p, {
          case: "pongResp",
          value: { lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) },
        });
        return;
      default:
        this.serial(p, () => this.handle(p, kind, value));
    }
  }

  async handle(p, kind, value) {
    if (p.removed) return;
    switch (kind) {
      case "offer":
        return this.onOffer(p, value);
      case "answer":
        return this.onSubscriberAnswer(p, value);
      case "trickle":
        return this.onTrickle(p, value);
      case "addTrack":
        return this.onAddTrack(p, value);
      case "leave":
        this.emit({ t: "client_leave", identity: p.identity, reason: nameOf(DisconnectReason, value.reason) });
        this.remove(p, value.reason);
        return;
      case "subscriptionPermission":
        p.subscriptionPermission = value;
        this.emit({ t: "permission", identity: p.identity, permission: value.toJson() });
        this.reconcile(p.room);
        return;
      case "subscription":
        return this.onUpdateSubscription(p, value);
      case "syncState":
        this.emit({ t: "sync_state", identity: p.identity, sync: value.toJson() });
        return;
      default:
        this.log(`${p.identity}: ${kind ?? "empty"} request ignored`);
    }
  }

  async makeLeg(p, role) {
    const { Leg } = await this.peer;
    const target = role === "publisher" ? SignalTarget.PUBLISHER : SignalTarget.SUBSCRIBER;
    return new Leg(role, p.turn, {
      onCandidate: (candidateInit) => this.send(p, { case: "trickle", value: { candidateInit, target } }),
      onMessage: (label, data) => {
        if (role === "publisher") this.onClientData(p, label, data);
        else this.log(`${p.identity}: message on server channel ${label} ignored`);
      },
      onState: (state) => this.onIceState(p, role, state),
      onRtp: (mid, rtp) => this.onPublishedRtp(p, mid, rtp),
      onRtcp: (packet) => this.onSubscriberRtcp(p, packet),
      log: (text) => this.log(`${p.identity}: ${text}`),
    });
  }

  onIceState(p, role, state) {
    this.emit({ t: "ice", identity: p.identity, target: role, state });
    if (state !== "connected" || p.removed) return;
    if (p.state !== ParticipantInfo_State.ACTIVE) {
      p.state = ParticipantInfo_State.ACTIVE;
      this.broadcast(p);
    }
    if (role === "publisher" && !p.subscriber && !p.subscriberPrimary) {
      this.serial(p, () => this.offerSubscriber(p));
    }
  }

  async onOffer(p, desc) {
    if (p.cut) return;
    this.emitDescription(p, "publisher", desc.sdp);
    if (!p.publisher) {
      p.publisher = await this.makeLeg(p, "publisher");
      for (const c of p.earlyCandidates.splice(0)) await p.publisher.addCandidate(c);
    }
    try {
      const { sdp, iceRestart } = await p.publisher.answer(desc.sdp);
      this.emit({ t: "offer", identity: p.identity, target: "publisher", iceRestart });
      this.send(p, { case: "answer", value: { type: "answer", sdp, id: desc.id } });
    } finally {
      p.publisher.releaseCandidates();
    }
    this.bindTracks(p, desc.sdp, { unpublish: true });
    this.reconcile(p.room);
  }

  async subscriberLeg(p) {
    if (!p.subscriber) {
      p.subscriber = await this.makeLeg(p, "subscriber");
      for (const [label, data] of p.outbox.splice(0)) p.subscriber.send(label, data);
    }
    return p.subscriber;
  }

  // Offers on the subscriber connection. With an offer still unanswered the
  // new one waits for that answer (see onSubscriberAnswer), so the two
  // never cross.
  async offerSubscriber(p, iceRestart = false) {
    if (p.removed || p.cut) return;
    const leg = await this.subscriberLeg(p);
    if (leg.closed) return;
    if (leg.pc.signalingState !== "stable") {
      p.offerPending = { iceRestart: iceRestart || (p.offerPending?.iceRestart ?? false) };
      return;
    }
    p.offerPending = null;
    try {
      const sdp = await leg.offer({ iceRestart });
      this.send(p, { case: "offer", value: { type: "offer", sdp, id: ++p.offerId } });
      this.emit({ t: "subscriber_offer", identity: p.identity, iceRestart });
    } finally {
      leg.releaseCandidates();
    }
  }

  resendSubscriberOffer(p) {
    const sdp = p.subscriber && !p.subscriber.closed ? p.subscriber.pendingOffer : null;
    if (!sdp || p.removed || p.cut) return;
    this.send(p, { case: "offer", value: { type: "offer", sdp, id: ++p.offerId } });
    this.emit({ t: "subscriber_offer", identity: p.identity, iceRestart: false });
  }

  // A description as it arrived, in order with the trickles ("candidate").
  emitDescription(p, target, sdp) {
    const ufrag = /^a=ice-ufrag:(\S+)/m.exec(sdp ?? "")?.[1] ?? null;
    this.emit({ t: "description", identity: p.identity, target, ufrag });
  }

  async onSubscriberAnswer(p, desc) {
    this.emitDescription(p, "subscriber", desc.sdp);
    const leg = p.subscriber;
    if (!leg || leg.closed) return;
    await leg.applyAnswer(desc.sdp);
    for (const s of p.subscriptions.values()) {
      if (!s.transceiver || s.negotiated || s.refused) continue;
      const state = leg.downTrackState(s.transceiver);
      if (state === "negotiated") this.subscribed(s);
      else if (state === "refused") {
        s.refused = true;
        this.emit({ t: "fault", identity: p.identity, message: `answer refused track ${s.track.sid}` });
      }
    }
    if (p.offerPending) await this.offerSubscriber(p, p.offerPending.iceRestart);
  }

  async onTrickle(p, trickle) {
    let init;
    try {
      init = JSON.parse(trickle.candidateInit);
    } catch {
      return this.log(`${p.identity}: bad candidate ${trickle.candidateInit}`);
    }
    this.emit({
      t: "candidate",
      identity: p.identity,
      target: trickle.target === SignalTarget.SUBSCRIBER ? "subscriber" : "publisher",
      candidate: init?.candidate ?? null,
    });
    if (trickle.target === SignalTarget.SUBSCRIBER) {
      await p.subscriber?.addCandidate(init);
    } else if (p.publisher) {
      await p.publisher.addCandidate(init);
    } else {
      p.earlyCandidates.push(init);
    }
  }

  onAddTrack(p, req) {
    this.emit({ t: "add_track", identity: p.identity, cid: req.cid, request: req.toJson() });
    const track = new Track(req);
    p.tracks.set(track.sid, track);
    const sdp = p.publisher?.pc.remoteDescription?.sdp;
    if (sdp) this.bindTracks(p, sdp, { unpublish: false });
    this.send(p, { case: "trackPublished", value: { cid: req.cid, track: track.info() } });
    this.emit({ t: "track_published", identity: p.identity, sid: track.sid, cid: track.cid });
    this.broadcast(p);
    this.reconcile(p.room);
  }

  // Ties published tracks to the offer's sending sections (by msid track id,
  // else the first free one of the same kind); a section that stopped
  // sending, or vanished, unpublishes its track.
  bindTracks(p, sdp, { unpublish }) {
    const sections = mediaSections(sdp);
    for (const s of sections) {
      if (s.sending) {
        if (p.trackByMid(s.mid)) continue;
        const kind = s.kind === "video" ? TrackType.VIDEO : TrackType.AUDIO;
        const free = [...p.tracks.values()].filter((t) => t.mid === null && t.type === kind);
        const t = free.find((x) => x.cid === s.trackId) ?? free[0];
        if (t) t.mid = s.mid;
      } else if (unpublish) {
        const t = p.trackByMid(s.mid);
        if (t) this.unpublish(p, t);
      }
    }
    if (!unpublish) return;
    const mids = new Set(sections.map((s) => s.mid));
    for (const t of [...p.tracks.values()]) if (t.mid !== null && !mids.has(t.mid)) this.unpublish(p, t);
  }

  unpublish(p, t) {
    p.tracks.delete(t.sid);
    this.emit({ t: "track_unpublished", identity: p.identity, sid: t.sid, cid: t.cid });
    this.broadcast(p);
    for (const s of [...t.subscriptions.values()]) this.unsubscribe(s);
  }

  // ---- forwarding ----

  // Whether `sub` asks for the track: it may subscribe at all, and
  // auto_subscribe holds unless an UpdateSubscription said otherwise.
  wants(sub, track) {
    return sub.grant.canSubscribe && (sub.choices.get(track.sid) ?? sub.autoSubscribe);
  }

  // Brings the subscriptions of a room in line with its negotiated video
  // tracks, the publishers' permissions and the subscribers' wishes: every
  // other real participant that wants a track and is allowed it gets it.
  // Subscribing and unsubscribing are queued on the subscriber's own request
  // chain, with its other negotiations.
  reconcile(room) {
    const real = [...room.participants.values()].filter((x) => !x.virtual && !x.removed);
    for (const pub of real) {
      for (const track of pub.tracks.values()) {
        if (track.type !== TrackType.VIDEO || track.mid === null) continue;
        for (const sub of real) {
          if (sub === pub || sub.cut) continue;
          const allowed = pub.allows(sub, track.sid);
          const wants = this.wants(sub, track);
          const have = track.subscriptions.get(sub);
          if (allowed && wants && !have) this.subscribe(sub, pub, track);
          else if (!(allowed && wants) && have) this.unsubscribe(have);
          if (wants) this.tellPermission(sub, pub, track, allowed);
        }
      }
    }
  }

  // A SubscriptionPermissionUpdate when a track a participant wants is
  // first refused to it, and whenever that changes.
  tellPermission(sub, pub, track, allowed) {
    const told = sub.permitted.get(track.sid);
    if (told === allowed || (told === undefined && allowed)) return;
    sub.permitted.set(track.sid, allowed);
    this.send(sub, {
      case: "subscriptionPermissionUpdate",
      value: { participantSid: pub.sid, trackSid: track.sid, allowed },
    });
  }

  subscribe(sub, pub, track) {
    const s = new Subscription({ publisher: pub, subscriber: sub, track });
    track.subscriptions.set(sub, s);
    sub.subscriptions.set(track.sid, s);
    this.forwards.push(s);
    this.serial(sub, () => this.startSubscription(s));
  }

  // The subscriber learns of the track (its publisher's ParticipantInfo),
  // then gets an offer with a send-only section whose msid is
  // "<publisher sid>|<track sid> <track sid>", as LiveKit names them.
  async startSubscription(s) {
    const { subscriber: sub, publisher: pub, track } = s;
    if (s.closed || sub.removed || sub.cut) return;
    const leg = await this.subscriberLeg(sub);
    if (leg.closed) return;
    s.transceiver = leg.addDownTrack(`${pub.sid}|${track.sid}`, track.sid);
    this.send(sub, { case: "update", value: { participants: [pub.info()] } });
    await this.offerSubscriber(sub);
  }

  // The subscriber's answer took the section: media may flow. The publisher
  // hears of the first subscriber of each track (TrackSubscribed).
  subscribed(s) {
    s.negotiated = true;
    const { subscriber: sub, publisher: pub, track } = s;
    this.emit({ t: "track_subscribed", identity: sub.identity, sid: track.sid, from: pub.identity });
    if (!track.announced && !pub.removed) {
      track.announced = true;
      this.send(pub, { case: "trackSubscribed", value: { trackSid: track.sid } });
    }
  }

  unsubscribe(s) {
    if (s.closed) return;
    s.closed = true;
    const { subscriber: sub, track } = s;
    if (track.subscriptions.get(sub) === s) track.subscriptions.delete(sub);
    if (sub.subscriptions.get(track.sid) === s) sub.subscriptions.delete(track.sid);
    this.emit({ t: "track_unsubscribed", identity: sub.identity, sid: track.sid, from: s.publisher.identity });
    this.serial(sub, () => this.stopSubscription(s));
  }

  async stopSubscription(s) {
    const sub = s.subscriber;
    const leg = sub.subscriber;
    if (sub.removed || sub.cut || !s.transceiver || !leg || leg.closed) return;
    leg.removeDownTrack(s.transceiver);
    await this.offerSubscriber(sub);
  }

  onUpdateSubscription(p, req) {
    const sids = [...req.trackSids, ...req.participantTracks.flatMap((pt) => pt.trackSids)];
    for (const sid of sids) p.choices.set(sid, req.subscribe);
    this.emit({ t: "update_subscription", identity: p.identity, trackSids: sids, subscribe: req.subscribe });
    this.reconcile(p.room);
  }

  onPublishedRtp(p, mid, rtp) {
    const track = p.trackByMid(mid);
    if (!track || track.type !== TrackType.VIDEO || rtp.payload.length === 0) return;
    track.history ??= new this.media.RtpHistory();
    track.history.put(rtp);
    for (const s of track.subscriptions.values()) this.forward(s, rtp, false);
  }

  forward(s, rtp, retransmit) {
    const leg = s.subscriber.subscriber;
    if (s.closed || !s.negotiated || !leg?.canForward(s.transceiver)) return;
    if (!retransmit && s.dropNext(s.subscriber.forwardLoss)) {
      s.stats.dropped++;
      return;
    }
    leg.forwardRtp(s.transceiver, rtp);
    s.stats.packets++;
    s.stats.bytes += rtp.payload.length;
    if (retransmit) s.stats.retransmits++;
  }

  // Feedback from a subscriber about a forwarded track. PLI and FIR go to
  // the publisher as its own, for its SSRC; a NACK is answered from the
  // track's recent packets, and what is not there is asked of the publisher.
  onSubscriberRtcp(sub, packet) {
    const fb = packet.feedback;
    if (!fb) return;
    if (packet.type === RTCP_PSFB && fb.count === FMT_PLI) {
      const s = sub.subscriptionBySsrc(fb.mediaSsrc);
      if (!s) return;
      s.stats.plis++;
      this.toPublisher(s, "pli");
    } else if (packet.type === RTCP_PSFB && fb.count === FMT_FIR) {
      for (const entry of fb.fir) {
        const s = sub.subscriptionBySsrc(entry.ssrc);
        if (!s) continue;
        s.stats.firs++;
        this.toPublisher(s, "fir");
      }
    } else if (packet.type === RTCP_RTPFB && fb.count === FMT_NACK) {
      const s = sub.subscriptionBySsrc(fb.mediaSourceSsrc);
      if (!s) return;
      s.stats.nacks++;
      const missing = [];
      for (const raw of fb.lost) {
        const seq = raw & 0xffff; // werift does not wrap the bitmask's numbers
        const rtp = s.track.history?.get(seq);
        if (rtp) this.forward(s, rtp, true);
        else missing.push(seq);
      }
      if (missing.length > 0) this.toPublisher(s, "nack", missing);
    }
  }

  toPublisher(s, kind, seqs = []) {
    const { publisher: pub, subscriber: sub, track } = s;
    if (pub.removed || !pub.publisher || pub.publisher.closed || track.mid === null) return;
    const { bytes } = this.rtcpFor(pub, track, kind, seqs);
    pub.publisher
      .sendRtcp(bytes, track.mid)
      .then(() => {
        const event = { t: "forward_rtcp", from: sub.identity, to: pub.identity, sid: track.sid, kind };
        if (kind === "nack") event.seqs = seqs;
        this.emit(event);
      })
      .catch((e) => this.log(`${pub.identity}: ${kind} for ${track.sid} not sent: ${e.message}`));
  }

  // ---- data packets ----

  onClientData(p, label, data) {
    if (label !== RELIABLE && label !== LOSSY) {
      this.emit({ t: "data_other", from: p.identity, label, bytes: data.length });
      return;
    }
    const text = typeof data === "string";
    let pkt;
    try {
      pkt = text ? DataPacket.fromJsonString(data) : DataPacket.fromBinary(new Uint8Array(data));
    } catch (e) {
      this.emit({ t: "data_error", from: p.identity, label, message: e.message });
      return;
    }
    const user = pkt.value.case === "user" ? pkt.value.value : null;
    const others = p.room.others(p);
    const named = pkt.destinationIdentities;
    const targets = named.length === 0 ? others : others.filter((o) => named.includes(o.identity));
    const real = targets.filter((o) => !o.virtual);
    this.emit({
      t: "data",
      from: p.identity,
      to: real.map((o) => o.identity),
      label,
      text,
      kind: nameOf(DataPacket_Kind, pkt.kind),
      value: pkt.value.case ?? null,
      sequence: pkt.sequence,
      topic: user?.topic ?? null,
      payload: user ? Buffer.from(user.payload).toString("base64") : null,
      participantIdentity: pkt.participantIdentity,
      userParticipantIdentity: user?.participantIdentity ?? null,
      userDestinationIdentities: user?.destinationIdentities ?? [],
      destinationIdentities: named,
    });
    if (real.length === 0) return;
    // The server vouches for the sender, whatever the client wrote.
    pkt.participantIdentity = p.identity;
    pkt.participantSid = p.sid;
    if (user && !user.participantIdentity) user.participantIdentity = p.identity;
    const bytes = pkt.toBinary();
    for (const o of real) this.deliver(o, label, bytes);
  }

  deliver(p, label, data) {
    if (p.subscriber) p.subscriber.send(label, data);
    else p.outbox.push([label, data]);
  }

  // ---- commands ----

  configure(m) {
    const c = this.config;
    const known = Object.keys(defaultConfig());
    for (const key of Object.keys(m)) {
      if (key !== "t" && key !== "id" && !known.includes(key)) throw new Error(`unknown setting ${key}`);
    }
    for (const key of known) {
      if (m[key] !== undefined) c[key] = m[key];
    }
    if (c.turn && (!Array.isArray(c.turn.urls) || c.turn.urls.length === 0)) {
      throw new Error("turn.urls must be a non-empty list");
    }
  }

  real(identity, room) {
    const p = this.rooms.byIdentity(identity, room);
    if (!p) throw new Error(`no participant ${identity}`);
    if (p.virtual) throw new Error(`${identity} is virtual`);
    return p;
  }

  virtualJoin({ room, identity, name = "" }) {
    const r = this.rooms.get(room);
    if (r.participants.has(identity)) throw new Error(`${identity} already in ${room}`);
    const p = new Participant({ room: r, identity, name, virtual: true });
    r.participants.set(identity, p);
    this.broadcast(p);
    return p.sid;
  }

  virtualLeave({ identity, room }) {
    const p = this.rooms.byIdentity(identity, room);
    if (!p || !p.virtual) throw new Error(`no virtual participant ${identity}`);
    this.remove(p, DisconnectReason.CLIENT_INITIATED);
  }

  virtualSend(m) {
    const sender = this.rooms.byIdentity(m.from, m.room);
    if (!sender) throw new Error(`no participant ${m.from}`);
    const to = m.to ?? [];
    const reliable = m.reliable ?? true;
    const user = {
      payload: Buffer.from(m.payload ?? "", "base64"),
      participantIdentity: m.userIdentity ?? m.from,
      destinationIdentities: to,
    };
    if (m.topic !== undefined && m.topic !== null) user.topic = m.topic;
    const init = {
      kind: reliable ? DataPacket_Kind.RELIABLE : DataPacket_Kind.LOSSY,
      participantIdentity: m.from,
      destinationIdentities: to,
      value: { case: "user", value: user },
    };
    const { encrypted, ...fields } = m.override ?? {};
    Object.assign(init, fields);
    if (encrypted) {
      init.value = {
        case: "encryptedPacket",
        value: {
          encryptionType: Encryption_Type.GCM,
          iv: crypto.randomBytes(12),
          keyIndex: 0,
          encryptedValue: crypto.randomBytes(32),
        },
      };
    }
    const pkt = new DataPacket(init);
    const data = m.text ? pkt.toJsonString() : pkt.toBinary();
    const others = sender.room.others(sender).filter((o) => !o.virtual);
    const targets = to.length === 0 ? others : others.filter((o) => to.includes(o.identity));
    for (const o of targets) this.deliver(o, reliable ? RELIABLE : LOSSY, data);
    return targets.map((o) => o.identity);
  }

  rawSend({ to, room, label = RELIABLE, base64, text = false }) {
    const p = this.real(to, room);
    const bytes = Buffer.from(base64 ?? "", "base64");
    this.deliver(p, label, text ? bytes.toString("utf8") : bytes);
  }

  dropSignal({ identity, room }) {
    const p = this.real(identity, room);
    if (!p.signal?.open) throw new Error(`${identity} has no open signal connection`);
    p.signal.shut("dropped", { abrupt: true });
  }

  leave({ identity, room, action = "DISCONNECT", reason = "UNKNOWN_REASON", regions, close }) {
    const p = this.real(identity, room);
    const act = LeaveRequest_Action[action];
    const why = DisconnectReason[reason];
    if (act === undefined) throw new Error(`unknown action ${action}`);
    if (why === undefined) throw new Error(`unknown reason ${reason}`);
    const value = { canReconnect: act !== LeaveRequest_Action.DISCONNECT, action: act, reason: why };
    if (regions) {
      value.regions = {
        regions: regions.map((g) => ({ region: g.region ?? "", url: g.url ?? "", distance: BigInt(g.distance ?? 0) })),
      };
    }
    if (!this.send(p, { case: "leave", value })) throw new Error(`${identity} has no open signal connection`);
    if (!(close ?? act === LeaveRequest_Action.DISCONNECT)) return;
    if (act === LeaveRequest_Action.DISCONNECT) this.remove(p, why);
    else p.signal.shut("leave");
  }

  // silent (default): nothing more reaches the client; otherwise the legs are
  // closed the normal way (the client gets an SCTP ABORT).
  async cutIce({ identity, room, silent = true }) {
    const p = this.real(identity, room);
    p.cut = true;
    const legs = [p.publisher, p.subscriber].filter(Boolean);
    await Promise.all(legs.map((leg) => (silent ? leg.cut() : leg.close())));
  }

  // RTCP feedback from the server's publisher leg about one of p's tracks.
  rtcpFor(p, track, kind, seqs = []) {
    const leg = p.publisher;
    const media = leg.media.get(track.mid)?.ssrc || leg.announcedSsrc(track.mid);
    const sender = leg.rtcpSenderSsrc(track.mid);
    let bytes;
    if (kind === "pli") {
      bytes = this.media.pliBytes(sender, media);
    } else if (kind === "fir") {
      bytes = this.media.firBytes(sender, media, p.firSeq);
      p.firSeq = (p.firSeq + 1) & 0xff;
    } else if (kind === "nack") {
      bytes = this.media.nackBytes(sender, media, seqs);
    } else if (kind === "malformed") {
      // A PLI whose length field announces two more words than are sent.
      bytes = this.media.pliBytes(sender, media);
      bytes.writeUInt32BE(0x81ce0004, 0);
    } else {
      throw new Error(`unknown rtcp kind ${kind}`);
    }
    return { bytes, media };
  }

  async sendRtcp({ identity, room, trackSid, kind }) {
    const p = this.real(identity, room);
    const track = trackSid ? p.tracks.get(trackSid) : [...p.tracks.values()].find((t) => t.mid !== null);
    if (!track) throw new Error(`no track ${trackSid ?? "bound"} of ${identity}`);
    if (!p.publisher || track.mid === null) throw new Error(`track ${track.sid} is not negotiated`);
    if (kind === "nack") throw new Error("unknown rtcp kind nack");
    const { bytes, media } = this.rtcpFor(p, track, kind);
    await p.publisher.sendRtcp(bytes, track.mid);
    return { mediaSsrc: media, bytes: bytes.toString("hex") };
  }

  // The forwardings from or to `identity`, past ones too, in one room: the
  // one given, else the one it is in (the last joined), else the last one
  // where it forwarded or was forwarded to.
  forwardStats({ identity, room }) {
    const involved = this.forwards.filter(
      (s) => s.publisher.identity === identity || s.subscriber.identity === identity,
    );
    const where = room ?? this.rooms.byIdentity(identity)?.room.name ?? involved.at(-1)?.publisher.room.name;
    return involved.filter((s) => s.publisher.room.name === where).map((s) => s.toJSON());
  }

  forwardLoss({ identity, room, percent }) {
    if (typeof percent !== "number" || !(percent >= 0 && percent <= 100)) {
      throw new Error("percent must be a number from 0 to 100");
    }
    this.real(identity, room).forwardLoss = percent;
  }

  participants({ room }) {
    const r = this.rooms.byName.get(room);
    return r ? [...r.participants.values()].map((p) => p.toJSON()) : [];
  }

  permission({ identity, room }) {
    const p = this.rooms.byIdentity(identity, room);
    if (!p) throw new Error(`no participant ${identity}`);
    return p.subscriptionPermission?.toJson() ?? null;
  }

  trackStats({ identity, room }) {
    const p = this.real(identity, room);
    const media = p.publisher ? [...p.publisher.media.values()] : [];
    return media.map((m) => {
      const t = p.trackByMid(m.mid);
      return {
        sid: t?.sid ?? null,
        cid: t?.cid ?? null,
        mid: m.mid,
        ssrc: m.ssrc,
        rtpPackets: m.rtpPackets,
        rtpBytes: m.rtpBytes,
        keyframes: m.keyframes,
      };
    });
  }
}
