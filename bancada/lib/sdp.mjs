// What the server needs from a client's offer: its audio/video sections,
// whether each one still sends, and the track id of its msid (the client's
// track cid).
export function mediaSections(sdp) {
  const out = [];
  for (const block of sdp.split(/\r?\nm=/).slice(1)) {
    const lines = block.split(/\r?\n/);
    const [kind, port] = lines[0].split(" ");
    if (kind !== "audio" && kind !== "video") continue;
    let mid = null;
    let direction = "sendrecv";
    let trackId = null;
    for (const line of lines) {
      if (line.startsWith("a=mid:")) mid = line.slice(6).trim();
      else if (/^a=(sendrecv|sendonly|recvonly|inactive)$/.test(line)) direction = line.slice(2);
      else if (line.startsWith("a=msid:")) trackId = line.slice(7).trim().split(" ")[1] ?? null;
    }
    const sending = Number(port) !== 0 && (direction === "sendonly" || direction === "sendrecv");
    out.push({ kind, mid, direction, trackId, sending });
  }
  return out;
}
