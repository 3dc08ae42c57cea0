#include "rtc/turn_client.h"

#include <algorithm>
#include <utility>

#include "base/secret.h"
#include "rtc/stun_transaction.h"

namespace rtc {
namespace {

using TimePoint = TurnClient::TimePoint;
using std::chrono::seconds;

constexpr seconds kDefaultLifetime{600};
constexpr seconds kRefreshMargin{60};
constexpr seconds kPermissionRefresh{240};  // permissions last 300 s
constexpr seconds kChannelRefresh{540};     // bindings last 600 s
constexpr std::uint16_t kFirstChannel = 0x4000;
constexpr std::uint16_t kLastChannel = 0x4FFF;
// Bounds on what one allocation remembers.
constexpr std::size_t kMaxPermissions = 256;
constexpr std::size_t kMaxChannels = 256;
// 438 answers in a row for one request before giving up: a server that
// keeps finding a fresh nonce stale is broken.
constexpr int kMaxStaleRetries = 3;
constexpr int kUnauthenticated = 401;
constexpr int kStaleNonce = 438;
constexpr std::size_t kChannelHeader = 4;

enum class Kind { kAllocate, kRefresh, kPermission, kChannelBind };

bool SameIp(const Address& a, const Address& b) { return a.family == b.family && a.ip == b.ip; }

base::Error CodeError(const base::Error& sentinel, const stun::ErrorCode& ec) {
  std::string text = sentinel.Text() + ": " + std::to_string(ec.code);
  if (!ec.reason.empty()) text += " " + ec.reason;
  return base::Error::Wrap(
      text,
      base::Error::Join({sentinel, base::Error::WithDetail(text, std::make_shared<TurnErrorCode>(
                                                                     ec.code, ec.reason))}));
}

}  // namespace

const char* ToString(TurnState s) {
  switch (s) {
    case TurnState::kNew:
      return "new";
    case TurnState::kAllocating:
      return "allocating";
    case TurnState::kAllocated:
      return "allocated";
    case TurnState::kClosing:
      return "closing";
    case TurnState::kClosed:
      return "closed";
    case TurnState::kFailed:
      return "failed";
  }
  return "?";
}

base::Result<base::Bytes> EncodeChannelData(std::uint16_t channel, base::ByteView data, bool pad) {
  if (channel < kFirstChannel || channel > kLastChannel) return stun::ErrBadValue;
  if (data.size() > 0xFFFF) return ErrTurnTooLarge;
  const std::size_t padded = pad ? (data.size() + 3) & ~std::size_t{3} : data.size();
  base::Bytes out(kChannelHeader + padded, 0);
  base::PutU16BE(out.data(), channel);
  base::PutU16BE(out.data() + 2, static_cast<std::uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + kChannelHeader);
  return out;
}

bool LooksLikeChannelData(base::ByteView bytes) {
  return !bytes.empty() && (bytes[0] & 0xC0) == 0x40;
}

struct TurnClient::Impl {
  struct Request {
    Kind kind = Kind::kAllocate;
    stun::ClientTransaction tx;
    // The key the request was signed with; empty when it went without.
    base::SecretBytes key;
    int stale = 0;
    Address peer;
    std::uint16_t channel = 0;
    std::uint32_t lifetime = 0;
  };
  struct Permission {
    Address peer;
    std::optional<TimePoint> refresh_at;  // nothing while a request is out
    bool installed = false;
  };
  struct Channel {
    Address peer;
    std::uint16_t number = 0;
    bool bound = false;
    std::optional<TimePoint> refresh_at;
  };

  TurnOptions opt;
  TurnState state = TurnState::kNew;
  std::string realm, nonce;
  base::SecretBytes key;  // empty until the first challenge
  std::vector<Request> requests;
  Address relayed;
  std::optional<TimePoint> refresh_at;
  std::vector<Permission> permissions;
  std::vector<Channel> channels;
  std::uint16_t next_channel = kFirstChannel;
  Outputs out;

  bool live() const { return state == TurnState::kAllocated; }

  base::Result<base::Bytes> Build(Kind kind, const stun::TransactionId& id, const Address& peer,
                                  std::uint16_t channel, std::uint32_t lifetime) const {
    static constexpr stun::Method kMethods[] = {stun::Method::kAllocate, stun::Method::kRefresh,
                                                stun::Method::kCreatePermission,
                                                stun::Method::kChannelBind};
    stun::MessageBuilder b(kMethods[static_cast<int>(kind)], stun::Class::kRequest, id);
    switch (kind) {
      case Kind::kAllocate:
        b.AddRequestedTransport(stun::kTransportUdp);
        if (lifetime != 0) b.AddLifetime(lifetime);
        break;
      case Kind::kRefresh:
        // Without LIFETIME the server applies its default; 0 deallocates.
        if (lifetime != 0 || state == TurnState::kClosing) b.AddLifetime(lifetime);
        break;
      case Kind::kPermission:
        b.AddXorPeerAddress(peer);
        break;
      case Kind::kChannelBind:
        b.AddChannelNumber(channel);
        b.AddXorPeerAddress(peer);
        break;
    }
    if (!opt.software.empty()) b.AddSoftware(opt.software);
    if (!key.empty()) {
      b.AddUsername(opt.username).AddRealm(realm).AddNonce(nonce).AddMessageIntegrity(key.view());
    }
    return b.Finish();
  }

  // Builds, starts and sends one request. Errors only from the random
  // source or the codec.
  base::Error Start(Kind kind, TimePoint now, const Address& peer = {}, std::uint16_t channel = 0,
                    std::uint32_t lifetime = 0, int stale = 0) {
    auto id = stun::NewTransactionId();
    if (!id.ok()) return base::Error::Join({ErrTurnRandom, id.error()});
    auto bytes = Build(kind, *id, peer, channel, lifetime);
    if (!bytes.ok()) return bytes.error();
    stun::TransactionOptions to;
    to.rto = opt.rto;
    to.rc = opt.rc;
    to.rm = opt.rm;
    to.reliable = opt.reliable;
    to.ti = opt.ti;
    auto tx = stun::ClientTransaction::New(std::move(*bytes), to);
    if (!tx.ok()) return tx.error();
    Request r;
    r.kind = kind;
    r.tx = std::move(*tx);
    r.key = key.Copy();
    r.stale = stale;
    r.peer = peer;
    r.channel = channel;
    r.lifetime = lifetime;
    const base::ByteView first = r.tx.Start(now);
    out.to_server.emplace_back(first.begin(), first.end());
    requests.push_back(std::move(r));
    return {};
  }

  // The allocation is over: nothing more goes out.
  void Fail(base::Error e) {
    state = TurnState::kFailed;
    Reset();
    out.events.emplace_back(Failed{std::move(e)});
  }

  void Reset() {
    requests.clear();
    permissions.clear();
    channels.clear();
    refresh_at.reset();
  }

  void ScheduleRefresh(TimePoint now, seconds lifetime) {
    const seconds lead = lifetime >= 2 * kRefreshMargin ? lifetime - kRefreshMargin : lifetime / 2;
    refresh_at = now + std::max(lead, seconds{1});
  }

  Permission* FindPermission(const Address& peer) {
    for (auto& p : permissions) {
      if (SameIp(p.peer, peer)) return &p;
    }
    return nullptr;
  }
  Channel* FindChannel(const Address& peer) {
    for (auto& c : channels) {
      if (c.peer == peer) return &c;
    }
    return nullptr;
  }

  void DropPermission(const Address& peer) {
    std::erase_if(permissions, [&](const Permission& p) { return SameIp(p.peer, peer); });
  }
  void DropChannel(std::uint16_t number) {
    std::erase_if(channels, [&](const Channel& c) { return c.number == number; });
  }

  // A request that will not complete: timed out, refused, or its retry
  // could not be sent.
  void RequestFailed(const Request& r, base::Error e) {
    switch (r.kind) {
      case Kind::kAllocate:
      case Kind::kRefresh:
        if (state == TurnState::kClosing) {
          Closed(std::move(e));
        } else {
          Fail(std::move(e));
        }
        break;
      case Kind::kPermission:
        DropPermission(r.peer);
        out.events.emplace_back(PeerFailed{r.peer, std::move(e)});
        break;
      case Kind::kChannelBind:
        DropChannel(r.channel);
        out.events.emplace_back(PeerFailed{r.peer, std::move(e)});
        break;
    }
  }

  void Closed(base::Error why = {}) {
    state = TurnState::kClosed;
    Reset();
    out.events.emplace_back(TurnClient::Closed{std::move(why)});
  }

  // Takes REALM and NONCE from a challenge; false when the nonce is absent.
  bool TakeChallenge(const stun::Message& m) {
    auto n = m.GetNonce();
    if (!n.ok()) return false;
    auto rl = m.GetRealm();
    if (rl.ok()) {
      if (*rl != realm || key.empty()) {
        auto k = stun::LongTermKey(opt.username, *rl, opt.password);
        if (!k.ok()) return false;
        key = std::move(*k);
        realm = std::move(*rl);
      }
    } else if (key.empty()) {
      return false;  // a first challenge must name the realm
    }
    nonce = std::move(*n);
    return true;
  }

  void OnResponse(Request r, const stun::Message& m, TimePoint now) {
    const bool closing = state == TurnState::kClosing;
    if (m.cls() == stun::Class::kErrorResponse) {
      auto ec = m.GetErrorCode();
      const stun::ErrorCode code = ec.ok() ? *ec : stun::ErrorCode{400, "malformed ERROR-CODE"};
      const bool challenge = (code.code == kUnauthenticated && r.key.empty()) ||
                             (code.code == kStaleNonce && r.stale < kMaxStaleRetries);
      if (challenge && TakeChallenge(m)) {
        const int stale = code.code == kStaleNonce ? r.stale + 1 : 0;
        if (base::Error e = Start(r.kind, now, r.peer, r.channel, r.lifetime, stale)) {
          RequestFailed(r, e);
        }
        return;
      }
      if (closing) {
        Closed(CodeError(ErrTurnAllocation, code));
        return;
      }
      const base::Error why = code.code == kUnauthenticated ? ErrTurnAuth
                              : (r.kind == Kind::kAllocate || r.kind == Kind::kRefresh)
                                  ? CodeError(ErrTurnAllocation, code)
                                  : CodeError(ErrTurnPeerRefused, code);
      RequestFailed(r, why);
      return;
    }
    switch (r.kind) {
      case Kind::kAllocate: {
        auto relayed_addr = m.GetXorRelayedAddress();
        if (!relayed_addr.ok()) {
          Fail(base::Error::Wrap("turn: allocation without a relayed address: %w",
                                 base::Error::Join({ErrTurnAllocation, relayed_addr.error()})));
          return;
        }
        relayed = *relayed_addr;
        auto lt = m.GetLifetime();
        const seconds lifetime = lt.ok() ? seconds(*lt) : kDefaultLifetime;
        auto mapped = m.GetXorMappedAddress();
        state = TurnState::kAllocated;
        ScheduleRefresh(now, lifetime);
        out.events.emplace_back(Allocated{
            relayed, mapped.ok() ? std::optional<Address>(*mapped) : std::nullopt, lifetime});
        break;
      }
      case Kind::kRefresh: {
        if (closing) {
          Closed();
          return;
        }
        auto lt = m.GetLifetime();
        const seconds lifetime = lt.ok() ? seconds(*lt) : kDefaultLifetime;
        if (lifetime.count() == 0) {
          Fail(base::Error::Wrap("turn: refresh gave no lifetime: %w", ErrTurnAllocation));
          return;
        }
        ScheduleRefresh(now, lifetime);
        out.events.emplace_back(Refreshed{lifetime});
        break;
      }
      case Kind::kPermission:
        if (Permission* p = FindPermission(r.peer)) {
          if (!p->installed) out.events.emplace_back(PermissionCreated{p->peer});
          p->installed = true;
          p->refresh_at = now + kPermissionRefresh;
        }
        break;
      case Kind::kChannelBind:
        for (auto& c : channels) {
          if (c.number != r.channel) continue;
          c.refresh_at = now + kChannelRefresh;
          if (!c.bound) {
            c.bound = true;
            out.events.emplace_back(ChannelBound{c.peer, c.number});
          }
        }
        break;
    }
  }

  // Responses must be signed with the key of the request, except challenges.
  static bool Authentic(const Request& r, const stun::Message& m) {
    if (r.key.empty()) return true;
    if (m.Has(stun::kAttrMessageIntegrity)) return stun::CheckIntegrity(m, r.key.view());
    if (m.cls() != stun::Class::kErrorResponse) return false;
    auto ec = m.GetErrorCode();
    return ec.ok() && (ec->code == kUnauthenticated || ec->code == kStaleNonce);
  }

  void OnStun(const stun::Message& m, TimePoint now) {
    if (m.cls() == stun::Class::kIndication) {
      if (m.method() != stun::Method::kData || !live()) return;
      auto peer = m.GetXorPeerAddress();
      auto data = m.GetData();
      if (!peer.ok() || !data.ok()) return;
      out.events.emplace_back(PeerData{*peer, base::Bytes(data->begin(), data->end())});
      return;
    }
    if (!m.is_response()) return;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
      if (it->tx.id() != m.transaction_id()) continue;
      if (!Authentic(*it, m) || !it->tx.OnResponse(m)) return;
      Request r = std::move(*it);
      requests.erase(it);
      OnResponse(std::move(r), m, now);
      return;
    }
  }

  void OnChannelData(base::ByteView b) {
    if (!live() || b.size() < kChannelHeader) return;
    const std::uint16_t number = base::GetU16BE(b.data());
    const std::size_t len = base::GetU16BE(b.data() + 2);
    if (kChannelHeader + len > b.size()) return;
    for (const auto& c : channels) {
      if (c.number == number && c.bound) {
        const auto* d = b.data() + kChannelHeader;
        out.events.emplace_back(PeerData{c.peer, base::Bytes(d, d + len)});
        return;
      }
    }
  }

  void OnTimeout(TimePoint now) {
    // Retransmissions and time-outs first, then refreshes.
    std::vector<Request> expired;
    for (auto it = requests.begin(); it != requests.end();) {
      if (auto again = it->tx.OnTimer(now))
        out.to_server.emplace_back(again->begin(), again->end());
      if (it->tx.state() == stun::ClientTransaction::State::kTimedOut) {
        expired.push_back(std::move(*it));
        it = requests.erase(it);
      } else {
        ++it;
      }
    }
    for (const Request& r : expired) {
      if (state != TurnState::kAllocating && state != TurnState::kAllocated &&
          state != TurnState::kClosing) {
        break;
      }
      RequestFailed(r, ErrTurnTimeout);
    }
    if (!live()) return;
    if (refresh_at && *refresh_at <= now) {
      refresh_at.reset();
      if (base::Error e = Start(Kind::kRefresh, now, {}, 0, opt.lifetime)) {
        Fail(e);
        return;
      }
    }
    for (auto& p : permissions) {
      if (!p.refresh_at || *p.refresh_at > now) continue;
      p.refresh_at.reset();
      if (base::Error e = Start(Kind::kPermission, now, p.peer)) {
        Fail(e);
        return;
      }
    }
    for (auto& c : channels) {
      if (!c.refresh_at || *c.refresh_at > now) continue;
      c.refresh_at.reset();
      if (base::Error e = Start(Kind::kChannelBind, now, c.peer, c.number)) {
        Fail(e);
        return;
      }
    }
  }

  std::optional<TimePoint> Deadline() const {
    std::optional<TimePoint> d;
    auto take = [&](std::optional<TimePoint> t) {
      if (t && (!d || *t < *d)) d = t;
    };
    for (const auto& r : requests) take(r.tx.NextDeadline());
    take(refresh_at);
    for (const auto& p : permissions) take(p.refresh_at);
    for (const auto& c : channels) take(c.refresh_at);
    return d;
  }

  base::Error CanUsePeers() const {
    if (state == TurnState::kClosing || state == TurnState::kClosed ||
        state == TurnState::kFailed) {
      return ErrTurnClosed;
    }
    if (!live()) return ErrTurnNotAllocated;
    return {};
  }

  base::Error AddPermission(const Address& peer, TimePoint now) {
    if (base::Error e = CanUsePeers()) return e;
    if (FindPermission(peer)) return {};
    if (permissions.size() >= kMaxPermissions) return ErrTurnTooManyPeers;
    permissions.push_back(Permission{peer, std::nullopt, false});
    if (base::Error e = Start(Kind::kPermission, now, peer)) {
      DropPermission(peer);
      return e;
    }
    return {};
  }

  base::Error BindChannel(const Address& peer, TimePoint now) {
    if (base::Error e = CanUsePeers()) return e;
    if (FindChannel(peer)) return {};
    if (channels.size() >= kMaxChannels || next_channel > kLastChannel) {
      return ErrTurnTooManyPeers;
    }
    if (base::Error e = AddPermission(peer, now)) return e;
    const std::uint16_t number = next_channel++;
    channels.push_back(Channel{peer, number, false, std::nullopt});
    if (base::Error e = Start(Kind::kChannelBind, now, peer, number)) {
      DropChannel(number);
      return e;
    }
    return {};
  }

  base::Result<base::Bytes> Send(const Address& peer, base::ByteView data) {
    if (base::Error e = CanUsePeers()) return e;
    if (const Channel* c = FindChannel(peer); c && c->bound) {
      return EncodeChannelData(c->number, data, opt.reliable);
    }
    auto id = stun::NewTransactionId();
    if (!id.ok()) return base::Error::Join({ErrTurnRandom, id.error()});
    auto bytes = stun::MessageBuilder(stun::Method::kSend, stun::Class::kIndication, *id)
                     .AddXorPeerAddress(peer)
                     .AddData(data)
                     .Finish();
    if (!bytes.ok() && bytes.error().Is(stun::ErrTooLong)) return ErrTurnTooLarge;
    return bytes;
  }

  void Close(TimePoint now) {
    switch (state) {
      case TurnState::kNew:
      case TurnState::kAllocating:
        Closed();
        return;
      case TurnState::kAllocated:
        Reset();
        state = TurnState::kClosing;
        if (base::Error e = Start(Kind::kRefresh, now, {}, 0, 0)) Closed(e);
        return;
      case TurnState::kClosing:
      case TurnState::kClosed:
      case TurnState::kFailed:
        return;
    }
  }
};

base::Result<std::unique_ptr<TurnClient>> TurnClient::New(TurnOptions options) {
  if (options.username.empty()) return ErrTurnBadOptions;
  constexpr std::chrono::milliseconds kMaxWait = std::chrono::hours(1);
  if (options.rto.count() <= 0 || options.rto > kMaxWait || options.ti.count() <= 0 ||
      options.ti > kMaxWait || options.rc < 1 || options.rc > 16 || options.rm < 1 ||
      options.rm > 1000) {
    return ErrTurnBadOptions;
  }
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  return std::unique_ptr<TurnClient>(new TurnClient(std::move(impl)));
}

TurnClient::TurnClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TurnClient::~TurnClient() = default;

base::Error TurnClient::Allocate(TimePoint now) {
  std::lock_guard l(mu);
  Impl& s = *impl_;
  if (s.state == TurnState::kClosed || s.state == TurnState::kClosing ||
      s.state == TurnState::kFailed) {
    return ErrTurnClosed;
  }
  if (s.state != TurnState::kNew) return ErrTurnAlreadyStarted;
  if (base::Error e = s.Start(Kind::kAllocate, now, {}, 0, s.opt.lifetime)) return e;
  s.state = TurnState::kAllocating;
  return {};
}

void TurnClient::HandleMessage(base::ByteView message, TimePoint now) {
  std::lock_guard l(mu);
  Impl& s = *impl_;
  if (s.state == TurnState::kNew || s.state == TurnState::kClosed ||
      s.state == TurnState::kFailed) {
    return;
  }
  if (LooksLikeChannelData(message)) {
    s.OnChannelData(message);
    return;
  }
  auto m = stun::Parse(message);
  if (m.ok()) s.OnStun(*m, now);
}

void TurnClient::HandleTimeout(TimePoint now) {
  std::lock_guard l(mu);
  impl_->OnTimeout(now);
}

std::optional<TurnClient::TimePoint> TurnClient::NextDeadline() const {
  std::lock_guard l(mu);
  return impl_->Deadline();
}

TurnClient::Outputs TurnClient::TakeOutputs() {
  std::lock_guard l(mu);
  return std::exchange(impl_->out, {});
}

base::Error TurnClient::AddPermission(const Address& peer, TimePoint now) {
  std::lock_guard l(mu);
  return impl_->AddPermission(peer, now);
}

base::Error TurnClient::BindChannel(const Address& peer, TimePoint now) {
  std::lock_guard l(mu);
  return impl_->BindChannel(peer, now);
}

base::Result<base::Bytes> TurnClient::Send(const Address& peer, base::ByteView data) {
  std::lock_guard l(mu);
  return impl_->Send(peer, data);
}

void TurnClient::Close(TimePoint now) {
  std::lock_guard l(mu);
  impl_->Close(now);
}

TurnState TurnClient::state() const {
  std::lock_guard l(mu);
  return impl_->state;
}

std::optional<Address> TurnClient::relayed_address() const {
  std::lock_guard l(mu);
  if (impl_->state != TurnState::kAllocated) return std::nullopt;
  return impl_->relayed;
}

std::optional<std::uint16_t> TurnClient::channel(const Address& peer) const {
  std::lock_guard l(mu);
  for (const auto& c : impl_->channels) {
    if (c.peer == peer && c.bound) return c.number;
  }
  return std::nullopt;
}

TurnStreamFramer::TurnStreamFramer(std::size_t max_message) : max_message_(max_message) {}

base::Result<std::vector<base::Bytes>> TurnStreamFramer::Push(base::ByteView bytes) {
  std::lock_guard l(mu);
  if (failed_) return ErrTurnFraming;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::vector<base::Bytes> messages;
  std::size_t at = 0;
  auto fail = [&](const char* why) -> base::Error {
    failed_ = true;
    buf_.clear();
    return base::Error::Wrap(std::string("turn: malformed stream: ") + why, ErrTurnFraming);
  };
  while (buf_.size() - at >= kChannelHeader) {
    const std::uint8_t* p = buf_.data() + at;
    const std::size_t avail = buf_.size() - at;
    const std::size_t len = base::GetU16BE(p + 2);
    std::size_t keep = 0, wire = 0;
    switch (p[0] & 0xC0) {
      case 0x00:
        if (len % 4 != 0) return fail("STUN length not a multiple of 4");
        if (avail >= 8 && base::GetU32BE(p + 4) != stun::kMagicCookie) {
          return fail("bad magic cookie");
        }
        keep = wire = stun::kHeaderSize + len;
        break;
      case 0x40:
        if (base::GetU16BE(p) > kLastChannel) return fail("reserved channel number");
        keep = kChannelHeader + len;
        wire = kChannelHeader + ((len + 3) & ~std::size_t{3});
        break;
      default:
        return fail("neither STUN nor ChannelData");
    }
    if (keep > max_message_) return fail("message too long");
    if (avail < wire) break;
    messages.emplace_back(p, p + keep);
    at += wire;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  return messages;
}

std::size_t TurnStreamFramer::buffered() const {
  std::lock_guard l(mu);
  return buf_.size();
}

}  // namespace rtc
