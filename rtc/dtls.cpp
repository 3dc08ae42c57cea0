#include "rtc/dtls.h"

#ifdef _WIN32
// struct timeval, for DTLSv1_get_timeout. Without wincrypt.h: its macros
// (X509_NAME and others) break the OpenSSL headers included before.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>

#include "base/strings.h"

namespace rtc {
namespace {

// Suites browsers and the common WebRTC stacks offer; GCM and ChaCha20 only.
// The RSA ones serve peers whose certificate has an RSA key.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

// Records that arrive before the peer is verified and wait for it.
constexpr std::size_t kMaxHeldBytes = 256 * 1024;
// Datagrams that arrive before Start.
constexpr std::size_t kMaxEarlyDatagrams = 16;
// Larger than any record OpenSSL accepts; longer datagrams are not DTLS.
constexpr std::size_t kMaxDatagram = 65535;

// Strongest first: RFC 8122 has the receiver use its most preferred hash
// function among those offered.
constexpr std::array<std::string_view, 5> kHashPreference = {"sha-512", "sha-384", "sha-256",
                                                             "sha-224", "sha-1"};

// The two directions of a datagram BIO: each write from OpenSSL is one
// datagram to send; each read hands OpenSSL one received datagram. A plain
// memory BIO would run datagrams together. During the handshake OpenSSL puts
// its own buffering BIO in front and flushes it before a datagram would
// exceed the MTU, so each write here is already a full datagram.
struct DatagramQueues {
  std::deque<base::Bytes> in;
  std::deque<base::Bytes> out;
};

int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  q->out.emplace_back(p, p + len);
  return len;
}

int BioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  if (q->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  const base::Bytes d = std::move(q->in.front());
  q->in.pop_front();
  // Datagram semantics: what does not fit is lost.
  const std::size_t n = std::min(d.size(), static_cast<std::size_t>(std::max(len, 0)));
  if (n > 0) std::memcpy(buf, d.data(), n);
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return q->in.empty() ? 0 : static_cast<long>(q->in.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      // Peer addresses, MTU queries (turned off), timeouts: nothing to do.
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  BIO_set_data(b, nullptr);  // the queues belong to the transport
  return 1;
}

BIO_METHOD* DatagramBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dtls-datagrams");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

// The reason of the last OpenSSL error, consuming the queue.
std::string OpenSslReason() {
  std::string reason;
  unsigned long e = 0;
  while ((e = ERR_get_error()) != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!reason.empty()) reason += "; ";
    reason += buf.data();
  }
  return reason.empty() ? "no detail" : reason;
}

base::Error OpenSslError(const base::Error& kind) {
  return base::Error::Wrap("%w: " + OpenSslReason(), kind);
}

// DTLS record framing (RFC 6347 section 4.1): type, version, epoch,
// sequence number, length.
constexpr std::size_t kRecordHeader = 13;
constexpr std::size_t kHandshakeHeader = 12;
constexpr std::size_t kMaxRecordBody = kDtlsMaxPayload + 2048;
// The smallest sealed record: an AEAD tag of 16 bytes, after an 8-byte
// explicit nonce for AES-GCM (ChaCha20-Poly1305 has none). OpenSSL 3.0 ends
// the connection when a record of the next epoch that is shorter than this
// waits in its buffer while the epoch changes, so such records never reach
// it.
constexpr std::size_t kMinSealedBody = 8 + 16;
constexpr std::size_t kMinSealedBodyChaCha = 16;

// Whether every record in the datagram is framed the way a DTLS 1.2 peer
// frames it, and every plaintext (epoch 0) handshake fragment fits its
// message. Datagrams that fail are dropped before OpenSSL sees them: OpenSSL
// ends the handshake on a malformed handshake message, and an unauthenticated
// datagram should not have that power. Encrypted records are left to OpenSSL,
// which drops those that do not decrypt.
bool PlausibleRecords(base::ByteView d, std::size_t min_sealed) {
  while (!d.empty()) {
    if (d.size() < kRecordHeader) return false;
    const std::uint8_t type = d[0];
    const std::uint16_t version = base::GetU16BE(&d[1]);
    const std::uint16_t epoch = base::GetU16BE(&d[3]);
    const std::size_t length = base::GetU16BE(&d[11]);
    if (type < 20 || type > 23) return false;  // ccs, alert, handshake, application data
    if (version != 0xFEFD && version != 0xFEFF) return false;  // DTLS 1.2, 1.0 in a ClientHello
    if (length == 0 || length > kMaxRecordBody || length > d.size() - kRecordHeader) return false;
    base::ByteView body = d.subspan(kRecordHeader, length);
    d = d.subspan(kRecordHeader + length);
    if (epoch != 0) {
      if (length < min_sealed) return false;
      continue;
    }
    switch (type) {
      case 20:  // change_cipher_spec
        if (length != 1 || body[0] != 1) return false;
        break;
      case 21:  // alert
        if (length != 2) return false;
        break;
      case 22:  // one or more handshake fragments
        while (!body.empty()) {
          if (body.size() < kHandshakeHeader) return false;
          const std::uint32_t total = base::GetU32BE(&body[0]) & 0xFFFFFF;
          const std::uint32_t offset = base::GetU32BE(&body[5]) & 0xFFFFFF;
          const std::uint32_t fragment = base::GetU32BE(&body[8]) & 0xFFFFFF;
          if (fragment > body.size() - kHandshakeHeader || offset > total ||
              fragment > total - offset) {
            return false;
          }
          body = body.subspan(kHandshakeHeader + fragment);
        }
        break;
      default:  // application data is never in the clear
        return false;
    }
  }
  return true;
}

bool KnownProfile(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAes128CmSha1_80:
    case SrtpProfile::kAes128CmSha1_32:
    case SrtpProfile::kAeadAes128Gcm:
    case SrtpProfile::kAeadAes256Gcm:
      return true;
  }
  return false;
}

}  // namespace

std::string_view ToString(DtlsState s) {
  switch (s) {
    case DtlsState::kNew:
      return "new";
    case DtlsState::kConnecting:
      return "connecting";
    case DtlsState::kConnected:
      return "connected";
    case DtlsState::kClosed:
      return "closed";
    case DtlsState::kFailed:
      return "failed";
  }
  return "?";
}

std::string_view ToString(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAes128CmSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::kAes128CmSha1_32:
      return "SRTP_AES128_CM_SHA1_32";
    case SrtpProfile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::kAeadAes256Gcm:
      return "SRTP_AEAD_AES_256_GCM";
  }
  return "?";
}

SrtpKeySizes KeySizes(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAes128CmSha1_80:
    case SrtpProfile::kAes128CmSha1_32:
      return {16, 14};
    case SrtpProfile::kAeadAes128Gcm:
      return {16, 12};
    case SrtpProfile::kAeadAes256Gcm:
      return {32, 12};
  }
  return {};
}

// All state; every member function runs with DtlsTransport::mu held.
class DtlsTransport::Impl {
 public:
  explicit Impl(DtlsConfig c) : config(std::move(c)), remote(config.remote_fingerprints) {}
  ~Impl() {
    SSL_free(ssl);  // frees the BIO too
    SSL_CTX_free(ctx);
  }

  base::Error Init();

  DtlsOutput Start(TimePoint now);
  DtlsOutput HandleDatagram(base::ByteView datagram, TimePoint now);
  DtlsOutput SetRemoteFingerprints(std::vector<Fingerprint> fingerprints);
  base::Result<base::Bytes> Send(base::ByteView payload);
  DtlsOutput HandleTimeout(TimePoint now);
  DtlsOutput Close();
  base::Result<SrtpKeyMaterial> SrtpKeys() const;

  std::optional<TimePoint> NextDeadline() const;
  std::string CipherSuite() const;

  const DtlsConfig config;
  DtlsState state = DtlsState::kNew;
  base::Error error;

 private:
  static int VerifyCallback(X509_STORE_CTX* store, void* arg);
  static unsigned int TimerCallback(SSL* ssl, unsigned int previous_us);

  // Runs the handshake and reads records after one input.
  void Drive(DtlsOutput& out);
  void ReadRecords(DtlsOutput& out);
  // After the handshake, once the fingerprints are known.
  void CheckPeer(DtlsOutput& out);
  bool PeerMatches(X509* cert) const;
  // The shortest encrypted record the negotiated suite can produce.
  std::size_t MinSealedBody() const;
  void Fail(DtlsOutput& out, base::Error e);
  // Fail for a reason of ours after the handshake: the peer gets a
  // close_notify, the only word a finished handshake still allows.
  void FailAndClose(DtlsOutput& out, base::Error e);
  // Moves the written datagrams to out and re-reads the timer.
  void Finish(DtlsOutput& out, TimePoint now);

  std::vector<Fingerprint> remote;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DatagramQueues queues;
  std::vector<base::Bytes> early;
  bool handshake_done = false;
  bool mismatch = false;  // the verify callback rejected the peer
  std::vector<base::Bytes> held;
  std::size_t held_bytes = 0;
  std::optional<TimePoint> retransmit_at;
  std::optional<TimePoint> handshake_deadline;
  std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(kDtlsMaxPayload + 1);
};

base::Error DtlsTransport::Impl::Init() {
  ERR_clear_error();
  ctx = SSL_CTX_new(DTLS_method());
  if (ctx == nullptr) return OpenSslError(ErrDtlsFailed);
  // No resumption and no renegotiation: one handshake per transport.
  SSL_CTX_set_options(ctx,
                      SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Ask for the peer's certificate and accept any (self-signed), the
  // fingerprint being the check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, this);
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_use_certificate(ctx, config.certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, config.certificate->key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return OpenSslError(ErrDtlsFailed);
  }
  if (!config.srtp_profiles.empty()) {
    std::string profiles;
    for (const SrtpProfile p : config.srtp_profiles) {
      if (!profiles.empty()) profiles += ':';
      profiles += ToString(p);
    }
    // Returns 0 on success, unlike its neighbours.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0) return OpenSslError(ErrDtlsFailed);
  }

  ssl = SSL_new(ctx);
  if (ssl == nullptr) return OpenSslError(ErrDtlsFailed);
  SSL_set_app_data(ssl, this);
  // Two BIOs, not one: a write while OpenSSL is reading (a retransmission)
  // must not clear the read side's retry flag.
  BIO_METHOD* method = DatagramBioMethod();
  BIO* rbio = method != nullptr ? BIO_new(method) : nullptr;
  BIO* wbio = method != nullptr ? BIO_new(method) : nullptr;
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return OpenSslError(ErrDtlsFailed);
  }
  BIO_set_data(rbio, &queues);
  BIO_set_data(wbio, &queues);
  SSL_set_bio(ssl, rbio, wbio);  // owned by ssl from here
  // The MTU is ours to give: no asking the (absent) socket.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, static_cast<long>(config.mtu));
  DTLS_set_timer_cb(ssl, TimerCallback);
  if (config.role == DtlsRole::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return {};
}

int DtlsTransport::Impl::VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  // Unknown fingerprints: accepted for now, checked once they arrive and
  // before any record is delivered.
  if (self->remote.empty() || self->PeerMatches(leaf)) return 1;
  self->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

unsigned int DtlsTransport::Impl::TimerCallback(SSL* ssl, unsigned int previous_us) {
  const auto* self = static_cast<const Impl*>(SSL_get_app_data(ssl));
  const auto initial = static_cast<unsigned int>(self->config.retransmit_initial.count());
  const auto max = static_cast<unsigned int>(self->config.retransmit_max.count());
  if (previous_us == 0) return initial;
  return previous_us >= max / 2 ? max : previous_us * 2;
}

bool DtlsTransport::Impl::PeerMatches(X509* cert) const {
  for (const std::string_view algorithm : kHashPreference) {
    // Only the fingerprints of the most preferred hash function offered
    // count; a weaker one cannot stand in for a stronger one that failed.
    const bool offered = std::any_of(remote.begin(), remote.end(), [&](const Fingerprint& f) {
      return base::EqualFold(f.algorithm, algorithm);
    });
    if (!offered) continue;
    const auto digest = CertificateFingerprint(cert, algorithm);
    return digest.ok() && AnyFingerprintMatches(remote, algorithm, digest->digest);
  }
  return false;
}

std::size_t DtlsTransport::Impl::MinSealedBody() const {
  // Known from the ServerHello on, before any encrypted record can come.
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  return c != nullptr && SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305
             ? kMinSealedBodyChaCha
             : kMinSealedBody;
}

void DtlsTransport::Impl::Fail(DtlsOutput& out, base::Error e) {
  ERR_clear_error();
  state = DtlsState::kFailed;
  error = e;
  out.error = std::move(e);
  held.clear();
  held_bytes = 0;
}

void DtlsTransport::Impl::FailAndClose(DtlsOutput& out, base::Error e) {
  Fail(out, std::move(e));
  if (handshake_done) SSL_shutdown(ssl);
  ERR_clear_error();
}

void DtlsTransport::Impl::Finish(DtlsOutput& out, TimePoint now) {
  while (!queues.out.empty()) {
    out.datagrams.push_back(std::move(queues.out.front()));
    queues.out.pop_front();
  }
  queues.in.clear();  // whatever OpenSSL left unread is stale by now
  retransmit_at.reset();
  if (state != DtlsState::kConnecting && state != DtlsState::kConnected) return;
  timeval left{};
  if (DTLSv1_get_timeout(ssl, &left) == 1) {
    retransmit_at =
        now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  }
}

std::optional<DtlsTransport::TimePoint> DtlsTransport::Impl::NextDeadline() const {
  if (state != DtlsState::kConnecting && state != DtlsState::kConnected) return std::nullopt;
  std::optional<TimePoint> d = retransmit_at;
  if (state == DtlsState::kConnecting && handshake_deadline && (!d || *handshake_deadline < *d)) {
    d = handshake_deadline;
  }
  return d;
}

DtlsOutput DtlsTransport::Impl::Start(TimePoint now) {
  DtlsOutput out;
  if (state != DtlsState::kNew) return out;
  state = DtlsState::kConnecting;
  handshake_deadline = now + config.handshake_timeout;
  Drive(out);
  std::vector<base::Bytes> pending = std::move(early);
  early.clear();
  for (base::Bytes& d : pending) {
    if (state != DtlsState::kConnecting && state != DtlsState::kConnected) break;
    queues.in.push_back(std::move(d));
    Drive(out);
  }
  Finish(out, now);
  return out;
}

DtlsOutput DtlsTransport::Impl::HandleDatagram(base::ByteView datagram, TimePoint now) {
  DtlsOutput out;
  if (!LooksLikeDtls(datagram) || datagram.size() > kMaxDatagram ||
      !PlausibleRecords(datagram, MinSealedBody())) {
    return out;
  }
  if (state == DtlsState::kNew) {
    if (early.size() < kMaxEarlyDatagrams) early.emplace_back(datagram.begin(), datagram.end());
    return out;
  }
  if (state != DtlsState::kConnecting && state != DtlsState::kConnected) return out;
  queues.in.emplace_back(datagram.begin(), datagram.end());
  Drive(out);
  Finish(out, now);
  return out;
}

void DtlsTransport::Impl::Drive(DtlsOutput& out) {
  if (!handshake_done) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      handshake_done = true;
    } else {
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        Fail(out, mismatch ? ErrFingerprintMismatch : OpenSslError(ErrDtlsFailed));
      }
      ERR_clear_error();
      return;
    }
  }
  if (state == DtlsState::kConnecting) CheckPeer(out);
  if (state == DtlsState::kConnecting || state == DtlsState::kConnected) ReadRecords(out);
}

void DtlsTransport::Impl::CheckPeer(DtlsOutput& out) {
  if (!handshake_done || remote.empty()) return;
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr || !PeerMatches(peer)) {
    FailAndClose(out, ErrFingerprintMismatch);
    return;
  }
  state = DtlsState::kConnected;
  out.connected = true;
  for (base::Bytes& r : held) out.received.push_back(std::move(r));
  held.clear();
  held_bytes = 0;
}

void DtlsTransport::Impl::ReadRecords(DtlsOutput& out) {
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl, read_buf.data(), static_cast<int>(read_buf.size()));
    if (n > 0) {
      base::Bytes record(read_buf.begin(), read_buf.begin() + n);
      if (state == DtlsState::kConnected) {
        out.received.push_back(std::move(record));
      } else if (held_bytes + record.size() <= kMaxHeldBytes) {
        // Not verified yet: kept back, never delivered before the check.
        held_bytes += record.size();
        held.push_back(std::move(record));
      }
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify; answered with ours.
      state = DtlsState::kClosed;
      out.closed = true;
      held.clear();
      held_bytes = 0;
      SSL_shutdown(ssl);
    } else {
      Fail(out, OpenSslError(ErrDtlsFailed));
    }
    break;
  }
  ERR_clear_error();
}

DtlsOutput DtlsTransport::Impl::SetRemoteFingerprints(std::vector<Fingerprint> fingerprints) {
  DtlsOutput out;
  if (state == DtlsState::kClosed || state == DtlsState::kFailed) return out;
  const bool was_connected = state == DtlsState::kConnected;
  remote = std::move(fingerprints);
  if (remote.empty()) {
    FailAndClose(out, ErrFingerprintMismatch);
  } else if (was_connected) {
    // A later description must still describe the same peer.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr || !PeerMatches(peer)) FailAndClose(out, ErrFingerprintMismatch);
  } else if (state == DtlsState::kConnecting) {
    CheckPeer(out);
  }
  while (!queues.out.empty()) {
    out.datagrams.push_back(std::move(queues.out.front()));
    queues.out.pop_front();
  }
  return out;
}

base::Result<base::Bytes> DtlsTransport::Impl::Send(base::ByteView payload) {
  if (state != DtlsState::kConnected) return ErrDtlsNotConnected;
  if (payload.size() > kDtlsMaxPayload) return ErrDtlsRecordTooLarge;
  ERR_clear_error();
  const int n = SSL_write(ssl, payload.data(), static_cast<int>(payload.size()));
  if (n <= 0 || static_cast<std::size_t>(n) != payload.size()) {
    const base::Error e = OpenSslError(ErrDtlsFailed);
    queues.out.clear();
    return e;
  }
  // One record is one write; should OpenSSL ever write more, records may
  // share a datagram.
  base::Bytes datagram;
  for (const base::Bytes& d : queues.out) datagram.insert(datagram.end(), d.begin(), d.end());
  queues.out.clear();
  return datagram;
}

DtlsOutput DtlsTransport::Impl::HandleTimeout(TimePoint now) {
  DtlsOutput out;
  if (state == DtlsState::kConnecting && handshake_deadline && now >= *handshake_deadline) {
    Fail(out, ErrDtlsTimeout);
  } else if (state == DtlsState::kConnecting || state == DtlsState::kConnected) {
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl) < 0) Fail(out, OpenSslError(ErrDtlsTimeout));
    ERR_clear_error();
  }
  Finish(out, now);
  return out;
}

DtlsOutput DtlsTransport::Impl::Close() {
  DtlsOutput out;
  if (state == DtlsState::kClosed || state == DtlsState::kFailed) return out;
  if (handshake_done) {
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
  }
  state = DtlsState::kClosed;
  held.clear();
  held_bytes = 0;
  early.clear();
  while (!queues.out.empty()) {
    out.datagrams.push_back(std::move(queues.out.front()));
    queues.out.pop_front();
  }
  retransmit_at.reset();
  return out;
}

base::Result<SrtpKeyMaterial> DtlsTransport::Impl::SrtpKeys() const {
  if (state != DtlsState::kConnected) return ErrDtlsNotConnected;
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl);
  if (selected == nullptr) return ErrDtlsNoSrtp;
  const auto profile = static_cast<SrtpProfile>(selected->id);
  if (!KnownProfile(profile)) return ErrDtlsNoSrtp;
  const SrtpKeySizes sizes = KeySizes(profile);

  // client key | server key | client salt | server salt (RFC 5764 section 4.2).
  base::SecretBytes block(base::Bytes(2 * (sizes.key + sizes.salt)));
  ERR_clear_error();
  if (SSL_export_keying_material(ssl, block.data(), block.size(), kSrtpExporterLabel.data(),
                                 kSrtpExporterLabel.size(), nullptr, 0, 0) != 1) {
    return OpenSslError(ErrDtlsFailed);
  }
  const base::ByteView b = block.view();
  const base::ByteView client_key = b.subspan(0, sizes.key);
  const base::ByteView server_key = b.subspan(sizes.key, sizes.key);
  const base::ByteView client_salt = b.subspan(2 * sizes.key, sizes.salt);
  const base::ByteView server_salt = b.subspan(2 * sizes.key + sizes.salt, sizes.salt);
  const bool client = config.role == DtlsRole::kClient;

  SrtpKeyMaterial m;
  m.profile = profile;
  m.local_key = base::SecretBytes(client ? client_key : server_key);
  m.local_salt = base::SecretBytes(client ? client_salt : server_salt);
  m.remote_key = base::SecretBytes(client ? server_key : client_key);
  m.remote_salt = base::SecretBytes(client ? server_salt : client_salt);
  return m;
}

std::string DtlsTransport::Impl::CipherSuite() const {
  const SSL_CIPHER* c = handshake_done ? SSL_get_current_cipher(ssl) : nullptr;
  return c != nullptr ? SSL_CIPHER_get_name(c) : "";
}

// DtlsTransport: the lock around Impl.

base::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::New(DtlsConfig config) {
  const bool profiles_ok =
      std::all_of(config.srtp_profiles.begin(), config.srtp_profiles.end(), KnownProfile) &&
      std::all_of(config.srtp_profiles.begin(), config.srtp_profiles.end(), [&](SrtpProfile p) {
        return std::count(config.srtp_profiles.begin(), config.srtp_profiles.end(), p) == 1;
      });
  const auto max_timer = std::chrono::microseconds(std::numeric_limits<unsigned int>::max() / 2);
  if (!config.certificate || config.mtu < 256 || config.mtu > 65535 || !profiles_ok ||
      config.retransmit_initial.count() <= 0 || config.retransmit_max < config.retransmit_initial ||
      config.retransmit_max > max_timer || config.handshake_timeout.count() <= 0) {
    return ErrDtlsConfig;
  }
  auto impl = std::make_unique<Impl>(std::move(config));
  if (auto err = impl->Init(); err) return err;
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::~DtlsTransport() = default;

DtlsOutput DtlsTransport::Start(TimePoint now) {
  std::lock_guard lock(mu);
  return impl_->Start(now);
}

DtlsOutput DtlsTransport::HandleDatagram(base::ByteView datagram, TimePoint now) {
  std::lock_guard lock(mu);
  return impl_->HandleDatagram(datagram, now);
}

DtlsOutput DtlsTransport::SetRemoteFingerprints(std::vector<Fingerprint> fingerprints) {
  std::lock_guard lock(mu);
  return impl_->SetRemoteFingerprints(std::move(fingerprints));
}

base::Result<base::Bytes> DtlsTransport::Send(base::ByteView payload) {
  std::lock_guard lock(mu);
  return impl_->Send(payload);
}

std::optional<DtlsTransport::TimePoint> DtlsTransport::NextDeadline() const {
  std::lock_guard lock(mu);
  return impl_->NextDeadline();
}

DtlsOutput DtlsTransport::HandleTimeout(TimePoint now) {
  std::lock_guard lock(mu);
  return impl_->HandleTimeout(now);
}

DtlsOutput DtlsTransport::Close() {
  std::lock_guard lock(mu);
  return impl_->Close();
}

base::Result<SrtpKeyMaterial> DtlsTransport::SrtpKeys() const {
  std::lock_guard lock(mu);
  return impl_->SrtpKeys();
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lock(mu);
  return impl_->state;
}

base::Error DtlsTransport::error() const {
  std::lock_guard lock(mu);
  return impl_->error;
}

DtlsRole DtlsTransport::role() const { return impl_->config.role; }

std::string DtlsTransport::CipherSuite() const {
  std::lock_guard lock(mu);
  return impl_->CipherSuite();
}

}  // namespace rtc
