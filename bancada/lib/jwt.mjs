// Access tokens as LiveKit issues them: HS256 JWTs whose issuer is the API
// key, subject the participant identity, and whose `video` claim holds the
// room grant. Written on node:crypto so the bench does not share a JWT
// library (and its bugs) with anything it tests.
import crypto from "node:crypto";

const b64url = (buf) => Buffer.from(buf).toString("base64url");
const fromB64url = (s) => Buffer.from(s, "base64url");

export function newCredentials() {
  return {
    apiKey: "API" + crypto.randomBytes(6).toString("hex"),
    secret: crypto.randomBytes(32).toString("base64url"),
  };
}

export function sign(claims, secret) {
  const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = b64url(JSON.stringify(claims));
  const mac = crypto.createHmac("sha256", secret).update(`${head}.${body}`).digest();
  return `${head}.${body}.${b64url(mac)}`;
}

// The claims LiveKit puts in a join token. ttl in seconds; a negative ttl
// gives a token that has already expired; roomJoin false, one without the
// grant to join.
export function accessToken(
  { apiKey, secret },
  { identity, room, name, ttl = 600, roomJoin = true, canPublish = true, canSubscribe = true, canPublishData = true },
  nowSeconds = Math.floor(Date.now() / 1000),
) {
  const claims = {
    iss: apiKey,
    sub: identity,
    nbf: nowSeconds,
    exp: nowSeconds + ttl,
    video: { room, roomJoin, canPublish, canSubscribe, canPublishData },
  };
  if (name !== undefined) claims.name = name;
  return sign(claims, secret);
}

// Checks a token against the server's key pair. Gives {claims} or {error}
// with a short text meant for an HTTP 401 body.
export function verify(token, { apiKey, secret }, nowSeconds = Date.now() / 1000) {
  if (typeof token !== "string" || token === "") return { error: "no token" };
  const parts = token.split(".");
  if (parts.length !== 3) return { error: "malformed token" };
  let head, claims;
  try {
    head = JSON.parse(fromB64url(parts[0]).toString("utf8"));
    claims = JSON.parse(fromB64url(parts[1]).toString("utf8"));
  } catch {
    return { error: "malformed token" };
  }
  if (head?.alg !== "HS256") return { error: "unsupported algorithm" };
  if (claims?.iss !== apiKey) return { error: "unknown api key" };
  const want = crypto.createHmac("sha256", secret).update(`${parts[0]}.${parts[1]}`).digest();
  const got = fromB64url(parts[2]);
  if (got.length !== want.length || !crypto.timingSafeEqual(got, want)) {
    return { error: "invalid signature" };
  }
  if (typeof claims.exp !== "number" || claims.exp <= nowSeconds) return { error: "token expired" };
  if (typeof claims.nbf === "number" && claims.nbf > nowSeconds + 1) {
    return { error: "token not valid yet" };
  }
  if (typeof claims.sub !== "string" || claims.sub === "") return { error: "no identity" };
  const video = claims.video;
  if (!video || video.roomJoin !== true || typeof video.room !== "string" || video.room === "") {
    return { error: "no room join grant" };
  }
  return { claims };
}
