// Room state: rooms by name, participants by identity, their published
// tracks and the last subscription permission each one sent.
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
  constructor({ room, identity, name = "", virtual = false, grant = {} }) {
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

  // Whether the last subscription permission lets `identity` subscribe to
  // the track `sid` (no permission sent yet: everyone may, as in LiveKit).
  allows(identity, sid) {
    const perm = this.subscriptionPermission;
    if (!perm || perm.allParticipants) return true;
    return perm.trackPermissions.some(
      (tp) => tp.participantIdentity === identity && (tp.allTracks || tp.trackSids.includes(sid)),
    );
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
