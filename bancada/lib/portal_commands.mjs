// The portal's JSON-lines commands. Each takes ctx ({sala, portal, …}) and
// the command, and returns the extra fields of its "ok" reply or throws.
const pick = (m, keys) => Object.fromEntries(keys.filter((k) => m[k] !== undefined).map((k) => [k, m[k]]));

const TICKET_OPTIONS = [
  "phoneIdentity",
  "phoneName",
  "video",
  "room",
  "agentIdentity",
  "help",
  "refuse",
  "validMs",
  "linkName",
  "linkServer",
  "answer",
];
const LEASE_SETTINGS = ["answer", "delayMs", "fim", "controleLiberado", "rodadaAtual", "porMs"];

// Fields of a command that are neither its own nor the envelope's.
function unknownKeys(m, allowed) {
  const extra = Object.keys(m).filter((k) => k !== "t" && k !== "id" && !allowed.includes(k));
  if (extra.length > 0) throw new Error(`unknown field ${extra[0]}`);
}

export const portalCommands = {
  portal_ticket(ctx, m) {
    unknownKeys(m, TICKET_OPTIONS);
    return ctx.portal.issue(pick(m, TICKET_OPTIONS));
  },
  portal_lease(ctx, m) {
    unknownKeys(m, [...LEASE_SETTINGS, "help"]);
    return { lease: ctx.portal.setLease(pick(m, LEASE_SETTINGS), m.help) };
  },
  portal_refuse(ctx, m) {
    unknownKeys(m, ["codigo", "status", "erro"]);
    if (m.codigo === undefined) throw new Error("missing codigo");
    ctx.portal.refuseNextExchange(m);
    return {};
  },
  portal_records(ctx, m) {
    unknownKeys(m, ["help"]);
    return ctx.portal.records(m.help);
  },
};
