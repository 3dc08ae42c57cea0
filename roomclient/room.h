// The room client's surface: join a LiveKit room with a URL and a token,
// follow the remote participants, send and receive data packets, publish one
// H.264 video track with a subscription permission, and leave.
//
// The agent sees only the abstract classes below (Room, LocalParticipant,
// LocalTrack, RemoteParticipant), so a test can stand in for the room.
//
// Threads and lifetimes:
// - Every method may be called from any thread, also from inside a callback.
// - Room callbacks run on the client's own tasks: OnDataPacket and
//   OnDataReceived on the delivering data channel's thread;
//   OnParticipantConnected/OnParticipantDisconnected on a task of their
//   own; OnDisconnected, OnDisconnectedWithReason, OnReconnecting,
//   OnSignalReconnecting and OnReconnected on the signalling or recovery
//   task. No callback is made under a lock of the client.
// - DisconnectWithReason does not call OnDisconnected. It may be called from
//   inside a callback (then it does not wait for that callback). When it
//   returns from any other thread, no callback is running or will start.
//   The one exception the owner must accept: a recovery interrupted by the
//   leave still ends with OnDisconnected(reason 9) — reported before
//   DisconnectWithReason returns, never after.
// - A track's RTCP handler runs on the track's own reader task, never on the
//   network thread of the peer connection, so a handler that waits stalls
//   neither ICE, DTLS nor SCTP; WriteSample may run concurrently with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "rtc/rtcp.h"

namespace roomclient {

// Data sending.
inline const base::Error ErrPublisherTimeout = base::Error::New("could not connect after timeout");
inline const base::Error ErrDataChannelNotFound = base::Error::New("datachannel not found");
inline const base::Error ErrMarshal = base::Error::New("could not marshal data packet");
// Publishing.
inline const base::Error ErrNoPeerConnection = base::Error::New("peer connection not established");
inline const base::Error ErrPublishTimeout = base::Error::New("timed out publishing track");
inline const base::Error ErrTrackNotFound = base::Error::New("could not find the track");
// Joining: every plan attempt failed and validation found nothing.
inline const base::Error ErrCouldNotEstablish =
    base::Error::New("could not establish signal connection");
inline const base::Error ErrRoomClosed = base::Error::New("room closed");

// LiveKit enums, by their published values.
enum class DisconnectReason : int {
  UNKNOWN_REASON = 0,
  CLIENT_INITIATED = 1,
  DUPLICATE_IDENTITY = 2,
  SERVER_SHUTDOWN = 3,
  PARTICIPANT_REMOVED = 4,
  ROOM_DELETED = 5,
  STATE_MISMATCH = 6,
  JOIN_FAILURE = 7,
  MIGRATION = 8,
  SIGNAL_CLOSE = 9,
  ROOM_CLOSED = 10,
  USER_UNAVAILABLE = 11,
  USER_REJECTED = 12,
};
// The short text given to OnDisconnectedWithReason.
std::string_view DisconnectReasonText(DisconnectReason reason);

enum class TrackSource : int { UNKNOWN = 0, CAMERA = 1, MICROPHONE = 2, SCREEN_SHARE = 3 };
enum class EncryptionType : int { NONE = 0, GCM = 1, CUSTOM = 2 };

// Data packets: the agent sends and accepts only UserDataPacket.
struct UserDataPacket {
  base::Bytes Payload;
  std::string Topic;
};
struct ChatMessage {
  std::string Id;
  std::string Message;
};
struct SipDTMF {
  std::uint32_t Code = 0;
  std::string Digit;
};
using DataPacket = std::variant<UserDataPacket, ChatMessage, SipDTMF>;

class RemoteParticipant {
 public:
  virtual ~RemoteParticipant() = default;
  virtual std::string Identity() const = 0;
  virtual std::string SID() const = 0;
};

struct DataReceiveParams {
  std::shared_ptr<RemoteParticipant> Sender;  // none if unknown
  std::string SenderIdentity;
  std::string Topic;
};

// Options of PublishDataPacketCtx, applied in the order given.
struct DataPublishOptions {
  std::optional<bool> Reliable;
  std::vector<std::string> DestinationIdentities;
  std::string Topic;
};
using DataPublishOption = std::function<void(DataPublishOptions&)>;
DataPublishOption WithDataPublishReliable(bool reliable);
DataPublishOption WithDataPublishDestination(std::vector<std::string> identities);
DataPublishOption WithDataPublishTopic(std::string topic);

// LiveKit's SubscriptionPermission.
struct TrackPermission {
  std::string ParticipantSid;
  std::string ParticipantIdentity;
  bool AllTracks = false;
  std::vector<std::string> TrackSids;
};
struct SubscriptionPermission {
  bool AllParticipants = false;
  std::vector<TrackPermission> TrackPermissions;
};

struct RTPCodecCapability {
  std::string MimeType;  // "video/H264"
  std::uint32_t ClockRate = 0;
  std::uint16_t Channels = 0;
  std::string SDPFmtpLine;
};

using RTCPHandler = std::function<void(const rtc::RtcpPacket&)>;
struct LocalTrackOptions {
  RTCPHandler Handler;
};
using LocalTrackOption = std::function<void(LocalTrackOptions&)>;
LocalTrackOption WithRTCPHandler(RTCPHandler handler);

struct Sample {
  base::ByteView Data;  // one Annex B access unit, read during WriteSample
  std::chrono::nanoseconds Duration{0};
};

class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  // Before binding: dropped, no error. "invalid duration sample" for a
  // negative first duration; else the first RTP write error.
  virtual base::Error WriteSample(const Sample& sample) = 0;
  // Always no error.
  virtual base::Error Close() = 0;
  virtual std::string ID() const = 0;
};

// A made track ("TR_…" / "ST_…" identifiers). Only "video/H264" is carried
// (rtc::ErrTrackCodec); a failed random draw is returned as the error.
base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(RTPCodecCapability codec,
                                                        std::vector<LocalTrackOption> options = {});

struct TrackPublicationOptions {
  std::string Name;
  TrackSource Source = TrackSource::UNKNOWN;
  std::uint32_t VideoWidth = 0;
  std::uint32_t VideoHeight = 0;
  bool DisableDTX = false;
  bool Stereo = false;
  std::string Stream;
  EncryptionType Encryption = EncryptionType::NONE;
  int BackupCodecPolicy = 0;
  bool AttachUserTimestamp = false;
  bool AttachFrameId = false;
};

struct LocalTrackPublication {
  std::string SID;  // server-assigned
  std::string Name;
  TrackSource Source = TrackSource::UNKNOWN;
  std::string TrackID;  // the "TR_…" cid
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  virtual std::string Identity() const = 0;
  virtual std::string SID() const = 0;
  // No error: handed to the data channel, behind earlier packets of its
  // kind. ErrPublisherTimeout, the context's error, ErrDataChannelNotFound,
  // ErrMarshal or the channel's send error.
  virtual base::Error PublishDataPacketCtx(const base::ContextPtr& ctx, const DataPacket& packet,
                                           std::vector<DataPublishOption> options) = 0;
  // Stored and sent; sent again after every join, restart and resume.
  virtual void SetSubscriptionPermission(const SubscriptionPermission& permission) = 0;
  // ErrNoPeerConnection, ErrPublishTimeout (10 s without the server's
  // answer).
  virtual base::Result<LocalTrackPublication> PublishTrack(
      const std::shared_ptr<LocalTrack>& track, const TrackPublicationOptions& options) = 0;
  // ErrTrackNotFound, ErrNoPeerConnection, or the sender removal's error.
  virtual base::Error UnpublishTrack(std::string_view sid) = 0;
};

class Room {
 public:
  virtual ~Room() = default;
  virtual std::shared_ptr<LocalParticipant> GetLocalParticipant() = 0;
  // A snapshot of the remote participants the server reported and has not
  // yet reported gone, in no fixed order.
  virtual std::vector<std::shared_ptr<RemoteParticipant>> GetRemoteParticipants() = 0;
  // Sends a Leave with the reason and cleans up. Does not call
  // OnDisconnected (see the thread rules above).
  virtual void DisconnectWithReason(DisconnectReason reason) = 0;
};

// One function per event; members left empty do nothing.
struct RoomCallback {
  std::function<void()> OnDisconnected;
  std::function<void(DisconnectReason, std::string_view text)> OnDisconnectedWithReason;
  std::function<void()> OnReconnecting;
  std::function<void()> OnSignalReconnecting;
  std::function<void()> OnReconnected;
  std::function<void(const std::shared_ptr<RemoteParticipant>&)> OnParticipantConnected;
  std::function<void(const std::shared_ptr<RemoteParticipant>&)> OnParticipantDisconnected;
  std::function<void(const LocalTrackPublication&)> OnLocalTrackPublished;
  std::function<void(const LocalTrackPublication&)> OnLocalTrackUnpublished;
  // Participant events.
  std::function<void(const DataPacket&, const DataReceiveParams&)> OnDataPacket;
  std::function<void(base::ByteView payload, const DataReceiveParams&)> OnDataReceived;
};

// Connection settings; the agent passes none, so the defaults hold.
struct JoinOptions {
  bool AutoSubscribe = true;
  // Per attempt; 15 s when zero or less.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(5);
  // PEM certificates trusted for wss besides the system's (tests).
  std::string ExtraCaPem;
  // Tests: gather loopback host candidates only.
  bool LoopbackOnly = false;
  // Tests: PEM trusted for turns: servers besides the system's.
  std::string TurnExtraCaPem;
  // The recovery and retry waits (back-off, i² · 300 ms, occupied-slot
  // schedule); tests record them instead of sleeping. Empty: ctx->Sleep.
  std::function<base::Error(const base::ContextPtr&, std::chrono::milliseconds)> Wait;
};

// Joins; returns once the join completed (the primary connection is up) or
// failed.
base::Result<std::shared_ptr<Room>> ConnectToRoomWithToken(std::string_view url,
                                                           std::string_view token,
                                                           RoomCallback callback,
                                                           JoinOptions options = {});

}  // namespace roomclient
