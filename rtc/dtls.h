// DTLS 1.2 (RFC 6347) over ICE, the way WebRTC uses it: each side presents
// a self-signed certificate and checks the peer's against the fingerprints
// from its SDP (RFC 8122, RFC 8842); the handshake also negotiates an SRTP
// protection profile and exports its keys (DTLS-SRTP, RFC 5764 and
// RFC 7714); afterwards the records carry SCTP packets for data channels.
//
// Sans-IO: no sockets, no threads, no timers of its own. The caller feeds
// the datagrams that the ICE layer demultiplexed to DTLS (first byte 20..63,
// RFC 7983), sends the datagrams it is given, and calls HandleTimeout at
// NextDeadline. Every operation returns what it produced as a DtlsOutput
// value; nothing is called back, so the caller may act on the output with
// no lock of this object held.
//
// Time: the caller's `now` drives the handshake time-out and places the
// retransmission deadline on the caller's time line. The retransmission
// timer itself is OpenSSL's (3.0 offers no other), which reads the system
// clock: HandleTimeout retransmits only once that much real time has passed,
// and a datagram that arrives after it has passed also triggers the
// retransmission. With a real clock the two agree; tests that need a
// retransmission use short intervals and wait for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "rtc/certificate.h"

namespace rtc {

// New() with no certificate, an MTU outside 256..65535, a repeated SRTP
// profile, or timer values out of range.
inline const base::Error ErrDtlsConfig = base::Error::New("dtls: invalid configuration");
// The peer's certificate does not match the fingerprints from its SDP, or
// they name no hash function we support.
inline const base::Error ErrFingerprintMismatch =
    base::Error::New("dtls: peer certificate does not match its fingerprint");
// A fatal error reported by OpenSSL: an alert from the peer, a protocol
// violation, an unacceptable peer certificate. The text carries OpenSSL's
// reason.
inline const base::Error ErrDtlsFailed = base::Error::New("dtls: connection failed");
// The handshake (fingerprint check included) did not finish within the
// configured time, or OpenSSL gave up retransmitting.
inline const base::Error ErrDtlsTimeout = base::Error::New("dtls: handshake timed out");
// Send or SrtpKeys outside the connected state.
inline const base::Error ErrDtlsNotConnected = base::Error::New("dtls: not connected");
// Send with more than kDtlsMaxPayload bytes.
inline const base::Error ErrDtlsRecordTooLarge = base::Error::New("dtls: record too large");
// SrtpKeys when the peers agreed on no SRTP profile (no use_srtp extension).
inline const base::Error ErrDtlsNoSrtp = base::Error::New("dtls: no SRTP profile negotiated");

// The most plaintext one record carries.
inline constexpr std::size_t kDtlsMaxPayload = 16384;

// RFC 7983: a datagram whose first byte is 20..63 belongs to DTLS.
inline bool LooksLikeDtls(base::ByteView datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// Who sends the ClientHello. "a=setup:active" is the client, "passive" the
// server; the peer connection resolves "actpass" before building the
// transport (RFC 8842).
enum class DtlsRole { kClient, kServer };

enum class DtlsState {
  kNew,         // before Start
  kConnecting,  // handshake, or handshake done and the fingerprint not yet checked
  kConnected,   // handshake done and the peer's certificate verified
  kClosed,      // close_notify sent or received
  kFailed,      // see error()
};

std::string_view ToString(DtlsState s);

// SRTP protection profiles, with their DTLS-SRTP registry values.
enum class SrtpProfile : std::uint16_t {
  kAes128CmSha1_80 = 0x0001,
  kAes128CmSha1_32 = 0x0002,
  kAeadAes128Gcm = 0x0007,
  kAeadAes256Gcm = 0x0008,
};

// The profile's name as OpenSSL and RFC 5764 write it ("SRTP_AEAD_AES_128_GCM").
std::string_view ToString(SrtpProfile p);

// Master key and master salt sizes of a profile, in bytes.
struct SrtpKeySizes {
  std::size_t key = 0;
  std::size_t salt = 0;
};
SrtpKeySizes KeySizes(SrtpProfile p);

// The keys for SRTP and SRTCP in both directions (RFC 5764 section 4.2):
// local_* protects what this side sends, remote_* unprotects what it
// receives.
struct SrtpKeyMaterial {
  SrtpProfile profile = SrtpProfile::kAeadAes128Gcm;
  base::SecretBytes local_key;
  base::SecretBytes local_salt;
  base::SecretBytes remote_key;
  base::SecretBytes remote_salt;
};

struct DtlsConfig {
  DtlsRole role = DtlsRole::kClient;
  std::shared_ptr<const Certificate> certificate;
  // From the remote SDP. Empty when not known yet: the handshake then runs,
  // and the check waits for SetRemoteFingerprints (signalling may lag the
  // media path). Of several, the strongest hash function we support is
  // used (RFC 8122 section 5).
  std::vector<Fingerprint> remote_fingerprints;
  // Offered (client) or accepted (server), most preferred first. Empty: no
  // use_srtp extension, data channels only.
  std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::kAeadAes128Gcm,
                                            SrtpProfile::kAes128CmSha1_80};
  // Largest datagram the handshake writes; handshake messages above it are
  // fragmented. Application records are not split (see Send).
  std::size_t mtu = 1200;
  // Handshake retransmission: the first interval, doubled on each time-out
  // up to the maximum.
  std::chrono::microseconds retransmit_initial = std::chrono::milliseconds(400);
  std::chrono::microseconds retransmit_max = std::chrono::seconds(8);
  // From Start to a verified peer; then the transport fails with
  // ErrDtlsTimeout.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
};

// What one operation produced, to be acted on in this order: send the
// datagrams (to the peer, in order), hand the received records on, then
// look at the events.
struct DtlsOutput {
  std::vector<base::Bytes> datagrams;
  // Decrypted application records, one per record, only once the peer is
  // verified.
  std::vector<base::Bytes> received;
  bool connected = false;  // moved to kConnected in this operation
  bool closed = false;     // the peer's close_notify arrived in this operation
  base::Error error;       // moved to kFailed in this operation, with this error

  bool empty() const {
    return datagrams.empty() && received.empty() && !connected && !closed && !error;
  }
};

class DtlsTransport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // ErrDtlsConfig; ErrDtlsFailed when OpenSSL refuses the settings.
  static base::Result<std::unique_ptr<DtlsTransport>> New(DtlsConfig config);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake (the client's ClientHello is in the output) and
  // processes the datagrams that arrived before it. Only from kNew.
  DtlsOutput Start(TimePoint now);

  // One datagram from the peer. Before Start a few are kept for Start;
  // after the end nothing happens. Datagrams that are not DTLS, are not
  // framed as DTLS 1.2 records, or whose records do not decrypt, are dropped
  // without a trace.
  DtlsOutput HandleDatagram(base::ByteView datagram, TimePoint now);

  // The fingerprints from the remote SDP, when they come after New. Checked
  // at once if the handshake is done (the held records are then delivered,
  // or the transport fails with ErrFingerprintMismatch); an empty list is a
  // mismatch.
  DtlsOutput SetRemoteFingerprints(std::vector<Fingerprint> fingerprints);

  // One application record, ready to send as one datagram. Payloads above
  // the MTU give a datagram above it (SCTP keeps its packets small).
  // ErrDtlsNotConnected, ErrDtlsRecordTooLarge, ErrDtlsFailed.
  base::Result<base::Bytes> Send(base::ByteView payload);

  // When HandleTimeout is due; nothing when no timer runs.
  std::optional<TimePoint> NextDeadline() const;
  // Retransmits the last flight when OpenSSL's timer expired; fails the
  // transport with ErrDtlsTimeout past the handshake time-out.
  DtlsOutput HandleTimeout(TimePoint now);

  // Sends close_notify (if the handshake finished) and moves to kClosed.
  DtlsOutput Close();

  // The negotiated profile and its keys, exported with the label
  // "EXTRACTOR-dtls_srtp". Nothing is kept here: the exported block is
  // wiped before returning, and the returned SecretBytes wipe themselves.
  // Only while kConnected; ErrDtlsNotConnected, ErrDtlsNoSrtp.
  base::Result<SrtpKeyMaterial> SrtpKeys() const;

  DtlsState state() const;
  // Why the transport failed; no error otherwise.
  base::Error error() const;
  DtlsRole role() const;
  // The negotiated cipher suite (OpenSSL's name), once the handshake is done.
  std::string CipherSuite() const;

 private:
  class Impl;
  explicit DtlsTransport(std::unique_ptr<Impl> impl);

  mutable std::mutex mu;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
