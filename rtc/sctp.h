// One SCTP association (RFC 9260) carried over DTLS, as WebRTC data channels
// use it (RFC 8831, section 6), built on usrsctp with its AF_CONN transport:
// the stack hands finished SCTP packets to a send function, and the caller
// feeds decrypted packets in with HandlePacket. Both ends connect at once
// (simultaneous open) from the local to the remote a=sctp-port.
//
// Threads. usrsctp runs its own timer thread and calls back into the
// association from it and from inside HandlePacket and Send. Nothing the
// application supplied runs on those stacks except the send function, which
// must only copy and queue the packet (never block, never call back into the
// association). Every other callback runs on the association's event thread,
// one at a time and in order, with no lock held: callbacks may call any method
// of the association, and may destroy it.
//
// Sending never blocks: when the stack's send buffer is full, messages wait in
// the association's own queue and go out, in order, as the stack frees room.
// BufferedAmount counts both what waits here and what the stack still holds
// (estimated per stream from the free space the stack reports, oldest
// first).
//
// Messages go to the stack whole, without explicit end-of-record marking: its
// send buffer is kSctpMaxMessageSize, so every allowed message fits. Incoming
// ones may come out of the stack in pieces (partial delivery of a big
// message); they are joined per stream up to the MSG_EOR piece.
//
// The usrsctp library is initialised once per process, on the first
// association, and kept for the process lifetime: tearing it down needs every
// association it ever had to be gone, which lingering shutdowns delay by
// seconds, and re-initialising it is not worth that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace rtc {

// usrsctp refused to create or configure the socket.
inline const base::Error ErrSctpSocket = base::Error::New("sctp: cannot create the association");
inline const base::Error ErrSctpBadOptions = base::Error::New("sctp: bad options");
// Send or ResetStream after Close, after the association ended, or after it
// failed.
inline const base::Error ErrSctpClosed = base::Error::New("sctp: association closed");
// Bigger than the remote's a=max-message-size (or the local limit).
inline const base::Error ErrSctpMessageTooLarge = base::Error::New("sctp: message too large");
inline const base::Error ErrSctpEmptyMessage = base::Error::New("sctp: empty message");
// A stream number at or beyond the negotiated number of streams.
inline const base::Error ErrSctpBadStream = base::Error::New("sctp: stream out of range");
// The association's own queue is over SctpOptions::max_queued_bytes.
inline const base::Error ErrSctpQueueFull = base::Error::New("sctp: send queue full");
// Reasons given to on_closed.
inline const base::Error ErrSctpConnectFailed = base::Error::New("sctp: association setup failed");
inline const base::Error ErrSctpCommLost =
    base::Error::New("sctp: association lost (abort or retransmissions exhausted)");

struct SctpOptions {
  std::uint16_t local_port = 5000;   // our a=sctp-port
  std::uint16_t remote_port = 5000;  // the remote's a=sctp-port
  // Inbound and outbound streams offered in INIT; the association uses the
  // smaller of each side's offer. 1..65535.
  std::uint16_t streams = 1024;
  // The remote's a=max-message-size: 0 means no limit (then the local cap,
  // kSctpMaxMessageSize, applies); absent from SDP means 65536.
  std::size_t max_message_size = 65536;
  // Largest incoming message kept; longer ones are dropped whole (a peer
  // that ignores our a=max-message-size cannot make us buffer without end).
  std::size_t max_receive_message_size = 256 * 1024;
  // Largest SCTP packet handed to the send function (DTLS, UDP and IP add
  // their overhead on top; 1200 keeps the datagram under IPv6's 1280).
  std::size_t mtu = 1200;
  // Our own queue, beyond the stack's send buffer; Send fails past it.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

// The largest message the association sends: usrsctp takes a message whole
// into its send buffer, which is this big.
inline constexpr std::size_t kSctpMaxMessageSize = 1024 * 1024;

// How hard SCTP tries to deliver one message (PR-SCTP, RFC 3758). With
// neither limit the message is reliable; max_retransmits wins when both are
// set.
struct SctpReliability {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::chrono::milliseconds> max_lifetime;
};

class SctpAssociation {
 public:
  // Takes one outgoing SCTP packet. Called from any thread, including
  // usrsctp's own and from within this class's methods: copy or move the
  // packet away and return.
  using SendFunction = std::function<void(base::Bytes packet)>;

  struct Callbacks {
    std::function<void()> on_connected;
    // Once, when the association ends: no error after a graceful shutdown
    // (either side's Close), ErrSctpCommLost or ErrSctpConnectFailed
    // otherwise. Not called when the association is destroyed first.
    std::function<void(base::Error)> on_closed;
    // One whole message (partial deliveries are joined here).
    std::function<void(std::uint16_t stream, std::uint32_t ppid, base::Bytes data)> on_message;
    // The remote reset these outgoing streams of its own: our incoming side
    // of them starts over (RFC 6525). Every message it sent before the reset
    // has been delivered already.
    std::function<void(std::vector<std::uint16_t> streams)> on_incoming_reset;
    // Our ResetStream requests for these streams completed.
    std::function<void(std::vector<std::uint16_t> streams)> on_outgoing_reset;
    // BufferedAmount(stream) fell from above the stream's threshold to at or
    // below it.
    std::function<void(std::uint16_t stream)> on_buffered_amount_low;
  };

  enum class State { kConnecting, kConnected, kClosing, kClosed };

  // Creates the association and starts connecting: the INIT goes to send
  // right away. ErrSctpBadOptions, ErrSctpSocket.
  static base::Result<std::unique_ptr<SctpAssociation>> New(const SctpOptions& options,
                                                            SendFunction send, Callbacks callbacks);

  // Aborts the association unless it already ended (the remote sees an
  // ABORT), and waits until no callback of this association runs anymore
  // (except the one calling the destructor, when it is called from a
  // callback). No callback runs once it returns.
  ~SctpAssociation();

  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // One incoming SCTP packet (as decrypted from DTLS). Any thread.
  void HandlePacket(base::ByteView packet);

  // Queues one message; never blocks. Messages sent before the association
  // is up wait for it. ErrSctpClosed, ErrSctpEmptyMessage,
  // ErrSctpMessageTooLarge, ErrSctpBadStream, ErrSctpQueueFull.
  base::Error Send(std::uint16_t stream, std::uint32_t ppid, base::ByteView data,
                   const SctpReliability& reliability = {});

  // Resets our outgoing side of stream once the messages queued on it have
  // been handed to the stack; on_outgoing_reset follows. ErrSctpClosed,
  // ErrSctpBadStream.
  base::Error ResetStream(std::uint16_t stream);

  // Graceful shutdown: refuses new messages, sends what is queued, then
  // shuts the association down; on_closed follows with no error.
  void Close();

  // Runs task on the event thread after the events already queued (dropped
  // if the association is destroyed first).
  void Post(std::function<void()> task);

  std::size_t BufferedAmount(std::uint16_t stream) const;
  std::size_t BufferedAmount() const;  // all streams
  void SetBufferedAmountLowThreshold(std::uint16_t stream, std::size_t bytes);

  State state() const;
  // Negotiated at setup (0 before).
  std::uint16_t outbound_streams() const;
  std::uint16_t inbound_streams() const;
  // The largest message Send takes.
  std::size_t max_message_size() const;

  struct Impl;

 private:
  explicit SctpAssociation(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
  std::thread events_;
};

}  // namespace rtc
