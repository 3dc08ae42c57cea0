// WebRTC data channels (RFC 8831) over one SCTP association, opened in band
// with the Data Channel Establishment Protocol (DCEP, RFC 8832) or negotiated
// by the application (same id on both sides, no DCEP).
//
// A channel is one SCTP stream id in both directions. The side that opens a
// channel picks the id by its DTLS role (client even, server odd), sends
// DATA_CHANNEL_OPEN ordered and reliable on it, and may send right away: its
// messages go ordered until DATA_CHANNEL_ACK (or any message) comes back, so
// none overtakes the OPEN. The channel turns open on the ACK or the first
// message. Closing resets the outgoing stream; the remote resets its own in
// answer, and the channel is closed once both directions are reset.
//
// The manager exists before the association: channels can be created as soon
// as it does, and get their stream id when Start learns the DTLS role (or
// carry it, when negotiated). Start creates the association.
//
// Threads: the manager and its channels may be used from any thread. Every
// callback (the manager's and the channels') runs on the association's event
// thread, one at a time, in order, with no lock held; callbacks may call back
// in, and may destroy the manager. (Before Start there is no such thread:
// closing then reports on the calling thread.) Channel objects stay valid (as
// closed channels) after the channel or the whole manager is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "rtc/sctp.h"

namespace rtc {

// DCEP messages and the payload protocol identifiers of data channels.
namespace dcep {

inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kAck = 0x02;
inline constexpr std::uint8_t kOpen = 0x03;

// The unordered variants have 0x80 set.
enum class ChannelType : std::uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

// Too short, lengths past the end, not an OPEN, or an unknown channel type.
inline const base::Error ErrMalformed = base::Error::New("dcep: malformed DATA_CHANNEL_OPEN");

struct Open {
  ChannelType channel_type = ChannelType::kReliable;
  std::uint16_t priority = 0;
  // Retransmissions (rexmit types) or lifetime in ms (timed types).
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  friend bool operator==(const Open&, const Open&) = default;
};

// label and protocol longer than 65535 bytes are cut there.
base::Bytes EncodeOpen(const Open& open);
base::Result<Open> ParseOpen(base::ByteView message);

}  // namespace dcep

inline const base::Error ErrDataChannelBadInit =
    base::Error::New("datachannel: invalid channel parameters");
inline const base::Error ErrDataChannelIdInUse = base::Error::New("datachannel: stream id in use");
inline const base::Error ErrDataChannelNoIds = base::Error::New("datachannel: no free stream id");
// Send on a closing or closed channel, or any call once the manager is gone.
inline const base::Error ErrDataChannelClosed = base::Error::New("datachannel: channel closed");
// Send before the channel has a stream id (the manager has not started).
inline const base::Error ErrDataChannelNotOpen =
    base::Error::New("datachannel: channel not started");
// Start called twice.
inline const base::Error ErrDataChannelStarted =
    base::Error::New("datachannel: association already started");

struct DataChannelInit {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // At most one of these two (partial reliability).
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::chrono::milliseconds> max_packet_lifetime;
  // RFC 8831 levels: 128 below normal, 256 normal, 512 high, 1024 extra high.
  // Carried in DCEP; not used for scheduling.
  std::uint16_t priority = 256;
  // Negotiated by the application: no DCEP, id required (same on both sides).
  // Otherwise id is ignored and one is picked by the DTLS role.
  bool negotiated = false;
  std::optional<std::uint16_t> id;
};

struct DataChannelCore;

class DataChannel {
 public:
  enum class State { kConnecting, kOpen, kClosing, kClosed };

  struct Message {
    bool binary = false;
    base::Bytes data;  // the UTF-8 bytes of a text message
    std::string_view text() const { return base::AsText(data); }
  };

  struct Callbacks {
    std::function<void()> on_open;
    std::function<void(Message)> on_message;
    std::function<void()> on_closed;
    std::function<void()> on_buffered_amount_low;
  };

  // Replaces the callbacks. For a channel the remote opened, set them inside
  // on_data_channel to see its first message. A closed channel drops its
  // callbacks (after on_closed) and ignores new ones, so callbacks may hold
  // the channel itself.
  void SetCallbacks(Callbacks callbacks);

  // Messages sent while connecting wait for the association.
  // ErrDataChannelClosed, ErrDataChannelNotOpen, or the association's errors
  // (message too large, queue full).
  base::Error Send(std::string_view text);
  base::Error SendBinary(base::ByteView data);

  // Bytes accepted by Send and not yet out of the SCTP send buffer.
  std::size_t BufferedAmount() const;
  // on_buffered_amount_low fires when BufferedAmount falls from above this to
  // at or below it. 0 by default.
  void SetBufferedAmountLowThreshold(std::size_t bytes);
  std::size_t buffered_amount_low_threshold() const;

  // Starts the closing handshake (messages already sent still go out first);
  // on_closed follows.
  void Close();

  State state() const;
  // The stream id; none until the manager starts (unless negotiated).
  std::optional<std::uint16_t> id() const;
  const std::string& label() const { return label_; }
  const std::string& protocol() const { return protocol_; }
  bool ordered() const { return ordered_; }
  std::optional<std::uint16_t> max_retransmits() const { return max_retransmits_; }
  std::optional<std::chrono::milliseconds> max_packet_lifetime() const {
    return max_packet_lifetime_;
  }
  std::uint16_t priority() const { return priority_; }
  bool negotiated() const { return negotiated_; }

 private:
  friend struct DataChannelCore;

  DataChannel(const DataChannelInit& init, std::weak_ptr<DataChannelCore> core);

  base::Error SendPayload(std::uint32_t ppid, base::ByteView data);
  std::shared_ptr<const Callbacks> callbacks() const;

  const std::string label_;
  const std::string protocol_;
  const bool ordered_;
  const std::optional<std::uint16_t> max_retransmits_;
  const std::optional<std::chrono::milliseconds> max_packet_lifetime_;
  const std::uint16_t priority_;
  const bool negotiated_;
  const std::weak_ptr<DataChannelCore> core_;

  mutable std::mutex mu;
  std::optional<std::uint16_t> id_;
  State state_ = State::kConnecting;
  bool acked_ = false;  // ACK or a message seen: send with the channel's own order
  bool reset_sent_ = false;
  bool incoming_reset_ = false;
  bool outgoing_reset_ = false;
  std::size_t low_threshold_ = 0;
  std::shared_ptr<const Callbacks> callbacks_;
};

struct DataChannelManagerOptions {
  // Ports from a=sctp-port, the remote's a=max-message-size, ...
  SctpOptions sctp;
  // Our DTLS role: the client ("active") opens even stream ids, the server
  // odd ones.
  bool dtls_client = true;
};

// The data channels of one peer connection, on the SCTP association it
// starts and owns.
class DataChannelManager {
 public:
  struct Callbacks {
    std::function<void()> on_connected;
    // A channel the remote opened with DCEP, already open (its on_open is
    // not called).
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
    // The association ended (see SctpAssociation::Callbacks::on_closed);
    // every channel got on_closed first.
    std::function<void(base::Error)> on_closed;
  };

  // send carries the association's packets (see SctpAssociation); it is
  // used once Start has run. ErrSctpBadOptions without one.
  static base::Result<std::unique_ptr<DataChannelManager>> New(SctpAssociation::SendFunction send,
                                                               Callbacks callbacks);

  // Aborts the association; no callback runs once it returns (but the one
  // calling it). Channels left turn closed without on_closed.
  ~DataChannelManager();

  DataChannelManager(const DataChannelManager&) = delete;
  DataChannelManager& operator=(const DataChannelManager&) = delete;

  // Creates the association, which starts connecting at once (DTLS is up and
  // the role known), gives the channels created so far their ids and sends
  // their OPENs. A channel that gets no id (none free, or a negotiated id out
  // of range) closes. ErrDataChannelStarted, ErrDataChannelClosed, the
  // association's errors.
  base::Error Start(const DataChannelManagerOptions& options);

  // An incoming SCTP packet (decrypted DTLS application data). Before Start
  // the first few are kept for the association.
  void HandlePacket(base::ByteView packet);

  // A new channel, connecting (negotiated ones open when the association is
  // up). callbacks are in place before any event of the channel.
  // ErrDataChannelBadInit, ErrDataChannelIdInUse, ErrDataChannelNoIds,
  // ErrDataChannelClosed.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const DataChannelInit& init, DataChannel::Callbacks callbacks = {});

  // Shuts the association down gracefully (before Start: closes the
  // channels at once).
  void Close();

  bool connected() const;
  // The largest message a channel sends (0 before Start).
  std::size_t max_message_size() const;

 private:
  explicit DataChannelManager(std::shared_ptr<DataChannelCore> core);

  std::shared_ptr<DataChannelCore> core_;
};

}  // namespace rtc
