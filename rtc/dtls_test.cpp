/*
 * Drives pairs of DTLS transports through real OpenSSL handshakes entirely in memory, and checks
 * certificates, key export, record transfer, loss, timeouts and hostile input. A link owns both
 * ends: each transport call returns an output, which is absorbed into that side's tallies while
 * its datagrams go into the other side's inbox, and pumping empties the inboxes until both are
 * quiet. Tests change the two configurations first and then start or connect, because the
 * transports are built from the configurations at that moment. Time is mostly a fixed value passed
 * in by the test; only the retransmission tests wait on the real clock.
 */
#include "rtc/dtls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/certificate.h"

namespace rtc {
namespace {

using std::chrono::milliseconds;
using TimePoint = DtlsTransport::TimePoint;
using KeyType = Certificate::KeyType;

// A fixed point on the caller's time line, so deadlines can be compared exactly. It is unrelated
// to the current time; OpenSSL's own retransmission timer does not see it.
const TimePoint kT0 = TimePoint() + std::chrono::hours(1);

// A failed generation is recorded as a test failure and yields null, so tests that dereference the
// result first stop on a null check.
std::shared_ptr<const Certificate> NewCertificate(KeyType type = KeyType::kEcdsaP256) {
  auto c = Certificate::Generate(type);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Copies a view into owned bytes so that two buffers are compared by content.
base::Bytes Vec(base::ByteView v) { return {v.begin(), v.end()}; }

// ---------------------------------------------------------------- Certificate

TEST(CertificateTest, GeneratesSelfSignedP256) {
  const auto a = NewCertificate();
  const auto b = NewCertificate();
  ASSERT_TRUE(a && b);
  X509* x = a->x509();

  EXPECT_EQ(EVP_PKEY_get_base_id(a->key()), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(a->key()), 256);
  EXPECT_EQ(X509_verify(x, a->key()), 1);  // signed by its own key
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  // Zero-filled, so a missing common name would compare as an empty string rather than as stray
  // memory.
  std::array<char, 64> cn{};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn.data(), cn.size());
  EXPECT_STREQ(cn.data(), "WebRTC");

  // X509_cmp_time gives a negative value when the certificate's time is at or before the given
  // one, a positive value when it is later, and 0 on error. The strict comparisons therefore also
  // catch a time that cannot be parsed. The start must lie at least 23 hours back, which tolerates
  // a peer whose clock is slow.
  std::time_t t = std::time(nullptr) - 23 * 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &t), 0);
  // Together with the next check this brackets the expiry between 29 and 31 days from now, leaving
  // a day of slack on both sides of 30.
  t = std::time(nullptr) + 29 * 24 * 3600;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x), &t), 0);
  t = std::time(nullptr) + 31 * 24 * 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(x), &t), 0);

  // The fingerprint is the SHA-256 of the DER encoding.
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be released
  // with OPENSSL_free once hashed.
  const int der_len = i2d_X509(x, &der);
  ASSERT_GT(der_len, 0);
  std::array<std::uint8_t, 32> md{};
  unsigned int md_len = 0;
  ASSERT_EQ(EVP_Digest(der, der_len, md.data(), &md_len, EVP_sha256(), nullptr), 1);
  OPENSSL_free(der);
  EXPECT_EQ(a->Fingerprint().algorithm, "sha-256");
  EXPECT_EQ(a->Fingerprint().digest, base::Bytes(md.begin(), md.end()));

  // Fresh key, fresh serial.
  EXPECT_NE(a->Fingerprint(), b->Fingerprint());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber(b->x509())), 0);
  // Positive and within 63 bits (read as 64 bits: a long is 32 on Windows).
  std::uint64_t serial = 0;
  // The conversion fails for a negative integer or one wider than 64 bits, so the result 1 already
  // proves the sign; the next line then bounds the size.
  EXPECT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(x)), 1);
  EXPECT_LT(serial, std::uint64_t{1} << 63);
}

TEST(CertificateTest, FingerprintsWithEachHash) {
  const auto c = NewCertificate();
  ASSERT_TRUE(c);
  const struct {
    std::string_view name;
    std::string_view canonical;
    std::size_t size;
  } cases[] = {{"sha-1", "sha-1", 20},
               {"sha-224", "sha-224", 28},
               {"sha-256", "sha-256", 32},
               {"SHA-384", "sha-384", 48},
               {"sha-512", "sha-512", 64}};
  // The SHA-384 row is spelled in capitals on purpose: lookup ignores case, and the fingerprint
  // that comes back carries the lower-case name.
  for (const auto& tc : cases) {
    const auto fp = CertificateFingerprint(c->x509(), tc.name);
    ASSERT_TRUE(fp.ok()) << tc.name;
    EXPECT_EQ(fp->algorithm, tc.canonical);
    EXPECT_EQ(fp->digest.size(), tc.size) << tc.name;
  }
  // The fingerprint stored with the certificate must agree with one computed afresh from its X509
  // form.
  EXPECT_EQ(*CertificateFingerprint(c->x509(), "sha-256"), c->Fingerprint());
  for (const std::string_view bad : {"md5", "md2", "sha-3", ""}) {
    EXPECT_TRUE(CertificateFingerprint(c->x509(), bad).error().Is(ErrUnsupportedHash)) << bad;
  }
}

TEST(CertificateTest, GeneratesRsa) {
  const auto c = NewCertificate(KeyType::kRsa2048);
  ASSERT_TRUE(c);
  EXPECT_EQ(EVP_PKEY_get_base_id(c->key()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(c->key()), 2048);
  EXPECT_EQ(X509_verify(c->x509(), c->key()), 1);
}

// ---------------------------------------------------------------- DtlsTransport

// One side of an in-memory link, with everything it produced so far.
struct DtlsSide {
  std::unique_ptr<DtlsTransport> t;
  std::deque<base::Bytes> inbox;  // datagrams on their way to this side
  std::vector<base::Bytes> received;
  // Counters rather than flags, so an event reported twice shows up as 2 instead of passing
  // unnoticed.
  int connected = 0;
  int closed = 0;
  base::Error error;
  // Includes datagrams the link then lost, since its size is the index handed to the drop
  // function. Records sent through Transfer bypass it.
  std::vector<base::Bytes> sent;  // every datagram this side produced
};

DtlsConfig Config(DtlsRole role, const std::shared_ptr<const Certificate>& mine,
                  const std::shared_ptr<const Certificate>& peer) {
  DtlsConfig c;
  c.role = role;
  c.certificate = mine;
  // Without a peer certificate the list stays empty, which is a valid configuration: the transport
  // then waits for the fingerprints.
  if (peer) c.remote_fingerprints = {peer->Fingerprint()};
  return c;
}

// Two transports wired back to back. drop decides, per datagram, whether the
// link loses it (from_client, index of that side's datagram).
class Link {
 public:
  // The certificates are declared before the configurations, so they exist when the body builds
  // both configurations and crosses the fingerprints: each side expects the other's certificate.
  Link() : client_cert_(NewCertificate()), server_cert_(NewCertificate()) {
    client_config = Config(DtlsRole::kClient, client_cert_, server_cert_);
    server_config = Config(DtlsRole::kServer, server_cert_, client_cert_);
  }

  // Builds new transports from the current configurations, replacing earlier ones. An ASSERT here
  // leaves only this function, so after a failure the transport pointers may be null and the
  // caller has to look.
  void Create() {
    auto c = DtlsTransport::New(client_config);
    auto s = DtlsTransport::New(server_config);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    client.t = std::move(c).value();
    server.t = std::move(s).value();
  }

  // Books one output to the side that produced it and routes its datagrams to the other side. The
  // side is recognised by address, so the argument must be this link's own client or server
  // member.
  void Absorb(DtlsSide& from, DtlsOutput out) {
    DtlsSide& to = &from == &client ? server : client;
    for (base::Bytes& d : out.datagrams) {
      EXPECT_TRUE(LooksLikeDtls(d));
      // The index is taken before the datagram is recorded, so a side's first datagram has index
      // 0. Retransmissions count as new datagrams and get new indexes.
      const bool lost = drop && drop(&from == &client, static_cast<int>(from.sent.size()));
      // The copy has to come before the move into the inbox, which would leave nothing to record.
      from.sent.push_back(d);
      if (!lost) to.inbox.push_back(std::move(d));
    }
    for (base::Bytes& r : out.received) from.received.push_back(std::move(r));
    from.connected += out.connected;
    from.closed += out.closed;
    // Overwrites only when an error is present, so later outputs without one do not erase the
    // reason for a failure.
    if (out.error) from.error = out.error;
  }

  // Delivers datagrams until both inboxes are empty.
  void Pump(TimePoint now = kT0) {
    // The round limit keeps two sides that go on answering each other from hanging the test run.
    for (int guard = 0; guard < 1000 && (!client.inbox.empty() || !server.inbox.empty()); ++guard) {
      // Each round delivers at most one datagram per side, so the two directions interleave
      // roughly as on a real network.
      for (DtlsSide* s : {&client, &server}) {
        if (s->inbox.empty()) continue;
        const base::Bytes d = std::move(s->inbox.front());
        s->inbox.pop_front();
        Absorb(*s, s->t->HandleDatagram(d, now));
      }
    }
  }

  void Start() {
    Create();
    if (!client.t || !server.t) return;
    // The server starts first so that the ClientHello, which Pump delivers afterwards, finds it
    // already listening. The resulting states are not checked here, because some tests expect the
    // handshake to fail; Connect adds that check.
    Absorb(server, server.t->Start(kT0));
    Absorb(client, client.t->Start(kT0));
    Pump();
  }

  void Connect() {
    Start();
    ASSERT_EQ(client.t->state(), DtlsState::kConnected) << client.error.Text();
    ASSERT_EQ(server.t->state(), DtlsState::kConnected) << server.error.Text();
  }

  // Sends payload from one side and delivers the datagram to the other.
  void Transfer(DtlsSide& from, base::ByteView payload) {
    // The record goes straight to the receiver, past the inbox, the drop function and the sent
    // list. Only the receiver's output is absorbed.
    auto d = from.t->Send(payload);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    DtlsSide& to = &from == &client ? server : client;
    Absorb(to, to.t->HandleDatagram(*d, kT0));
  }

  std::shared_ptr<const Certificate> client_cert_, server_cert_;
  DtlsConfig client_config, server_config;
  DtlsSide client, server;
  // Left empty, nothing is lost.
  std::function<bool(bool from_client, int index)> drop;
};

TEST(DtlsTransportTest, HandshakeExportsTheSameKeysOnBothSides) {
  // The second pass, close to the 256-byte minimum, pushes the handshake towards fragmenting its
  // messages; the result must be the same and no datagram may exceed the limit.
  for (const std::size_t mtu : {1200u, 300u}) {
    SCOPED_TRACE(mtu);
    Link link;
    link.client_config.mtu = link.server_config.mtu = mtu;
    link.Connect();
    EXPECT_EQ(link.client.connected, 1);
    EXPECT_EQ(link.server.connected, 1);
    EXPECT_FALSE(link.client.error || link.server.error);
    for (const DtlsSide* s : {&link.client, &link.server}) {
      for (const base::Bytes& d : s->sent) EXPECT_LE(d.size(), mtu);
    }
    EXPECT_EQ(link.client.t->CipherSuite(), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(link.server.t->CipherSuite(), "ECDHE-ECDSA-AES128-GCM-SHA256");

    auto c = link.client.t->SrtpKeys();
    auto s = link.server.t->SrtpKeys();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(c->profile, SrtpProfile::kAeadAes128Gcm);
    EXPECT_EQ(s->profile, SrtpProfile::kAeadAes128Gcm);
    // AES-128-GCM takes a 16-byte key and a 12-byte salt.
    EXPECT_EQ(c->local_key.size(), 16u);
    EXPECT_EQ(c->local_salt.size(), 12u);
    // What one side uses to protect, the other must use to unprotect, so local on the client pairs
    // with remote on the server, and the reverse.
    EXPECT_EQ(Vec(c->local_key.view()), Vec(s->remote_key.view()));
    EXPECT_EQ(Vec(c->local_salt.view()), Vec(s->remote_salt.view()));
    EXPECT_EQ(Vec(c->remote_key.view()), Vec(s->local_key.view()));
    EXPECT_EQ(Vec(c->remote_salt.view()), Vec(s->local_salt.view()));
    // The two directions need distinct keys. Were they equal, the crossed comparisons above would
    // also pass with local and remote mixed up.
    EXPECT_NE(Vec(c->local_key.view()), Vec(c->remote_key.view()));
  }
}

TEST(DtlsTransportTest, NegotiatesSrtpProfile) {
  using P = SrtpProfile;
  // Each row gives both preference lists and the profile they should settle on. In the third, the
  // server prefers GCM but the client offers only the SHA1_80 profile, so the single common one
  // wins. In the last, the client sends no use_srtp extension and nothing is agreed.
  const struct {
    std::vector<P> client, server;
    std::optional<P> want;
  } cases[] = {
      {{P::kAeadAes128Gcm, P::kAes128CmSha1_80},
       {P::kAeadAes128Gcm, P::kAes128CmSha1_80},
       P::kAeadAes128Gcm},
      {{P::kAeadAes128Gcm, P::kAes128CmSha1_80}, {P::kAes128CmSha1_80}, P::kAes128CmSha1_80},
      {{P::kAes128CmSha1_80}, {P::kAeadAes128Gcm, P::kAes128CmSha1_80}, P::kAes128CmSha1_80},
      {{P::kAeadAes256Gcm, P::kAeadAes128Gcm}, {P::kAeadAes256Gcm}, P::kAeadAes256Gcm},
      {{P::kAes128CmSha1_32}, {P::kAes128CmSha1_32}, P::kAes128CmSha1_32},
      {{}, {P::kAeadAes128Gcm}, std::nullopt},  // data channels only
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want ? ToString(*tc.want) : "none");
    Link link;
    link.client_config.srtp_profiles = tc.client;
    link.server_config.srtp_profiles = tc.server;
    link.Connect();
    for (const DtlsSide* side : {&link.client, &link.server}) {
      auto k = side->t->SrtpKeys();
      // A handshake without SRTP still connects, so the error has to be the one for a missing
      // profile, not the one for a missing connection.
      if (!tc.want) {
        EXPECT_TRUE(k.error().Is(ErrDtlsNoSrtp));
        continue;
      }
      ASSERT_TRUE(k.ok()) << k.error().Text();
      EXPECT_EQ(k->profile, *tc.want);
      EXPECT_EQ(k->local_key.size(), KeySizes(*tc.want).key);
      EXPECT_EQ(k->remote_salt.size(), KeySizes(*tc.want).salt);
    }
  }
}

TEST(DtlsTransportTest, CarriesRecordsBothWays) {
  Link link;
  // Gives transports that have not been started, to try Send and SrtpKeys too early. Connect below
  // creates a new pair, so nothing carries over from these attempts.
  link.Create();
  EXPECT_TRUE(link.client.t->Send(base::AsBytes("x")).error().Is(ErrDtlsNotConnected));
  EXPECT_TRUE(link.client.t->SrtpKeys().error().Is(ErrDtlsNotConnected));
  link.Connect();

  std::vector<base::Bytes> payloads;
  // From a single byte, through sizes above the default MTU, up to exactly kDtlsMaxPayload, since
  // application records are not split.
  for (const std::size_t size : {1u, 1200u, 5000u, 16384u}) {
    base::Bytes p(size);
    // The content depends on position and size, so a shifted or swapped payload is noticed. For
    // size 1200 the first bytes are 176 and 183, as 1200 mod 256 is 176 and each step adds 7.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + size);
    payloads.push_back(p);
    link.Transfer(link.client, p);
    link.Transfer(link.server, p);
  }
  // Each payload went both ways, so both sides must hold the same list: one entry per record, in
  // sending order.
  EXPECT_EQ(link.client.received, payloads);
  EXPECT_EQ(link.server.received, payloads);
  EXPECT_TRUE(
      link.client.t->Send(base::Bytes(kDtlsMaxPayload + 1)).error().Is(ErrDtlsRecordTooLarge));
  // An oversized payload is refused as a caller error and leaves the connection usable.
  EXPECT_EQ(link.client.t->state(), DtlsState::kConnected);
}

TEST(DtlsTransportTest, RejectsAPeerThatDoesNotMatchItsFingerprint) {
  const auto stranger = NewCertificate();
  // Which side holds the wrong fingerprint.
  for (const bool client_checks : {true, false}) {
    SCOPED_TRACE(client_checks);
    Link link;
    (client_checks ? link.client_config : link.server_config).remote_fingerprints = {
        stranger->Fingerprint()};
    link.Start();
    DtlsSide& checker = client_checks ? link.client : link.server;
    DtlsSide& other = client_checks ? link.server : link.client;
    EXPECT_EQ(checker.t->state(), DtlsState::kFailed);
    EXPECT_TRUE(checker.error.Is(ErrFingerprintMismatch)) << checker.error.Text();
    EXPECT_TRUE(checker.t->error().Is(ErrFingerprintMismatch));
    // The rejection reaches the peer as an alert.
    EXPECT_EQ(other.t->state(), DtlsState::kFailed);
    EXPECT_TRUE(other.error.Is(ErrDtlsFailed)) << other.error.Text();
    // The mismatch is found during the handshake, before either side has reported a connection.
    // With a late fingerprint, tested next, the peer may already be connected.
    EXPECT_EQ(checker.connected + other.connected, 0);
    EXPECT_TRUE(checker.t->SrtpKeys().error().Is(ErrDtlsNotConnected));
  }
}

TEST(DtlsTransportTest, LateFingerprintIsCheckedBeforeAnyRecordIsDelivered) {
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches);
    Link link;
    // Only the server lacks fingerprints. The client can verify its peer, so it connects while the
    // server stays in kConnecting with its handshake finished.
    link.server_config.remote_fingerprints.clear();
    link.Start();
    ASSERT_EQ(link.client.t->state(), DtlsState::kConnected);
    EXPECT_EQ(link.server.t->state(), DtlsState::kConnecting);
    EXPECT_TRUE(link.server.t->SrtpKeys().error().Is(ErrDtlsNotConnected));
    // These records arrive on keys that already work, but from a peer not yet verified. The server
    // has to hold them without reporting them.
    link.Transfer(link.client, base::AsBytes("first"));
    link.Transfer(link.client, base::AsBytes("second"));
    EXPECT_TRUE(link.server.received.empty());

    // In both cases the fingerprint is copied out, so the temporary certificate of the mismatch
    // case may go away at the end of this statement.
    const auto fp = matches ? link.client_cert_->Fingerprint() : NewCertificate()->Fingerprint();
    link.Absorb(link.server, link.server.t->SetRemoteFingerprints({fp}));
    // Carries the server's close_notify to the client in the mismatch case.
    link.Pump();
    if (matches) {
      EXPECT_EQ(link.server.t->state(), DtlsState::kConnected);
      EXPECT_EQ(link.server.connected, 1);
      // Verification releases the held records in their order of arrival.
      EXPECT_EQ(link.server.received, (std::vector<base::Bytes>{Vec(base::AsBytes("first")),
                                                                Vec(base::AsBytes("second"))}));
      EXPECT_TRUE(link.server.t->SrtpKeys().ok());
    } else {
      EXPECT_EQ(link.server.t->state(), DtlsState::kFailed);
      EXPECT_TRUE(link.server.error.Is(ErrFingerprintMismatch));
      EXPECT_TRUE(link.server.received.empty());
      EXPECT_EQ(link.server.connected, 0);
      // The client learns of it through close_notify.
      EXPECT_EQ(link.client.closed, 1);
      EXPECT_EQ(link.client.t->state(), DtlsState::kClosed);
    }
  }
}

TEST(DtlsTransportTest, ChecksTheStrongestOfferedHash) {
  Link probe;  // for digests of a certificate that is not the peer's
  const auto other = NewCertificate();
  // The rows cover two rules: among fingerprints of the strongest supported hash one match is
  // enough, and weaker hashes are then ignored, whether they match or not. A list with no
  // supported hash counts as a mismatch.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, bool>> fingerprints;  // algorithm, of the real peer?
    bool ok;
  } cases[] = {
      {"sha-256", {{"sha-256", true}}, true},
      {"upper-case name", {{"SHA-256", true}}, true},
      {"one of several", {{"sha-256", false}, {"sha-256", true}}, true},
      {"sha-384 wins over a wrong sha-256", {{"sha-256", false}, {"sha-384", true}}, true},
      {"a wrong sha-512 is not excused by sha-256", {{"sha-256", true}, {"sha-512", false}}, false},
      {"sha-1 alone", {{"sha-1", true}}, true},
      {"unknown hash only", {{"md5", true}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Link link;
    link.server_config.remote_fingerprints.clear();
    link.Start();
    std::vector<Fingerprint> fps;
    for (const auto& [algorithm, real] : tc.fingerprints) {
      const auto& cert = real ? link.client_cert_ : other;
      // CertificateFingerprint refuses md5, so that row borrows a SHA-1 digest and cuts it from 20
      // to 16 bytes, the length of an MD5 digest. Only the unsupported name then sets the entry
      // apart.
      auto fp = CertificateFingerprint(cert->x509(), algorithm == "md5" ? "sha-1" : algorithm);
      ASSERT_TRUE(fp.ok());
      // Restores the spelling from the table, because the returned name is in lower case and the
      // upper-case row would otherwise test nothing new.
      fp->algorithm = algorithm == "md5" ? "md5" : algorithm;
      if (algorithm == "md5") fp->digest.resize(16);
      fps.push_back(*fp);
    }
    const DtlsOutput out = link.server.t->SetRemoteFingerprints(fps);
    EXPECT_EQ(out.connected, tc.ok);
    EXPECT_EQ(out.error.Is(ErrFingerprintMismatch), !tc.ok) << out.error.Text();
  }
}

// Calls HandleTimeout on both sides until one of them retransmits. The
// retransmission timer is OpenSSL's and runs on the system clock, so this
// waits for it (the tests set it to 30 ms); `now` stands for the caller's
// clock.
void RetransmitNow(Link& link, TimePoint now) {
  // The limit is measured on the real clock, like OpenSSL's timer, while the time passed to
  // HandleTimeout stays fixed during the whole call.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < give_up) {
    bool any = false;
    for (DtlsSide* s : {&link.client, &link.server}) {
      DtlsOutput out = s->t->HandleTimeout(now);
      // Has to be read before the output is moved into Absorb. Both sides are polled in each pass,
      // even when the first has already retransmitted.
      any = any || !out.datagrams.empty();
      link.Absorb(*s, std::move(out));
    }
    if (any) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "no retransmission";
}

TEST(DtlsTransportTest, RetransmitsLostFlights) {
  // Which datagrams the link loses: the first flight of each side, or every
  // other datagram.
  const struct {
    const char* name;
    // Called with the sending side and that side's datagram index. The second pattern loses
    // indexes 0, 2, 4 and 6 and nothing from 8 on, so the loss ends and the handshake can finish.
    std::function<bool(bool, int)> drop;
  } cases[] = {
      {"first flights", [](bool, int index) { return index == 0; }},
      {"every other", [](bool, int index) { return index % 2 == 0 && index < 8; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Link link;
    for (DtlsConfig* c : {&link.client_config, &link.server_config}) {
      // Equal values switch off the doubling and keep each wait near 30 ms. Both must be set, as a
      // maximum below the initial interval is refused.
      c->retransmit_initial = c->retransmit_max = milliseconds(30);
    }
    link.drop = tc.drop;
    link.Start();
    for (int round = 0; round < 20 && (link.client.t->state() != DtlsState::kConnected ||
                                       link.server.t->state() != DtlsState::kConnected);
         ++round) {
      // The caller's clock advances 30 ms per round, from 30 ms to 600 ms after the start at most,
      // far from the 30-second handshake time-out.
      const TimePoint now = kT0 + milliseconds(30 * (round + 1));
      RetransmitNow(link, now);
      link.Pump(now);
    }
    EXPECT_EQ(link.client.t->state(), DtlsState::kConnected) << link.client.error.Text();
    EXPECT_EQ(link.server.t->state(), DtlsState::kConnected) << link.server.error.Text();
    link.drop = nullptr;
    link.Transfer(link.client, base::AsBytes("after loss"));
    EXPECT_EQ(link.server.received.size(), 1u);
  }
}

TEST(DtlsTransportTest, DeadlinesAndHandshakeTimeout) {
  Link link;
  link.Create();
  EXPECT_FALSE(link.client.t->NextDeadline());
  // The output is kept out of the link, so the server does not see the ClientHello and cannot
  // answer.
  const DtlsOutput hello = link.client.t->Start(kT0);
  ASSERT_EQ(hello.datagrams.size(), 1u);
  EXPECT_EQ(hello.datagrams[0][0], 22);  // a handshake record
  // The first retransmission is due within the initial 400 ms.
  const auto d = link.client.t->NextDeadline();
  ASSERT_TRUE(d);
  // The deadline is placed relative to the time given to Start, although OpenSSL measures the
  // interval on its own clock.
  EXPECT_GT(*d, kT0);
  EXPECT_LE(*d, kT0 + milliseconds(400));

  // Nobody answers: past 30 s the transport gives up.
  const DtlsOutput out = link.client.t->HandleTimeout(kT0 + std::chrono::seconds(30));
  EXPECT_TRUE(out.error.Is(ErrDtlsTimeout));
  EXPECT_EQ(link.client.t->state(), DtlsState::kFailed);
  EXPECT_FALSE(link.client.t->NextDeadline());

  // Once connected, no timer is left running on the client.
  Link ok;
  ok.Connect();
  EXPECT_FALSE(ok.client.t->NextDeadline());
}

TEST(DtlsTransportTest, KeepsDatagramsThatArriveBeforeStart) {
  Link link;
  link.Create();
  // The ClientHello wins the race against the server's own Start.
  link.Absorb(link.client, link.client.t->Start(kT0));
  ASSERT_EQ(link.server.inbox.size(), 1u);
  // Before Start the datagram is only stored, so the output is empty.
  EXPECT_TRUE(link.server.t->HandleDatagram(link.server.inbox.front(), kT0).empty());
  // Emptied so that Pump does not deliver the ClientHello again: the handshake can now proceed
  // only from the copy the server kept.
  link.server.inbox.clear();
  link.Absorb(link.server, link.server.t->Start(kT0));
  link.Pump();
  EXPECT_EQ(link.client.t->state(), DtlsState::kConnected);
  EXPECT_EQ(link.server.t->state(), DtlsState::kConnected);
}

TEST(DtlsTransportTest, CloseNotifyReachesThePeer) {
  Link link;
  link.Connect();
  const DtlsOutput out = link.client.t->Close();
  ASSERT_EQ(out.datagrams.size(), 1u);
  EXPECT_EQ(out.datagrams[0][0], 21);  // an alert record
  EXPECT_EQ(link.client.t->state(), DtlsState::kClosed);
  // Absorb takes its argument by value, so the constant output is copied here and remains intact.
  link.Absorb(link.client, out);
  link.Pump();
  EXPECT_EQ(link.server.closed, 1);
  EXPECT_EQ(link.server.t->state(), DtlsState::kClosed);
  // An orderly close is not a failure, so it leaves no error behind.
  EXPECT_FALSE(link.server.error);
  EXPECT_TRUE(link.client.t->Send(base::AsBytes("late")).error().Is(ErrDtlsNotConnected));
  EXPECT_TRUE(link.client.t->SrtpKeys().error().Is(ErrDtlsNotConnected));
  // Closing twice is harmless: the second call sends no further alert.
  EXPECT_TRUE(link.client.t->Close().empty());
}

TEST(DtlsTransportTest, ShrugsOffGarbageAndMutatedRecords) {
  // The fixed seed makes the sequence of inputs the same on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  auto random_datagram = [&] {
    base::Bytes d(1 + rng() % 300);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  };

  // Garbage in the middle of a handshake does not stop it.
  Link link;
  link.Create();
  // Both sides are started but nothing is pumped yet, so the ClientHello is still in the inbox
  // while the garbage arrives.
  link.Absorb(link.server, link.server.t->Start(kT0));
  link.Absorb(link.client, link.client.t->Start(kT0));
  for (int i = 0; i < 300; ++i) {
    for (DtlsSide* s : {&link.client, &link.server}) {
      base::Bytes d = random_datagram();
      // Maps any byte into 20..63: 200, for example, gives 200 % 44 = 24 and so 44. The datagram
      // then gets past the first-byte check and fails later, in the framing.
      if (i % 3 == 1) d[0] = static_cast<std::uint8_t>(20 + d[0] % 44);  // passes the demux
      // The record header takes 13 bytes, so at least one byte of body is left.
      if (i % 3 == 2 && d.size() > 13) {
        // A well-formed DTLS 1.2 record header around a random body.
        d[0] = static_cast<std::uint8_t>(20 + rng() % 4);
        d[1] = 0xFE;
        d[2] = 0xFD;
        d[3] = 0;
        // Epoch 0 is the plaintext one of the handshake, epoch 1 the first encrypted one; the two
        // reach different paths.
        d[4] = static_cast<std::uint8_t>(rng() % 2);
        // The length field covers the body alone: a datagram of 113 bytes declares 100. It has to
        // match, or the record would be dropped for its framing.
        base::PutU16BE(&d[11], static_cast<std::uint16_t>(d.size() - 13));
      }
      link.Absorb(*s, s->t->HandleDatagram(d, kT0));
    }
  }
  link.Pump();
  ASSERT_EQ(link.client.t->state(), DtlsState::kConnected) << link.client.error.Text();
  ASSERT_EQ(link.server.t->state(), DtlsState::kConnected) << link.server.error.Text();
  link.Transfer(link.client, base::AsBytes("hello"));
  // Sealed but not delivered, so the server has not seen its sequence number and a mutated copy
  // cannot be dismissed as a mere replay.
  auto record = link.client.t->Send(base::AsBytes("a record to mutate"));
  ASSERT_TRUE(record.ok());

  // Mutations of every datagram seen, fed to a connected transport: bit
  // flips, truncations, extensions. None of it is authentic, so none of it
  // may be delivered or end the connection.
  std::vector<base::Bytes> corpus = link.client.sent;
  corpus.insert(corpus.end(), link.server.sent.begin(), link.server.sent.end());
  corpus.push_back(*record);
  const std::size_t before = link.server.received.size();
  for (int i = 0; i < 3000; ++i) {
    base::Bytes d = corpus[rng() % corpus.size()];
    switch (rng() % 4) {
      case 0:
        d[rng() % d.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        // Leaves between one byte and the full length, so the datagram is never empty and may come
        // out unchanged.
        d.resize(rng() % d.size() + 1);
        break;
      case 2:
        // Appends up to 39 copies of one byte. The record in front may then be intact, so the
        // count below relies on the whole datagram being dropped when its tail is not a proper
        // record.
        d.resize(d.size() + rng() % 40, static_cast<std::uint8_t>(rng()));
        break;
      default:
        for (int k = 0; k < 8; ++k) d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
        break;
    }
    // An unchanged copy of the held-back record is authentic and would rightly be delivered, which
    // would upset the count. Unchanged handshake datagrams are let through as plain repeats.
    if (d == *record) continue;
    link.Absorb(link.server, link.server.t->HandleDatagram(d, kT0));
    link.client.inbox.clear();  // answers to retransmissions are not of interest
  }
  EXPECT_EQ(link.server.t->state(), DtlsState::kConnected) << link.server.error.Text();
  EXPECT_EQ(link.server.received.size(), before);
  // Shows that the mutated records did not disturb the receiving state. The held-back record
  // leaves a gap in the sequence numbers, which DTLS accepts.
  link.Transfer(link.client, base::AsBytes("still here"));
  EXPECT_EQ(link.server.received.size(), before + 1);

  // The same mutations at a fresh server: it may fail, never crash.
  for (int i = 0; i < 100; ++i) {
    auto fresh = DtlsTransport::New(link.server_config);
    ASSERT_TRUE(fresh.ok());
    (*fresh)->Start(kT0);
    for (int k = 0; k < 5; ++k) {
      // First a mutated ClientHello (the client's first datagram), then anything.
      base::Bytes d = corpus[k == 0 ? 0 : rng() % corpus.size()];
      d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
      (*fresh)->HandleDatagram(d, kT0);
    }
  }
}

// Records of the next epoch arrive before the keys for them and wait; ones
// too short to hold an AEAD tag and nonce must not end the handshake when
// the epoch changes (OpenSSL 3.0 would).
TEST(DtlsTransportTest, ShortSealedRecordsDoNotEndTheHandshake) {
  // AES-GCM records in TLS 1.2 carry an 8-byte explicit nonce and a 16-byte tag, 24 bytes before
  // any content; 23 is the longest length that falls short.
  for (const std::uint16_t length : {1, 15, 16, 23}) {
    SCOPED_TRACE(length);
    Link link;
    link.Create();
    link.Absorb(link.server, link.server.t->Start(kT0));
    // The content types of an alert, a handshake message and application data.
    for (const std::uint8_t type : {21, 22, 23}) {
      base::Bytes d(13 + length, 0xA5);
      d[0] = type;
      d[1] = 0xFE;
      d[2] = 0xFD;
      base::PutU16BE(&d[3], 1);                                 // epoch
      // A different number per type, so that the second and third record are not discarded as
      // duplicates of the first.
      base::PutU16BE(&d[9], static_cast<std::uint16_t>(type));  // sequence number
      base::PutU16BE(&d[11], length);
      EXPECT_TRUE(link.server.t->HandleDatagram(d, kT0).empty());
    }
    // The client starts only now, so the short records are in the server's hands before the
    // handshake brings the keys for epoch 1.
    link.Absorb(link.client, link.client.t->Start(kT0));
    link.Pump();
    EXPECT_EQ(link.server.t->state(), DtlsState::kConnected) << link.server.error.Text();
    EXPECT_EQ(link.client.t->state(), DtlsState::kConnected) << link.client.error.Text();
  }
}

TEST(DtlsTransportTest, ConnectsToAPeerWithAnRsaCertificate) {
  Link link;
  link.server_cert_ = NewCertificate(KeyType::kRsa2048);
  // The constructor built both configurations from the first certificate, so the server's
  // configuration and the fingerprint the client expects both have to follow the replacement.
  link.server_config = Config(DtlsRole::kServer, link.server_cert_, link.client_cert_);
  link.client_config.remote_fingerprints = {link.server_cert_->Fingerprint()};
  link.Connect();
  // The suite's authentication part follows the server's key, so it changes to RSA although the
  // client still presents an ECDSA certificate.
  EXPECT_EQ(link.client.t->CipherSuite(), "ECDHE-RSA-AES128-GCM-SHA256");
}

TEST(DtlsTransportTest, RefusesBadConfigurations) {
  const auto cert = NewCertificate();
  // Each entry spoils one setting of a configuration that is otherwise valid. The backwards timer,
  // for instance, sets the maximum to 100 ms, below the default first interval of 400 ms.
  const std::vector<std::pair<const char*, std::function<void(DtlsConfig&)>>> cases = {
      {"no certificate", [](DtlsConfig& c) { c.certificate = nullptr; }},
      {"tiny mtu", [](DtlsConfig& c) { c.mtu = 100; }},
      {"repeated profile",
       [](DtlsConfig& c) {
         c.srtp_profiles = {SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAes128CmSha1_80};
       }},
      {"unknown profile", [](DtlsConfig& c) { c.srtp_profiles = {static_cast<SrtpProfile>(99)}; }},
      {"timer backwards", [](DtlsConfig& c) { c.retransmit_max = milliseconds(100); }},
      {"no handshake time", [](DtlsConfig& c) { c.handshake_timeout = milliseconds(0); }},
  };
  for (const auto& [name, mutate] : cases) {
    // A fresh configuration per case keeps the changes from adding up. The missing fingerprints
    // are not what gets it refused, since they may come later.
    DtlsConfig c = Config(DtlsRole::kClient, cert, nullptr);
    mutate(c);
    EXPECT_TRUE(DtlsTransport::New(c).error().Is(ErrDtlsConfig)) << name;
  }
}

}  // namespace
}  // namespace rtc
