// The phone's signal connection: one WebSocket to /rtc carrying protobuf
// SignalRequest out and SignalResponse in, kept alive with pings.
import WebSocket from "ws";
import { SignalRequest, SignalResponse } from "@livekit/protocol";

// What a phone app's client library announces when it joins.
export const JOIN_QUERY = "version=2.20.0&protocol=17&auto_subscribe=1&sdk=android&os=android";

export class SignalError extends Error {
  constructor(kind, detail) {
    super(`signal: ${kind}${detail ? ` (${detail})` : ""}`);
    this.kind = kind;
  }
}

export class PhoneSignal {
  // Resolves once the upgrade is accepted. hooks: onMessage({case, value}),
  // onClosed(why).
  static connect(url, token, hooks, { timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const base = url.replace(/\/+$/, "").replace(/^http/, "ws");
      const ws = new WebSocket(`${base}/rtc?${JOIN_QUERY}`, { headers: { Authorization: `Bearer ${token}` } });
      const s = new PhoneSignal(ws, hooks);
      const timer = setTimeout(() => {
        ws.terminate();
        reject(new SignalError("timeout"));
      }, timeoutMs);
      ws.on("unexpected-response", (_req, res) => {
        clearTimeout(timer);
        reject(new SignalError("refused", `HTTP ${res.statusCode}`));
        res.resume();
        ws.terminate();
      });
      ws.on("open", () => {
        clearTimeout(timer);
        resolve(s);
      });
      ws.on("error", (e) => {
        clearTimeout(timer);
        reject(new SignalError("socket", e.message));
      });
    });
  }

  constructor(ws, hooks) {
    this.ws = ws;
    this.hooks = hooks;
    this.open = true;
    this.ping = null;
    this.lastPong = Date.now();
    this.rtt = 0;
    ws.on("message", (data, isBinary) => {
      if (!isBinary) return;
      let res;
      try {
        res = SignalResponse.fromBinary(new Uint8Array(data));
      } catch {
        return;
      }
      if (res.message.case === "pong" || res.message.case === "pongResp") this.onPong(res.message);
      hooks.onMessage(res.message);
    });
    ws.on("close", () => this.closed("closed"));
    ws.on("error", () => {});
  }

  onPong({ case: kind, value }) {
    const now = Date.now();
    this.lastPong = now;
    if (kind === "pongResp") this.rtt = Math.max(0, now - Number(value.lastPingTimestamp));
  }

  // Pings every interval; a connection that answers nothing for the
  // time-out is given up, as the server gives up on a silent client.
  keepAlive(intervalS, timeoutS) {
    clearInterval(this.ping);
    this.lastPong = Date.now();
    this.ping = setInterval(
      () => {
        if (Date.now() - this.lastPong > timeoutS * 1000) {
          this.ws.terminate();
          this.closed("ping-timeout");
          return;
        }
        const now = BigInt(Date.now());
        this.send("ping", now);
        this.send("pingReq", { timestamp: now, rtt: BigInt(this.rtt) });
      },
      Math.max(1, intervalS) * 1000,
    );
    this.ping.unref?.();
  }

  send(kind, value) {
    if (!this.open || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(new SignalRequest({ message: { case: kind, value } }).toBinary());
    return true;
  }

  closed(why) {
    if (!this.open) return;
    this.open = false;
    clearInterval(this.ping);
    this.hooks.onClosed(why);
  }

  close() {
    const done = new Promise((resolve) => {
      if (this.ws.readyState === WebSocket.CLOSED) resolve();
      else this.ws.once("close", resolve);
    });
    this.closed("left");
    this.ws.close(1000);
    setTimeout(() => this.ws.terminate(), 500).unref();
    return done;
  }
}
