/*
 * Runs WebRTC data channels over one SCTP association: the DCEP messages, the table from stream id
 * to channel, and opening, sending and closing. Application calls enter through the manager or a
 * channel and reach the association by way of DataChannelCore::WithSctp; SCTP events come back as
 * calls on the core, which updates channel state and then calls the application with no lock held.
 * Channels hold the core weakly, so one that outlives the manager just acts as closed. Where two
 * locks are needed, the core's mutex is taken before a channel's. Channels may be created before
 * Start, which then gives them ids and sends their OPENs.
 */
#include "rtc/data_channel.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace rtc {

namespace dcep {
namespace {

constexpr std::size_t kOpenHeader = 12;

// The low bits pick the reliability mode and 0x80 means unordered. ParseOpen checks here before
// casting, so its ChannelType holds a listed value.
bool KnownType(std::uint8_t t) {
  switch (t) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Text beyond 65535 bytes is cut, as the length fields have 16 bits; Create refuses such text
// before it gets here. A label "chat" without a protocol makes 12 + 4 = 16 bytes.
base::Bytes EncodeOpen(const Open& open) {
  constexpr std::size_t kMax = 0xffff;
  const std::size_t l = std::min(open.label.size(), kMax);
  const std::size_t p = std::min(open.protocol.size(), kMax);
  base::Bytes b(kOpenHeader + l + p);
  b[0] = kOpen;
  b[1] = static_cast<std::uint8_t>(open.channel_type);
  base::PutU16BE(&b[2], open.priority);
  base::PutU32BE(&b[4], open.reliability);
  base::PutU16BE(&b[8], static_cast<std::uint16_t>(l));
  base::PutU16BE(&b[10], static_cast<std::uint16_t>(p));
  std::copy_n(open.label.begin(), l, b.begin() + kOpenHeader);
  std::copy_n(open.protocol.begin(), p, b.begin() + static_cast<std::ptrdiff_t>(kOpenHeader + l));
  return b;
}

base::Result<Open> ParseOpen(base::ByteView m) {
  if (m.size() < kOpenHeader || m[0] != kOpen || !KnownType(m[1])) return ErrMalformed;
  const std::size_t l = base::GetU16BE(&m[8]);
  const std::size_t p = base::GetU16BE(&m[10]);
  // Both lengths come from the remote and must fit in the message. The sum is at most 131082, so
  // it cannot wrap, and bytes after the protocol are ignored.
  if (kOpenHeader + l + p > m.size()) return ErrMalformed;
  Open open;
  open.channel_type = static_cast<ChannelType>(m[1]);
  open.priority = base::GetU16BE(&m[2]);
  open.reliability = base::GetU32BE(&m[4]);
  open.label = std::string(base::AsText(m.subspan(kOpenHeader, l)));
  open.protocol = std::string(base::AsText(m.subspan(kOpenHeader + l, p)));
  return open;
}

}  // namespace dcep

// What the manager and its channels share: the association (once started),
// the channel table, and a counted way to reach the association while the
// manager lives.
struct DataChannelCore {
  using ChannelPtr = std::shared_ptr<DataChannel>;

  SctpAssociation::SendFunction send;
  DataChannelManager::Callbacks callbacks;
  std::weak_ptr<DataChannelCore> self;

  // Guards the fields below. It is not held while the association is called or application code
  // runs, since the application may call back into the core.
  mutable std::mutex mu;
  std::condition_variable idle;       // users fell to 0
  DataChannelManagerOptions options;  // set by Start
  std::unique_ptr<SctpAssociation> owned;
  // Null means that no call may begin: the destructor clears it first, while owned still keeps the
  // object for the calls under way.
  SctpAssociation* sctp = nullptr;  // owned, until the manager goes
  int users = 0;
  bool started = false;
  bool connected = false;
  bool closed = false;
  std::uint16_t stream_limit = 0;  // ids below it exist, once connected
  std::map<std::uint16_t, ChannelPtr> channels;
  std::vector<ChannelPtr> pending;  // created before Start, waiting for an id
  // Streams reset to refuse a bad DATA_CHANNEL_OPEN, until that completes.
  std::set<std::uint16_t> rejected;
  // Packets that came before Start (the remote's INIT, typically): fed in
  // once the association exists, instead of waiting for a retransmission.
  std::vector<base::Bytes> early;

  // Runs f on the association unless there is none (not started, or the
  // manager is going away); false then. f must not call application code.
  template <class F>
  bool WithSctp(F&& f) {
    SctpAssociation* a = nullptr;
    {
      std::lock_guard l(mu);
      if (sctp == nullptr) return false;
      a = sctp;
      // Counted under the same lock as the null test, so the destructor cannot free the
      // association between the two. The destructor waits for users to reach 0, so f can run
      // without mu, but an f that destroyed the manager would wait for itself.
      ++users;
    }
    f(*a);
    std::lock_guard l(mu);
    if (--users == 0) idle.notify_all();
    return true;
  }

  ChannelPtr Find(std::uint16_t id) const {
    std::lock_guard l(mu);
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
  }

  // Channel state changes; each says whether it changed anything.
  static bool MarkOpen(DataChannel& ch) {
    std::lock_guard l(ch.mu);
    ch.acked_ = true;
    // Only the step out of kConnecting returns true, so on_open fires once even when both an ACK
    // and a message arrive.
    if (ch.state_ != DataChannel::State::kConnecting) return false;
    ch.state_ = DataChannel::State::kOpen;
    return true;
  }
  static bool MarkClosed(DataChannel& ch) {
    std::lock_guard l(ch.mu);
    // One caller wins, which keeps on_closed to a single call when several paths end the channel.
    if (ch.state_ == DataChannel::State::kClosed) return false;
    ch.state_ = DataChannel::State::kClosed;
    return true;
  }
  static DataChannel::State StateOf(const DataChannel& ch) {
    std::lock_guard l(ch.mu);
    return ch.state_;
  }
  // Only for channels in the table, which all have one.
  static std::uint16_t IdOf(const DataChannel& ch) {
    std::lock_guard l(ch.mu);
    return ch.id_.value_or(0);
  }

  static void FireOpen(const ChannelPtr& ch) {
    // The copied pointer keeps the callbacks alive while they run, even if another thread replaces
    // or releases them.
    auto cb = ch->callbacks();
    if (cb && cb->on_open) cb->on_open();
  }
  // The last callback: afterwards the channel lets go of its callbacks, so
  // one that holds the channel itself does not keep both alive for ever.
  static void FireClosed(const ChannelPtr& ch) {
    auto cb = ch->callbacks();
    if (cb && cb->on_closed) cb->on_closed();
    Release(*ch);
  }
  // Drops the callbacks (destroyed here, outside the lock).
  static void Release(DataChannel& ch) {
    // Declared before the lock so that it is destroyed after it: the callbacks may own objects
    // whose destructors come back to this channel.
    std::shared_ptr<const DataChannel::Callbacks> old;
    std::lock_guard l(ch.mu);
    old.swap(ch.callbacks_);
  }

  // Both directions are reset (or the association is gone): the id is free.
  void Finish(const ChannelPtr& ch) {
    {
      std::lock_guard l(mu);
      std::erase(pending, ch);
      auto it = channels.find(IdOf(*ch));
      // A channel still pending has no id and IdOf gives 0 for it; without the pointer test the
      // channel on stream 0 would be dropped in its place.
      if (it != channels.end() && it->second == ch) channels.erase(it);
    }
    if (MarkClosed(*ch)) FireClosed(ch);
  }

  // Closed from the event thread when there is one, else right here.
  void FinishLater(const ChannelPtr& ch) {
    std::shared_ptr<DataChannelCore> keep = self.lock();
    // Posting keeps on_closed out of the stack of the caller, which may be the application's own
    // Close. The task owns the core and the channel, since it can run after this returns.
    const bool posted =
        keep && WithSctp([&](SctpAssociation& a) { a.Post([keep, ch] { keep->Finish(ch); }); });
    if (!posted) Finish(ch);
  }

  // Resets ch's outgoing stream; closed once the remote resets its own.
  void StartClose(const ChannelPtr& ch) {
    std::optional<std::uint16_t> id;
    {
      std::lock_guard l(ch->mu);
      if (ch->state_ == DataChannel::State::kClosing || ch->state_ == DataChannel::State::kClosed) {
        return;
      }
      ch->state_ = DataChannel::State::kClosing;
      if (ch->reset_sent_) return;
      // Claimed under the lock, so this call and OnIncomingReset cannot both reset the stream.
      ch->reset_sent_ = true;
      id = ch->id_;
    }
    // Stays as the result when the channel has no id yet or WithSctp finds no association; both
    // then lead to FinishLater.
    base::Error err = ErrSctpClosed;
    if (id) WithSctp([&](SctpAssociation& a) { err = a.ResetStream(*id); });
    // Nothing to reset on (not started, or the association is gone).
    if (err) FinishLater(ch);
  }

  // Turns the channel's limits into the wire form: unordered with 3 retransmits gives type 0x81
  // and reliability 3, ordered with a 500 ms lifetime gives 0x02 and 500. The tests are for
  // presence, so a limit of 0 retransmits is still type 0x01, not the reliable 0x00.
  void SendOpen(SctpAssociation& a, const DataChannel& ch, std::uint16_t id) {
    dcep::Open open;
    std::uint8_t type = 0x00;
    if (ch.max_retransmits_) {
      type = 0x01;
      open.reliability = *ch.max_retransmits_;
    } else if (ch.max_packet_lifetime_) {
      type = 0x02;
      open.reliability = static_cast<std::uint32_t>(ch.max_packet_lifetime_->count());
    }
    if (!ch.ordered_) type |= 0x80;
    open.channel_type = static_cast<dcep::ChannelType>(type);
    open.priority = ch.priority_;
    open.label = ch.label_;
    open.protocol = ch.protocol_;
    // Ordered and reliable, ahead of any message on the stream.
    a.Send(id, dcep::kPpidControl, dcep::EncodeOpen(open));
  }

  // The lowest free id of our parity below limit, or none. Under mu.
  std::optional<std::uint16_t> FreeId(std::uint32_t limit) const {
    // A 32-bit counter, because a 16-bit one would wrap from 65534 to 0 under a limit of 65535.
    // With 0 and 2 taken, a DTLS client gets 4 below a limit of 5 and nothing below a limit of 4.
    for (std::uint32_t id = options.dtls_client ? 0 : 1; id < limit; id += 2) {
      const auto s = static_cast<std::uint16_t>(id);
      if (channels.count(s) == 0 && rejected.count(s) == 0) return s;
    }
    return std::nullopt;
  }

  // Works in stages: claim the start, create the association without the lock, hand out ids under
  // the lock, then send the OPENs and feed the early packets, again without it.
  base::Error Start(const DataChannelManagerOptions& o) {
    {
      std::lock_guard l(mu);
      if (closed) return ErrDataChannelClosed;
      if (started) return ErrDataChannelStarted;
      started = true;
      options = o;
    }
    std::shared_ptr<DataChannelCore> core = self.lock();
    SctpAssociation::Callbacks sc;
    // The callbacks own the core and the core owns the association, a cycle that the manager's
    // destructor breaks by moving owned out.
    sc.on_connected = [core] { core->OnConnected(); };
    sc.on_closed = [core](base::Error e) { core->OnClosed(std::move(e)); };
    sc.on_message = [core](std::uint16_t stream, std::uint32_t ppid, base::Bytes data) {
      core->OnMessage(stream, ppid, std::move(data));
    };
    sc.on_incoming_reset = [core](std::vector<std::uint16_t> s) { core->OnIncomingReset(s); };
    sc.on_outgoing_reset = [core](std::vector<std::uint16_t> s) { core->OnOutgoingReset(s); };
    sc.on_buffered_amount_low = [core](std::uint16_t s) { core->OnBufferedLow(s); };
    auto a = SctpAssociation::New(o.sctp, send, std::move(sc));
    if (!a.ok()) {
      std::lock_guard l(mu);
      started = false;
      return a.error();
    }
    // Ids for the channels waiting; those that cannot have one close.
    std::vector<std::pair<ChannelPtr, std::uint16_t>> opened;
    std::vector<ChannelPtr> failed;
    std::vector<base::Bytes> backlog;
    {
      std::lock_guard l(mu);
      owned = std::move(a).value();
      // From here on packets go straight to the association, so the early ones are taken in the
      // same locked step and none is left behind.
      sctp = owned.get();
      backlog.swap(early);
      for (const auto& [id, ch] : channels) {
        // Only negotiated channels are in the table so far, with ids accepted before the stream
        // count was known: id 2000 fails when streams is 1024.
        if (id >= o.sctp.streams) failed.push_back(ch);
      }
      for (const ChannelPtr& ch : failed) channels.erase(IdOf(*ch));
      for (const ChannelPtr& ch : pending) {
        // The table grows as ids are handed out, so the next search skips this one. Ids follow the
        // order of creation, around those of negotiated channels.
        std::optional<std::uint16_t> id = FreeId(o.sctp.streams);
        if (!id) {
          failed.push_back(ch);
          continue;
        }
        {
          std::lock_guard lc(ch->mu);
          ch->id_ = *id;
        }
        channels.emplace(*id, ch);
        opened.emplace_back(ch, *id);
      }
      pending.clear();
      for (const auto& [id, ch] : channels) {
        if (ch->negotiated_) opened.emplace_back(ch, id);
      }
    }
    WithSctp([&](SctpAssociation& s) {
      for (const auto& [ch, id] : opened) {
        // A threshold set before Start was only stored in the channel and reaches the association
        // here.
        s.SetBufferedAmountLowThreshold(id, ch->buffered_amount_low_threshold());
        if (!ch->negotiated_) SendOpen(s, *ch, id);
      }
      for (const base::Bytes& packet : backlog) s.HandlePacket(packet);
    });
    for (const ChannelPtr& ch : failed) FinishLater(ch);
    return {};
  }

  void OnConnected() {
    std::uint16_t limit = 0;
    // A channel uses the same id in both directions, so the smaller count is the limit: 1024 out
    // and 256 in leave ids 0 to 255.
    WithSctp(
        [&](SctpAssociation& a) { limit = std::min(a.outbound_streams(), a.inbound_streams()); });
    std::vector<std::pair<std::uint16_t, ChannelPtr>> list;
    {
      std::lock_guard l(mu);
      if (closed) return;
      connected = true;
      stream_limit = limit;
      for (const auto& [id, ch] : channels) list.emplace_back(id, ch);
    }
    for (const auto& [id, ch] : list) {
      if (id >= limit) {
        Finish(ch);
      } else if (ch->negotiated_ && MarkOpen(*ch)) {
        FireOpen(ch);
      }
    }
    if (callbacks.on_connected) callbacks.on_connected();
  }

  void OnClosed(base::Error error) {
    std::map<std::uint16_t, ChannelPtr> list;
    {
      std::lock_guard l(mu);
      closed = true;
      connected = false;
      list.swap(channels);
      rejected.clear();
    }
    for (const auto& [id, ch] : list) {
      if (MarkClosed(*ch)) FireClosed(ch);
    }
    if (callbacks.on_closed) callbacks.on_closed(std::move(error));
  }

  void OnMessage(std::uint16_t stream, std::uint32_t ppid, base::Bytes data) {
    switch (ppid) {
      case dcep::kPpidControl:
        if (data.empty()) return;
        if (data[0] == dcep::kOpen) {
          HandleOpen(stream, data);
        } else if (data[0] == dcep::kAck) {
          ChannelPtr ch = Find(stream);
          if (ch && MarkOpen(*ch)) FireOpen(ch);
        }
        return;
      case dcep::kPpidString:
      case dcep::kPpidBinary:
      case dcep::kPpidStringEmpty:
      case dcep::kPpidBinaryEmpty: {
        ChannelPtr ch = Find(stream);
        if (!ch) return;
        // A message before the ACK also shows the remote has the channel.
        if (MarkOpen(*ch)) FireOpen(ch);
        // Read again, because on_open may just have closed the channel. Messages for a closing
        // channel are dropped here too.
        if (StateOf(*ch) != DataChannel::State::kOpen) return;
        DataChannel::Message m;
        m.binary = ppid == dcep::kPpidBinary || ppid == dcep::kPpidBinaryEmpty;
        // SCTP cannot carry an empty message, so the empty kinds come with a filler byte, which is
        // left out here.
        if (ppid == dcep::kPpidString || ppid == dcep::kPpidBinary) m.data = std::move(data);
        auto cb = ch->callbacks();
        if (cb && cb->on_message) cb->on_message(std::move(m));
        return;
      }
      default:  // includes the deprecated partial-message PPIDs
        return;
    }
  }

  // The parse result is looked at only after the test for a channel in use, so a malformed OPEN
  // closes such a channel too.
  void HandleOpen(std::uint16_t stream, base::ByteView data) {
    auto open = dcep::ParseOpen(data);
    std::uint16_t limit = 0;
    bool remote_parity = false;
    {
      std::lock_guard l(mu);
      if (closed) return;
      limit = stream_limit;
      // The remote opens ids of the other parity than ours.
      remote_parity = (stream % 2 == 1) == options.dtls_client;
    }
    ChannelPtr existing = Find(stream);
    if (existing) {
      // An OPEN on a stream in use: that channel is closed.
      StartClose(existing);
      return;
    }
    // A DTLS client uses even ids itself, so it takes an OPEN on stream 3 and refuses one on 4.
    // Until OnConnected has set it the limit is 0, which refuses any stream.
    if (!open.ok() || !remote_parity || stream >= limit) {
      // Refused by resetting the stream; no ACK.
      base::Error err = ErrSctpClosed;
      WithSctp([&](SctpAssociation& a) { err = a.ResetStream(stream); });
      // Remembered only if the reset began: OnOutgoingReset clears the entry, and without a reset
      // it would go on blocking the id.
      if (!err) {
        std::lock_guard l(mu);
        rejected.insert(stream);
      }
      return;
    }
    DataChannelInit init;
    init.label = std::move(open->label);
    init.protocol = std::move(open->protocol);
    init.priority = open->priority;
    const auto type = static_cast<std::uint8_t>(open->channel_type);
    init.ordered = (type & 0x80) == 0;
    if ((type & 0x7f) == 0x01) {
      init.max_retransmits = static_cast<std::uint16_t>(
          std::min<std::uint32_t>(open->reliability, std::numeric_limits<std::uint16_t>::max()));
    } else if ((type & 0x7f) == 0x02) {
      init.max_packet_lifetime = std::chrono::milliseconds(open->reliability);
    }
    ChannelPtr ch(new DataChannel(init, self));
    ch->id_ = stream;
    // Open from the start, so on_open does not fire; on_data_channel announces the channel
    // instead. No lock is needed, as no other thread has seen it yet.
    ch->state_ = DataChannel::State::kOpen;
    ch->acked_ = true;
    {
      std::lock_guard l(mu);
      // mu was released since the first checks, and Create may have taken the id for a negotiated
      // channel meanwhile.
      if (closed || channels.count(stream) != 0) return;
      channels.emplace(stream, ch);
    }
    const std::uint8_t ack[] = {dcep::kAck};
    WithSctp([&](SctpAssociation& a) {
      a.SetBufferedAmountLowThreshold(stream, 0);
      a.Send(stream, dcep::kPpidControl, ack);
    });
    if (callbacks.on_data_channel) callbacks.on_data_channel(ch);
  }

  // A channel ends when both directions are reset. This handler and OnOutgoingReset set one flag
  // each and read the other's under ch->mu, so the later of the two calls Finish.
  void OnIncomingReset(const std::vector<std::uint16_t>& streams) {
    for (std::uint16_t s : streams) {
      ChannelPtr ch = Find(s);
      if (!ch) continue;
      bool reset = false;
      bool done = false;
      {
        std::lock_guard l(ch->mu);
        ch->incoming_reset_ = true;
        if (ch->state_ != DataChannel::State::kClosed) ch->state_ = DataChannel::State::kClosing;
        // Sets both flags at once: our reset goes out here only if StartClose has not claimed it
        // already.
        if (!ch->reset_sent_) reset = ch->reset_sent_ = true;
        done = ch->outgoing_reset_;
      }
      if (reset) {
        // Answer with our own reset; without an association, nothing to wait.
        base::Error err = ErrSctpClosed;
        WithSctp([&](SctpAssociation& a) { err = a.ResetStream(s); });
        // If no reset could be sent, none will complete, and waiting for OnOutgoingReset would
        // keep the channel for ever.
        done = done || err;
      }
      if (done) Finish(ch);
    }
  }

  void OnOutgoingReset(const std::vector<std::uint16_t>& streams) {
    for (std::uint16_t s : streams) {
      {
        std::lock_guard l(mu);
        rejected.erase(s);
      }
      ChannelPtr ch = Find(s);
      if (!ch) continue;
      bool done = false;
      {
        std::lock_guard l(ch->mu);
        if (!ch->reset_sent_) continue;
        ch->outgoing_reset_ = true;
        done = ch->incoming_reset_;
      }
      if (done) Finish(ch);
    }
  }

  void OnBufferedLow(std::uint16_t stream) {
    ChannelPtr ch = Find(stream);
    if (!ch || StateOf(*ch) == DataChannel::State::kClosed) return;
    auto cb = ch->callbacks();
    if (cb && cb->on_buffered_amount_low) cb->on_buffered_amount_low();
  }

  base::Result<ChannelPtr> Create(const DataChannelInit& init, DataChannel::Callbacks cbs) {
    constexpr std::size_t kMaxText = 0xffff;
    // Both texts need 16-bit lengths, the lifetime must fit 32 bits, and only one of the two
    // limits may be set. A negotiated channel must bring its id, with 65535 refused; without
    // negotiation init.id is ignored.
    if (init.label.size() > kMaxText || init.protocol.size() > kMaxText ||
        (init.max_retransmits && init.max_packet_lifetime) ||
        (init.max_packet_lifetime &&
         (init.max_packet_lifetime->count() < 0 ||
          init.max_packet_lifetime->count() > std::numeric_limits<std::uint32_t>::max())) ||
        (init.negotiated && (!init.id || *init.id == 0xffff))) {
      return ErrDataChannelBadInit;
    }
    ChannelPtr ch(new DataChannel(init, self));
    ch->callbacks_ = std::make_shared<const DataChannel::Callbacks>(std::move(cbs));
    std::optional<std::uint16_t> id;
    bool up = false;
    {
      std::lock_guard l(mu);
      if (closed) return ErrDataChannelClosed;
      // Read under the lock that also adds the channel. If up is true, OnConnected has already
      // made its list and will not open a negotiated channel, so Create does; if false,
      // OnConnected will find it in the table.
      up = connected;
      // Before Start (or while it creates the association): Start gives the
      // id and sends the OPEN.
      if (!started || sctp == nullptr) {
        if (init.negotiated) {
          id = *init.id;
          if (channels.count(*id) != 0) return ErrDataChannelIdInUse;
          ch->id_ = id;
          channels.emplace(*id, ch);
        } else {
          pending.push_back(ch);
        }
        return ch;
      }
      const std::uint32_t limit = connected ? stream_limit : options.sctp.streams;
      if (init.negotiated) {
        id = *init.id;
        if (*id >= limit) return ErrDataChannelBadInit;
        if (channels.count(*id) != 0) return ErrDataChannelIdInUse;
      } else {
        id = FreeId(limit);
        if (!id) return ErrDataChannelNoIds;
      }
      ch->id_ = id;
      channels.emplace(*id, ch);
    }
    std::shared_ptr<DataChannelCore> keep = self.lock();
    const bool have = WithSctp([&](SctpAssociation& a) {
      a.SetBufferedAmountLowThreshold(*id, 0);
      if (!init.negotiated) {
        SendOpen(a, *ch, *id);
      } else if (up && keep) {
        a.Post([ch] {
          if (MarkOpen(*ch)) FireOpen(ch);
        });
      }
    });
    if (!have) {
      std::lock_guard l(mu);
      auto it = channels.find(*id);
      if (it != channels.end() && it->second == ch) channels.erase(it);
      std::lock_guard lc(ch->mu);
      ch->state_ = DataChannel::State::kClosed;
      return ErrDataChannelClosed;
    }
    return ch;
  }

  void HandlePacket(base::ByteView packet) {
    // Packets beyond 16 are dropped, which bounds the memory used before Start; SCTP's
    // retransmission makes up for it.
    constexpr std::size_t kMaxEarly = 16;
    for (;;) {
      if (WithSctp([&](SctpAssociation& a) { a.HandlePacket(packet); })) return;
      std::lock_guard l(mu);
      if (closed) return;
      // Start has already emptied early, so a packet stored now would stay there unread; the loop
      // hands it to the association instead.
      if (sctp != nullptr) continue;  // Start finished meanwhile
      if (early.size() < kMaxEarly) early.emplace_back(packet.begin(), packet.end());
      return;
    }
  }

  // Close before Start: nothing on the wire, the channels just end.
  void CloseUnstarted() {
    std::vector<ChannelPtr> list;
    {
      std::lock_guard l(mu);
      if (started || closed) return;
      closed = true;
      list.swap(pending);
      for (const auto& [id, ch] : channels) list.push_back(ch);
      channels.clear();
    }
    for (const ChannelPtr& ch : list) {
      if (MarkClosed(*ch)) FireClosed(ch);
    }
  }
};

// DataChannel

DataChannel::DataChannel(const DataChannelInit& init, std::weak_ptr<DataChannelCore> core)
    : label_(init.label),
      protocol_(init.protocol),
      ordered_(init.ordered),
      max_retransmits_(init.max_retransmits),
      max_packet_lifetime_(init.max_retransmits ? std::nullopt : init.max_packet_lifetime),
      priority_(init.priority),
      negotiated_(init.negotiated),
      core_(std::move(core)) {}

void DataChannel::SetCallbacks(Callbacks callbacks) {
  auto cb = std::make_shared<const Callbacks>(std::move(callbacks));
  std::lock_guard l(mu);
  if (state_ == State::kClosed) return;  // never called again; cb goes after the lock
  // cb was declared before the lock, so the old set, swapped into it, is destroyed after the
  // unlock.
  callbacks_.swap(cb);
}

std::shared_ptr<const DataChannel::Callbacks> DataChannel::callbacks() const {
  std::lock_guard l(mu);
  return callbacks_;
}

base::Error DataChannel::SendPayload(std::uint32_t ppid, base::ByteView data) {
  SctpReliability reliability;
  std::uint16_t id = 0;
  {
    std::lock_guard l(mu);
    if (state_ == State::kClosing || state_ == State::kClosed) return ErrDataChannelClosed;
    if (!id_) return ErrDataChannelNotOpen;
    id = *id_;
    // Until the remote is known to have the channel, ordered: nothing may
    // overtake the OPEN.
    reliability.ordered = ordered_ || (!acked_ && !negotiated_);
    reliability.max_retransmits = max_retransmits_;
    reliability.max_lifetime = max_packet_lifetime_;
  }
  std::shared_ptr<DataChannelCore> core = core_.lock();
  if (!core) return ErrDataChannelClosed;
  base::Error err = ErrDataChannelNotOpen;  // a negotiated channel before Start
  core->WithSctp([&](SctpAssociation& a) { err = a.Send(id, ppid, data, reliability); });
  if (err.Is(ErrSctpClosed)) return base::Error::Join({ErrDataChannelClosed, err});
  return err;
}

base::Error DataChannel::Send(std::string_view text) {
  static constexpr std::uint8_t kEmpty[] = {0};
  if (text.empty()) return SendPayload(dcep::kPpidStringEmpty, kEmpty);
  return SendPayload(dcep::kPpidString, base::AsBytes(text));
}

base::Error DataChannel::SendBinary(base::ByteView data) {
  static constexpr std::uint8_t kEmpty[] = {0};
  if (data.empty()) return SendPayload(dcep::kPpidBinaryEmpty, kEmpty);
  return SendPayload(dcep::kPpidBinary, data);
}

std::size_t DataChannel::BufferedAmount() const {
  std::optional<std::uint16_t> id;
  {
    std::lock_guard l(mu);
    if (state_ == State::kClosed || !id_) return 0;
    id = id_;
  }
  std::shared_ptr<DataChannelCore> core = core_.lock();
  std::size_t n = 0;
  if (core) core->WithSctp([&](SctpAssociation& a) { n = a.BufferedAmount(*id); });
  return n;
}

void DataChannel::SetBufferedAmountLowThreshold(std::size_t bytes) {
  std::optional<std::uint16_t> id;
  {
    std::lock_guard l(mu);
    // Stored before the checks, so a value set without an id is there for Start to apply.
    low_threshold_ = bytes;
    if (state_ == State::kClosed || !id_) return;  // applied at Start
    id = id_;
  }
  std::shared_ptr<DataChannelCore> core = core_.lock();
  if (core)
    core->WithSctp([&](SctpAssociation& a) { a.SetBufferedAmountLowThreshold(*id, bytes); });
}

std::size_t DataChannel::buffered_amount_low_threshold() const {
  std::lock_guard l(mu);
  return low_threshold_;
}

void DataChannel::Close() {
  std::shared_ptr<DataChannelCore> core = core_.lock();
  if (!core) {
    std::lock_guard l(mu);
    // With the manager gone there is no stream to reset; the state changes and no callback runs.
    state_ = State::kClosed;
    return;
  }
  // The shared pointer the manager holds (none once finished).
  std::shared_ptr<DataChannel> self;
  {
    // StartClose needs shared ownership and this is a plain pointer, so the owning pointer is
    // looked up. A finished channel is in neither list, and Close then does nothing.
    std::lock_guard l(core->mu);
    for (const auto& p : core->pending) {
      if (p.get() == this) self = p;
    }
    for (const auto& [id, ch] : core->channels) {
      if (ch.get() == this) self = ch;
    }
  }
  if (self) core->StartClose(self);
}

DataChannel::State DataChannel::state() const {
  std::lock_guard l(mu);
  return state_;
}

std::optional<std::uint16_t> DataChannel::id() const {
  std::lock_guard l(mu);
  return id_;
}

// DataChannelManager

DataChannelManager::DataChannelManager(std::shared_ptr<DataChannelCore> core)
    : core_(std::move(core)) {}

base::Result<std::unique_ptr<DataChannelManager>> DataChannelManager::New(
    SctpAssociation::SendFunction send, Callbacks callbacks) {
  if (!send) return ErrSctpBadOptions;
  auto core = std::make_shared<DataChannelCore>();
  core->self = core;
  core->send = std::move(send);
  core->callbacks = std::move(callbacks);
  return std::unique_ptr<DataChannelManager>(new DataChannelManager(std::move(core)));
}

DataChannelManager::~DataChannelManager() {
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> left;
  std::vector<std::shared_ptr<DataChannel>> waiting;
  std::unique_ptr<SctpAssociation> sctp;
  {
    std::unique_lock l(core_->mu);
    // Cleared before the wait: no new call can begin, and those under way bring users to 0. The
    // wait gives mu up meanwhile, which they need to finish.
    core_->sctp = nullptr;
    core_->idle.wait(l, [&] { return core_->users == 0; });
    core_->closed = true;
    left.swap(core_->channels);
    waiting.swap(core_->pending);
    sctp = std::move(core_->owned);
  }
  for (const auto& [id, ch] : left) {
    // No on_closed here: destroying the manager ends the channels in silence. Release also breaks
    // the cycle of a callback that holds its own channel.
    DataChannelCore::MarkClosed(*ch);
    DataChannelCore::Release(*ch);
  }
  for (const auto& ch : waiting) {
    DataChannelCore::MarkClosed(*ch);
    DataChannelCore::Release(*ch);
  }
  // Last: its callbacks hold the core, and it waits for a running one.
  sctp.reset();
}

base::Error DataChannelManager::Start(const DataChannelManagerOptions& options) {
  return core_->Start(options);
}

void DataChannelManager::HandlePacket(base::ByteView packet) { core_->HandlePacket(packet); }

base::Result<std::shared_ptr<DataChannel>> DataChannelManager::CreateDataChannel(
    const DataChannelInit& init, DataChannel::Callbacks callbacks) {
  return core_->Create(init, std::move(callbacks));
}

void DataChannelManager::Close() {
  // With an association, the channels end through OnClosed; without one, CloseUnstarted ends them
  // during this call.
  if (!core_->WithSctp([](SctpAssociation& a) { a.Close(); })) core_->CloseUnstarted();
}

bool DataChannelManager::connected() const {
  std::lock_guard l(core_->mu);
  return core_->connected;
}

std::size_t DataChannelManager::max_message_size() const {
  std::size_t n = 0;
  core_->WithSctp([&](SctpAssociation& a) { n = a.max_message_size(); });
  return n;
}

}  // namespace rtc
