// SRTP and SRTCP (RFC 3711, RFC 7714) for the media, keyed from the
// DTLS-SRTP export (RFC 5764): one session protects what this side sends
// with the local keys and unprotects what it receives with the remote keys,
// for every SSRC. The packet transforms are libsrtp2's.
//
// Retransmissions answering a NACK (RFC 4585) resend a packet with its
// original sequence number: the sender accepts the same plaintext again,
// and the receiver's replay window is wide enough to take a retransmission
// that arrives well behind the newest packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/dtls.h"

struct srtp_ctx_t_;

namespace rtc {

// libsrtp could not be initialised, or refused to create a session.
inline const base::Error ErrSrtpInit = base::Error::New("srtp: initialisation failed");
// Key or salt sizes that do not match the profile, or an unknown profile.
inline const base::Error ErrSrtpKeyMaterial =
    base::Error::New("srtp: key material does not fit the profile");
// The authentication tag does not verify: a forged, corrupted or
// misdirected packet.
inline const base::Error ErrSrtpAuth = base::Error::New("srtp: authentication failed");
// A packet already received, or older than the replay window; when
// protecting, a sequence number behind the window.
inline const base::Error ErrSrtpReplay = base::Error::New("srtp: replayed or too old packet");
// Too short, too long, or not an RTP/RTCP packet.
inline const base::Error ErrSrtpMalformed = base::Error::New("srtp: malformed packet");
// Any other failure libsrtp reports; the text carries its code.
inline const base::Error ErrSrtpFailed = base::Error::New("srtp: transform failed");

// The most that protecting adds to a packet (SRTCP included): the tail room
// a buffer needs for the in-place transforms.
inline constexpr std::size_t kSrtpMaxOverhead = 148;

// Received packets up to this many sequence numbers behind the newest are
// still accepted once.
inline constexpr std::size_t kSrtpReplayWindow = 4096;

// Bytes that protecting adds to an RTP packet (the authentication tag).
std::size_t SrtpRtpOverhead(SrtpProfile p);
// Bytes that protecting adds to an RTCP packet (the SRTCP index and the
// tag; the tag is 80 bits for both AES-CM profiles, RFC 5764 section 4.1.2).
std::size_t SrtpRtcpOverhead(SrtpProfile p);

class SrtpSession {
 public:
  // ErrSrtpKeyMaterial, ErrSrtpInit.
  static base::Result<std::unique_ptr<SrtpSession>> New(const SrtpKeyMaterial& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return profile_; }

  // RTP packet -> SRTP packet, in place: the packet grows by
  // SrtpRtpOverhead. Reserve kSrtpMaxOverhead bytes of capacity beyond the
  // packet to avoid a reallocation. The same packet (same sequence number,
  // same payload) may be protected again for a retransmission. On error the
  // packet keeps its size, with undefined contents.
  base::Error ProtectRtpInPlace(base::Bytes& packet);
  base::Result<base::Bytes> ProtectRtp(base::ByteView plain);

  // SRTP packet -> RTP packet, in place (the packet shrinks). ErrSrtpAuth,
  // ErrSrtpReplay, ErrSrtpMalformed; on error the contents are undefined.
  base::Error UnprotectRtpInPlace(base::Bytes& packet);
  base::Result<base::Bytes> UnprotectRtp(base::ByteView packet);

  // The same for RTCP compound packets.
  base::Error ProtectRtcpInPlace(base::Bytes& packet);
  base::Result<base::Bytes> ProtectRtcp(base::ByteView plain);
  base::Error UnprotectRtcpInPlace(base::Bytes& packet);
  base::Result<base::Bytes> UnprotectRtcp(base::ByteView packet);

 private:
  SrtpSession(SrtpProfile profile, srtp_ctx_t_* outbound, srtp_ctx_t_* inbound);

  std::mutex mu;
  const SrtpProfile profile_;
  srtp_ctx_t_* const outbound_;  // local keys, any SSRC we send
  srtp_ctx_t_* const inbound_;   // remote keys, any SSRC we receive
};

}  // namespace rtc
