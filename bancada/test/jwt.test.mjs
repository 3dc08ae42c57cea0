import { test } from "node:test";
import assert from "node:assert/strict";
import { accessToken, sign, verify } from "../lib/jwt.mjs";

// Made with base64 and `openssl dgst -sha256 -mac HMAC -macopt key:segredo`
// over the two first parts, not with the code under test.
const VECTOR =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." +
  "eyJpc3MiOiJBUElrZXkiLCJzdWIiOiJhZ2VudGUiLCJuYmYiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMDYwMCwidmlkZW8iOnsicm9vbSI6InNhbGEtMSIsInJvb21Kb2luIjp0cnVlfX0." +
  "Cy8f45fHJht5kTXNNa8aiwPs3BLoH_8y9t2bj2B3N84";
const KEYS = { apiKey: "APIkey", secret: "segredo" };
const NOW = 1700000100;

test("signs as HS256 over base64url JSON, byte for byte", () => {
  const claims = { iss: "APIkey", sub: "agente", nbf: 1700000000, exp: 1700000600, video: { room: "sala-1", roomJoin: true } };
  assert.equal(sign(claims, "segredo"), VECTOR);
});

test("a valid token gives its claims", () => {
  const { claims, error } = verify(VECTOR, KEYS, NOW);
  assert.equal(error, undefined);
  assert.equal(claims.sub, "agente");
  assert.equal(claims.video.room, "sala-1");
});

test("access tokens carry the LiveKit claims", () => {
  const token = accessToken(KEYS, { identity: "agente", room: "r", name: "Agente", ttl: 60, canPublishData: false }, NOW);
  const { claims } = verify(token, KEYS, NOW);
  assert.deepEqual(claims, {
    iss: "APIkey",
    sub: "agente",
    nbf: NOW,
    exp: NOW + 60,
    name: "Agente",
    video: { room: "r", roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: false },
  });
});

test("refusals", () => {
  const token = (claims, secret = "segredo") =>
    sign({ iss: "APIkey", sub: "agente", nbf: NOW - 10, exp: NOW + 60, video: { room: "r", roomJoin: true }, ...claims }, secret);
  const cases = [
    ["empty", "", "no token"],
    ["not three parts", "a.b", "malformed token"],
    ["bad JSON", "e30.bm9wZQ.AAAA", "malformed token"],
    ["wrong secret", token({}, "outro"), "invalid signature"],
    ["tampered", VECTOR.replace("Cy8f", "Cy8g"), "invalid signature"],
    ["other api key", token({ iss: "APIoutra" }), "unknown api key"],
    ["expired", token({ exp: NOW - 1 }), "token expired"],
    ["not yet valid", token({ nbf: NOW + 30 }), "token not valid yet"],
    ["no identity", token({ sub: "" }), "no identity"],
    ["no grant", token({ video: undefined }), "no room join grant"],
    ["grant without join", token({ video: { room: "r" } }), "no room join grant"],
    ["grant without room", token({ video: { roomJoin: true } }), "no room join grant"],
  ];
  for (const [name, t, want] of cases) {
    assert.equal(verify(t, KEYS, NOW).error, want, name);
  }
  const none = Buffer.from(JSON.stringify({ alg: "none" })).toString("base64url");
  assert.equal(verify(`${none}.${VECTOR.split(".")[1]}.`, KEYS, NOW).error, "unsupported algorithm");
});
