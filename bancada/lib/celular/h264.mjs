// RFC 6184 depacketizer (packetization mode 1: single NAL units, STAP-A,
// FU-A) that gathers RTP packets into access units by timestamp and marker
// bit, and writes each one in Annex B form with four-byte start codes.
// An access unit touched by a sequence gap or a malformed payload is not
// handed on: it is reported as lost, so the receiver can ask for a key frame.
const START = Buffer.from([0, 0, 0, 1]);
const STAP_A = 24;
const FU_A = 28;

export const Loss = Object.freeze({
  GAP: "gap",
  FU: "fu", // a fragment without its start or end
  MALFORMED: "malformed",
  UNSUPPORTED: "unsupported", // STAP-B, MTAP, FU-B or a reserved type
});

// Signed distance between two 16-bit sequence numbers.
const seqDistance = (from, to) => {
  const d = (to - from) & 0xffff;
  return d >= 0x8000 ? d - 0x10000 : d;
};

export class Depacketizer {
  // onUnit({timestamp, data, nalTypes, keyframe}); onLoss({timestamp, why})
  constructor({ onUnit, onLoss }) {
    this.onUnit = onUnit;
    this.onLoss = onLoss;
    this.lastSeq = null;
    this.unit = null; // {timestamp, nals, broken}
    this.fu = null; // fragments of the NAL unit being rebuilt
    this.late = 0; // packets older than one already seen, dropped
  }

  // rtp: {sequenceNumber, timestamp, marker, payload}
  push({ sequenceNumber, timestamp, marker, payload }) {
    let gap = false;
    if (this.lastSeq !== null) {
      const d = seqDistance(this.lastSeq, sequenceNumber);
      if (d <= 0) {
        this.late++;
        return;
      }
      gap = d > 1;
    }
    this.lastSeq = sequenceNumber;
    if (gap) {
      // The lost packets belonged to the unit in progress, to units in
      // between, or to the head of this one: none of them is whole.
      if (this.unit) this.unit.broken ??= Loss.GAP;
      this.fu = null;
    }
    if (this.unit && this.unit.timestamp !== timestamp) this.finish();
    if (!this.unit) this.unit = { timestamp, nals: [], broken: gap ? Loss.GAP : null };
    this.take(Buffer.from(payload.buffer, payload.byteOffset, payload.length));
    if (marker) this.finish();
  }

  take(p) {
    const u = this.unit;
    if (p.length === 0) return void (u.broken ??= Loss.MALFORMED);
    const type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      if (this.fu) this.breakFu();
      u.nals.push(p);
    } else if (type === STAP_A) {
      if (this.fu) this.breakFu();
      for (let i = 1; i < p.length;) {
        if (i + 2 > p.length) return void (u.broken ??= Loss.MALFORMED);
        const size = p.readUInt16BE(i);
        if (size === 0 || i + 2 + size > p.length) return void (u.broken ??= Loss.MALFORMED);
        u.nals.push(p.subarray(i + 2, i + 2 + size));
        i += 2 + size;
      }
    } else if (type === FU_A) {
      if (p.length < 3) return void (u.broken ??= Loss.MALFORMED);
      const start = (p[1] & 0x80) !== 0;
      const end = (p[1] & 0x40) !== 0;
      if (start) {
        if (this.fu) this.breakFu();
        this.fu = [Buffer.from([(p[0] & 0xe0) | (p[1] & 0x1f)])];
      } else if (!this.fu) {
        return void (u.broken ??= Loss.FU);
      }
      this.fu.push(p.subarray(2));
      if (end) {
        u.nals.push(Buffer.concat(this.fu));
        this.fu = null;
      }
    } else {
      u.broken ??= Loss.UNSUPPORTED;
    }
  }

  breakFu() {
    this.fu = null;
    this.unit.broken ??= Loss.FU;
  }

  finish() {
    const u = this.unit;
    this.unit = null;
    if (this.fu) {
      this.fu = null;
      u.broken ??= Loss.FU;
    }
    if (u.broken || u.nals.length === 0) {
      this.onLoss({ timestamp: u.timestamp, why: u.broken ?? Loss.MALFORMED });
      return;
    }
    const nalTypes = u.nals.map((n) => n[0] & 0x1f);
    const data = Buffer.concat(u.nals.flatMap((n) => [START, n]));
    this.onUnit({ timestamp: u.timestamp, data, nalTypes, keyframe: nalTypes.includes(5) });
  }
}
