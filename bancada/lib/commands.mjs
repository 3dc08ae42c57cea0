// The commands a test sends on stdin, one JSON object a line. Each returns
// the extra fields of its "ok" reply, or throws for an "error" reply.
const need = (m, ...keys) => {
  for (const k of keys) {
    if (m[k] === undefined || m[k] === null) throw new Error(`missing ${k}`);
  }
};

const count = (m) => {
  need(m, "count");
  if (!Number.isInteger(m.count) || m.count < 0) throw new Error("count must be a whole number");
  return m.count;
};

export const commands = {
  config(s, m) {
    s.configure(m);
    return {};
  },
  token(s, m) {
    need(m, "identity", "room");
    return { token: s.token(m) };
  },
  virtual_join(s, m) {
    need(m, "room", "identity");
    return { sid: s.virtualJoin(m) };
  },
  virtual_leave(s, m) {
    need(m, "identity");
    s.virtualLeave(m);
    return {};
  },
  virtual_send(s, m) {
    need(m, "from");
    return { delivered: s.virtualSend(m) };
  },
  raw_send(s, m) {
    need(m, "to", "base64");
    s.rawSend(m);
    return {};
  },
  drop_signal(s, m) {
    need(m, "identity");
    s.dropSignal(m);
    return {};
  },
  refuse_resumes(s, m) {
    s.control.refuseResumes = {
      count: count(m),
      status: m.status ?? 403,
      header: m.header === undefined ? "vaga_ocupada" : m.header,
    };
    return {};
  },
  refuse_joins(s, m) {
    s.control.refuseJoins = { count: count(m), status: m.status ?? 503 };
    return {};
  },
  leave(s, m) {
    need(m, "identity");
    s.leave(m);
    return {};
  },
  delay_join(s, m) {
    need(m, "ms");
    s.control.delayJoinMs = m.ms;
    return {};
  },
  drop_join(s, m) {
    s.control.dropJoins = count(m);
    return {};
  },
  async cut_ice(s, m) {
    need(m, "identity");
    await s.cutIce(m);
    return {};
  },
  async send_rtcp(s, m) {
    need(m, "identity", "kind");
    return await s.sendRtcp(m);
  },
  participants(s, m) {
    need(m, "room");
    return { participants: s.participants(m) };
  },
  permissions(s, m) {
    need(m, "identity");
    return { permission: s.permission(m) };
  },
  track_stats(s, m) {
    need(m, "identity");
    return { tracks: s.trackStats(m) };
  },
  forward_stats(s, m) {
    need(m, "identity");
    return { forwards: s.forwardStats(m) };
  },
  forward_loss(s, m) {
    need(m, "identity", "percent");
    s.forwardLoss(m);
    return {};
  },
};

// Runs one command line; the reply always carries the command's id.
export async function run(server, line) {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return { t: "error", id: null, message: "not JSON" };
  }
  const id = m?.id ?? null;
  const fn = commands[m?.t];
  if (!fn) return { t: "error", id, message: `unknown command ${m?.t}` };
  try {
    return { t: "ok", id, ...(await fn(server, m)) };
  } catch (e) {
    return { t: "error", id, message: e.message };
  }
}
