// The bench may only send to 127.0.0.0/8 and ::1: candidates that are not
// loopback are dropped both ways, in SDP and in trickle.
export const LOOPBACK = "127.0.0.1";

export const isLoopbackAddress = (addr) =>
  typeof addr === "string" && (addr.startsWith("127.") || addr === "::1");

// The connection address of an SDP candidate attribute value
// ("candidate:f 1 udp prio ADDR port typ host ...").
export function candidateAddress(candidate) {
  const s = candidate.startsWith("a=") ? candidate.slice(2) : candidate;
  return s.split(" ")[4];
}

export const loopbackCandidate = (candidate) => isLoopbackAddress(candidateAddress(candidate));

export function loopbackSdp(sdp) {
  return sdp
    .split("\r\n")
    .filter((line) => !line.startsWith("a=candidate:") || loopbackCandidate(line))
    .join("\r\n");
}
