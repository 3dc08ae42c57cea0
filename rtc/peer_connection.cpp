#include "rtc/peer_connection.h"

#include <utility>  // before Asio

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/secret.h"
#include "base/strings.h"
#include "base/thread.h"
#include "rtc/certificate.h"
#include "rtc/dtls.h"
#include "rtc/jsep.h"
#include "rtc/net.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/rtp_history.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"
#include "rtc/turn_transport.h"
#include "rtc/udp.h"

namespace rtc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Agent socket ids of TURN allocations, above any UdpSockets id.
constexpr IceAgent::SocketId kRelayBase = 0x40000000;

// SCTP packets written before DTLS is up wait here (SCTP retransmits
// anyway, so a bounded queue is enough).
constexpr std::size_t kMaxEarlySctpPackets = 64;

// What the ICE servers of a configuration give to gather on.
struct GatherServers {
  std::vector<Address> stun;               // by address
  std::vector<TurnTransportOptions> turn;  // one allocation each
  IceTransportPolicy policy = IceTransportPolicy::kAll;
};

// ErrTurnUrl, ErrPcIceServer.
base::Result<GatherServers> ReadServers(const PeerConnectionConfig& config,
                                        const std::vector<IceServer>& servers,
                                        IceTransportPolicy policy) {
  GatherServers out;
  out.stun = config.stun_servers;
  out.policy = policy;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      if (base::EqualFold(std::string_view(url).substr(0, 5), "stun:")) {
        // Only STUN servers given by address are used: nothing here
        // resolves their names (TURN servers' names are resolved).
        auto stun = ParseStunUrl(url);
        if (stun.ok()) {
          out.stun.push_back(*stun);
        } else if (config.log) {
          config.log("ice server " + url + " skipped: " + stun.error().Text());
        }
        continue;
      }
      auto turn = ParseTurnUrl(url);
      if (!turn.ok()) return turn.error();
      if (server.username.empty() || server.credential.empty()) return ErrPcIceServer;
      TurnTransportOptions t;
      t.url = std::move(*turn);
      t.username = server.username;
      t.password = server.credential;
      t.loopback_only = config.loopback_only;
      t.extra_ca_pem = config.turn_extra_ca_pem;
      out.turn.push_back(std::move(t));
    }
  }
  return out;
}

std::uint64_t randomU63() {
  std::array<std::uint8_t, 8> b{};
  (void)base::RandomBytes(b);  // a failed draw leaves 0: it is only an id
  std::uint64_t v = 0;
  for (const std::uint8_t x : b) v = (v << 8) | x;
  return v >> 1;
}

}  // namespace

// Everything below runs on the network thread (the io_context's only
// thread); the public methods hop onto it. So the state needs no lock: the
// only fields read from other threads are the atomics, and `mu` guards the
// copy of the local description text and the relay table (media is sent
// from the tracks' threads).
struct PeerConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(PeerConnectionConfig c, Callbacks b) : config(std::move(c)), cb(std::move(b)) {}

  // The callbacks an operation produced, run when it ends (no state is
  // half-updated then, so they may call back in).
  using Deferred = std::vector<std::function<void()>>;

  PeerConnectionConfig config;
  const Callbacks cb;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  std::thread thread;

  std::shared_ptr<const Certificate> cert;
  std::unique_ptr<UdpSockets> udp;
  std::vector<UdpSockets::SocketId> host_sockets;  // in the agent, not retired
  // The TURN allocations by agent socket id (from kRelayBase, never reused);
  // changed on this thread under mu.
  std::map<IceAgent::SocketId, std::shared_ptr<TurnTransport>> relays;
  IceAgent::SocketId next_relay = kRelayBase;
  std::vector<std::shared_ptr<TurnTransport>> released_relays;  // this thread only
  // What gathering uses; what the next ICE restart will use instead.
  GatherServers servers;
  std::optional<GatherServers> next_servers;
  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<DataChannelManager> channels;
  std::deque<base::Bytes> early_sctp;
  bool dtls_started = false;
  bool sctp_started = false;

  // Media: one sender per added track, in m-line order after the data
  // section; SRTP once DTLS is up.
  struct Sender {
    std::shared_ptr<LocalVideoTrack> track;  // null once removed
    SendSectionParameters section;
    std::optional<NegotiatedSend> negotiated;
    std::shared_ptr<RtpHistory> history = std::make_shared<RtpHistory>();
    bool bound = false;
  };
  std::vector<Sender> senders;
  int next_mid = 1;
  std::shared_ptr<SrtpSession> srtp;
  std::string cname;  // set once, before the thread starts
  asio::steady_timer sr_timer{io};
  bool sr_running = false;

  enum class Signaling { kStable, kHaveLocalOffer, kHaveRemoteOffer };
  Signaling signaling = Signaling::kStable;
  bool gathered = false;
  std::optional<SessionDescription> pending_offer;  // ours, until set
  std::optional<SessionDescription> remote_offer;   // theirs, until answered
  std::optional<RemoteData> remote;
  std::optional<DtlsRole> dtls_role;
  std::string mid = "0";
  std::uint64_t session_id = randomU63();
  std::uint64_t session_version = 0;
  std::atomic<bool> closed{false};  // also read by CreateDataChannel

  std::atomic<IceState> ice_state{IceState::kNew};
  mutable std::mutex mu;
  std::string local_text;

  bool onThread() const { return thread.get_id() == std::this_thread::get_id(); }

  // Runs f on the network thread and waits for its result (at once when
  // already there). f gets the deferred callbacks to fill.
  template <class F>
  auto run(F f) -> decltype(f(std::declval<Deferred&>())) {
    using R = decltype(f(std::declval<Deferred&>()));
    if (onThread()) {
      Deferred d;
      R r = f(d);
      deliver(d);
      return r;
    }
    auto task = std::make_shared<std::packaged_task<R()>>([this, f]() mutable {
      Deferred d;
      R r = f(d);
      deliver(d);
      return r;
    });
    auto result = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return result.get();
  }

  void deliver(Deferred& d) {
    for (auto& f : d) f();
    rearm();
  }

  // ---- transports ----

  base::Error gather(Deferred& d) {
    if (gathered) return {};
    gathered = true;
    if (openHostSockets() + startRelays() == 0) return ErrPcNoAddress;
    ice->HandleTimeout(Clock::now());
    drainIce(d);
    return {};
  }

  // The relay policy keeps host (and server-reflexive) candidates out: the
  // peer only ever learns the relay's address.
  int openHostSockets() {
    if (servers.policy != IceTransportPolicy::kAll) return 0;
    int opened = 0;
    for (const net::InterfaceAddress& a : net::LocalAddresses()) {
      if (a.link_local || a.loopback != config.loopback_only) continue;
      auto id = udp->Open(a.address);
      if (!id.ok()) continue;
      auto bound = udp->Local(*id);
      if (!bound.ok() || ice->AddLocalSocket(*id, *bound)) {
        udp->Close(*id);
        continue;
      }
      host_sockets.push_back(*id);
      ++opened;
    }
    return opened;
  }

  int startRelays() {
    int started = 0;
    for (const TurnTransportOptions& o : servers.turn) {
      const IceAgent::SocketId id = next_relay++;
      auto t = TurnTransport::Start(io, o, relayCallbacks(id));
      if (!t.ok()) {
        log("turn server " + o.url.host + ": " + t.error().Text());
        continue;
      }
      ice->ExpectRelay(id);
      std::lock_guard l(mu);
      relays.emplace(id, std::move(*t));
      ++started;
    }
    return started;
  }

  // A new ICE generation. Servers set since gathering began apply from
  // here: every allocation is made anew (the old ones hold the old
  // credentials), and host sockets follow the new policy.
  base::Error restartIce() {
    auto credentials = GenerateIceCredentials();
    if (!credentials.ok()) return credentials.error();
    if (!next_servers) return ice->Restart(std::move(*credentials));
    servers = std::move(*next_servers);
    next_servers.reset();
    for (const auto& [id, relay] : relays) ice->RetireSocket(id);
    if (servers.policy != IceTransportPolicy::kAll) {
      for (const UdpSockets::SocketId id : host_sockets) ice->RetireSocket(id);
      host_sockets.clear();
    }
    ice->SetStunServers(servers.stun);
    if (base::Error e = ice->Restart(std::move(*credentials))) return e;
    if (host_sockets.empty()) openHostSockets();
    startRelays();
    return {};
  }

  // A socket or allocation the agent let go of.
  void release(IceAgent::SocketId socket) {
    if (socket < kRelayBase) return udp->Close(socket);
    std::shared_ptr<TurnTransport> relay;
    {
      std::lock_guard l(mu);
      const auto it = relays.find(socket);
      if (it == relays.end()) return;
      relay = std::move(it->second);
      relays.erase(it);
    }
    relay->Close();
    // Asio's pending TLS/TCP reads still use the transport's stream: it lives
    // as long as the connection, as the relays in use do.
    released_relays.push_back(std::move(relay));
  }

  TurnTransport::Callbacks relayCallbacks(IceAgent::SocketId id) {
    TurnTransport::Callbacks c;
    std::weak_ptr<Impl> w = weak_from_this();
    c.on_allocated = [w, id](const Address& relayed, const std::optional<Address>& mapped,
                             const Address& server) {
      auto self = w.lock();
      if (!self || self->closed || !self->relays.contains(id)) return;
      Deferred d;
      if (base::Error e = self->ice->AddRelaySocket(id, relayed, mapped, server)) {
        self->log("relayed candidate refused: " + e.Text());
      }
      self->drainIce(d);
      self->deliver(d);
    };
    c.on_failed = [w, id](base::Error e) {
      auto self = w.lock();
      if (!self || self->closed) return;
      self->log("turn: " + e.Text());
      Deferred d;
      self->ice->RelayFailed(id);
      self->drainIce(d);
      self->deliver(d);
    };
    c.on_data = [w, id](const Address& peer, base::ByteView data) {
      if (auto self = w.lock()) self->onDatagram(id, peer, data);
    };
    return c;
  }

  // A datagram the agent wants sent, from a socket or through a relay; from
  // any thread.
  void transmit(IceAgent::SocketId socket, const Address& to, base::ByteView data) {
    if (socket < kRelayBase) return udp->Send(socket, to, data);
    std::shared_ptr<TurnTransport> relay;
    {
      std::lock_guard l(mu);
      const auto it = relays.find(socket);
      if (it != relays.end()) relay = it->second;
    }
    if (relay) relay->Send(to, data);
  }

  void onDatagram(UdpSockets::SocketId socket, const Address& from, base::ByteView data) {
    Deferred d;
    if (closed) return;
    const auto now = Clock::now();
    const IceAgent::Packet p = ice->HandlePacket(socket, from, data, now);
    drainIce(d);
    if (p == IceAgent::Packet::kData && LooksLikeDtls(data) && dtls) {
      onDtls(dtls->HandleDatagram(data, now), d);
    } else if (p == IceAgent::Packet::kData && LooksLikeRtpOrRtcp(data) && srtp) {
      onSrtp(data, d);
    }
    deliver(d);
  }

  void log(std::string_view text) const {
    if (config.log) config.log(text);
  }

  void onSrtp(base::ByteView data, Deferred& d) {
    if (!IsRtcp(data)) {
      if (!cb.on_rtp) return;
      auto plain = srtp->UnprotectRtp(data);
      if (plain.ok()) d.push_back([this, p = std::move(*plain)] { cb.on_rtp(p); });
      return;
    }
    auto plain = srtp->UnprotectRtcp(data);
    if (!plain.ok()) return;  // not ours, replayed or damaged: dropped
    // Each bound track's reader gets the bytes, parses them and calls the
    // handler on its own thread: a handler that blocks holds up nothing here,
    // and a malformed compound is its reader's to log and drop.
    bool nack = false;
    for (const Sender& s : senders) {
      if (!s.bound || !s.track) continue;
      s.track->HandleRtcp(*plain);
      nack = nack || (s.negotiated && s.negotiated->nack);
    }
    if (!nack && !cb.on_rtcp) return;
    auto compound = ParseRtcpCompound(*plain);
    if (!compound.ok()) return;
    // Lost packets are resent from here: that needs the history, no handler.
    for (Sender& s : senders) {
      if (s.bound && s.track) answerNacks(s, *compound);
    }
    if (cb.on_rtcp) d.push_back([this, c = std::move(*compound)] { cb.on_rtcp(c); });
  }

  // Lost packets the receiver named, sent again from the history.
  void answerNacks(Sender& s, const std::vector<RtcpPacket>& compound) {
    if (!s.negotiated || !s.negotiated->nack) return;
    for (const RtcpPacket& p : compound) {
      const auto* nack = std::get_if<TransportLayerNack>(&p);
      if (nack == nullptr || nack->media_ssrc != s.section.ssrc) continue;
      for (const base::Bytes& packet : s.history->Lookup(nack->LostSequenceNumbers())) {
        auto protected_packet = srtp->ProtectRtp(packet);
        if (protected_packet.ok()) sendMedia(*protected_packet);
      }
    }
  }

  // A protected RTP or RTCP packet over the selected pair; from any thread.
  base::Error sendMedia(base::ByteView packet) {
    auto t = ice->Send(packet);
    if (!t.ok()) return t.error();
    transmit(t->socket, t->to, t->data);
    return {};
  }

  // Binds every accepted sender once SRTP is ready; unbinds the others.
  void bindSenders() {
    for (Sender& s : senders) {
      const bool accepted = s.track && s.negotiated && !s.negotiated->rejected &&
                            (s.negotiated->remote_direction == Direction::kRecvOnly ||
                             s.negotiated->remote_direction == Direction::kSendRecv);
      if (!accepted || !srtp) {
        if (s.bound && s.track) s.track->Unbind();
        s.bound = false;
        continue;
      }
      if (s.bound) continue;
      s.bound = true;
      LocalVideoTrack::Binding b;
      b.ssrc = s.section.ssrc;
      b.payload_type = s.negotiated->codec.payload_type;
      b.clock_rate = s.negotiated->codec.clock_rate;
      b.mid = s.section.mid;
      b.mid_extension_id = s.negotiated->mid_extension_id;
      // Kept plain for NACKs, then protected in the track's own buffer.
      b.write = [w = weak_from_this(), history = s.history,
                 srtp = srtp](base::Bytes& packet) -> base::Error {
        auto self = w.lock();
        if (!self || self->closed) return ErrPcClosed;
        if (packet.size() >= 4) {
          history->Put(static_cast<std::uint16_t>((packet[2] << 8) | packet[3]), packet,
                       Clock::now());
        }
        if (base::Error e = srtp->ProtectRtpInPlace(packet)) return e;
        return self->sendMedia(packet);
      };
      b.log = config.log;
      s.track->Bind(std::move(b));
    }
    startSenderReports();
  }

  // A sender report with our CNAME about once a second per bound track.
  void startSenderReports() {
    if (sr_running || closed) return;
    const bool any =
        std::any_of(senders.begin(), senders.end(), [](const Sender& s) { return s.bound; });
    if (!any) return;
    sr_running = true;
    sr_timer.expires_after(std::chrono::seconds(1));
    sr_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      self->sr_running = false;
      self->sendSenderReports();
      self->startSenderReports();
    });
  }

  void sendSenderReports() {
    if (closed || !srtp) return;
    const auto now = Clock::now();
    const NtpAnchor anchor = NtpAnchor::Now();
    for (const Sender& s : senders) {
      if (!s.bound || !s.track) continue;
      const LocalVideoTrack::SendStats st = s.track->stats();
      if (!st.any) continue;
      SenderReport sr;
      sr.ssrc = s.section.ssrc;
      sr.ntp = anchor.ToNtp(now);
      const auto elapsed = std::chrono::duration<double>(now - st.at).count();
      sr.rtp_timestamp =
          st.rtp_timestamp + static_cast<std::uint32_t>(elapsed * s.negotiated->codec.clock_rate);
      sr.packet_count = st.packets;
      sr.octet_count = st.octets;
      SourceDescription sdes;
      sdes.chunks.push_back({s.section.ssrc, {{1, cname}}});
      const RtcpPacket packets[] = {sr, sdes};
      auto compound = MarshalCompound(packets);
      if (!compound.ok()) continue;
      auto protected_packet = srtp->ProtectRtcp(*compound);
      if (protected_packet.ok()) sendMedia(*protected_packet);
    }
  }

  void drainIce(Deferred& d) {
    IceAgent::Outputs out = ice->TakeOutputs();
    for (const auto& t : out.transmits) transmit(t.socket, t.to, t.data);
    for (auto& e : out.events) {
      if (auto* c = std::get_if<IceAgent::LocalCandidate>(&e)) {
        if (cb.on_local_candidate) {
          d.push_back(
              [this, text = c->candidate.ToString(), m = mid] { cb.on_local_candidate(text, m); });
        }
      } else if (std::get_if<IceAgent::GatheringComplete>(&e)) {
        if (cb.on_local_candidate) d.push_back([this, m = mid] { cb.on_local_candidate("", m); });
      } else if (auto* s = std::get_if<IceAgent::StateChange>(&e)) {
        ice_state = s->state;
        if (cb.on_ice_connection_state) {
          d.push_back([this, st = s->state] { cb.on_ice_connection_state(st); });
        }
      } else if (std::get_if<IceAgent::SelectedPairChanged>(&e)) {
        startDtls(d);
      } else if (auto* r = std::get_if<IceAgent::SocketReleased>(&e)) {
        release(r->socket);
      }
    }
  }

  void startDtls(Deferred& d) {
    if (dtls_started || !dtls || !ice->selected_route()) return;
    dtls_started = true;
    onDtls(dtls->Start(Clock::now()), d);
  }

  void sendDtlsDatagram(const base::Bytes& datagram) {
    auto t = ice->Send(datagram);
    if (t.ok()) transmit(t->socket, t->to, t->data);
    // Consent checks may ride along with it.
    for (const auto& x : ice->TakeOutputs().transmits) transmit(x.socket, x.to, x.data);
  }

  void onDtls(DtlsOutput out, Deferred& d) {
    for (const auto& g : out.datagrams) sendDtlsDatagram(g);
    if (out.connected) {
      startSrtp();
      startSctp(d);
    }
    for (const auto& r : out.received) {
      if (channels) channels->HandlePacket(r);
    }
    if (out.error && cb.on_transport_error) {
      d.push_back([this, e = out.error] { cb.on_transport_error(e); });
    }
  }

  // An SCTP packet to the peer, on the network thread.
  void sendSctp(base::Bytes packet) {
    if (closed) return;
    if (!dtls || dtls->state() != DtlsState::kConnected) {
      if (early_sctp.size() < kMaxEarlySctpPackets) early_sctp.push_back(std::move(packet));
      return;
    }
    auto record = dtls->Send(packet);
    if (record.ok()) sendDtlsDatagram(*record);
  }

  void startSrtp() {
    if (srtp || !dtls) return;
    auto keys = dtls->SrtpKeys();
    if (!keys.ok()) return;  // no profile agreed: data only
    auto session = SrtpSession::New(*keys);
    if (!session.ok()) {
      log("srtp: " + session.error().Text());
      return;
    }
    srtp = std::move(*session);
    bindSenders();
  }

  void startSctp(Deferred& d) {
    if (sctp_started || !remote || !dtls_role) return;
    sctp_started = true;
    DataChannelManagerOptions o;
    o.dtls_client = *dtls_role == DtlsRole::kClient;
    o.sctp.local_port = config.sctp_port;
    o.sctp.remote_port = remote->data.sctp_port;
    o.sctp.max_message_size = static_cast<std::size_t>(remote->data.max_message_size);
    if (base::Error e = channels->Start(o); e && cb.on_transport_error) {
      d.push_back([this, e] { cb.on_transport_error(e); });
    }
    for (auto& p : early_sctp) sendSctp(std::move(p));
    early_sctp.clear();
  }

  void rearm() {
    if (closed) return;
    std::optional<Clock::time_point> at = ice->NextDeadline();
    if (dtls) {
      const auto t = dtls->NextDeadline();
      if (t && (!at || *t < *at)) at = t;
    }
    if (!at) return;
    timer.expires_at(*at);
    timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->onTimer();
    });
  }

  void onTimer() {
    if (closed) return;
    Deferred d;
    const auto now = Clock::now();
    ice->HandleTimeout(now);
    drainIce(d);
    if (dtls) onDtls(dtls->HandleTimeout(now), d);
    deliver(d);
  }

  // ---- JSEP ----

  TransportParameters transport(Setup setup) {
    TransportParameters t;
    const IceCredentials c = ice->local_credentials();
    t.ice_ufrag = c.ufrag;
    t.ice_pwd = c.pwd;
    t.fingerprints = {cert->Fingerprint()};
    t.setup = setup;
    return t;
  }

  Origin origin() {
    Origin o;
    o.session_id = session_id;
    o.session_version = session_version++;
    return o;
  }

  DataSectionParameters dataSection() const {
    DataSectionParameters data;
    data.mid = mid;
    data.sctp_port = config.sctp_port;
    data.streams = SctpOptions{}.streams;
    return data;
  }

  SessionDescription describeOffer() {
    std::vector<LocalSection> sections = {dataSection()};
    for (const Sender& s : senders) sections.push_back(s.section);
    return BuildOffer(origin(), transport(Setup::kActpass), sections);
  }

  base::Error applyRemote(SdpType type, const SessionDescription& s, Deferred& d) {
    auto r = ReadRemoteData(s);
    if (!r.ok()) return r.error();
    const bool offerer = type == SdpType::kAnswer;
    auto role = NegotiateDtlsRole(offerer, r->transport.setup);
    if (!role.ok()) return role.error();
    // New credentials in a remote offer are the peer's ICE restart: the
    // answer must bring new credentials of ours too.
    const bool remote_restart = type == SdpType::kOffer && remote &&
                                (remote->transport.ice_ufrag != r->transport.ice_ufrag ||
                                 remote->transport.ice_pwd != r->transport.ice_pwd);
    if (base::Error e = ice->SetRemoteCredentials({r->transport.ice_ufrag, r->transport.ice_pwd})) {
      return e;
    }
    if (remote_restart) {
      if (base::Error e = restartIce()) return e;
    }
    ice->SetRole(offerer && !r->transport.ice_lite ? IceRole::kControlling : IceRole::kControlled);
    for (const Candidate& c : r->transport.candidates) ice->AddRemoteCandidate(c);
    if (r->transport.end_of_candidates) ice->AddRemoteEndOfCandidates();
    mid = r->data.mid;
    if (!dtls) {
      DtlsConfig dc;
      dc.role = *role;
      dc.certificate = cert;
      dc.remote_fingerprints = r->transport.fingerprints;
      // The SRTP profiles are negotiated even for data only: peers such as
      // werift refuse a DTLS transport without use_srtp.
      auto t = DtlsTransport::New(dc);
      if (!t.ok()) return t.error();
      dtls = std::move(*t);
      dtls_role = *role;
    } else {
      onDtls(dtls->SetRemoteFingerprints(r->transport.fingerprints), d);
    }
    remote = std::move(*r);
    if (type == SdpType::kAnswer) {
      for (Sender& sn : senders) sn.negotiated = ReadSendAnswer(s, sn.section);
      bindSenders();
    }
    drainIce(d);
    startDtls(d);
    return {};
  }
};

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config,
                                                                     Callbacks callbacks) {
  auto impl = std::make_shared<Impl>(std::move(config), std::move(callbacks));
  auto cert = Certificate::Generate();
  if (!cert.ok()) return cert.error();
  impl->cert = *cert;
  auto cname =
      base::RandomString("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 16);
  if (!cname.ok()) return cname.error();
  impl->cname = std::move(*cname);
  auto servers =
      ReadServers(impl->config, impl->config.ice_servers, impl->config.ice_transport_policy);
  if (!servers.ok()) return servers.error();
  impl->servers = std::move(*servers);
  IceOptions io = impl->config.ice;
  io.stun_servers = impl->servers.stun;
  io.allow_loopback = impl->config.loopback_only;
  io.local_credentials.reset();
  auto ice = IceAgent::New(io);
  if (!ice.ok()) return ice.error();
  impl->ice = std::move(*ice);
  std::weak_ptr<Impl> w = impl;
  impl->udp = std::make_unique<UdpSockets>(
      impl->io, [w](UdpSockets::SocketId s, const Address& from, base::ByteView data) {
        if (auto self = w.lock()) self->onDatagram(s, from, data);
      });
  DataChannelManager::Callbacks dcb;
  dcb.on_data_channel = [w](std::shared_ptr<DataChannel> ch) {
    auto self = w.lock();
    if (self && self->cb.on_data_channel) self->cb.on_data_channel(std::move(ch));
  };
  dcb.on_closed = [w](base::Error e) {
    auto self = w.lock();
    if (self && e && self->cb.on_transport_error) self->cb.on_transport_error(e);
  };
  auto channels = DataChannelManager::New(
      [w](base::Bytes packet) {
        auto self = w.lock();
        if (!self) return;
        asio::post(self->io, [w, p = std::move(packet)]() mutable {
          if (auto s = w.lock()) s->sendSctp(std::move(p));
        });
      },
      std::move(dcb));
  if (!channels.ok()) return channels.error();
  impl->channels = std::move(*channels);
  // The thread holds the state too: a connection destroyed from one of its
  // own callbacks leaves the thread to finish with the state still alive.
  impl->thread = std::thread([impl] { impl->io.run(); });
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  Close();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) {
    if (impl_->onThread()) {
      base::Detach(std::move(impl_->thread));
    } else {
      impl_->thread.join();
    }
  }
}

base::Error PeerConnection::SetIceServers(std::vector<IceServer> servers,
                                          IceTransportPolicy policy) {
  return impl_->run([&, i = impl_.get()](Impl::Deferred&) -> base::Error {
    if (i->closed) return ErrPcClosed;
    auto read = ReadServers(i->config, servers, policy);
    if (!read.ok()) return read.error();
    if (i->gathered) {
      i->next_servers = std::move(*read);
      return {};
    }
    i->ice->SetStunServers(read->stun);
    i->servers = std::move(*read);
    return {};
  });
}

base::Result<std::string> PeerConnection::CreateOffer(bool ice_restart) {
  return impl_->run([&, i = impl_.get()](Impl::Deferred&) -> base::Result<std::string> {
    if (i->closed) return ErrPcClosed;
    if (i->signaling == Impl::Signaling::kHaveRemoteOffer) return ErrPcState;
    if (ice_restart) {
      if (base::Error e = i->restartIce()) return e;
    }
    SessionDescription s = i->describeOffer();
    std::string text = s.ToString();
    i->pending_offer = std::move(s);
    return text;
  });
}

base::Result<std::string> PeerConnection::CreateAnswer() {
  return impl_->run([i = impl_.get()](Impl::Deferred&) -> base::Result<std::string> {
    if (i->closed) return ErrPcClosed;
    if (i->signaling != Impl::Signaling::kHaveRemoteOffer || !i->remote || !i->remote_offer) {
      return ErrPcState;
    }
    auto setup = AnswerSetup(i->remote->transport.setup);
    if (!setup.ok()) return setup.error();
    auto answer = BuildAnswer(i->origin(), i->transport(*setup), *i->remote_offer, i->dataSection(),
                              i->config.receive_video);
    if (!answer.ok()) return answer.error();
    return answer->ToString();
  });
}

base::Error PeerConnection::SetLocalDescription(SdpType type, std::string_view sdp) {
  auto parsed = ParseSdp(sdp);
  if (!parsed.ok()) return parsed.error();
  return impl_->run([&, i = impl_.get()](Impl::Deferred& d) -> base::Error {
    if (i->closed) return ErrPcClosed;
    if (type == SdpType::kOffer) {
      if (i->signaling == Impl::Signaling::kHaveRemoteOffer) return ErrPcState;
      i->signaling = Impl::Signaling::kHaveLocalOffer;
    } else {
      if (i->signaling != Impl::Signaling::kHaveRemoteOffer) return ErrPcState;
      i->signaling = Impl::Signaling::kStable;
    }
    {
      std::lock_guard l(i->mu);
      i->local_text = std::string(sdp);
    }
    return i->gather(d);
  });
}

base::Error PeerConnection::SetRemoteDescription(SdpType type, std::string_view sdp) {
  auto parsed = ParseSdp(sdp);
  if (!parsed.ok()) return parsed.error();
  return impl_->run([&, i = impl_.get()](Impl::Deferred& d) -> base::Error {
    if (i->closed) return ErrPcClosed;
    if (type == SdpType::kOffer) {
      if (i->signaling == Impl::Signaling::kHaveLocalOffer) return ErrPcState;
    } else if (i->signaling != Impl::Signaling::kHaveLocalOffer) {
      return ErrPcState;
    }
    if (base::Error e = i->applyRemote(type, *parsed, d)) return e;
    if (type == SdpType::kOffer) i->remote_offer = *parsed;
    i->signaling =
        type == SdpType::kOffer ? Impl::Signaling::kHaveRemoteOffer : Impl::Signaling::kStable;
    return {};
  });
}

base::Error PeerConnection::AddRemoteCandidate(std::string_view candidate, std::string_view mid) {
  (void)mid;  // one BUNDLEd transport: every section shares it
  std::optional<Candidate> c;
  if (!candidate.empty()) {
    auto parsed = ParseCandidate(candidate);
    if (!parsed.ok()) return parsed.error();
    c = std::move(*parsed);
  }
  // Never waits for the network thread: two connections trickling to each
  // other from their own callbacks would otherwise wait on each other.
  asio::post(impl_->io, [w = std::weak_ptr<Impl>(impl_), c = std::move(c)] {
    auto i = w.lock();
    if (!i || i->closed) return;
    Impl::Deferred d;
    if (c) {
      i->ice->AddRemoteCandidate(*c);  // an ignored candidate is no error of the caller
    } else {
      i->ice->AddRemoteEndOfCandidates();
    }
    i->drainIce(d);
    i->deliver(d);
  });
  return {};
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(
    const DataChannelInit& init, DataChannel::Callbacks callbacks) {
  if (impl_->closed) return ErrPcClosed;
  return impl_->channels->CreateDataChannel(init, std::move(callbacks));
}

base::Error PeerConnection::AddTrack(std::shared_ptr<LocalVideoTrack> track) {
  if (!track) return ErrPcNoTrack;
  return impl_->run([&, i = impl_.get()](Impl::Deferred&) -> base::Error {
    if (i->closed) return ErrPcClosed;
    Impl::Sender s;
    s.section.mid = std::to_string(i->next_mid++);
    s.section.codecs = {track->codec()};
    s.section.mid_extension_id = 1;
    s.section.direction = Direction::kSendOnly;
    std::array<std::uint8_t, 4> b{};
    (void)base::RandomBytes(b);
    s.section.ssrc = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    s.section.cname = i->cname;
    s.section.stream_id = track->stream_id().empty() ? "-" : track->stream_id();
    s.section.track_id = track->id();
    s.track = std::move(track);
    i->senders.push_back(std::move(s));
    return {};
  });
}

base::Error PeerConnection::RemoveTrack(const std::shared_ptr<LocalVideoTrack>& track) {
  return impl_->run([&, i = impl_.get()](Impl::Deferred&) -> base::Error {
    for (auto& s : i->senders) {
      if (!track || s.track != track) continue;
      if (s.bound) track->Unbind();
      s.bound = false;
      s.track.reset();
      s.section.direction = Direction::kInactive;
      return {};
    }
    return ErrPcNoTrack;
  });
}

base::Error PeerConnection::SendRtcp(base::ByteView compound) {
  return impl_->run([&, i = impl_.get()](Impl::Deferred&) -> base::Error {
    if (i->closed) return ErrPcClosed;
    if (!i->srtp) return ErrPcNotConnected;
    auto p = i->srtp->ProtectRtcp(compound);
    if (!p.ok()) return p.error();
    return i->sendMedia(*p);
  });
}

IceState PeerConnection::ice_connection_state() const { return impl_->ice_state; }

std::string PeerConnection::local_description() const {
  std::lock_guard l(impl_->mu);
  return impl_->local_text;
}

void PeerConnection::Close() {
  impl_->run([i = impl_.get()](Impl::Deferred&) {
    if (i->closed) return 0;
    i->channels->Close();
    if (i->dtls) {
      for (const auto& g : i->dtls->Close().datagrams) i->sendDtlsDatagram(g);
    }
    i->ice->Close();
    i->ice->TakeOutputs();
    i->ice_state = IceState::kClosed;
    i->closed = true;
    for (auto& sn : i->senders) {
      if (sn.bound && sn.track) sn.track->Unbind();
      sn.bound = false;
    }
    i->timer.cancel();
    i->sr_timer.cancel();
    std::map<IceAgent::SocketId, std::shared_ptr<TurnTransport>> relays;
    {
      std::lock_guard l(i->mu);
      relays.swap(i->relays);
    }
    for (auto& [id, r] : relays) r->Close();
    i->udp->Close();
    return 0;
  });
}

}  // namespace rtc
