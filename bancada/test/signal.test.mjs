// The signalling side of the server, driven through its JSON-lines control
// and a `ws` client speaking protobuf.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ClientConfigSetting,
  DisconnectReason,
  LeaveRequest_Action,
  ParticipantInfo_State,
  SignalTarget,
} from "@livekit/protocol";
import { SignalClient, dial, joinQuery, startSala } from "../lib/harness.mjs";

let sala;
before(async () => {
  sala = await startSala();
});
after(async () => {
  assert.equal(await sala.stop(), 0);
});

let rooms = 0;
const newRoom = () => `sala-${++rooms}`;
const resumeQuery = (sid) => joinQuery(`&reconnect=1&sid=${sid}`);
const closedEvent = (identity, why) =>
  sala.event((e) => e.t === "signal_closed" && e.identity === identity && (!why || e.why === why), `${identity} signal closed`);

async function validate(token, query = joinQuery()) {
  const res = await fetch(`${sala.http}/rtc/validate?${query}`, {
    headers: token ? { Authorization: `Bearer ${token}` } : {},
  });
  return [res.status, await res.text()];
}

test("validate answers", async () => {
  const room = newRoom();
  const good = await sala.token("agente", room);
  const expired = await sala.token("agente", room, { ttl: -5 });
  assert.deepEqual(await validate(good), [200, "success"]);
  assert.deepEqual(await validate(expired), [401, "invalid token: token expired"]);
  assert.deepEqual(await validate(null), [401, "invalid token: no token"]);
  assert.deepEqual(await validate(good, resumeQuery("PA_unknown")), [404, "participant not found"]);

  await sala.cmd({ t: "refuse_joins", count: 1, status: 503 });
  assert.equal((await validate(good))[0], 503);
  await sala.cmd({ t: "refuse_joins", count: 0 });

  await sala.cmd({ t: "config", validateStatus: 401 });
  assert.equal((await validate(good))[0], 401);
  await sala.cmd({ t: "config", validateStatus: null });
  await sala.event((e) => e.t === "validate" && e.status === 401 && e.identity === "agente", "validate event");
});

test("bad tokens are refused with 401 and no upgrade", async () => {
  const room = newRoom();
  const cases = [
    ["missing", null],
    ["expired", await sala.token("agente", room, { ttl: -1 })],
    ["wrong secret", await sala.token("agente", room, { secret: "not-the-server-secret" })],
    ["no join grant", await sala.token("agente", room, { roomJoin: false })],
  ];
  for (const [name, token] of cases) {
    const r = await dial(sala, token);
    assert.equal(r.ws, undefined, name);
    assert.equal(r.status, 401, name);
    assert.match(r.body, /^invalid token: /, name);
  }
  const ev = await sala.event((e) => e.t === "connect" && e.status === 401 && e.auth === null, "connect event");
  assert.equal(ev.reconnect, false);
});

test("join response: room, self, others, ping values, then the subscriber offer", async () => {
  const room = newRoom();
  await sala.cmd({ t: "config", pingInterval: 7, pingTimeout: 9 });
  await sala.cmd({ t: "virtual_join", room, identity: "tarumo", name: "Tarumo" });
  const first = await SignalClient.join(sala, "ajudante", room);
  const c = await SignalClient.join(sala, "agente", room);
  await sala.cmd({ t: "config", pingInterval: 10, pingTimeout: 20 });
  const j = c.joinResponse;
  assert.equal(j.room.name, room);
  assert.match(j.room.sid, /^RM_/);
  assert.equal(j.participant.identity, "agente");
  assert.match(j.participant.sid, /^PA_/);
  assert.deepEqual(j.otherParticipants.map((p) => p.identity).sort(), ["ajudante", "tarumo"]);
  assert.equal(j.pingInterval, 7);
  assert.equal(j.pingTimeout, 9);
  assert.equal(j.subscriberPrimary, true);
  assert.equal(j.serverInfo.protocol, 17);
  assert.deepEqual(j.iceServers, []);
  assert.equal(j.clientConfiguration.forceRelay, ClientConfigSetting.UNSET);
  const offer = await c.next("offer");
  assert.equal(offer.type, "offer");
  assert.match(offer.sdp, /m=application .* webrtc-datachannel/);
  for (const line of offer.sdp.split("\r\n").filter((l) => l.startsWith("a=candidate:"))) {
    assert.equal(line.split(" ")[4], "127.0.0.1");
  }
  const ev = await sala.event((e) => e.t === "connect" && e.identity === "agente", "connect event");
  assert.deepEqual(ev.query, [
    ["version", "2.20.0"],
    ["protocol", "17"],
    ["auto_subscribe", "1"],
    ["sdk", "cpp"],
    ["os", "windows"],
  ]);
  assert.equal(ev.auth, "Bearer …");
  assert.equal(ev.sid, j.participant.sid);
  const update = await first.next("update", (u) => u.participants[0].identity === "agente");
  assert.equal(update.participants[0].state, ParticipantInfo_State.JOINED);
  await c.close();
  await first.close();
});

test("with TURN the join carries the server as the only ICE server and forces relay", async () => {
  const turn = { urls: ["turn:127.0.0.1:3478?transport=udp"], username: "u", credential: "p" };
  await sala.cmd({ t: "config", turn, subscriberPrimary: false });
  const c = await SignalClient.join(sala, "agente", newRoom());
  await sala.cmd({ t: "config", turn: null, subscriberPrimary: true });
  assert.deepEqual(c.joinResponse.iceServers.map((s) => ({ ...s })), [{ ...turn }]);
  assert.equal(c.joinResponse.clientConfiguration.forceRelay, ClientConfigSetting.ENABLED);
  assert.equal(c.joinResponse.subscriberPrimary, false);
  await c.close();
});

test("virtual participants come and go in participant updates", async () => {
  const room = newRoom();
  const c = await SignalClient.join(sala, "agente", room);
  const { sid } = await sala.cmd({ t: "virtual_join", room, identity: "tarumo" });
  const came = await c.next("update", (u) => u.participants[0].identity === "tarumo");
  assert.equal(came.participants[0].sid, sid);
  assert.equal(came.participants[0].state, ParticipantInfo_State.ACTIVE);
  await sala.cmd({ t: "virtual_leave", identity: "tarumo" });
  const went = await c.next("update", (u) => u.participants[0].state === ParticipantInfo_State.DISCONNECTED);
  assert.equal(went.participants[0].identity, "tarumo");
  const { participants } = await sala.cmd({ t: "participants", room });
  assert.deepEqual(participants.map((p) => [p.identity, p.virtual]), [["agente", false]]);
  await c.close();
});

test("ping is answered with pong, ping_req with pong_resp", async () => {
  const c = await SignalClient.join(sala, "agente", newRoom());
  const before = BigInt(Date.now());
  c.send("ping", 123n);
  const pong = await c.next("pong");
  assert.ok(pong >= before && pong <= BigInt(Date.now()), "pong carries the server's time");
  c.send("pingReq", { timestamp: 456n, rtt: 12n });
  const resp = await c.next("pongResp");
  assert.equal(resp.lastPingTimestamp, 456n);
  assert.ok(resp.timestamp >= before);
  await c.close();
});

test("a silent signal connection is closed after the ping time-out; the participant stays", async () => {
  const room = newRoom();
  await sala.cmd({ t: "config", pingTimeout: 0.3 });
  const c = await SignalClient.join(sala, "mudo", room);
  await sala.cmd({ t: "config", pingTimeout: 20 });
  await c.closed;
  await closedEvent("mudo", "ping-timeout");
  const { participants } = await sala.cmd({ t: "participants", room });
  assert.deepEqual(participants.map((p) => p.identity), ["mudo"]);
});

test("leave command: the LeaveRequest as asked, closing only when told", async () => {
  const room = newRoom();
  const watcher = await SignalClient.join(sala, "ajudante", room);
  const c = await SignalClient.join(sala, "agente", room);
  const regions = [{ region: "sa", url: "wss://sa.example", distance: 10 }];
  await sala.cmd({ t: "leave", identity: "agente", action: "RECONNECT", reason: "STATE_MISMATCH", regions });
  const l1 = await c.next("leave");
  assert.equal(l1.action, LeaveRequest_Action.RECONNECT);
  assert.equal(l1.reason, DisconnectReason.STATE_MISMATCH);
  assert.equal(l1.canReconnect, true);
  assert.equal(l1.regions.regions[0].url, "wss://sa.example");
  c.send("ping", 1n); // still open
  await c.next("pong");

  await sala.cmd({ t: "leave", identity: "agente", action: "DISCONNECT", reason: "ROOM_CLOSED" });
  const l2 = await c.next("leave", (l) => l.action === LeaveRequest_Action.DISCONNECT);
  assert.equal(l2.reason, DisconnectReason.ROOM_CLOSED);
  assert.equal(l2.canReconnect, false);
  await c.closed;
  const gone = await watcher.next("update", (u) => u.participants[0].identity === "agente" && u.participants[0].state === ParticipantInfo_State.DISCONNECTED);
  assert.equal(gone.participants[0].disconnectReason, DisconnectReason.ROOM_CLOSED);
  await sala.event((e) => e.t === "left" && e.identity === "agente" && e.reason === "ROOM_CLOSED", "left event");
  await watcher.close();
});

test("a client leave removes the participant at once", async () => {
  const room = newRoom();
  const watcher = await SignalClient.join(sala, "ajudante", room);
  const c = await SignalClient.join(sala, "agente", room);
  c.send("leave", { reason: DisconnectReason.CLIENT_INITIATED, action: LeaveRequest_Action.DISCONNECT });
  await watcher.next("update", (u) => u.participants[0].state === ParticipantInfo_State.DISCONNECTED);
  await sala.event((e) => e.t === "left" && e.identity === "agente" && e.reason === "CLIENT_INITIATED", "left event");
  await c.closed;
  await watcher.close();
});

test("resume after a dropped signal keeps the sid and answers with ReconnectResponse", async () => {
  const room = newRoom();
  const c = await SignalClient.join(sala, "agente", room);
  const sid = c.joinResponse.participant.sid;
  await sala.cmd({ t: "drop_signal", identity: "agente" });
  await c.closed;
  await closedEvent("agente", "dropped");
  const r = await dial(sala, await sala.token("agente", room), resumeQuery(sid));
  const again = new SignalClient(r.ws);
  const reconnect = await again.next("reconnect");
  assert.deepEqual(reconnect.iceServers, []);
  const ev = await sala.event((e) => e.t === "connect" && e.reconnect && e.status === 101, "connect event");
  assert.equal(ev.sid, sid);
  assert.equal(ev.query.find(([k]) => k === "reconnect")[1], "1");
  const { participants } = await sala.cmd({ t: "participants", room });
  assert.deepEqual(participants.map((p) => p.sid), [sid]);
  await again.close();
});

test("turn set after the join reaches a resume's ReconnectResponse; trickled candidates are reported", async () => {
  const room = newRoom();
  const identity = "retomada-com-turn";
  const c = await SignalClient.join(sala, identity, room);
  const sid = c.joinResponse.participant.sid;
  assert.deepEqual(c.joinResponse.iceServers, []);
  const turn = { urls: ["turn:127.0.0.1:3478?transport=udp"], username: "u2", credential: "p2" };
  await sala.cmd({ t: "config", turn });
  await sala.cmd({ t: "drop_signal", identity });
  await c.closed;
  const r = await dial(sala, await sala.token(identity, room), resumeQuery(sid));
  const again = new SignalClient(r.ws);
  const reconnect = await again.next("reconnect");
  await sala.cmd({ t: "config", turn: null });
  assert.deepEqual(reconnect.iceServers.map((s) => ({ ...s })), [{ ...turn }]);
  assert.equal(reconnect.clientConfiguration.forceRelay, ClientConfigSetting.ENABLED);

  const candidate = "candidate:1 1 udp 16777215 127.0.0.1 50000 typ relay raddr 127.0.0.1 rport 40000";
  again.send("trickle", { candidateInit: JSON.stringify({ candidate, sdpMid: "0" }), target: SignalTarget.PUBLISHER });
  const ev = await sala.event((e) => e.t === "candidate" && e.identity === identity, "candidate event");
  assert.deepEqual({ target: ev.target, candidate: ev.candidate }, { target: "publisher", candidate });
  await again.close();
});

test("forced resume refusals: status and header as set, then accepted", async () => {
  const room = newRoom();
  const c = await SignalClient.join(sala, "agente", room);
  const sid = c.joinResponse.participant.sid;
  await c.close();
  await closedEvent("agente");
  const token = await sala.token("agente", room);
  const cases = [
    [{ count: 1 }, 403, "vaga_ocupada"],
    [{ count: 1, header: null }, 403, undefined],
    [{ count: 1, header: "VAGA_OCUPADA " }, 403, "VAGA_OCUPADA"], // HTTP trims the value
    [{ count: 1, status: 409 }, 409, "vaga_ocupada"],
  ];
  for (const [cmd, status, header] of cases) {
    await sala.cmd({ t: "refuse_resumes", ...cmd });
    const r = await dial(sala, token, resumeQuery(sid));
    assert.equal(r.status, status, JSON.stringify(cmd));
    assert.equal(r.headers["x-vexa-retomada"], header, JSON.stringify(cmd));
  }
  const ok = await dial(sala, token, resumeQuery(sid));
  const again = new SignalClient(ok.ws);
  await again.next("reconnect");
  await again.close();
});

test("a resume while the old connection is still open meets the occupied slot, freed soon after", async () => {
  const room = newRoom();
  const c = await SignalClient.join(sala, "agente", room);
  const sid = c.joinResponse.participant.sid;
  const token = await sala.token("agente", room);
  const r = await dial(sala, token, resumeQuery(sid));
  assert.equal(r.status, 403);
  assert.equal(r.headers["x-vexa-retomada"], "vaga_ocupada");
  await c.closed; // the server let the old connection go
  await closedEvent("agente", "slot-released");
  const ok = await dial(sala, token, resumeQuery(sid));
  await new SignalClient(ok.ws).next("reconnect");
  ok.ws.close();
});

test("a resume naming an unknown sid is told to reconnect", async () => {
  const r = await dial(sala, await sala.token("agente", newRoom()), resumeQuery("PA_nobody"));
  const c = new SignalClient(r.ws);
  const leave = await c.next("leave");
  assert.equal(leave.action, LeaveRequest_Action.RECONNECT);
  await c.closed;
});

test("forced join refusals and joins never answered", async () => {
  const room = newRoom();
  await sala.cmd({ t: "refuse_joins", count: 1, status: 503 });
  const refused = await dial(sala, await sala.token("agente", room));
  assert.equal(refused.status, 503);
  await sala.cmd({ t: "drop_join", count: 1 });
  const silent = await dial(sala, await sala.token("agente", room));
  assert.ok(silent.ws, "the WebSocket is accepted");
  const { participants } = await sala.cmd({ t: "participants", room });
  assert.deepEqual(participants, []);
  silent.ws.close();
  await sala.cmd({ t: "delay_join", ms: 150 });
  const start = Date.now();
  const late = await SignalClient.join(sala, "agente", room);
  await sala.cmd({ t: "delay_join", ms: 0 });
  assert.ok(Date.now() - start >= 150);
  await late.close();
});

test("a fresh join with an identity present replaces the old participant", async () => {
  const room = newRoom();
  const watcher = await SignalClient.join(sala, "ajudante", room);
  const old = await SignalClient.join(sala, "agente", room);
  const fresh = await SignalClient.join(sala, "agente", room);
  const leave = await old.next("leave");
  assert.equal(leave.reason, DisconnectReason.DUPLICATE_IDENTITY);
  await old.closed;
  const oldSid = old.joinResponse.participant.sid;
  const newSid = fresh.joinResponse.participant.sid;
  assert.notEqual(newSid, oldSid);
  await watcher.next("update", (u) => u.participants[0].sid === oldSid && u.participants[0].state === ParticipantInfo_State.DISCONNECTED);
  await watcher.next("update", (u) => u.participants[0].sid === newSid);
  await fresh.close();
  await watcher.close();
});

test("subscription permissions are stored and reported", async () => {
  const c = await SignalClient.join(sala, "agente", newRoom());
  c.send("subscriptionPermission", {
    allParticipants: false,
    trackPermissions: [{ participantIdentity: "tarumo", allTracks: true }],
  });
  const ev = await sala.event((e) => e.t === "permission" && e.identity === "agente", "permission event");
  assert.deepEqual(ev.permission, { trackPermissions: [{ participantIdentity: "tarumo", allTracks: true }] });
  const { permission } = await sala.cmd({ t: "permissions", identity: "agente" });
  assert.deepEqual(permission, ev.permission);
  await c.close();
});
