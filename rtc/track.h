// An outgoing video track fed with whole samples (Annex B access units):
// the peer connection binds it once negotiation and DTLS are done, and from
// then on every sample becomes RTP packets — H.264 payloader (RFC 6184,
// packetization mode 1), MTU 1200, the MID header extension, the marker on
// the last packet of each sample. RTCP about the track reaches its handler
// packet by packet, on a reader thread of the track's own.
//
// Threads: WriteSample from any thread (one sample at a time, under the
// track's lock). Bind, Unbind and HandleRtcp from the peer connection's
// network thread; HandleRtcp only queues a copy of the compound and never
// waits for the handler. While bound, the track's RTCP reader (a thread
// started by Bind, joined by Unbind and the destructor) parses each queued
// compound and calls the handler, outside any lock: the handler may block
// (wait for an encoder) without holding up ICE, DTLS or data channels. As
// Unbind waits for a running handler to return, the handler must not wait
// for the network thread: no call of the peer connection's waiting methods
// (JSEP, AddTrack, RemoveTrack, SendRtcp, Close), no wait on a lock whose
// holder makes one. (A track destroyed from its own handler does not wait:
// its reader ends once the handler returns.)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/h264.h"
#include "rtc/jsep.h"
#include "rtc/rtcp.h"

namespace rtc {

// The first sample's duration is negative.
inline const base::Error ErrTrackInvalidDuration = base::Error::New("invalid duration sample");
// Only H.264 is carried.
inline const base::Error ErrTrackCodec = base::Error::New("track: codec not supported");

// The RTP packet size the payloader fills, header included.
inline constexpr std::size_t kRtpMtu = 1200;
// Room after each packet handed to Binding::write (the SRTP tag fits).
inline constexpr std::size_t kRtpTailRoom = 160;
// RTCP compounds waiting for the track's reader; beyond them the newest is
// dropped (a handler that blocks loses feedback, not memory).
inline constexpr std::size_t kRtcpQueueCompounds = 64;

struct TrackOptions {
  std::string id;         // the track id (a=msid), random when empty
  std::string stream_id;  // "" for none
  // Every RTCP packet about the track, in compound order, on the track's
  // RTCP reader (see the thread rules above).
  std::function<void(const RtcpPacket&)> rtcp_handler;
};

class LocalVideoTrack {
 public:
  // codec: what we offer for this track (its payload type is replaced by
  // the negotiated one).
  static base::Result<std::shared_ptr<LocalVideoTrack>> New(VideoCodec codec, TrackOptions options);
  // Ends the RTCP reader (joined).
  ~LocalVideoTrack();
  LocalVideoTrack(const LocalVideoTrack&) = delete;
  LocalVideoTrack& operator=(const LocalVideoTrack&) = delete;

  // Before binding the sample is dropped without error; a negative first
  // duration is ErrTrackInvalidDuration; else the first error of writing
  // its packets (none while disconnected).
  base::Error WriteSample(base::ByteView annexb, std::chrono::nanoseconds duration);

  // What the peer connection negotiated, and how packets leave.
  struct Binding {
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    std::uint32_t clock_rate = 90000;
    std::string mid;
    std::optional<std::uint8_t> mid_extension_id;
    // One RTP packet (plain) out, with tail room for the SRTP tag: the
    // callee may protect it in place, the track does not read it again.
    std::function<base::Error(base::Bytes& packet)> write;
    // The reader's diagnostics ("could not unmarshal rtcp"); may be empty.
    std::function<void(std::string_view)> log;
  };
  // Starts the RTCP reader (a new one when bound already).
  void Bind(Binding binding);
  // Ends the RTCP reader: waits for a running handler; queued compounds are
  // dropped.
  void Unbind();
  // Packets are dropped silently while disconnected.
  void SetDisconnected(bool disconnected);

  // An RTCP compound (decrypted, not parsed) for the track, queued for its
  // reader; dropped while unbound or when kRtcpQueueCompounds wait already.
  // The reader parses it — a malformed compound is logged and dropped, the
  // next one is read as usual — notes receiver reports that acknowledge the
  // SSRC, and hands each packet to the handler.
  void HandleRtcp(base::ByteView compound);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const VideoCodec& codec() const { return codec_; }
  bool bound() const;
  // A receiver report named our SSRC.
  bool acknowledged() const;

  // For sender reports: the last sample's RTP timestamp, when it was
  // written, and the packet and payload octet counts so far.
  struct SendStats {
    std::uint32_t rtp_timestamp = 0;
    std::chrono::steady_clock::time_point at{};
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    bool any = false;
  };
  SendStats stats() const;

 private:
  class RtcpReader;

  LocalVideoTrack(VideoCodec codec, TrackOptions options);
  void StopReader();
  void NoteAcknowledged();

  const VideoCodec codec_;
  const std::string id_;
  const std::string stream_id_;
  const std::function<void(const RtcpPacket&)> handler_;

  // The binding's reader; only Bind, Unbind, HandleRtcp and the destructor
  // touch the pointer (the network thread, or the last owner).
  std::shared_ptr<RtcpReader> reader_;

  mutable std::mutex mu;
  std::optional<Binding> binding_;
  // The binding's RTP header, marshalled once: each packet copies it and
  // sets its marker, sequence number and timestamp. Or why it cannot be.
  base::Bytes header_;
  base::Error header_error_;
  H264Payloader payloader_;
  // Reused from sample to sample: the payload views and the packet buffer.
  std::vector<H264PayloadView> payloads_;
  base::Bytes packet_;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  bool first_sample_ = true;
  bool disconnected_ = false;
  bool acknowledged_ = false;
  SendStats stats_;
};

}  // namespace rtc
