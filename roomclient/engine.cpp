/*
 * Runs a room connection: a signal transport plus one generation of publisher and subscriber peer
 * connections, from the first join through recovery to close. Signal messages enter at onSignal
 * and drive offer, answer and candidate exchange; lost transports, failed ICE and leave requests
 * meet in handleDisconnect, which hands the work to a recovery task. That task either resumes,
 * keeping the peer connections, or tears down and joins again. Shared state sits under mu, which
 * is released before calls into the transport or peer connections. The engine must be owned by a
 * shared_ptr, because callbacks take weak references and tasks take shared ones.
 */
#include "roomclient/engine.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "roomclient/log.h"

namespace roomclient {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

bool iceUp(rtc::IceState s) {
  // Our ICE agent reports "completed" once a pair is nominated; it is as
  // usable as "connected".
  return s == rtc::IceState::kConnected || s == rtc::IceState::kCompleted;
}

// Gives nullopt, not an empty list, when no region survives the filter, so the recovery request
// carries either usable regions or none at all.
std::optional<std::vector<RegionInfo>> regionsOf(const livekit::LeaveRequest& leave) {
  if (!leave.has_regions() || leave.regions().regions_size() == 0) return std::nullopt;
  std::vector<RegionInfo> out;
  for (const auto& r : leave.regions().regions()) {
    // Only signal URLs: a region cannot send the token anywhere else.
    const std::string& u = r.url();
    if (u.rfind("ws://", 0) != 0 && u.rfind("wss://", 0) != 0 && u.rfind("http://", 0) != 0 &&
        u.rfind("https://", 0) != 0) {
      continue;
    }
    out.push_back({r.region(), u, r.distance()});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The wait before attempt j (from 1) of a plan: 100 ms doubling, at most
// 6.4 s.
std::chrono::milliseconds backoff(std::size_t j) {
  // The shift stops at 6: j = 3 waits 400 ms, j = 7 and anything above waits 6400 ms. Callers pass
  // j of at least 1; j - 1 is unsigned, so 0 would wrap round and land on the cap.
  return std::chrono::milliseconds(100) * (1 << std::min<std::size_t>(j - 1, 6));
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One generation of peer connections: a full reconnect replaces it whole,
// and events of an old generation are ignored.
struct Engine::Pcs {
  std::shared_ptr<rtc::PeerConnection> publisher;
  std::shared_ptr<rtc::PeerConnection> subscriber;
  // Opened by us on the publisher. An entry is null if its channel could not be created.
  std::shared_ptr<rtc::DataChannel> reliable, lossy, data_track;
  std::vector<std::shared_ptr<rtc::DataChannel>> remote_channels;
  // Candidates that came before the remote description.
  bool publisher_remote = false, subscriber_remote = false;
  // Pairs of candidate and mid, queued by onTrickle and drained once the matching remote flag is
  // set.
  std::vector<std::pair<std::string, std::string>> publisher_early, subscriber_early;
  // Decides which of the two connections waitPrimaryConnected watches for this generation.
  bool subscriber_primary = false;
  // Trickles of a target wait (under Engine::mu) while a description of it
  // is being made and sent. An ICE restart gathers the new generation inside
  // CreateOffer or SetRemoteDescription; such a candidate reaching the
  // server before the description with the new credentials lands in the old
  // generation and is dropped when the description arrives, so the restarted
  // path never gets checked.
  int describing[2] = {0, 0};  // by livekit::SignalTarget
  std::vector<livekit::SignalRequest> held[2];
};

// Scope of one description being made and sent; the trickles held meanwhile
// go out when it ends.
class Engine::HoldTrickles {
 public:
  // Counts instead of setting a flag, so overlapping descriptions for one target nest: with two in
  // progress the first to end leaves the count at 1 and only the second releases the trickles. The
  // scope keeps its own reference to the generation, so the count goes down on the object where it
  // went up even if pcs_ has been replaced meanwhile.
  HoldTrickles(Engine& e, std::shared_ptr<Pcs> p, livekit::SignalTarget t)
      : e_(e), p_(std::move(p)), t_(t) {
    std::lock_guard l(e_.mu);
    ++p_->describing[t_];
  }
  // The held requests are swapped out under mu and sent after it is released. Since the
  // description is sent inside the scope, it goes ahead of its candidates; on an early return the
  // candidates still go out.
  ~HoldTrickles() {
    std::vector<livekit::SignalRequest> held;
    {
      std::lock_guard l(e_.mu);
      if (--p_->describing[t_] == 0) held.swap(p_->held[t_]);
    }
    for (const auto& r : held) e_.SendSignal(r);
  }
  HoldTrickles(const HoldTrickles&) = delete;
  HoldTrickles& operator=(const HoldTrickles&) = delete;

 private:
  Engine& e_;
  const std::shared_ptr<Pcs> p_;
  const livekit::SignalTarget t_;
};

Engine::Engine(const JoinOptions& options, EngineEvents events, TaskGroup& tasks)
    : options_(options), events_(std::move(events)), tasks_(tasks), cm_(options.ConnectTimeout) {}

// Takes no lock: tasks working on the engine hold a shared reference, so none is running by now,
// and the weak references in callbacks no longer resolve. Unlike cleanupConnection, this sends no
// leave request.
Engine::~Engine() {
  if (ping_ctx_) ping_ctx_->Cancel();
  close_ctx_->Cancel();
  if (transport_) transport_->Close();
  if (pcs_) {
    if (pcs_->publisher) pcs_->publisher->Close();
    if (pcs_->subscriber) pcs_->subscriber->Close();
  }
}

// An empty error means the full time passed; otherwise the context ended first. A zero wait still
// reports a finished context, which matters for the first retry in recoveryWorker, where the delay
// is 0. options_.Wait, when set, takes the place of the real sleep.
base::Error Engine::wait(const base::ContextPtr& ctx, std::chrono::milliseconds d) {
  if (d.count() <= 0) return ctx->Err();
  if (options_.Wait) return options_.Wait(ctx, d);
  return ctx->Sleep(d);
}

std::string Engine::participant_sid() const {
  std::lock_guard l(mu);
  return sid_;
}
std::string Engine::participant_identity() const {
  std::lock_guard l(mu);
  return identity_;
}
std::shared_ptr<rtc::PeerConnection> Engine::publisher() const {
  std::lock_guard l(mu);
  return pcs_ ? pcs_->publisher : nullptr;
}

// Stores url and token before connecting, because later restarts and resumes read them from the
// engine. The transport belongs to the engine, so its handlers capture a weak pointer; a shared
// one would form a cycle and the engine would never be destroyed.
base::Error Engine::Join(std::string_view url, std::string_view token) {
  if (url.empty()) return ErrUrlNotProvided;
  {
    std::lock_guard l(mu);
    url_ = std::string(url);
    token_ = std::string(token);
  }
  std::weak_ptr<Engine> w = weak_from_this();
  SignalTransport::Handler h;
  h.on_message = [w](const livekit::SignalResponse& m) {
    if (auto e = w.lock()) e->onSignal(m);
  };
  h.on_close = [w] {
    if (auto e = w.lock()) e->handleDisconnect("transport-close", false, std::nullopt);
  };
  SignalTransport::Wait tw;
  if (options_.Wait) tw = options_.Wait;
  transport_ = std::make_unique<SignalTransport>(std::move(h), std::move(tw));
  return join();
}

ConnectParams Engine::connectParams() const {
  ConnectParams params;
  params.auto_subscribe = options_.AutoSubscribe;
  params.extra_ca_pem = options_.ExtraCaPem;
  return params;
}

// Walks the connection plan region by region until one gives a connected primary peer connection.
// Both the first Join and restartConnection come through here. A failed attempt is cleaned up
// before the next, so no attempt inherits peer connections from another.
base::Error Engine::join() {
  std::string url, token;
  {
    std::lock_guard l(mu);
    url = url_;
    token = token_;
  }
  auto plan = cm_.plan(url);
  if (!plan.ok()) return plan.error();
  const ConnectParams params = connectParams();
  base::Error last;
  for (std::size_t j = 0; j < plan->size(); ++j) {
    const RegionInfo& region = (*plan)[j];
    if (j > 0) {
      // Runs out on its own: the join then stops because the engine closed.
      wait(base::Context::Background(), backoff(j));
    }
    if (closed()) break;
    const Clock::time_point start = Clock::now();
    // One deadline covers both the signal join and the ICE wait below. With a time-out of 5 s and
    // a join that takes 2 s, waitPrimaryConnected has 3 s left.
    auto ctx = base::Context::WithTimeout(close_ctx_, cm_.getConnectTimeout());
    auto joined = transport_->Join(ctx, region.url, token, params);
    if (!joined.ok()) {
      Log("signal transport join failed", {{"error", joined.error().Text()}, {"region", region.region}});
      auto vctx = base::Context::WithCancel(close_ctx_);
      // Asks for a more specific reason after a failed join. If validation finds nothing wrong,
      // the general ErrCouldNotEstablish is recorded instead.
      base::Error v = Validate(vctx, region.url, token, params);
      last = v ? v : ErrCouldNotEstablish;
      cleanupConnection();
      continue;
    }
    onJoinResponse(*joined);
    if (base::Error e = createPeerConnections(*joined); e) {
      last = e;
      cleanupConnection();
      continue;
    }
    // The peer connections are in place before this call, because onRemoteOffer and onTrickle drop
    // whatever they receive while pcs_ is null.
    transport_->Start();
    startPinging(joined->ping_interval());
    bool subscriber_primary;
    {
      std::lock_guard l(mu);
      subscriber_primary = subscriber_primary_;
    }
    // When the publisher is primary its offer has to go out now, or the wait below would watch a
    // connection that nobody negotiates. Otherwise the publisher is left alone until PublishData
    // or AddTrackAndWait needs it.
    if (!subscriber_primary) NegotiatePublisher();
    if (events_.on_join) events_.on_join(*joined);
    if (base::Error e = waitPrimaryConnected(ctx); e) {
      Log("could not connect after timeout", {{"elapsed", ms(Clock::now() - start)}});
      last = ErrPublisherTimeout;
      cleanupConnection();
      continue;
    }
    cm_.setConnected(region);
    return {};
  }
  // An engine closed before any attempt failed gives ErrRoomClosed; if an attempt had already
  // failed, its error is kept.
  if (closed() && !last) last = ErrRoomClosed;
  return last ? last : ErrCouldNotEstablish;
}

// Polls the ICE state of the primary connection every 10 ms until it is up or ctx ends. The local
// reference keeps this generation alive during the wait, even if cleanupConnection takes it out of
// pcs_.
base::Error Engine::waitPrimaryConnected(const base::ContextPtr& ctx) {
  std::shared_ptr<Pcs> pcs;
  {
    std::lock_guard l(mu);
    pcs = pcs_;
  }
  if (!pcs) return ErrNoPeerConnection;
  auto primary = pcs->subscriber_primary ? pcs->subscriber : pcs->publisher;
  return ctx->WaitFor([&] { return iceUp(primary->ice_connection_state()); }, 10ms);
}

void Engine::onJoinResponse(const livekit::JoinResponse& join) {
  std::lock_guard l(mu);
  sid_ = join.participant().sid();
  identity_ = join.participant().identity();
  subscriber_primary_ = join.subscriber_primary();
}

// Only records the settings, replacing the earlier server list whole. New connections read them in
// createPeerConnections; existing ones need installIce. Relay is forced only by ENABLED, so an
// unset or disabled value allows all candidate types.
void Engine::configureIce(const google::protobuf::RepeatedPtrField<livekit::ICEServer>& servers,
                          const livekit::ClientConfiguration& config) {
  std::vector<rtc::IceServer> out;
  for (const auto& s : servers) {
    rtc::IceServer is;
    for (const auto& u : s.urls()) is.urls.push_back(u);
    is.username = s.username();
    is.credential = s.credential();
    out.push_back(std::move(is));
  }
  std::lock_guard l(mu);
  ice_servers_ = std::move(out);
  force_relay_ = config.force_relay() == livekit::ENABLED;
}

// The caller must hold mu, since force_relay_ is read here without locking.
rtc::IceTransportPolicy Engine::icePolicy() const {
  return force_relay_ ? rtc::IceTransportPolicy::kRelay : rtc::IceTransportPolicy::kAll;
}

// Pushes the recorded servers and policy into the live generation. Both connections can be used
// unchecked, because pcs_ is set only after both were created. A refusal is logged and does not
// stop the recovery.
void Engine::installIce() {
  std::shared_ptr<Pcs> pcs;
  std::vector<rtc::IceServer> servers;
  rtc::IceTransportPolicy policy;
  {
    std::lock_guard l(mu);
    pcs = pcs_;
    servers = ice_servers_;
    policy = icePolicy();
  }
  if (!pcs) return;
  for (const auto& pc : {pcs->publisher, pcs->subscriber}) {
    if (base::Error e = pc->SetIceServers(servers, policy)) {
      Log("ice servers of the reconnect response refused", {{"error", e.Text()}});
    }
  }
}

// Builds a generation off to the side and assigns it to pcs_ only when both connections exist, so
// an error returned from here never exposes a half-built one.
base::Error Engine::createPeerConnections(const livekit::JoinResponse& join) {
  configureIce(join.ice_servers(), join.client_configuration());
  auto pcs = std::make_shared<Pcs>();
  pcs->subscriber_primary = join.subscriber_primary();
  rtc::PeerConnectionConfig config;
  {
    std::lock_guard l(mu);
    config.ice_servers = ice_servers_;
    config.ice_transport_policy = icePolicy();
  }
  config.loopback_only = options_.LoopbackOnly;
  config.turn_extra_ca_pem = options_.TurnExtraCaPem;
  config.log = [](std::string_view m) { Log(m); };

  std::weak_ptr<Engine> w = weak_from_this();
  std::weak_ptr<Pcs> wp = pcs;
  // The generation owns its connections and they hold these callbacks, so the callbacks refer to
  // it weakly; a shared reference would keep every old generation alive.
  auto callbacks = [w, wp](livekit::SignalTarget target) {
    rtc::PeerConnection::Callbacks cb;
    cb.on_local_candidate = [w, wp, target](std::string candidate, std::string mid) {
      auto e = w.lock();
      if (!e || candidate.empty()) return;
      nlohmann::json init = {{"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", 0}};
      livekit::SignalRequest req;
      req.mutable_trickle()->set_candidateinit(init.dump());
      req.mutable_trickle()->set_target(target);
      if (auto p = wp.lock()) {
        // The count is read and the request queued under the same lock HoldTrickles uses. A
        // candidate is therefore either in the queue before the scope empties it, or sees a count
        // of 0 and is sent directly.
        std::lock_guard l(e->mu);
        if (p->describing[target] > 0) {
          p->held[target].push_back(std::move(req));
          return;
        }
      }
      e->SendSignal(req);
    };
    cb.on_ice_connection_state = [w, wp](rtc::IceState s) {
      auto e = w.lock();
      auto p = wp.lock();
      if (!e || !p || s != rtc::IceState::kFailed) return;
      {
        std::lock_guard l(e->mu);
        // Failure of a connection that has already been replaced or taken down must not start
        // another recovery.
        if (e->pcs_ != p) return;
      }
      e->handleDisconnect("ice-failed", false, std::nullopt);
    };
    cb.on_data_channel = [w, wp](std::shared_ptr<rtc::DataChannel> ch) {
      auto e = w.lock();
      auto p = wp.lock();
      if (!e || !p) return;
      e->watchChannel(ch);
      std::lock_guard l(e->mu);
      p->remote_channels.push_back(ch);
    };
    return cb;
  };
  auto pub = rtc::PeerConnection::Create(config, callbacks(livekit::PUBLISHER));
  if (!pub.ok()) return pub.error();
  auto sub = rtc::PeerConnection::Create(config, callbacks(livekit::SUBSCRIBER));
  if (!sub.ok()) {
    (*pub)->Close();
    return sub.error();
  }
  pcs->publisher = *pub;
  pcs->subscriber = *sub;
  auto make = [&](const char* label, bool ordered) -> std::shared_ptr<rtc::DataChannel> {
    rtc::DataChannelInit init;
    init.label = label;
    init.ordered = ordered;
    // Unordered channels also get no retransmissions: a lost message stays lost and does not delay
    // later ones.
    if (!ordered) init.max_retransmits = 0;
    auto ch = pcs->publisher->CreateDataChannel(init);
    // A channel that cannot be created is no error for the join. It stays null, publisherReady
    // then never holds for this generation, and PublishData reports a time-out or a missing
    // channel.
    if (!ch.ok()) return nullptr;
    watchChannel(*ch);
    return *ch;
  };
  pcs->reliable = make(kReliableLabel, true);
  pcs->lossy = make(kLossyLabel, false);
  pcs->data_track = make(kDataTrackLabel, false);
  std::lock_guard l(mu);
  pcs_ = pcs;
  // No offer is outstanding on a new generation. A leftover negotiating_ would make
  // NegotiatePublisher wait for an answer to an offer that died with the old connection.
  negotiating_ = false;
  renegotiate_ = false;
  return {};
}

void Engine::watchChannel(const std::shared_ptr<rtc::DataChannel>& ch) {
  // Data packets ride "_reliable" and "_lossy", ours and the server's alike.
  if (ch->label() != kReliableLabel && ch->label() != kLossyLabel) return;
  std::weak_ptr<Engine> w = weak_from_this();
  rtc::DataChannel::Callbacks cb;
  cb.on_message = [w](rtc::DataChannel::Message m) {
    if (auto e = w.lock()) e->onDataMessage(m);
  };
  ch->SetCallbacks(std::move(cb));
}

// Binary messages are parsed as protobuf, text ones as its JSON form, where unknown fields are
// tolerated so that a peer with a newer schema is still understood. A message that does not parse
// is dropped silently.
void Engine::onDataMessage(const rtc::DataChannel::Message& m) {
  livekit::DataPacket packet;
  bool ok;
  if (m.binary) {
    ok = packet.ParseFromArray(m.data.data(), static_cast<int>(m.data.size()));
  } else {
    google::protobuf::util::JsonParseOptions o;
    o.ignore_unknown_fields = true;
    ok = google::protobuf::util::JsonStringToMessage(std::string(m.text()), &packet, o).ok();
  }
  if (!ok) return;
  if (events_.on_data_packet) events_.on_data_packet(packet);
}

void Engine::onSignal(const livekit::SignalResponse& msg) {
  using R = livekit::SignalResponse;
  switch (msg.message_case()) {
    case R::kOffer:
      onRemoteOffer(msg.offer());
      break;
    case R::kAnswer:
      onRemoteAnswer(msg.answer());
      break;
    case R::kTrickle:
      onTrickle(msg.trickle());
      break;
    case R::kUpdate:
      if (events_.on_participant_update) events_.on_participant_update(msg.update());
      break;
    case R::kTrackPublished: {
      std::lock_guard l(mu);
      // Replies are matched by the cid the client chose. If the waiter gave up and erased its
      // entry, the reply is ignored. All waiters share one condition variable, so each must wake
      // and check its own entry.
      auto it = pending_tracks_.find(msg.track_published().cid());
      if (it != pending_tracks_.end()) {
        it->second->info = msg.track_published().track();
        pending_cv_.notify_all();
      }
      break;
    }
    case R::kLeave: {
      const auto& leave = msg.leave();
      Log("received leave request",
          {{"action", livekit::LeaveRequest_Action_Name(leave.action())},
           {"reason", livekit::DisconnectReason_Name(leave.reason())}});
      switch (leave.action()) {
        case livekit::LeaveRequest::RESUME:
          handleDisconnect("leave-resume", false, regionsOf(leave));
          break;
        case livekit::LeaveRequest::RECONNECT:
          handleDisconnect("leave-reconnect", true, regionsOf(leave));
          break;
        default:
          // Once the engine is closed, a further leave request does not report the disconnect
          // again.
          if (closed()) break;
          Close();
          // Not on the reader: the room waits for the engine's cleanup once
          // told, and that cleanup waits for the reader to end.
          if (events_.on_disconnected) {
            tasks_.Spawn([self = shared_from_this(), reason = leave.reason()] {
              self->events_.on_disconnected(reason);
            });
          }
          break;
      }
      break;
    }
    case R::kRefreshToken: {
      std::lock_guard l(mu);
      // The running attempt keeps the token it copied at its start; the next resume or restart
      // picks up this one.
      token_ = msg.refresh_token();
      break;
    }
    case R::kReconnect:
      configureIce(msg.reconnect().ice_servers(), msg.reconnect().client_configuration());
      // configureIce alone would leave the existing connections on the old servers, since a resume
      // does not create new ones.
      installIce();
      break;
    default:
      break;
  }
}

// Answers a server offer for the subscriber. The order is fixed by the negotiation: remote
// description, queued candidates, answer, local description, then the send. The hold spans all of
// it, so our own candidates follow the answer.
void Engine::onRemoteOffer(const livekit::SessionDescription& offer) {
  std::shared_ptr<Pcs> pcs;
  {
    std::lock_guard l(mu);
    pcs = pcs_;
  }
  if (!pcs) return;
  HoldTrickles hold(*this, pcs, livekit::SUBSCRIBER);
  auto& sub = pcs->subscriber;
  if (base::Error e = sub->SetRemoteDescription(rtc::SdpType::kOffer, offer.sdp()); e) {
    Log("could not set remote description", {{"error", e.Text()}});
    return;
  }
  std::vector<std::pair<std::string, std::string>> early;
  {
    std::lock_guard l(mu);
    // Raising the flag and taking the queue happen in one locked step. onTrickle either queued its
    // candidate before this, and it is added below, or sees the flag and adds it directly; none is
    // stranded in between.
    pcs->subscriber_remote = true;
    early.swap(pcs->subscriber_early);
  }
  for (const auto& [c, mid] : early) sub->AddRemoteCandidate(c, mid);
  auto answer = sub->CreateAnswer();
  if (!answer.ok()) {
    Log("could not create answer", {{"error", answer.error().Text()}});
    return;
  }
  if (base::Error e = sub->SetLocalDescription(rtc::SdpType::kAnswer, *answer); e) {
    Log("could not set local description", {{"error", e.Text()}});
    return;
  }
  livekit::SignalRequest req;
  req.mutable_answer()->set_type("answer");
  req.mutable_answer()->set_sdp(*answer);
  // The offer's id is echoed so that the answer can be matched to it.
  req.mutable_answer()->set_id(offer.id());
  SendSignal(req);
}

void Engine::onRemoteAnswer(const livekit::SessionDescription& answer) {
  std::shared_ptr<Pcs> pcs;
  {
    std::lock_guard l(mu);
    pcs = pcs_;
  }
  if (!pcs) return;
  if (base::Error e = pcs->publisher->SetRemoteDescription(rtc::SdpType::kAnswer, answer.sdp()); e) {
    Log("could not set remote description", {{"error", e.Text()}});
  }
  std::vector<std::pair<std::string, std::string>> early;
  bool again;
  {
    std::lock_guard l(mu);
    // The generation may have been replaced while the description was applied. The negotiation
    // flags then belong to the new one and must not be changed by an old answer.
    if (pcs_ != pcs) return;
    pcs->publisher_remote = true;
    early.swap(pcs->publisher_early);
    again = renegotiate_;
    renegotiate_ = false;
    // Stays set when another offer follows at once, so that calls arriving in between are folded
    // into renegotiate_ and do not send an offer of their own.
    negotiating_ = again;
  }
  for (const auto& [c, mid] : early) pcs->publisher->AddRemoteCandidate(c, mid);
  if (again) sendPublisherOffer(false);
}

void Engine::onTrickle(const livekit::TrickleRequest& trickle) {
  // With exceptions turned off, malformed JSON comes back as a discarded value. A missing
  // "candidate" is also caught below, because indexing a mutable object inserts null, which is not
  // a string.
  auto init = nlohmann::json::parse(trickle.candidateinit(), nullptr, false);
  if (init.is_discarded() || !init.is_object() || !init["candidate"].is_string()) return;
  const std::string candidate = init["candidate"];
  const std::string mid = init.value("sdpMid", std::string());
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard l(mu);
    if (!pcs_) return;
    const bool to_sub = trickle.target() == livekit::SUBSCRIBER;
    bool& ready = to_sub ? pcs_->subscriber_remote : pcs_->publisher_remote;
    if (!ready) {
      auto& early = to_sub ? pcs_->subscriber_early : pcs_->publisher_early;
      // The queue is bounded: with 256 candidates waiting for a description, further ones are
      // dropped.
      if (early.size() < 256) early.emplace_back(candidate, mid);
      return;
    }
    pc = to_sub ? pcs_->subscriber : pcs_->publisher;
  }
  pc->AddRemoteCandidate(candidate, mid);
}

// Keeps at most one publisher offer in flight. If three calls come in a row, the first sends an
// offer and the other two only set renegotiate_; the answer then triggers one more offer covering
// both, and the answer to that clears negotiating_.
void Engine::NegotiatePublisher() {
  {
    std::lock_guard l(mu);
    if (!pcs_) return;
    if (negotiating_) {
      renegotiate_ = true;  // debounced: one more offer once the answer is in
      return;
    }
    negotiating_ = true;
  }
  sendPublisherOffer(false);
}

// Expects negotiating_ to be set by the caller. A failure here clears it, since no answer will
// come to do so; after a successful send it stays set until onRemoteAnswer. Only resumeConnection
// asks for an ICE restart.
void Engine::sendPublisherOffer(bool ice_restart) {
  std::shared_ptr<Pcs> pcs;
  {
    std::lock_guard l(mu);
    pcs = pcs_;
  }
  if (!pcs) return;
  HoldTrickles hold(*this, pcs, livekit::PUBLISHER);
  auto offer = pcs->publisher->CreateOffer(ice_restart);
  if (!offer.ok()) {
    Log("could not create offer", {{"error", offer.error().Text()}});
    std::lock_guard l(mu);
    negotiating_ = false;
    return;
  }
  if (base::Error e = pcs->publisher->SetLocalDescription(rtc::SdpType::kOffer, *offer); e) {
    Log("could not set local description", {{"error", e.Text()}});
    std::lock_guard l(mu);
    negotiating_ = false;
    return;
  }
  livekit::SignalRequest req;
  req.mutable_offer()->set_type("offer");
  req.mutable_offer()->set_sdp(*offer);
  SendSignal(req);
}

base::Error Engine::SendSignal(const livekit::SignalRequest& request) {
  if (!transport_) return ErrNotConnected;
  return transport_->SendRequest(request);
}

base::Error Engine::SendLeave(livekit::DisconnectReason reason) {
  livekit::SignalRequest req;
  req.mutable_leave()->set_reason(reason);
  req.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
  return SendSignal(req);
}

// Runs at most one live ping loop, cancelling the previous one. A resume keeps the existing loop,
// since only cleanupConnection, a new call here, or closing the engine ends it. An interval of
// zero or less means no pings.
void Engine::startPinging(std::int32_t interval_s) {
  if (interval_s <= 0) return;
  auto ctx = base::Context::WithCancel(close_ctx_);
  {
    std::lock_guard l(mu);
    if (ping_ctx_) ping_ctx_->Cancel();
    ping_ctx_ = ctx;
  }
  std::weak_ptr<Engine> w = weak_from_this();
  tasks_.Spawn([w, ctx, every = std::chrono::seconds(interval_s)] {
    // The server drops a client that stays silent past its time-out.
    while (!ctx->Sleep(every)) {
      // Locked anew for each round, so a loop asleep between pings does not keep the engine alive.
      auto e = w.lock();
      if (!e) return;
      const std::int64_t t = nowMs();
      livekit::SignalRequest ping;
      ping.set_ping(t);
      e->SendSignal(ping);
      livekit::SignalRequest req;
      req.mutable_ping_req()->set_timestamp(t);
      e->SendSignal(req);
    }
  });
}

// Can be called repeatedly: the generation and the ping context are swapped out under mu, so a
// second call finds neither. Clearing pcs_ first also makes late ICE failures of this generation
// fail the comparison in their callback. Closing happens outside mu because those callbacks take
// it. The transport object is kept for the next join.
void Engine::cleanupConnection() {
  std::shared_ptr<Pcs> pcs;
  base::ContextPtr ping;
  {
    std::lock_guard l(mu);
    pcs.swap(pcs_);
    ping.swap(ping_ctx_);
    negotiating_ = false;
    renegotiate_ = false;
  }
  if (ping) ping->Cancel();
  if (transport_) {
    if (transport_->IsStarted()) {
      livekit::SignalRequest req;
      req.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
      req.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
      transport_->SendRequest(req);
    }
    transport_->Close();
  }
  if (pcs) {
    pcs->publisher->Close();
    pcs->subscriber->Close();
  }
}

// Only marks and wakes the waiters; AddTrackAndWait erases its own entry. A track whose info has
// already arrived still succeeds, because info is looked at first.
void Engine::abortPending() {
  std::lock_guard l(mu);
  for (auto& [cid, p] : pending_tracks_) p->aborted = true;
  pending_cv_.notify_all();
}

// Starts a worker only if requestRecovery returns true. The work goes to a task because this may
// run on the transport's reader, and closing the transport during cleanup waits for that reader to
// end. full asks for new peer connections instead of a resume.
void Engine::handleDisconnect(const char* reason, bool full,
                              std::optional<std::vector<RegionInfo>> settings) {
  if (closed()) {
    Log("ignoring disconnect", {{"reason", reason}});
    return;
  }
  Log("handling disconnect", {{"reason", reason}, {"full", full ? "true" : "false"}});
  if (!cm_.requestRecovery(full, std::move(settings))) return;
  tasks_.Spawn([self = shared_from_this()] { self->recoveryWorker(); });
}

// A pass either restarts, with up to ten attempts, or resumes, with a single one. A failed resume
// switches the state to RECONNECTING and begins a new pass, so the restart gets all ten attempts
// counted from 0. When the attempts run out or the engine closes, the worker stops and reports the
// disconnect.
void Engine::recoveryWorker() {
  for (;;) {
    bool next_pass = false;
    for (int i = 0; i <= 9 && !closed(); ++i) {
      if (cm_.state() == ConnState::RECONNECTING) {
        cleanupConnection();
        // Tied to attempt 0, so listeners hear of a restart once per pass and not on each retry.
        if (i == 0 && events_.on_reconnecting) events_.on_reconnecting();
        Log("restarting connection...", {{"attempt", std::to_string(i)}});
        cm_.beginAttempt();
        if (!restartConnection()) {
          if (events_.on_restarted) events_.on_restarted();
          if (events_.on_reconnected) events_.on_reconnected();
          if (cm_.recoveryWorkerShouldContinue()) {
            next_pass = true;
            break;
          }
          return;
        }
        Log("restart connection failed", {{"attempt", std::to_string(i)}});
        // The delay grows with the square of the attempt: 0, 300 ms, 1.2 s, up to 19.2 s after
        // attempt 8, about 61 s in total. Nothing follows attempt 9, so there is no wait after it.
        // Closing the engine cuts the wait short.
        if (i < 9) wait(close_ctx_, std::chrono::milliseconds(i * i * 300));
      } else {
        if (i == 0 && events_.on_signal_reconnecting) events_.on_signal_reconnecting();
        Log("resuming connection...");
        cm_.beginAttempt();
        if (base::Error e = resumeConnection(); !e) {
          if (cm_.recoveryWorkerShouldContinue()) {
            next_pass = true;
            break;
          }
          return;
        } else {
          Log("resume connection failed", {{"error", e.Text()}});
        }
        if (!closed()) cm_.setReconnecting(std::nullopt);
        next_pass = true;
        break;
      }
    }
    if (next_pass && !closed()) continue;
    // Comes before the callback because a listener may wait for the cleanup started by Close, and
    // that cleanup polls recovering() until the worker is done.
    cm_.stopRecoveryWorker();
    if (events_.on_disconnected) events_.on_disconnected(livekit::SIGNAL_CLOSE);
    return;
  }
}

// Replies to pending track requests were due on the old connection, so their waiters are released
// now instead of sitting out their time-out.
base::Error Engine::restartConnection() {
  abortPending();
  return join();
}

// Reopens only the signal connection, identified by the participant sid, and keeps the peer
// connections with their tracks and channels. Regions are tried in turn while signalling fails. An
// error makes recoveryWorker fall back to a full restart.
base::Error Engine::resumeConnection() {
  std::string url, token, sid;
  {
    std::lock_guard l(mu);
    url = url_;
    token = token_;
    sid = sid_;
  }
  auto plan = cm_.plan(url);
  if (!plan.ok()) return plan.error();
  const ConnectParams params = connectParams();
  base::Error last;
  for (std::size_t j = 0; j < plan->size(); ++j) {
    const RegionInfo& region = (*plan)[j];
    if (j > 0) {
      if (wait(close_ctx_, backoff(j))) break;
    }
    if (closed()) break;
    auto ctx = base::Context::WithTimeout(close_ctx_, cm_.getConnectTimeout());
    if (base::Error e = transport_->Reconnect(ctx, region.url, token, sid, params); e) {
      Log("signal transport resume failed", {{"error", e.Text()}});
      auto vctx = base::Context::WithCancel(close_ctx_);
      // Validation may find nothing wrong and leave last empty; the end of the function then
      // supplies ErrCouldNotEstablish.
      last = Validate(vctx, region.url, token, params);
      continue;
    }
    transport_->Start();
    std::shared_ptr<Pcs> pcs;
    {
      std::lock_guard l(mu);
      pcs = pcs_;
    }
    if (pcs && pcs->publisher && (!pcs->subscriber_primary || published_)) {
      {
        std::lock_guard l(mu);
        // Set without the usual check: the answer to an earlier offer may have been lost with the
        // old signal connection, and debouncing on it would hold back the ICE restart.
        negotiating_ = true;
      }
      sendPublisherOffer(true);
    }
    if (base::Error e = waitPrimaryConnected(ctx); e) {
      Log("waiting for connection establishment failed in resume", {{"error", e.Text()}});
      // Signalling works but media does not, so the remaining regions are not tried and the caller
      // moves on to a full restart.
      return e;
    }
    // If this returns false the events and the sync state are skipped, yet the resume counts as
    // successful and recoveryWorker decides whether another pass is due.
    if (cm_.setResumed(region)) {
      if (events_.on_reconnected) events_.on_reconnected();
      // Tells the server what the client still holds: its last answer and the ids of its data
      // channels. A channel that has no id yet is left out.
      livekit::SignalRequest sync;
      auto* s = sync.mutable_sync_state();
      if (pcs) {
        const std::string local = pcs->subscriber->local_description();
        if (!local.empty()) {
          s->mutable_answer()->set_type("answer");
          s->mutable_answer()->set_sdp(local);
        }
        for (const auto& ch : {pcs->reliable, pcs->lossy}) {
          if (!ch || !ch->id()) continue;
          auto* info = s->add_data_channels();
          info->set_label(ch->label());
          info->set_id(*ch->id());
          info->set_target(livekit::PUBLISHER);
        }
      }
      s->mutable_subscription()->set_subscribe(true);
      SendSignal(sync);
      if (events_.on_resumed) events_.on_resumed();
    }
    return {};
  }
  if (last) return last;
  return ErrCouldNotEstablish;
}

// Returns before the connection is down; the teardown runs on a task. Cancelling close_ctx_ first
// ends the waits and attempts derived from it, so that a running recovery can finish early.
void Engine::Close() {
  std::call_once(close_once_, [&] {
    close_ctx_->Cancel();
    cm_.setClosed();
    abortPending();
    tasks_.Spawn([self = shared_from_this()] {
      while (self->cm_.recovering()) std::this_thread::sleep_for(50ms);
      // Runs only after the recovery worker has ended, which might otherwise install a new
      // generation after this cleanup and leave it open.
      self->cleanupConnection();
    });
  });
}

// Requires ICE to be up and all three channels to be open, whichever of them the caller means to
// use.
bool Engine::publisherReady() const {
  std::shared_ptr<Pcs> pcs;
  {
    std::lock_guard l(mu);
    pcs = pcs_;
  }
  if (!pcs || !pcs->publisher) return false;
  if (!iceUp(pcs->publisher->ice_connection_state())) return false;
  for (const auto& ch : {pcs->reliable, pcs->lossy, pcs->data_track}) {
    if (!ch || ch->state() != rtc::DataChannel::State::kOpen) return false;
  }
  return true;
}

// Waits until the connection can carry data, then sends on the reliable or lossy channel. A null
// caller context is allowed and leaves only the connect time-out as a limit. For reliable sends
// the packet is modified, as it receives its sequence number.
base::Error Engine::PublishData(const base::ContextPtr& caller, livekit::DataPacket& packet,
                                bool reliable) {
  // Make sure the publishing connection is usable.
  bool subscriber_primary;
  {
    std::lock_guard l(mu);
    subscriber_primary = subscriber_primary_;
  }
  auto ctx = base::Context::WithTimeout(caller ? caller : base::Context::Background(),
                                        cm_.getConnectTimeout());
  bool negotiated = false;
  base::Error waited = ctx->WaitFor(
      [&] {
        // With a publisher primary, being connected already implies that the publisher is up. With
        // a subscriber primary it may never have been negotiated, so its readiness is checked and
        // an offer started if needed.
        if (!subscriber_primary) return cm_.state() == ConnState::CONNECTED;
        if (publisherReady()) return true;
        // The condition is polled every 10 ms; without this guard each poll would request another
        // negotiation.
        if (!negotiated) {
          negotiated = true;
          NegotiatePublisher();
        }
        return false;
      },
      10ms);
  if (waited) {
    // If the caller's own context ended, its error is passed on unchanged; otherwise the connect
    // time-out ran out.
    if (caller && caller->Done()) return caller->Err();
    Log("could not ensure publisher connected", {{"error", ErrPublisherTimeout.Text()}});
    return ErrPublisherTimeout;
  }
  if (caller && caller->Done()) return caller->Err();
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard l(mu);
    if (pcs_) ch = reliable ? pcs_->reliable : pcs_->lossy;
  }
  if (!ch) {
    Log("could not get data channel", {{"kind", reliable ? "reliable" : "lossy"}});
    return ErrDataChannelNotFound;
  }
  std::string bytes;
  if (!reliable) {
    if (!packet.SerializeToString(&bytes)) {
      Log("could not marshal data packet");
      return ErrMarshal;
    }
    return ch->SendBinary(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size()));
  }
  // Held across numbering, serializing and sending, so reliable packets enter the channel in
  // sequence order. Otherwise one thread could take number 5 and be overtaken by another sending
  // 6. Lossy packets carry no number and skip the lock.
  std::lock_guard l(data_mu);
  packet.set_sequence(reliable_sequence_++);
  if (!packet.SerializeToString(&bytes)) {
    Log("could not marshal data packet");
    return ErrMarshal;
  }
  if (caller && caller->Done()) return caller->Err();
  return ch->SendBinary(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<livekit::TrackInfo> Engine::AddTrackAndWait(const livekit::AddTrackRequest& request) {
  auto pending = std::make_shared<PendingTrack>();
  {
    std::lock_guard l(mu);
    // Registered before the request goes out, so that even an immediate reply finds its entry.
    pending_tracks_[request.cid()] = pending;
  }
  livekit::SignalRequest req;
  *req.mutable_add_track() = request;
  SendSignal(req);
  NegotiatePublisher();
  std::unique_lock l(mu);
  // Wakes for the reply, an abort by a restart, or a close, and gives up after ten seconds.
  // Without info, all of these end in ErrPublishTimeout. The local shared_ptr keeps the result
  // readable after the entry is erased.
  pending_cv_.wait_for(l, 10s, [&] { return pending->info || pending->aborted || closed(); });
  pending_tracks_.erase(request.cid());
  if (!pending->info) return ErrPublishTimeout;
  return *pending->info;
}

}  // namespace roomclient
