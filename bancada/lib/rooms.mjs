// Room state: rooms by name, participants by identity, their published
// tracks, the last subscription permission each one sent, and who is
// subscribed to which track.
import crypto from "node:crypto";
import {
  Encryption_Type,
  ParticipantInfo_Kind,
  ParticipantInfo_State,
  TrackSource,
  TrackType,
} from "@livekit/protocol";

const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// Identifiers shaped like LiveKit's: a kind prefix and 12 random characters.
export function newId(prefix) {
  const bytes = crypto.randomBytes(12);
  let s = prefix;
  for (const b of bytes) s += ALPHABET[b % ALPHABET.length];
  return s;
}

export class Track {
  constructor(request) {
    this.sid = newId("TR_");
    this.cid = request.cid;
    this.name = request.name;
    this.type = request.type;
    this.source = request.source;
    this.width = request.width;
    this.height = request.height;
    this.encryption = request.encryption;
    this.stream = request.stream;
    this.mid = null; // media section of the publisher connection, once offered
    this.subscriptions = new Map(); // subscriber Participant -> Subscription
    this.history = null; // recent RTP for retransmissions, once media flows
    this.announced = false; // the publisher was told of a first subscriber
  }

  info() {
    return {
      sid: this.sid,
      type: this.type,
      name: this.name,
      muted: false,
      width: this.width,
      height: this.height,
      source: this.source,
      mimeType: this.type === TrackType.AUDIO ? "audio/opus" : "video/H264",
      mid: this.mid ?? "",
      encryption: this.encryption,
      stream: this.stream,
    };
  }

  toJSON() {
    return {
      sid: this.sid,
      cid: this.cid,
      name: this.name,
      source: TrackSource[this.source] ?? this.source,
      type: TrackType[this.type] ?? this.type,
      width: this.width,
      height: this.height,
      encryption: Encryption_Type[this.encryption] ?? this.encryption,
      mid: this.mid,
    };
  }
}

export class Participant {
  constructor({ room, identity, name = "", virtual = false, grant = {}, autoSubscribe = true }) {
    this.room = room;
    this.identity = identity;
    this.name = name;
    this.virtual = virtual;
    this.sid = newId("PA_");
    this.grant = {
      canPublish: grant.canPublish ?? true,
      canSubscribe: grant.canSubscribe ?? true,
      canPublishData: grant.canPublishData ?? true,
    };
    this.joinedAtMs = Date.now();
    this.state = virtual ? ParticipantInfo_State.ACTIVE : ParticipantInfo_State.JOINED;
    this.removed = false;
    this.version = 0;
    this.tracks = new Map(); // sid -> Track
    this.subscriptionPermission = null; // last SubscriptionPermission message
    // Real participants only:
    this.subscriberPrimary = true; // as its join response said
    this.turn = null; // the TURN server its join response named
    this.signal = null; // current signal connection
    this.publisher = null; // Leg answering the client's offers
    this.subscriber = null; // Leg offering the server's channels
    this.outbox = []; // [label, bytes] for the subscriber leg not made yet
    this.earlyCandidates = []; // publisher candidates that came before its offer
    this.graceTimer = null;
    this.cut = false; // its peer connections were closed on purpose
    this.chain = Promise.resolve(); // signal requests, handled one at a time
    this.offerId = 0;
    this.firSeq = 0;
    this.offerPending = null; // {iceRestart} of a subscriber offer due once the last one is answered
    this.autoSubscribe = autoSubscribe; // auto_subscribe of its join
    this.choices = new Map(); // track sid -> subscribe flag its UpdateSubscription requests set
    this.subscriptions = new Map(); // track sid -> Subscription, as a subscriber
    this.permitted = new Map(); // track sid -> last "allowed" it was told
    this.forwardLoss = 0; // percent of forwarded packets dropped on the way to it
  }

  // Each description carries a higher version, as LiveKit's do, so a
  // client may drop stale ones.
  info(state = this.state) {
    this.version++;
    return {
      version: this.version,
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      state,
      tracks: [...this.tracks.values()].map((t) => t.info()),
      joinedAt: BigInt(Math.floor(this.joinedAtMs / 1000)),
      joinedAtMs: BigInt(this.joinedAtMs),
      permission: { ...this.grant },
      isPublisher: this.tracks.size > 0,
      kind: ParticipantInfo_Kind.STANDARD,
    };
  }

  trackByMid(mid) {
    for (const t of this.tracks.values()) if (t.mid === mid) return t;
    return undefined;
  }

  // Whether the last subscription permission lets `who` (a participant, or
  // an identity) subscribe to the track `trackSid`. No permission sent yet:
  // everyone may, as in LiveKit. A track permission names its participant
  // by identity or by sid; an empty field names nobody.
  allows(who, trackSid) {
    const { identity, sid } = typeof who === "string" ? { identity: who, sid: undefined } : who;
    const perm = this.subscriptionPermission;
    if (!perm || perm.allParticipants) return true;
    return perm.trackPermissions.some(
      (tp) =>
        ((tp.participantIdentity !== "" && tp.participantIdentity === identity) ||
          (tp.participantSid !== "" && tp.participantSid === sid)) &&
        (tp.allTracks || tp.trackSids.includes(trackSid)),
    );
  }

  subscriptionBySsrc(ssrc) {
    for (const s of this.subscriptions.values()) if (s.ssrc === ssrc) return s;
    return undefined;
  }

  toJSON() {
    return {
      identity: this.identity,
      sid: this.sid,
      virtual: this.virtual,
      tracks: [...this.tracks.values()].map((t) => t.toJSON()),
    };
  }
}

// One published track forwarded to one subscriber: the send transceiver on
// the subscriber's connection and what went through it.
export class Subscription {
  constructor({ publisher, subscriber, track }) {
    this.publisher = publisher;
    this.subscriber = subscriber;
    this.track = track;
    this.transceiver = null; // once added to the subscriber connection
    this.negotiated = false; // the subscriber's answer took it
    this.refused = false; // the subscriber's answer rejected it
    this.closed = false;
    this.seen = 0; // packets that could be forwarded (the loss pattern counts these)
    this.stats = { packets: 0, bytes: 0, dropped: 0, retransmits: 0, plis: 0, firs: 0, nacks: 0 };
  }

  get ssrc() {
    return this.transceiver?.sender.ssrc;
  }

  // Spreads the drops evenly: with p percent, packet n is dropped when
  // floor((n + 1) p / 100) passes floor(n p / 100).
  dropNext(percent) {
    const n = this.seen++;
    return percent > 0 && Math.floor(((n + 1) * percent) / 100) > Math.floor((n * percent) / 100);
  }

  toJSON() {
    const sender = this.transceiver?.sender;
    return {
      sid: this.track.sid,
      from: this.publisher.identity,
      to: this.subscriber.identity,
      active: !this.closed,
      negotiated: this.negotiated,
      mid: this.transceiver?.mid ?? null,
      ssrc: sender?.ssrc ?? null,
      payloadType: sender?.codec?.payloadType ?? null,
      ...this.stats,
    };
  }
}

export class Room {
  constructor(name) {
    this.name = name;
    this.sid = newId("RM_");
    this.createdMs = Date.now();
    this.participants = new Map(); // identity -> Participant
  }

  info() {
    return {
      sid: this.sid,
      name: this.name,
      creationTime: BigInt(Math.floor(this.createdMs / 1000)),
      creationTimeMs: BigInt(this.createdMs),
      numParticipants: this.participants.size,
      emptyTimeout: 300,
      departureTimeout: 20,
    };
  }

  others(p) {
    return [...this.participants.values()].filter((o) => o !== p);
  }
}

export class Rooms {
  constructor() {
    this.byName = new Map();
  }

  get(name) {
    let room = this.byName.get(name);
    if (!room) {
      room = new Room(name);
      this.byName.set(name, room);
    }
    return room;
  }

  *participants() {
    for (const room of this.byName.values()) yield* room.participants.values();
  }

  // The participant with that identity (in that room, when given); the one
  // that joined last when several rooms hold the identity.
  byIdentity(identity, room) {
    let found;
    for (const p of this.participants()) {
      if (p.identity !== identity || (room !== undefined && p.room.name !== room)) continue;
      if (!found || p.joinedAtMs >= found.joinedAtMs) found = p;
    }
    return found;
  }

  bySid(sid) {
    for (const p of this.participants()) if (p.sid === sid) return p;
    return undefined;
  }
}
