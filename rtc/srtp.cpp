/*
 * Turns RTP and RTCP packets into their protected form and back through two libsrtp contexts, one
 * per direction. SrtpSession::New checks the key material, initialises the library and creates
 * both contexts. After that the in-place methods share one path: a shape check without the lock, a
 * libsrtp call under it, then on success a resize to the length libsrtp reports. The copying
 * methods go through Copied to the in-place ones, so the caller's bytes stay untouched. One mutex
 * covers both directions, because the calls change state such as rollover counters and replay
 * windows.
 */
#include "rtc/srtp.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <string>

#include "base/secret.h"

namespace rtc {
namespace {

// libsrtp's constant covers the tag and an MKI; the extra 4 bytes are the SRTCP index word.
static_assert(kSrtpMaxOverhead >= SRTP_MAX_TRAILER_LEN + 4,
              "libsrtp may write this far past an RTCP packet");

// Larger than any datagram; keeps the lengths within libsrtp's int.
constexpr std::size_t kMaxPacket = 65536;

// libsrtp keeps global state (its crypto kernel): initialised once for the
// process and never shut down, since sessions may live until exit.
srtp_err_status_t GlobalInit() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  // Concurrent first callers wait here until srtp_init has finished. The status is kept, so a
  // failed initialisation is reported to every later caller and not tried again.
  std::call_once(once, [] { status = srtp_init(); });
  return status;
}

base::Error LibError(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok:
      return {};
    case srtp_err_status_auth_fail:
      return ErrSrtpAuth;
    // A duplicate (replay_fail) and a number that has dropped behind the window (replay_old)
    // become the same error, so callers cannot tell the two apart.
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return ErrSrtpReplay;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return ErrSrtpMalformed;
    default:
      return base::Error::Wrap("%w (libsrtp status " + std::to_string(static_cast<int>(s)) + ")",
                               ErrSrtpFailed);
  }
}

struct Policies {
  srtp_crypto_policy_t rtp;
  srtp_crypto_policy_t rtcp;
};

// Returns false for a value that matches no case; New relies on this to refuse an unknown profile
// before it looks up key sizes.
bool PoliciesFor(SrtpProfile p, Policies& out) {
  switch (p) {
    case SrtpProfile::kAes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out.rtcp);
      return true;
    case SrtpProfile::kAes128CmSha1_32:
      // The short tag is for RTP only; SRTCP keeps 80 bits (RFC 5764).
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&out.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&out.rtcp);
      return true;
    case SrtpProfile::kAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&out.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&out.rtcp);
      return true;
    case SrtpProfile::kAeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&out.rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&out.rtcp);
      return true;
  }
  return false;
}

// One libsrtp session for one direction. libsrtp derives its session keys
// within srtp_create and keeps no pointer to the master key it was given,
// so the concatenated key and salt are wiped on return.
base::Result<srtp_t> Create(const Policies& policies, srtp_ssrc_type_t direction,
                            const base::SecretBytes& key, const base::SecretBytes& salt) {
  // libsrtp wants key and salt in one run and takes their length from the policy, not from this
  // buffer. The size check in New keeps that read in bounds: a 16-byte key and a 14-byte salt give
  // 30 bytes.
  base::SecretBytes master(base::Bytes(key.size() + salt.size()));
  std::memcpy(master.data(), key.data(), key.size());
  std::memcpy(master.data() + key.size(), salt.data(), salt.size());

  srtp_policy_t policy{};
  // A wildcard direction instead of a fixed SSRC: libsrtp sets up a stream, with its own rollover
  // counter and replay window, when it first meets an SSRC.
  policy.ssrc.type = direction;
  policy.rtp = policies.rtp;
  policy.rtcp = policies.rtcp;
  policy.key = master.data();
  // srtp_create refuses a nonzero window below 64 or from 0x8000 up, so a new value has to stay
  // within that range.
  policy.window_size = kSrtpReplayWindow;
  // A NACK answer resends a packet with its original sequence number and
  // payload; the keystream is then the same for the same plaintext, which
  // reveals nothing new.
  policy.allow_repeat_tx = direction == ssrc_any_outbound ? 1 : 0;
  policy.next = nullptr;

  srtp_t session = nullptr;
  const srtp_err_status_t s = srtp_create(&session, &policy);
  if (s != srtp_err_status_ok) {
    return base::Error::Wrap(
        "%w (srtp_create: libsrtp status " + std::to_string(static_cast<int>(s)) + ")",
        ErrSrtpInit);
  }
  return session;
}

// The fixed header, the CSRC list and the header extension fit.
bool LooksLikeRtp(const base::Bytes& p) {
  // The size test comes first so that p[0] is not read from an empty packet.
  if (p.size() < 12 || p.size() > kMaxPacket || (p[0] >> 6) != 2) return false;
  // The low four bits count CSRCs of 4 bytes each. With two CSRCs and a three-word extension the
  // header is 12 + 8 = 20, then 20 + 4 + 12 = 36 bytes.
  std::size_t header = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    // The extension's own 4-byte header must be present before its length field, at offset 2 in
    // it, can be read.
    if (p.size() < header + 4) return false;
    header += 4 + 4 * static_cast<std::size_t>(base::GetU16BE(&p[header + 2]));
  }
  // Equality passes: a packet that is all header, with an empty payload, is accepted.
  return header <= p.size();
}

// Eight bytes hold the first RTCP header and the sender's SSRC, the part SRTCP leaves in clear.
// The length fields inside the packet are not compared with its size.
bool LooksLikeRtcp(const base::Bytes& p) {
  return p.size() >= 8 && p.size() <= kMaxPacket && (p[0] >> 6) == 2;
}

}  // namespace

// These tag lengths must agree with the policies chosen in PoliciesFor: 80 bits are 10 bytes, 32
// bits are 4, and the GCM tag is 16. An unknown profile gives 0.
std::size_t SrtpRtpOverhead(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAes128CmSha1_80:
      return 10;
    case SrtpProfile::kAes128CmSha1_32:
      return 4;
    case SrtpProfile::kAeadAes128Gcm:
    case SrtpProfile::kAeadAes256Gcm:
      return 16;
  }
  return 0;
}

std::size_t SrtpRtcpOverhead(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::kAes128CmSha1_80:
    case SrtpProfile::kAes128CmSha1_32:
      return 4 + 10;
    case SrtpProfile::kAeadAes128Gcm:
    case SrtpProfile::kAeadAes256Gcm:
      return 4 + 16;
  }
  return 0;
}

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::New(const SrtpKeyMaterial& keys) {
  Policies policies{};
  if (!PoliciesFor(keys.profile, policies)) return ErrSrtpKeyMaterial;
  const SrtpKeySizes sizes = KeySizes(keys.profile);
  if (keys.local_key.size() != sizes.key || keys.remote_key.size() != sizes.key ||
      keys.local_salt.size() != sizes.salt || keys.remote_salt.size() != sizes.salt) {
    return ErrSrtpKeyMaterial;
  }
  // Has to succeed before the first srtp_create, which depends on the library's global state.
  if (const srtp_err_status_t s = GlobalInit(); s != srtp_err_status_ok) {
    return base::Error::Wrap(
        "%w (srtp_init: libsrtp status " + std::to_string(static_cast<int>(s)) + ")", ErrSrtpInit);
  }

  auto out = Create(policies, ssrc_any_outbound, keys.local_key, keys.local_salt);
  if (!out.ok()) return out.error();
  auto in = Create(policies, ssrc_any_inbound, keys.remote_key, keys.remote_salt);
  if (!in.ok()) {
    // No SrtpSession owns the outbound context yet, so it must be released by hand here.
    srtp_dealloc(*out);
    return in.error();
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, *out, *in));
}

SrtpSession::SrtpSession(SrtpProfile profile, srtp_ctx_t_* outbound, srtp_ctx_t_* inbound)
    : profile_(profile), outbound_(outbound), inbound_(inbound) {}

SrtpSession::~SrtpSession() {
  // libsrtp's own state, session keys included, goes with it.
  srtp_dealloc(outbound_);
  srtp_dealloc(inbound_);
}

base::Error SrtpSession::ProtectRtpInPlace(base::Bytes& packet) {
  if (!LooksLikeRtp(packet)) return ErrSrtpMalformed;
  std::lock_guard lock(mu);
  // The original length is kept because the resize below hides it, and a failure has to restore
  // it.
  const std::size_t plain = packet.size();
  packet.resize(plain + kSrtpMaxOverhead);
  int len = static_cast<int>(plain);
  const srtp_err_status_t s = srtp_protect(outbound_, packet.data(), &len);
  // len went in as the plain length and comes back with the trailer included. A 172-byte packet
  // under the 80-bit tag is widened to 320 bytes, then cut to 182.
  packet.resize(s == srtp_err_status_ok ? static_cast<std::size_t>(len) : plain);
  return LibError(s);
}

base::Error SrtpSession::UnprotectRtpInPlace(base::Bytes& packet) {
  if (!LooksLikeRtp(packet)) return ErrSrtpMalformed;
  std::lock_guard lock(mu);
  int len = static_cast<int>(packet.size());
  const srtp_err_status_t s = srtp_unprotect(inbound_, packet.data(), &len);
  // Returning before the resize leaves a refused packet at its received size. libsrtp records a
  // sequence number only after the tag verifies, so a forgery does not use up the genuine packet's
  // place.
  if (s != srtp_err_status_ok) return LibError(s);
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

base::Error SrtpSession::ProtectRtcpInPlace(base::Bytes& packet) {
  if (!LooksLikeRtcp(packet)) return ErrSrtpMalformed;
  std::lock_guard lock(mu);
  const std::size_t plain = packet.size();
  packet.resize(plain + kSrtpMaxOverhead);
  int len = static_cast<int>(plain);
  // libsrtp numbers SRTCP packets itself, so protecting the same report twice gives two different
  // packets, unlike an RTP retransmission.
  const srtp_err_status_t s = srtp_protect_rtcp(outbound_, packet.data(), &len);
  packet.resize(s == srtp_err_status_ok ? static_cast<std::size_t>(len) : plain);
  return LibError(s);
}

base::Error SrtpSession::UnprotectRtcpInPlace(base::Bytes& packet) {
  if (!LooksLikeRtcp(packet)) return ErrSrtpMalformed;
  std::lock_guard lock(mu);
  int len = static_cast<int>(packet.size());
  const srtp_err_status_t s = srtp_unprotect_rtcp(inbound_, packet.data(), &len);
  if (s != srtp_err_status_ok) return LibError(s);
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

namespace {

template <class F>
base::Result<base::Bytes> Copied(base::ByteView in, std::size_t room, F&& transform) {
  base::Bytes b;
  // Reserving before the copy lets the resize inside a protecting transform stay in this
  // allocation.
  b.reserve(in.size() + room);
  b.assign(in.begin(), in.end());
  if (base::Error e = transform(b)) return e;
  return b;
}

}  // namespace

base::Result<base::Bytes> SrtpSession::ProtectRtp(base::ByteView plain) {
  return Copied(plain, kSrtpMaxOverhead, [this](base::Bytes& b) { return ProtectRtpInPlace(b); });
}

base::Result<base::Bytes> SrtpSession::UnprotectRtp(base::ByteView packet) {
  // Needs no extra room, since unprotecting only shortens the packet.
  return Copied(packet, 0, [this](base::Bytes& b) { return UnprotectRtpInPlace(b); });
}

base::Result<base::Bytes> SrtpSession::ProtectRtcp(base::ByteView plain) {
  return Copied(plain, kSrtpMaxOverhead, [this](base::Bytes& b) { return ProtectRtcpInPlace(b); });
}

base::Result<base::Bytes> SrtpSession::UnprotectRtcp(base::ByteView packet) {
  return Copied(packet, 0, [this](base::Bytes& b) { return UnprotectRtcpInPlace(b); });
}

}  // namespace rtc
