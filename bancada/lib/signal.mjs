// One signal WebSocket of a participant: binary frames carry protobuf
// SignalRequest in and SignalResponse out. A connection that sends nothing
// for the ping time-out is closed, as a LiveKit server closes a silent client.
import http from "node:http";
import { SignalRequest, SignalResponse } from "@livekit/protocol";

export class SignalConnection {
  // hooks: onRequest(SignalRequest), onClosed(why), log(text)
  constructor(ws, timeoutMs, hooks) {
    this.ws = ws;
    this.hooks = hooks;
    this.timeoutMs = timeoutMs;
    this.open = true;
    this.why = null;
    this.timer = null;
    ws.on("message", (data, isBinary) => {
      if (!this.open) return;
      this.touch();
      if (!isBinary) return hooks.log(`text frame ignored (${data.length} bytes)`);
      let req;
      try {
        req = SignalRequest.fromBinary(new Uint8Array(data));
      } catch (e) {
        return hooks.log(`undecodable signal request: ${e.message}`);
      }
      hooks.onRequest(req);
    });
    ws.on("close", () => this.finish("closed"));
    ws.on("error", (e) => hooks.log(`signal socket: ${e.message}`));
    this.touch();
  }

  touch() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.shut("ping-timeout"), this.timeoutMs);
  }

  // message: the SignalResponse oneof, {case, value}.
  send(message) {
    if (!this.open) return false;
    this.ws.send(new SignalResponse({ message }).toBinary());
    return true;
  }

  // Ends the connection from the server side. The slot counts as free at
  // once; an abrupt end sends no close frame (a dead link), a clean one
  // lets queued messages go first.
  shut(why, { abrupt = false } = {}) {
    if (!this.open) return;
    this.finish(why);
    if (abrupt) {
      this.ws.terminate();
    } else {
      this.ws.close(1000);
      setTimeout(() => this.ws.terminate(), 500).unref();
    }
  }

  finish(why) {
    if (!this.open) return;
    this.open = false;
    this.why = why;
    clearTimeout(this.timer);
    this.hooks.onClosed(why);
  }
}

// A plain HTTP answer on a socket that asked for an upgrade.
export function refuseUpgrade(socket, status, body, headers = {}) {
  const lines = [
    `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? "Error"}`,
    "Content-Type: text/plain; charset=utf-8",
    `Content-Length: ${Buffer.byteLength(body)}`,
    "Connection: close",
    ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
  ];
  socket.end(lines.join("\r\n") + "\r\n\r\n" + body);
  setTimeout(() => socket.destroy(), 1000).unref();
}

// A single SignalResponse sent on a socket that is not a participant's.
export function sendOnce(ws, message) {
  ws.send(new SignalResponse({ message }).toBinary());
}
