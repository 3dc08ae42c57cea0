// Compares our .proto definitions (a protoc descriptor set) with the published
// @livekit/protocol types: every field and enum value we define must carry the
// published number, name and type, and the messages of proto_test.cpp must
// encode to the same bytes there.
// Usage: node published_check.mjs <descriptor set> <node_modules dir>
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [setPath, modules] = process.argv.slice(2);
const req = createRequire(modules + "/");
const P = req("@livekit/protocol");
const { createRegistryFromDescriptors, FileDescriptorSet, proto3 } = req("@bufbuild/protobuf");

// Messages are exported as types; enums as plain objects carrying their type.
const published = new Map();
for (const v of Object.values(P)) {
  if (v && v.typeName) published.set(v.typeName, v);
  else if (v && typeof v === "object") {
    try { const e = proto3.getEnumType(v); published.set(e.typeName, e); } catch {}
  }
}

const set = FileDescriptorSet.fromBinary(readFileSync(setPath));
const ours = createRegistryFromDescriptors(set);

const problems = [];
let fields = 0, values = 0;
const typeOf = (f) =>
  f.kind === "scalar" ? `scalar:${f.T}` :
  f.kind === "map" ? `map:${f.K}:${f.V.kind}:${f.V.kind === "scalar" ? f.V.T : f.V.T.typeName}` :
  `${f.kind}:${f.T.typeName}`;

function checkEnum(name) {
  const o = ours.findEnum(name), p = published.get(name);
  if (!p) return problems.push(`enum ${name}: not published`);
  for (const v of o.values) {
    values++;
    const pv = p.values.find((x) => x.no === v.no);
    if (!pv || pv.name !== v.name) problems.push(`enum ${name} ${v.name}=${v.no}: published ${pv && pv.name}`);
  }
}

for (const file of set.file) {
  if (file.package !== "livekit") continue;
  const walk = (msgs, prefix) => {
    for (const m of msgs) {
      const name = `${prefix}.${m.name}`;
      const o = ours.findMessage(name), p = published.get(name);
      if (!p) { problems.push(`message ${name}: not published`); continue; }
      for (const f of o.fields.list()) {
        fields++;
        const pf = p.fields.find(f.no);
        const where = `${name}.${f.name} = ${f.no}`;
        if (!pf) { problems.push(`${where}: no such published field`); continue; }
        if (pf.name !== f.name) problems.push(`${where}: published name ${pf.name}`);
        if (typeOf(pf) !== typeOf(f)) problems.push(`${where}: type ${typeOf(f)}, published ${typeOf(pf)}`);
        if (!!pf.repeated !== !!f.repeated) problems.push(`${where}: repeated differs`);
        if (!!pf.opt !== !!f.opt) problems.push(`${where}: optional differs`);
        if ((pf.oneof && pf.oneof.name) !== (f.oneof && f.oneof.name)) problems.push(`${where}: oneof differs`);
        if (f.kind === "message" && !published.has(f.T.typeName)) problems.push(`${where}: type not published`);
      }
      for (const e of m.enumType) checkEnum(`${name}.${e.name}`);
      walk(m.nestedType.filter((n) => !n.options?.mapEntry), name);
    }
  };
  walk(file.messageType, "livekit");
  for (const e of file.enumType) checkEnum(`livekit.${e.name}`);
}

// The same messages as the C++ test, encoded by the published types.
const hex = (b) => Buffer.from(b).toString("hex");
const samples = [
  ["SignalRequest", { ping: "1700000000000" }, "7080d095ffbc31"],
  ["DataPacket", { user: { payload: "aGk=", topic: "tela", destinationIdentities: ["fone"] },
                   destinationIdentities: ["fone"], sequence: 1 },
   "1210" + "12026869" + "220474656c61" + "3204666f6e65" + "2a04666f6e65" + "800101"],
  ["SignalResponse", { leave: { canReconnect: true, reason: "SIGNAL_CLOSE", action: "RECONNECT" } },
   "4206080110091802"],
  ["SignalRequest", { trickle: { candidateInit: "cand", target: "SUBSCRIBER" } }, "1a080a0463616e641001"],
  ["SignalRequest", { subscriptionPermission: { trackPermissions: [{ participantIdentity: "fone", allTracks: true }] } },
   "5a0a120810012204666f6e65"],
  ["SignalRequest", { addTrack: { cid: "TR_a", name: "tela-do-pc", type: "VIDEO", width: 1920, height: 1080,
      source: "SCREEN_SHARE", layers: [{ quality: "HIGH", width: 1920, height: 1080 }],
      simulcastCodecs: [{ codec: "video/H264", cid: "TR_a" }], encryption: "GCM" } },
   "223c" + "0a0454525f61" + "120a74656c612d646f2d7063" + "1801" + "20800f" + "28b808" + "4003" +
   "4a08" + "0802" + "10800f" + "18b808" + "5212" + "0a0a766964656f2f48323634" + "120454525f61" + "7001"],
];
for (const [type, json, want] of samples) {
  const got = hex(published.get(`livekit.${type}`).fromJson(json).toBinary());
  if (got !== want) problems.push(`${type} ${JSON.stringify(json)}: published encoding ${got}, ours ${want}`);
}

console.log(`${fields} fields, ${values} enum values, ${samples.length} encodings checked`);
for (const p of problems) console.log("MISMATCH", p);
process.exit(problems.length ? 1 : 0);
