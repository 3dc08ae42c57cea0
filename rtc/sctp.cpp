#include "rtc/sctp.h"

// On MinGW usrsctp.h would otherwise define uint32_t and friends as macros.
#ifndef SCTP_STDINT_INCLUDE
#define SCTP_STDINT_INCLUDE <stdint.h>
#endif
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/thread.h"

namespace rtc {
namespace {

// Send and receive buffers of every socket. The send buffer caps the message
// size (usrsctp refuses a message that could never fit with EMSGSIZE).
constexpr std::uint32_t kSendSpace = kSctpMaxMessageSize;
constexpr std::uint32_t kRecvSpace = 1024 * 1024;
// usrsctp sizes AF_CONN packets as the path MTU plus the common header.
constexpr std::size_t kCommonHeader = 12;
// A denied or failed outgoing reset is asked again this many times.
constexpr int kResetRetries = 3;

// The rcvinfo/sndinfo PPID fields hold the value as it is on the wire.
std::uint32_t WireToHost32(std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  return base::GetU32BE(b);
}
std::uint32_t HostToWire32(std::uint32_t v) {
  std::uint8_t b[4];
  base::PutU32BE(b, v);
  std::uint32_t r;
  std::memcpy(&r, b, 4);
  return r;
}
std::uint16_t HostToWire16(std::uint16_t v) {
  std::uint8_t b[2];
  base::PutU16BE(b, v);
  std::uint16_t r;
  std::memcpy(&r, b, 2);
  return r;
}

bool WouldBlock(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

}  // namespace

struct SctpAssociation::Impl {
  struct Outgoing {
    std::uint16_t stream;
    std::uint32_t ppid;
    SctpReliability reliability;
    base::Bytes data;
  };
  // Bytes handed to the stack and not yet known to have left it, in the
  // order they went in.
  struct InStack {
    std::uint64_t seq;
    std::uint16_t stream;
    std::size_t bytes;
  };
  struct StreamInfo {
    std::size_t queued = 0;    // in our queue
    std::size_t in_stack = 0;  // estimated, in usrsctp's send buffer
    std::size_t low_threshold = 0;
    int reset_retries = 0;
  };
  struct Partial {
    std::uint32_t ppid = 0;
    base::Bytes data;
    bool dropping = false;  // over the limit: the rest of it is discarded
  };
  struct Event {
    enum class Kind {
      kConnected,
      kClosed,
      kMessage,
      kIncomingReset,
      kOutgoingReset,
      kBufferedLow,
      kTask
    };
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    base::Bytes data;
    std::vector<std::uint16_t> streams;
    base::Error error;
    std::function<void()> task;
  };

  // Fixed in New.
  std::uintptr_t token = 0;
  struct socket* sock = nullptr;
  SctpOptions options;
  SendFunction send;
  Callbacks callbacks;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes the event thread
  bool up = false;             // COMM_UP seen
  bool ended = false;          // on_closed queued (or Close before setup)
  bool close_requested = false;
  bool peer_shutdown = false;
  bool shutdown_sent = false;
  bool stop = false;  // being destroyed: no more events
  std::uint16_t out_streams = 0;
  std::uint16_t in_streams = 0;
  std::deque<Event> events;
  bool flush_requested = false;  // the event thread is to run Flush

  std::deque<Outgoing> queue;
  std::size_t queued_bytes = 0;
  std::deque<InStack> in_stack;
  std::size_t in_stack_bytes = 0;
  std::uint64_t next_seq = 0;
  std::unordered_map<std::uint16_t, StreamInfo> streams;
  // One thread at a time hands messages to the stack, which keeps them in
  // order; others leave a note in flush_again for it.
  bool flushing = false;
  bool flush_again = false;
  bool blocked = false;           // the stack said EWOULDBLOCK
  std::uint64_t space_epoch = 0;  // bumped whenever the stack frees room
  std::vector<std::uint16_t> pending_resets;
  bool reset_blocked = false;  // a reset is in progress; wait for its event

  std::unordered_map<std::uint16_t, Partial> partial;

  // Guarded by the registry's lock: usrsctp callbacks running right now.
  int in_flight = 0;

  void Notify() { cv.notify_all(); }

  void PushEvent(Event e) {
    events.push_back(std::move(e));
    Notify();
  }

  void RequestFlushLocked() {
    if (flushing) {
      flush_again = true;
    } else {
      flush_requested = true;
      Notify();
    }
  }

  std::size_t Buffered(const StreamInfo& si) const { return si.queued + si.in_stack; }

  // After si's buffered amount fell from before: the low event, and the
  // entry goes once it holds nothing.
  void Lowered(std::uint16_t stream, std::size_t before) {
    auto it = streams.find(stream);
    if (it == streams.end()) return;
    const StreamInfo& si = it->second;
    const std::size_t after = Buffered(si);
    if (before > si.low_threshold && after <= si.low_threshold) {
      Event e{Event::Kind::kBufferedLow};
      e.stream = stream;
      PushEvent(std::move(e));
    }
    if (after == 0 && si.low_threshold == 0 && si.reset_retries == 0) streams.erase(it);
  }

  // The stack holds at most outstanding bytes now: the oldest entries left.
  void Drain(std::size_t outstanding) {
    while (in_stack_bytes > outstanding && !in_stack.empty()) {
      InStack& front = in_stack.front();
      const std::size_t take = std::min(front.bytes, in_stack_bytes - outstanding);
      const std::uint16_t stream = front.stream;
      front.bytes -= take;
      in_stack_bytes -= take;
      if (front.bytes == 0) in_stack.pop_front();
      StreamInfo& si = streams[stream];
      const std::size_t before = Buffered(si);
      si.in_stack -= std::min(si.in_stack, take);
      Lowered(stream, before);
    }
  }

  // Takes back what is left of entry seq (a send the stack refused). What
  // was drained from it meanwhile stays drained: the estimate may run low for
  // a moment, never stay high.
  void Unstack(std::uint64_t seq) {
    for (auto it = in_stack.rbegin(); it != in_stack.rend(); ++it) {
      if (it->seq != seq) continue;
      StreamInfo& si = streams[it->stream];
      si.in_stack -= std::min(si.in_stack, it->bytes);
      in_stack_bytes -= it->bytes;
      in_stack.erase(std::next(it).base());
      return;
    }
  }

  void EndLocked(base::Error error) {
    if (ended) return;
    ended = true;
    queue.clear();
    queued_bytes = 0;
    in_stack.clear();
    in_stack_bytes = 0;
    streams.clear();
    pending_resets.clear();
    partial.clear();
    Event e{Event::Kind::kClosed};
    e.error = std::move(error);
    PushEvent(std::move(e));
  }

  std::size_t MaxMessageSize() const {
    return options.max_message_size == 0 ? kSctpMaxMessageSize
                                         : std::min(options.max_message_size, kSctpMaxMessageSize);
  }

  // usrsctp calls, made without mu.
  int SendNow(const Outgoing& m) {
    sctp_sendv_spa spa;
    std::memset(&spa, 0, sizeof spa);
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = m.stream;
    spa.sendv_sndinfo.snd_ppid = HostToWire32(m.ppid);
    if (!m.reliability.ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (m.reliability.max_retransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *m.reliability.max_retransmits;
    } else if (m.reliability.max_lifetime) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      const auto ms = std::clamp<std::int64_t>(m.reliability.max_lifetime->count(), 0,
                                               std::numeric_limits<std::uint32_t>::max());
      spa.sendv_prinfo.pr_value = static_cast<std::uint32_t>(ms);
    }
    errno = 0;
    const auto r = usrsctp_sendv(sock, m.data.data(), m.data.size(), nullptr, 0, &spa,
                                 static_cast<socklen_t>(sizeof spa), SCTP_SENDV_SPA, 0);
    if (r >= 0) return 0;
    return errno != 0 ? errno : EIO;
  }

  int ResetNow(const std::vector<std::uint16_t>& list) {
    sctp_reset_streams head;
    std::memset(&head, 0, sizeof head);
    head.srs_assoc_id = SCTP_ALL_ASSOC;
    head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    head.srs_number_streams = static_cast<std::uint16_t>(list.size());
    // The stream list follows the fixed part; uint32_t storage keeps the
    // structure aligned.
    const std::size_t size = sizeof head + list.size() * sizeof(std::uint16_t);
    std::vector<std::uint32_t> buf((size + 3) / 4);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buf.data());
    std::memcpy(bytes, &head, sizeof head);
    std::memcpy(bytes + sizeof head, list.data(), list.size() * sizeof(std::uint16_t));
    errno = 0;
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, bytes,
                           static_cast<socklen_t>(size)) == 0) {
      return 0;
    }
    return errno != 0 ? errno : EIO;
  }

  // Hands queued messages to the stack in order, then the resets whose
  // streams have nothing queued, then the shutdown once all is out. Whoever
  // finds another thread at it leaves flush_again and returns.
  void Flush() {
    std::unique_lock l(mu);
    if (flushing) {
      flush_again = true;
      return;
    }
    flushing = true;
    for (;;) {
      if (stop || ended || !up) break;
      if (!queue.empty() && !blocked) {
        Outgoing m = std::move(queue.front());
        queue.pop_front();
        const std::size_t n = m.data.size();
        // Counted in the stack before the call, so a SACK that frees it while
        // the call runs cannot leave it counted for ever.
        StreamInfo& si = streams[m.stream];
        si.queued -= n;
        si.in_stack += n;
        queued_bytes -= n;
        const std::uint64_t seq = next_seq++;
        in_stack.push_back({seq, m.stream, n});
        in_stack_bytes += n;
        const std::uint64_t epoch = space_epoch;
        l.unlock();
        const int err = SendNow(m);
        l.lock();
        if (err == 0) continue;
        if (stop || ended) break;
        const std::size_t before = Buffered(streams[m.stream]);
        Unstack(seq);
        if (WouldBlock(err)) {
          streams[m.stream].queued += n;
          queued_bytes += n;
          queue.push_front(std::move(m));
          // Room freed while the call ran: try again at once.
          if (space_epoch == epoch) blocked = true;
        } else {
          // Refused for good (stream out of range, association going away):
          // the message is dropped.
          Lowered(m.stream, before);
        }
        continue;
      }
      if (!pending_resets.empty() && !reset_blocked) {
        std::vector<std::uint16_t> ready;
        for (std::uint16_t s : pending_resets) {
          auto it = streams.find(s);
          if (it == streams.end() || it->second.queued == 0) ready.push_back(s);
        }
        if (!ready.empty()) {
          std::erase_if(pending_resets, [&](std::uint16_t s) {
            return std::find(ready.begin(), ready.end(), s) != ready.end();
          });
          l.unlock();
          const int err = ResetNow(ready);
          l.lock();
          if (err == 0 || stop || ended) continue;
          if (WouldBlock(err) || err == EALREADY || err == EBUSY || err == EINPROGRESS) {
            // One is already under way: retried when its event comes.
            pending_resets.insert(pending_resets.end(), ready.begin(), ready.end());
            reset_blocked = true;
          }
          continue;
        }
      }
      if (close_requested && queue.empty() && !shutdown_sent) {
        shutdown_sent = true;
        l.unlock();
        usrsctp_shutdown(sock, SHUT_WR);
        l.lock();
        continue;
      }
      if (flush_again) {
        flush_again = false;
        continue;
      }
      break;
    }
    flushing = false;
    flush_again = false;
  }

  // usrsctp callbacks (any thread, usrsctp's stack): record, queue events,
  // never call usrsctp or the application.

  void OnSendSpace(std::uint32_t sb_free) {
    std::lock_guard l(mu);
    if (stop || ended) return;
    Drain(sb_free >= kSendSpace ? 0 : kSendSpace - sb_free);
    ++space_epoch;
    // Refilled in batches: waking the flusher for each SACK costs more than
    // the little room one frees. The stack keeps data, so SACKs keep coming
    // until the buffer is empty, which always satisfies this.
    if (blocked && !queue.empty()) {
      const std::size_t want = std::min<std::size_t>(
          std::max<std::size_t>(queue.front().data.size(), kSendSpace / 4), kSendSpace);
      if (sb_free >= want) {
        blocked = false;
        RequestFlushLocked();
      }
    }
    if (!pending_resets.empty() && !reset_blocked) RequestFlushLocked();
  }

  void OnData(const std::uint8_t* data, std::size_t len, std::uint16_t stream, std::uint32_t ppid,
              bool eor) {
    std::lock_guard l(mu);
    if (stop || ended) return;
    auto it = partial.find(stream);
    if (it == partial.end() && eor) {
      if (len > options.max_receive_message_size) return;
      Event e{Event::Kind::kMessage};
      e.stream = stream;
      e.ppid = ppid;
      e.data.assign(data, data + len);
      PushEvent(std::move(e));
      return;
    }
    if (it == partial.end()) {
      it = partial.emplace(stream, Partial{}).first;
      it->second.ppid = ppid;
    }
    Partial& p = it->second;
    if (!p.dropping) {
      if (p.data.size() + len > options.max_receive_message_size) {
        p.dropping = true;
        base::Bytes().swap(p.data);
      } else {
        p.data.insert(p.data.end(), data, data + len);
      }
    }
    if (!eor) return;
    if (!p.dropping) {
      Event e{Event::Kind::kMessage};
      e.stream = stream;
      e.ppid = p.ppid;
      e.data = std::move(p.data);
      PushEvent(std::move(e));
    }
    partial.erase(it);
  }

  void OnNotification(const std::uint8_t* p, std::size_t len) {
    sctp_notification::sctp_tlv h;
    if (len < sizeof h) return;
    std::memcpy(&h, p, sizeof h);
    if (h.sn_length < sizeof h || h.sn_length > len) return;
    len = h.sn_length;
    std::lock_guard l(mu);
    if (stop) return;
    switch (h.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        sctp_assoc_change ac;
        if (len < sizeof ac) return;
        std::memcpy(&ac, p, sizeof ac);
        switch (ac.sac_state) {
          case SCTP_COMM_UP:
            if (up || ended) return;
            up = true;
            out_streams = ac.sac_outbound_streams;
            in_streams = ac.sac_inbound_streams;
            PushEvent(Event{Event::Kind::kConnected});
            RequestFlushLocked();
            return;
          case SCTP_COMM_LOST:
            EndLocked(ErrSctpCommLost);
            return;
          case SCTP_CANT_STR_ASSOC:
            EndLocked(ErrSctpConnectFailed);
            return;
          case SCTP_SHUTDOWN_COMP:
            EndLocked(base::Error());
            return;
          default:  // a restart keeps the association; nothing to tell
            return;
        }
        return;
      }
      case SCTP_SHUTDOWN_EVENT:
        peer_shutdown = true;
        return;
      case SCTP_SENDER_DRY_EVENT:
        if (ended) return;
        Drain(0);
        ++space_epoch;
        blocked = false;
        if (!queue.empty() || (!pending_resets.empty() && !reset_blocked)) RequestFlushLocked();
        return;
      case SCTP_STREAM_RESET_EVENT: {
        sctp_stream_reset_event re;
        if (len < sizeof re || ended) return;
        std::memcpy(&re, p, sizeof re);
        std::vector<std::uint16_t> list((len - sizeof re) / sizeof(std::uint16_t));
        if (!list.empty()) {
          std::memcpy(list.data(), p + sizeof re, list.size() * sizeof(std::uint16_t));
        }
        const bool failed =
            (re.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
        if (failed) {
          // Only our own requests can fail: ask again, a few times.
          reset_blocked = false;
          for (std::uint16_t s : list) {
            StreamInfo& si = streams[s];
            if (++si.reset_retries <= kResetRetries) {
              pending_resets.push_back(s);
            } else {
              si.reset_retries = 0;
              Lowered(s, 0);
            }
          }
          if (!pending_resets.empty()) RequestFlushLocked();
        } else if (re.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
          reset_blocked = false;
          for (std::uint16_t s : list) {
            auto it = streams.find(s);
            if (it == streams.end()) continue;
            it->second.reset_retries = 0;
            Lowered(s, 0);
          }
          if (!list.empty()) {
            Event e{Event::Kind::kOutgoingReset};
            e.streams = std::move(list);
            PushEvent(std::move(e));
          }
          if (!pending_resets.empty()) RequestFlushLocked();
        } else if ((re.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && !list.empty()) {
          for (std::uint16_t s : list) partial.erase(s);
          Event e{Event::Kind::kIncomingReset};
          e.streams = std::move(list);
          PushEvent(std::move(e));
        }
        return;
      }
      case SCTP_STREAM_CHANGE_EVENT: {
        sctp_stream_change_event sc;
        if (len < sizeof sc) return;
        std::memcpy(&sc, p, sizeof sc);
        if (sc.strchange_flags & (SCTP_STREAM_CHANGE_DENIED | SCTP_STREAM_CHANGE_FAILED)) return;
        in_streams = sc.strchange_instrms;
        out_streams = sc.strchange_outstrms;
        return;
      }
      case SCTP_PARTIAL_DELIVERY_EVENT: {
        sctp_pdapi_event pd;
        if (len < sizeof pd) return;
        std::memcpy(&pd, p, sizeof pd);
        if (pd.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED && pd.pdapi_stream <= 0xffff) {
          partial.erase(static_cast<std::uint16_t>(pd.pdapi_stream));
        }
        return;
      }
      default:
        return;
    }
  }

  // The event thread: application callbacks, one at a time, no lock held.
  void EventLoop() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || flush_requested || !events.empty(); });
      if (stop) return;
      if (flush_requested) {
        flush_requested = false;
        l.unlock();
        Flush();
        l.lock();
        continue;
      }
      Event e = std::move(events.front());
      events.pop_front();
      l.unlock();
      Dispatch(e);
      l.lock();
    }
  }

  void Dispatch(Event& e) {
    switch (e.kind) {
      case Event::Kind::kConnected:
        if (callbacks.on_connected) callbacks.on_connected();
        break;
      case Event::Kind::kClosed:
        if (callbacks.on_closed) callbacks.on_closed(std::move(e.error));
        break;
      case Event::Kind::kMessage:
        if (callbacks.on_message) callbacks.on_message(e.stream, e.ppid, std::move(e.data));
        break;
      case Event::Kind::kIncomingReset:
        if (callbacks.on_incoming_reset) callbacks.on_incoming_reset(std::move(e.streams));
        break;
      case Event::Kind::kOutgoingReset:
        if (callbacks.on_outgoing_reset) callbacks.on_outgoing_reset(std::move(e.streams));
        break;
      case Event::Kind::kBufferedLow:
        if (callbacks.on_buffered_amount_low) callbacks.on_buffered_amount_low(e.stream);
        break;
      case Event::Kind::kTask:
        if (e.task) e.task();
        break;
    }
  }
};

namespace {

using Impl = SctpAssociation::Impl;

// Live associations by token. usrsctp callbacks carry the token (as the
// AF_CONN address and as the socket's ulp_info) and find the association
// here, so none reaches one that is gone. Never destroyed: usrsctp's timer
// thread may still call in while the process exits.
struct Registry {
  std::mutex mu;
  std::condition_variable idle;  // some association's in_flight reached 0
  std::unordered_map<std::uintptr_t, std::shared_ptr<Impl>> live;
  std::uintptr_t next = 1;
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

// Keeps an association alive and counted while one usrsctp callback uses it.
class Use {
 public:
  explicit Use(void* token) {
    Registry& r = Reg();
    std::lock_guard l(r.mu);
    auto it = r.live.find(reinterpret_cast<std::uintptr_t>(token));
    if (it == r.live.end()) return;
    impl_ = it->second;
    ++impl_->in_flight;
  }
  ~Use() {
    if (!impl_) return;
    Registry& r = Reg();
    std::lock_guard l(r.mu);
    if (--impl_->in_flight == 0) r.idle.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }
  Impl* operator->() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

int OnOutput(void* addr, void* buffer, std::size_t length, std::uint8_t /*tos*/,
             std::uint8_t /*set_df*/) {
  Use use(addr);
  if (!use || buffer == nullptr) return 0;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  use->send(base::Bytes(p, p + length));
  return 0;
}

// usrsctp hands over data allocated with malloc; the callback frees it.
int OnReceive(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data,
              std::size_t datalen, struct sctp_rcvinfo info, int flags, void* ulp_info) {
  {
    Use use(ulp_info);
    if (use && data != nullptr) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      if (flags & MSG_NOTIFICATION) {
        use->OnNotification(p, datalen);
      } else {
        use->OnData(p, datalen, info.rcv_sid, WireToHost32(info.rcv_ppid), (flags & MSG_EOR) != 0);
      }
    }
  }
  std::free(data);
  return 1;
}

int OnSendSpace(struct socket* /*sock*/, std::uint32_t sb_free, void* ulp_info) {
  Use use(ulp_info);
  if (use) use->OnSendSpace(sb_free);
  return 0;
}

void InitUsrsctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No UDP encapsulation port; no debug printer (so no debug output).
    usrsctp_init(0, &OnOutput, nullptr);
    // WebRTC: no ECN, partial reliability and stream reconfiguration on.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_sendspace(kSendSpace);
    usrsctp_sysctl_set_sctp_recvspace(kRecvSpace);
    // Faster recovery than RFC 9260's 1 s minimum: a lost tail waits one
    // RTO. The SACK delay stays well under the minimum RTO so a delayed SACK
    // cannot trigger a spurious retransmission.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // ICE consent freshness already watches the path; heartbeats only need
    // to notice a dead peer behind a live DTLS path.
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  });
}

template <class T>
bool SetOption(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof value)) == 0;
}

base::Error Configure(Impl& im) {
  struct socket* s = im.sock;
  auto fail = [](const char* what) {
    return base::Error::Wrap(std::string("%w: ") + what + " (errno " + std::to_string(errno) + ")",
                             ErrSctpSocket);
  };
  if (usrsctp_set_non_blocking(s, 1) != 0) return fail("non-blocking");
  const int on = 1;
  if (!SetOption(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return fail("SCTP_RECVRCVINFO");
  if (!SetOption(s, IPPROTO_SCTP, SCTP_NODELAY, on)) return fail("SCTP_NODELAY");

  sctp_assoc_value reset;
  std::memset(&reset, 0, sizeof reset);
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  if (!SetOption(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) {
    return fail("SCTP_ENABLE_STREAM_RESET");
  }

  for (std::uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
        SCTP_STREAM_CHANGE_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!SetOption(s, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("SCTP_EVENT");
  }

  sctp_initmsg init;
  std::memset(&init, 0, sizeof init);
  init.sinit_num_ostreams = im.options.streams;
  init.sinit_max_instreams = im.options.streams;
  if (!SetOption(s, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("SCTP_INITMSG");

  // A fixed path MTU: DTLS does not report one, and probing is pointless.
  sctp_paddrparams pp;
  std::memset(&pp, 0, sizeof pp);
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = static_cast<std::uint32_t>(im.options.mtu - kCommonHeader);
  if (!SetOption(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp)) return fail("SCTP_PEER_ADDR_PARAMS");

  sockaddr_conn local;
  std::memset(&local, 0, sizeof local);
  local.sconn_family = AF_CONN;
  local.sconn_port = HostToWire16(im.options.local_port);
  local.sconn_addr = reinterpret_cast<void*>(im.token);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");

  sockaddr_conn remote = local;
  remote.sconn_port = HostToWire16(im.options.remote_port);
  errno = 0;
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return fail("connect");
  }
  return {};
}

}  // namespace

SctpAssociation::SctpAssociation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<SctpAssociation>> SctpAssociation::New(const SctpOptions& options,
                                                                    SendFunction send,
                                                                    Callbacks callbacks) {
  if (!send || options.streams == 0 || options.mtu < 256 || options.mtu > 65535 ||
      options.max_receive_message_size == 0) {
    return ErrSctpBadOptions;
  }
  InitUsrsctp();
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->send = std::move(send);
  impl->callbacks = std::move(callbacks);
  {
    Registry& r = Reg();
    std::lock_guard l(r.mu);
    impl->token = r.next++;
    r.live.emplace(impl->token, impl);
  }
  // From here the destructor undoes whatever was done.
  std::unique_ptr<SctpAssociation> a(new SctpAssociation(impl));
  usrsctp_register_address(reinterpret_cast<void*>(impl->token));
  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &OnReceive, &OnSendSpace, 0,
                              reinterpret_cast<void*>(impl->token));
  if (impl->sock == nullptr) return ErrSctpSocket;
  if (base::Error e = Configure(*impl)) return e;
  a->events_ = std::thread([impl] { impl->EventLoop(); });
  return a;
}

SctpAssociation::~SctpAssociation() {
  Impl& im = *impl_;
  bool ended;
  std::deque<Impl::Event> dropped;  // destroyed without the lock
  {
    std::lock_guard l(im.mu);
    im.stop = true;
    ended = im.ended;
    dropped.swap(im.events);
    im.Notify();
  }
  // The event thread may be in the stack (flushing): it stops before the
  // socket goes. Called from a callback, it is this thread, and it finishes
  // on its own once the callback returns.
  if (events_.joinable()) {
    if (events_.get_id() == std::this_thread::get_id()) {
      base::Detach(std::move(events_));
    } else {
      events_.join();
    }
  }
  if (im.sock != nullptr) {
    if (!ended) {
      // Linger 0: close sends an ABORT instead of a graceful shutdown.
      linger lg;
      std::memset(&lg, 0, sizeof lg);
      lg.l_onoff = 1;
      lg.l_linger = 0;
      SetOption(im.sock, SOL_SOCKET, SO_LINGER, lg);
    }
    usrsctp_close(im.sock);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(im.token));
  Registry& r = Reg();
  std::unique_lock l(r.mu);
  r.live.erase(im.token);
  r.idle.wait(l, [&] { return im.in_flight == 0; });
}

void SctpAssociation::HandlePacket(base::ByteView packet) {
  if (packet.empty()) return;
  usrsctp_conninput(reinterpret_cast<void*>(impl_->token), packet.data(), packet.size(), 0);
}

base::Error SctpAssociation::Send(std::uint16_t stream, std::uint32_t ppid, base::ByteView data,
                                  const SctpReliability& reliability) {
  Impl& im = *impl_;
  if (data.empty()) return ErrSctpEmptyMessage;
  std::unique_lock l(im.mu);
  if (im.stop || im.ended || im.close_requested) return ErrSctpClosed;
  if (data.size() > im.MaxMessageSize()) return ErrSctpMessageTooLarge;
  if (stream >= (im.up ? im.out_streams : im.options.streams)) return ErrSctpBadStream;
  if (im.queued_bytes + data.size() > im.options.max_queued_bytes) return ErrSctpQueueFull;
  im.queue.push_back({stream, ppid, reliability, base::Bytes(data.begin(), data.end())});
  im.queued_bytes += data.size();
  im.streams[stream].queued += data.size();
  if (!im.up || im.blocked) return {};
  if (im.flushing) {
    im.flush_again = true;
    return {};
  }
  l.unlock();
  im.Flush();
  return {};
}

base::Error SctpAssociation::ResetStream(std::uint16_t stream) {
  Impl& im = *impl_;
  std::unique_lock l(im.mu);
  if (im.stop || im.ended) return ErrSctpClosed;
  if (stream >= (im.up ? im.out_streams : im.options.streams)) return ErrSctpBadStream;
  if (std::find(im.pending_resets.begin(), im.pending_resets.end(), stream) ==
      im.pending_resets.end()) {
    im.pending_resets.push_back(stream);
  }
  if (!im.up) return {};
  if (im.flushing) {
    im.flush_again = true;
    return {};
  }
  l.unlock();
  im.Flush();
  return {};
}

void SctpAssociation::Close() {
  Impl& im = *impl_;
  std::unique_lock l(im.mu);
  if (im.stop || im.ended || im.close_requested) return;
  im.close_requested = true;
  if (!im.up) {
    // Nothing established to shut down gracefully: give up the attempt.
    im.EndLocked(base::Error());
    im.shutdown_sent = true;
    l.unlock();
    usrsctp_shutdown(im.sock, SHUT_RDWR);
    return;
  }
  if (im.flushing) {
    im.flush_again = true;
    return;
  }
  l.unlock();
  im.Flush();
}

void SctpAssociation::Post(std::function<void()> task) {
  Impl& im = *impl_;
  std::lock_guard l(im.mu);
  if (im.stop) return;
  Impl::Event e{Impl::Event::Kind::kTask};
  e.task = std::move(task);
  im.PushEvent(std::move(e));
}

std::size_t SctpAssociation::BufferedAmount(std::uint16_t stream) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->streams.find(stream);
  return it == impl_->streams.end() ? 0 : impl_->Buffered(it->second);
}

std::size_t SctpAssociation::BufferedAmount() const {
  std::lock_guard l(impl_->mu);
  return impl_->queued_bytes + impl_->in_stack_bytes;
}

void SctpAssociation::SetBufferedAmountLowThreshold(std::uint16_t stream, std::size_t bytes) {
  std::lock_guard l(impl_->mu);
  impl_->streams[stream].low_threshold = bytes;
  if (bytes == 0) impl_->Lowered(stream, 0);  // drops an empty entry
}

SctpAssociation::State SctpAssociation::state() const {
  std::lock_guard l(impl_->mu);
  if (impl_->ended) return State::kClosed;
  if (impl_->close_requested || impl_->peer_shutdown) return State::kClosing;
  return impl_->up ? State::kConnected : State::kConnecting;
}

std::uint16_t SctpAssociation::outbound_streams() const {
  std::lock_guard l(impl_->mu);
  return impl_->out_streams;
}

std::uint16_t SctpAssociation::inbound_streams() const {
  std::lock_guard l(impl_->mu);
  return impl_->in_streams;
}

std::size_t SctpAssociation::max_message_size() const {
  std::lock_guard l(impl_->mu);
  return impl_->MaxMessageSize();
}

}  // namespace rtc
