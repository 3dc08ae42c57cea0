/*
 * Turns the events of a LiveKit connection into a table of remote participants and a set of user
 * callbacks, and sends data, permissions and one kind of video track the other way.
 * ConnectToRoomWithToken builds a RoomImpl, whose join() wires the Engine's events to the room
 * before connecting. Events update the table under a lock, release it, and then reach the user
 * through call(). LocalParticipantImpl refers back to the room for its engine, and keeps the
 * permission and the published tracks so that they can be sent again after a reconnect. Leaving
 * sends the Leave first, because cleanup() closes the engine.
 */
#include "roomclient/room.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/secret.h"
#include "base/strings.h"
#include "roomclient/engine.h"
#include "roomclient/log.h"
#include "rtc/track.h"

namespace roomclient {

using namespace std::chrono_literals;

namespace {

// A fresh random identifier after the room protocol's prefix ("TR_" for a
// track, "ST_" for a stream).
base::Result<std::string> randomId(std::string_view prefix) {
  // The alphabet holds digits and both letter cases but no underscore, so the drawn part can't be
  // confused with the prefix's separator.
  auto id =
      base::RandomString("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 12);
  if (!id.ok()) return id.error();
  return std::string(prefix) + *id;
}

}  // namespace

// The views point at string literals, so they stay valid after the call. Reasons without a case of
// their own share the default: SERVER_SHUTDOWN (3), ROOM_DELETED (5) and MIGRATION (8) all give
// "other reasons", as does a number the enum doesn't list.
std::string_view DisconnectReasonText(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::CLIENT_INITIATED: return "leave requested by user";
    case DisconnectReason::DUPLICATE_IDENTITY: return "duplicate identity";
    case DisconnectReason::PARTICIPANT_REMOVED: return "removed by server";
    case DisconnectReason::STATE_MISMATCH:
    case DisconnectReason::JOIN_FAILURE:
    case DisconnectReason::SIGNAL_CLOSE: return "connection to room failed";
    case DisconnectReason::ROOM_CLOSED: return "room closed";
    case DisconnectReason::USER_UNAVAILABLE: return "remote user unavailable";
    case DisconnectReason::USER_REJECTED: return "rejected by remote user";
    default: return "other reasons";
  }
}

DataPublishOption WithDataPublishReliable(bool reliable) {
  return [reliable](DataPublishOptions& o) { o.Reliable = reliable; };
}
// The returned function copies its list on each call instead of moving it out, so one option can
// be applied to several packets. Applying a second destination option replaces the first list; it
// doesn't extend it.
DataPublishOption WithDataPublishDestination(std::vector<std::string> identities) {
  return [ids = std::move(identities)](DataPublishOptions& o) { o.DestinationIdentities = ids; };
}
DataPublishOption WithDataPublishTopic(std::string topic) {
  return [t = std::move(topic)](DataPublishOptions& o) { o.Topic = t; };
}
LocalTrackOption WithRTCPHandler(RTCPHandler handler) {
  return [h = std::move(handler)](LocalTrackOptions& o) { o.Handler = h; };
}

// ---------------------------------------------------------------- tracks

class LocalTrackImpl final : public LocalTrack {
 public:
  // The codec is kept for its MimeType, which addTrackRequest() later reports to the server;
  // samples go to the rtc track alone.
  LocalTrackImpl(RTPCodecCapability codec, std::shared_ptr<rtc::LocalVideoTrack> track)
      : codec_(std::move(codec)), track_(std::move(track)) {}

  base::Error WriteSample(const Sample& sample) override {
    {
      // The lock covers only the flag, so a slow write doesn't hold up Close(). A sample that
      // passed the check before Close() may therefore still be written after Close() returns;
      // later ones are dropped without an error.
      std::lock_guard l(mu);
      if (closed_) return {};
    }
    return track_->WriteSample(sample.Data, sample.Duration);
  }
  base::Error Close() override {
    std::lock_guard l(mu);
    closed_ = true;
    return {};
  }
  std::string ID() const override { return track_->id(); }

  const RTPCodecCapability& codec() const { return codec_; }
  const std::shared_ptr<rtc::LocalVideoTrack>& rtc_track() const { return track_; }

 private:
  const RTPCodecCapability codec_;
  const std::shared_ptr<rtc::LocalVideoTrack> track_;
  mutable std::mutex mu;
  bool closed_ = false;
};

base::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(RTPCodecCapability codec,
                                                        std::vector<LocalTrackOption> options) {
  // Options run in order on a default-made struct, so with two RTCP handlers the last one given
  // wins.
  LocalTrackOptions o;
  for (const auto& f : options) f(o);
  rtc::TrackOptions t;
  // The comparison ignores case, so "video/H264" and "video/h264" both pass. It comes before the
  // random draws, so an unsupported codec fails without using any.
  if (!base::EqualFold(codec.MimeType, "video/h264")) return rtc::ErrTrackCodec;
  auto id = randomId("TR_");
  if (!id.ok()) return id.error();
  auto stream = randomId("ST_");
  if (!stream.ok()) return stream.error();
  t.id = std::move(*id);
  t.stream_id = std::move(*stream);
  t.rtcp_handler = o.Handler;
  // The profile is fixed here; the caller's ClockRate and SDPFmtpLine don't influence the rtc
  // track.
  auto track = rtc::LocalVideoTrack::New(rtc::H264ConstrainedBaseline(), std::move(t));
  if (!track.ok()) return track.error();
  return std::shared_ptr<LocalTrack>(std::make_shared<LocalTrackImpl>(std::move(codec), *track));
}

// ---------------------------------------------------------- participants

class RemoteParticipantImpl final : public RemoteParticipant {
 public:
  // The identity never changes and is read without a lock. The SID can be replaced by a
  // participant update while the user reads it, so it has its own mutex and is returned as a copy.
  RemoteParticipantImpl(std::string identity, std::string sid)
      : identity_(std::move(identity)), sid_(std::move(sid)) {}
  std::string Identity() const override { return identity_; }
  std::string SID() const override {
    std::lock_guard l(mu);
    return sid_;
  }
  void setSid(std::string sid) {
    std::lock_guard l(mu);
    sid_ = std::move(sid);
  }

 private:
  const std::string identity_;
  mutable std::mutex mu;
  std::string sid_;
};

class RoomImpl;

// Reaches the server through the room's engine and keeps what must survive a reconnect: the last
// permission and the published tracks with their options.
class LocalParticipantImpl final : public LocalParticipant {
 public:
  explicit LocalParticipantImpl(RoomImpl& room) : room_(room) {}

  std::string Identity() const override;
  std::string SID() const override;
  base::Error PublishDataPacketCtx(const base::ContextPtr& ctx, const DataPacket& packet,
                                   std::vector<DataPublishOption> options) override;
  void SetSubscriptionPermission(const SubscriptionPermission& permission) override;
  base::Result<LocalTrackPublication> PublishTrack(const std::shared_ptr<LocalTrack>& track,
                                                   const TrackPublicationOptions& options) override;
  base::Error UnpublishTrack(std::string_view sid) override;

  // Sends the stored permission again (join, restart, resume).
  void resendPermission();
  // After a full reconnect the new publishing connection carries the
  // published tracks again, under the publications' first SIDs.
  void republish();
  void closeTracks();

 private:
  // What republish() needs to announce a track again without the caller. The shared pointer keeps
  // the track alive even if the user drops theirs.
  struct Published {
    LocalTrackPublication publication;
    std::shared_ptr<LocalTrackImpl> track;
    TrackPublicationOptions options;
  };
  static livekit::AddTrackRequest addTrackRequest(const LocalTrackImpl& track,
                                                  const TrackPublicationOptions& options);
  // A plain reference, since the room owns this object and a shared pointer back would be a cycle.
  // Holding the participant doesn't keep the room alive.
  RoomImpl& room_;
  // Guards permission_ and published_. It isn't recursive, so release it before calling another
  // method that takes it or a user callback.
  mutable std::mutex mu;
  std::optional<SubscriptionPermission> permission_;
  std::map<std::string, Published> published_;  // by SID
};

// Owns the engine, the local participant and the remote table. Must be owned by a shared_ptr
// before join(): the engine's events hold weak pointers to it, which would otherwise be empty, and
// every event would be dropped.
class RoomImpl final : public Room, public std::enable_shared_from_this<RoomImpl> {
 public:
  RoomImpl(RoomCallback cb, JoinOptions options)
      : cb_(std::move(cb)), options_(std::move(options)) {}
  ~RoomImpl() override {
    // engine_ is null if join() was never called. After a failed join or an earlier cleanup this
    // is a second Close(), so Engine::Close() has to accept repeated calls.
    if (engine_) engine_->Close();
    tasks_.Wait();
  }

  base::Error join(std::string_view url, std::string_view token) {
    // The room owns the engine and the engine holds these handlers, so a shared pointer here would
    // keep both alive forever. Each handler locks the weak pointer for its own duration and does
    // nothing once the room is gone.
    std::weak_ptr<RoomImpl> w = weak_from_this();
    EngineEvents ev;
    ev.on_join = [w](const livekit::JoinResponse& j) {
      if (auto r = w.lock()) r->onJoin(j);
    };
    ev.on_participant_update = [w](const livekit::ParticipantUpdate& u) {
      if (auto r = w.lock()) r->onParticipantUpdate(u);
    };
    ev.on_data_packet = [w](const livekit::DataPacket& p) {
      if (auto r = w.lock()) r->onDataPacket(p);
    };
    ev.on_signal_reconnecting = [w] {
      if (auto r = w.lock()) r->call(r->cb_.OnSignalReconnecting);
    };
    ev.on_reconnecting = [w] {
      if (auto r = w.lock()) r->onReconnecting();
    };
    ev.on_reconnected = [w] {
      if (auto r = w.lock()) r->call(r->cb_.OnReconnected);
    };
    // A resume needs only the permission sent again; a restart, below, also has to announce the
    // tracks, and sends the permission ahead of them.
    ev.on_resumed = [w] {
      if (auto r = w.lock()) r->local_->resendPermission();
    };
    ev.on_restarted = [w] {
      if (auto r = w.lock()) {
        r->local_->resendPermission();
        r->local_->republish();
      }
    };
    ev.on_disconnected = [w](livekit::DisconnectReason reason) {
      if (auto r = w.lock()) r->onDisconnected(static_cast<DisconnectReason>(reason));
    };
    // Assigned before Join() because handlers such as onParticipantUpdate() and onDataPacket() use
    // engine_ and may run while the join is still under way.
    engine_ = std::make_shared<Engine>(options_, std::move(ev), tasks_);
    base::Error e = engine_->Join(url, token);
    if (e) {
      engine_->Close();
      return e;
    }
    local_->resendPermission();
    return {};
  }

  std::shared_ptr<LocalParticipant> GetLocalParticipant() override { return local_; }

  std::vector<std::shared_ptr<RemoteParticipant>> GetRemoteParticipants() override {
    std::shared_lock l(mu);
    std::vector<std::shared_ptr<RemoteParticipant>> out;
    out.reserve(remotes_.size());
    for (const auto& [id, p] : remotes_) out.push_back(p);
    return out;
  }

  void DisconnectWithReason(DisconnectReason reason) override {
    // Has to come before cleanup(), which closes the engine that carries the Leave.
    engine_->SendLeave(static_cast<livekit::DisconnectReason>(reason));
    cleanup();
  }

  // Dereferences engine_, which join() creates, so it must not be called earlier.
  Engine& engine() { return *engine_; }
  const std::shared_ptr<LocalParticipantImpl>& local() { return local_; }
  RoomCallback& callbacks() { return cb_; }

  // Every user callback goes through here, so the gate can account for it. The arguments are
  // captured by reference, which relies on Run() being finished with the function when it returns.
  // Call it without holding a room or participant lock, as the user may call back in.
  template <class F, class... A>
  void call(const F& f, A&&... a) {
    if (!f) return;
    gate_.Run([&] { f(std::forward<A>(a)...); });
  }

 private:
  // Cleans up once: the engine closes (a running recovery reports and
  // ends), local tracks close; then, unless called from one of our
  // callbacks, every task and callback in flight is waited for.
  void cleanup() {
    bool first = false;
    {
      std::lock_guard l(cleanup_mu);
      first = !cleaned_;
      cleaned_ = true;
    }
    // Only the first caller closes things, but later callers still go on to the waits below, so
    // each caller outside a callback or task gets the same guarantee on return.
    if (first) {
      engine_->Close();
      local_->closeTracks();
    }
    // A callback or task that waited here would wait for itself and never finish. Returning early
    // also leaves the gate open; a later cleanup from another thread closes it.
    if (CallbackGate::InCallback() || tasks_.InTask()) return;
    tasks_.Wait();
    gate_.Close();
  }

  // The table is keyed by identity, so an identity listed twice keeps only its last entry.
  // Participants already marked DISCONNECTED are left out.
  void onJoin(const livekit::JoinResponse& join) {
    std::vector<std::shared_ptr<RemoteParticipant>> added;
    {
      std::unique_lock l(mu);
      for (const auto& p : join.other_participants()) {
        if (p.state() == livekit::ParticipantInfo::DISCONNECTED) continue;
        auto rp = std::make_shared<RemoteParticipantImpl>(p.identity(), p.sid());
        remotes_[p.identity()] = rp;
      }
    }
  }

  void onReconnecting() {
    // A full reconnect starts anew: everyone is reported gone.
    std::map<std::string, std::shared_ptr<RemoteParticipantImpl>> gone;
    {
      std::unique_lock l(mu);
      // Swapping empties the table in one step, so by the time the callbacks run
      // GetRemoteParticipants() no longer lists these participants. The callbacks may call it
      // because the lock is already released.
      gone.swap(remotes_);
    }
    // With two remotes present the user sees OnReconnecting first, then two
    // OnParticipantDisconnected calls, one after the other on this thread.
    call(cb_.OnReconnecting);
    for (auto& [id, p] : gone) {
      std::shared_ptr<RemoteParticipant> rp = p;
      call(cb_.OnParticipantDisconnected, rp);
    }
  }

  // Compares each reported participant with the table. Known and DISCONNECTED: removed and
  // reported. Unknown and DISCONNECTED: ignored. Known and present: at most a new SID, with no
  // callback. Unknown and present: added and reported.
  void onParticipantUpdate(const livekit::ParticipantUpdate& update) {
    const std::string local_sid = engine_->participant_sid();
    const std::string local_identity = engine_->participant_identity();
    for (const auto& p : update.participants()) {
      // The server's update can include ourselves; either match is enough to keep the local
      // participant out of the remote table.
      if (p.sid() == local_sid || p.identity() == local_identity) continue;
      std::shared_ptr<RemoteParticipantImpl> connected, disconnected;
      {
        std::unique_lock l(mu);
        auto it = remotes_.find(p.identity());
        if (p.state() == livekit::ParticipantInfo::DISCONNECTED) {
          if (it != remotes_.end()) {
            disconnected = it->second;
            remotes_.erase(it);
          }
        } else if (it != remotes_.end()) {
          // The existing object is updated, not replaced, so pointers the user already holds show
          // the new SID. This takes the participant's lock inside the table's lock; keep that
          // order.
          if (it->second->SID() != p.sid()) {
            Log("participant sid update", {{"identity", p.identity()},
                                           {"old", it->second->SID()},
                                           {"new", p.sid()}});
            it->second->setSid(p.sid());
          }
        } else {
          connected = std::make_shared<RemoteParticipantImpl>(p.identity(), p.sid());
          remotes_[p.identity()] = connected;
        }
      }
      std::weak_ptr<RoomImpl> w = weak_from_this();
      if (connected && cb_.OnParticipantConnected) {
        // Runs as a task so that a slow user callback doesn't hold up the handling of further
        // updates. The task holds the room weakly, so an event still queued when the room goes
        // away is dropped.
        tasks_.Spawn([w, connected] {
          if (auto r = w.lock()) {
            std::shared_ptr<RemoteParticipant> rp = connected;
            r->call(r->cb_.OnParticipantConnected, rp);
          }
        });
      }
      if (disconnected && cb_.OnParticipantDisconnected) {
        tasks_.Spawn([w, disconnected] {
          if (auto r = w.lock()) {
            std::shared_ptr<RemoteParticipant> rp = disconnected;
            r->call(r->cb_.OnParticipantDisconnected, rp);
          }
        });
      }
    }
  }

  // Converts the packet to the public variant, finds its sender and reports it. Kinds other than
  // user, chat and DTMF are ignored, which also guarantees that value is set below the switch.
  void onDataPacket(const livekit::DataPacket& packet) {
    if (packet.value_case() == livekit::DataPacket::kEncryptedPacket) {
      Log("received encrypted data packet but no data cryptor is configured, dropping packet");
      return;
    }
    std::string sender = packet.participant_identity();
    std::string topic;
    std::optional<DataPacket> value;
    switch (packet.value_case()) {
      case livekit::DataPacket::kUser: {
        const auto& u = packet.user();
        // The packet's own identity takes precedence; the one inside the user payload is only a
        // fallback.
        if (sender.empty()) sender = u.participant_identity();
        UserDataPacket up;
        up.Payload.assign(u.payload().begin(), u.payload().end());
        up.Topic = u.topic();
        topic = u.topic();
        value = std::move(up);
        break;
      }
      case livekit::DataPacket::kChatMessage:
        value = ChatMessage{packet.chat_message().id(), packet.chat_message().message()};
        break;
      case livekit::DataPacket::kSipDtmf:
        value = SipDTMF{packet.sip_dtmf().code(), packet.sip_dtmf().digit()};
        break;
      default:
        return;
    }
    // Drops packets that carry our own identity, so the user never receives their own data back.
    if (sender == engine_->participant_identity()) return;
    DataReceiveParams params;
    {
      std::shared_lock l(mu);
      auto it = remotes_.find(sender);
      // A sender missing from the table leaves Sender null; the packet is still delivered, with
      // SenderIdentity filled in.
      if (it != remotes_.end()) params.Sender = it->second;
    }
    params.SenderIdentity = sender;
    params.Topic = topic;
    // A user packet is reported twice, first to OnDataReceived and then to OnDataPacket; chat and
    // DTMF reach only the second. The byte view points into value, so it is valid only during the
    // callback.
    if (const auto* up = std::get_if<UserDataPacket>(&*value)) {
      call(cb_.OnDataReceived, base::ByteView(up->Payload), params);
    }
    call(cb_.OnDataPacket, *value, params);
  }

  void onDisconnected(DisconnectReason reason) {
    // Both reports come before cleanup(), which may close the gate that callbacks pass through.
    call(cb_.OnDisconnected);
    call(cb_.OnDisconnectedWithReason, reason, DisconnectReasonText(reason));
    cleanup();
  }

  // Set in the constructor and only read afterwards, so handlers on different threads use it
  // without a lock.
  RoomCallback cb_;
  const JoinOptions options_;
  // Declared before the engine: destroyed after it, so tasks outlive it.
  TaskGroup tasks_;
  CallbackGate gate_;
  std::shared_ptr<Engine> engine_;
  // The participant's constructor only stores the reference, so passing a room that is still being
  // built does no harm.
  std::shared_ptr<LocalParticipantImpl> local_ = std::make_shared<LocalParticipantImpl>(*this);

  // Event handlers that change the table lock it exclusively; snapshots and sender lookups share
  // it.
  mutable std::shared_mutex mu;  // the remote-participant table
  std::map<std::string, std::shared_ptr<RemoteParticipantImpl>> remotes_;

  std::mutex cleanup_mu;
  bool cleaned_ = false;
};

// -------------------------------------------------- local participant

std::string LocalParticipantImpl::Identity() const { return room_.engine().participant_identity(); }
std::string LocalParticipantImpl::SID() const { return room_.engine().participant_sid(); }

base::Error LocalParticipantImpl::PublishDataPacketCtx(const base::ContextPtr& ctx,
                                                       const DataPacket& packet,
                                                       std::vector<DataPublishOption> options) {
  // Options apply in order and later ones overwrite: Reliable(true) followed by Reliable(false)
  // sends unreliably, and so does giving neither.
  DataPublishOptions o;
  for (const auto& f : options) f(o);
  livekit::DataPacket dp;
  if (const auto* up = std::get_if<UserDataPacket>(&packet)) {
    auto* u = dp.mutable_user();
    u->set_payload(up->Payload.data(), up->Payload.size());
    if (!up->Topic.empty()) u->set_topic(up->Topic);
    // The option's topic overrides the packet's: Topic "a" with WithDataPublishTopic("b") sends
    // "b". For chat and DTMF packets the option has no effect.
    if (!o.Topic.empty()) u->set_topic(o.Topic);
    for (const auto& id : o.DestinationIdentities) u->add_destination_identities(id);
  } else if (const auto* cm = std::get_if<ChatMessage>(&packet)) {
    dp.mutable_chat_message()->set_id(cm->Id);
    dp.mutable_chat_message()->set_message(cm->Message);
  } else if (const auto* dtmf = std::get_if<SipDTMF>(&packet)) {
    dp.mutable_sip_dtmf()->set_code(dtmf->Code);
    dp.mutable_sip_dtmf()->set_digit(dtmf->Digit);
  }
  // Every kind carries the destinations on the outer packet; user packets repeat them inside the
  // payload as well.
  for (const auto& id : o.DestinationIdentities) dp.add_destination_identities(id);
  const bool reliable = o.Reliable.value_or(false);
  return room_.engine().PublishData(ctx, dp, reliable);
}

void LocalParticipantImpl::SetSubscriptionPermission(const SubscriptionPermission& permission) {
  // Held through the send, so concurrent calls send in the order they store, and the last one sent
  // is the one kept for resending.
  std::lock_guard l(mu);
  permission_ = permission;
  livekit::SignalRequest req;
  auto* sp = req.mutable_subscription_permission();
  sp->set_all_participants(permission.AllParticipants);
  for (const auto& t : permission.TrackPermissions) {
    auto* tp = sp->add_track_permissions();
    tp->set_participant_sid(t.ParticipantSid);
    tp->set_participant_identity(t.ParticipantIdentity);
    tp->set_all_tracks(t.AllTracks);
    for (const auto& s : t.TrackSids) tp->add_track_sids(s);
  }
  // A failed send is only logged. The permission is already stored, so the next resume or restart
  // sends it again.
  if (base::Error e = room_.engine().SendSignal(req); e) {
    Log("could not send subscription permission", {{"error", e.Text()}});
  }
}

// Copies the permission and unlocks first, because SetSubscriptionPermission() takes the same
// mutex and would deadlock. Does nothing while no permission has been set.
void LocalParticipantImpl::resendPermission() {
  std::optional<SubscriptionPermission> p;
  {
    std::lock_guard l(mu);
    p = permission_;
  }
  if (p) SetSubscriptionPermission(*p);
}

void LocalParticipantImpl::closeTracks() {
  std::map<std::string, Published> all;
  {
    std::lock_guard l(mu);
    // Taking the whole map lets the tracks be closed outside the lock; afterwards UnpublishTrack()
    // answers ErrTrackNotFound for their SIDs.
    all.swap(published_);
  }
  for (auto& [sid, p] : all) p.track->Close();
}

// Shared by PublishTrack() and republish(), so a track is described the same way both times. The
// track's ID serves as the cid, here and in the codec entry.
livekit::AddTrackRequest LocalParticipantImpl::addTrackRequest(const LocalTrackImpl& track,
                                                               const TrackPublicationOptions& options) {
  TrackSource source = options.Source;
  if (source == TrackSource::UNKNOWN) source = TrackSource::CAMERA;  // video
  const LocalTrackImpl* impl = &track;
  livekit::AddTrackRequest req;
  req.set_cid(impl->ID());
  req.set_name(options.Name);
  req.set_type(livekit::VIDEO);
  req.set_source(static_cast<livekit::TrackSource>(source));
  req.set_width(options.VideoWidth);
  req.set_height(options.VideoHeight);
  req.set_encryption(static_cast<livekit::Encryption_Type>(options.Encryption));
  req.set_disable_dtx(options.DisableDTX);
  req.set_stereo(options.Stereo);
  req.set_stream(options.Stream);
  req.set_backup_codec_policy(static_cast<livekit::BackupCodecPolicy>(options.BackupCodecPolicy));
  // One layer at full size, no smaller ones: a 1280x720 track announces a single HIGH layer of
  // 1280x720.
  auto* layer = req.add_layers();
  layer->set_quality(livekit::HIGH);
  layer->set_width(options.VideoWidth);
  layer->set_height(options.VideoHeight);
  auto* sc = req.add_simulcast_codecs();
  sc->set_codec(impl->codec().MimeType);
  sc->set_cid(impl->ID());

  return req;
}

base::Result<LocalTrackPublication> LocalParticipantImpl::PublishTrack(
    const std::shared_ptr<LocalTrack>& track, const TrackPublicationOptions& options) {
  // Gives null for a null track and for any other LocalTrack implementation, since only
  // LocalTrackImpl has an rtc track to send.
  auto impl = std::dynamic_pointer_cast<LocalTrackImpl>(track);
  if (!impl) return rtc::ErrTrackCodec;
  Engine& engine = room_.engine();
  auto pc = engine.publisher();
  if (!pc) return ErrNoPeerConnection;
  TrackSource source = options.Source;
  if (source == TrackSource::UNKNOWN) source = TrackSource::CAMERA;  // video
  if (base::Error e = pc->AddTrack(impl->rtc_track()); e) return e;

  const livekit::AddTrackRequest req = addTrackRequest(*impl, options);

  engine.MarkPublished();
  auto info = engine.AddTrackAndWait(req);
  if (!info.ok()) {
    // Undoes the AddTrack() above, so a refused or timed-out request leaves no sender behind and
    // no entry in published_.
    pc->RemoveTrack(impl->rtc_track());
    return info.error();
  }
  LocalTrackPublication pub;
  pub.SID = info->sid();
  pub.Name = options.Name;
  pub.Source = source;
  pub.TrackID = impl->ID();
  {
    std::lock_guard l(mu);
    // Filed under the server's SID, the key UnpublishTrack() looks up. Only an acknowledged track
    // is entered, so republish() never announces one that failed here.
    published_[pub.SID] = {pub, impl, options};
  }
  // Runs on the caller's thread before PublishTrack() returns. The entry exists and the lock is
  // free, so the callback may already unpublish this SID.
  room_.call(room_.callbacks().OnLocalTrackPublished, pub);
  Log("published track", {{"name", pub.Name},
                          {"source", std::to_string(static_cast<int>(pub.Source))},
                          {"trackID", pub.TrackID}});
  return pub;
}

base::Error LocalParticipantImpl::UnpublishTrack(std::string_view sid) {
  Published p;
  {
    std::lock_guard l(mu);
    auto it = published_.find(std::string(sid));
    if (it == published_.end()) return ErrTrackNotFound;
    // The entry leaves the map before any network work, so of two concurrent calls with one SID
    // only one proceeds and the other gets ErrTrackNotFound.
    p = std::move(it->second);
    published_.erase(it);
  }
  Engine& engine = room_.engine();
  auto pc = engine.publisher();
  if (!pc) {
    // Without a connection the track is still closed and forgotten, but OnLocalTrackUnpublished
    // isn't called.
    p.track->Close();
    return ErrNoPeerConnection;
  }
  // The error is kept for the return value; negotiation, closing and the callback go ahead
  // regardless.
  base::Error removed = pc->RemoveTrack(p.track->rtc_track());
  engine.NegotiatePublisher();
  p.track->Close();
  room_.call(room_.callbacks().OnLocalTrackUnpublished, p.publication);
  Log("unpublished track", {{"name", p.publication.Name}, {"trackID", p.publication.TrackID}});
  return removed;
}

void LocalParticipantImpl::republish() {
  std::vector<std::pair<std::string, Published>> all;
  {
    std::lock_guard l(mu);
    // Works on a copy because each track waits for the server's answer, and the lock must not be
    // held that long.
    for (const auto& [sid, p] : published_) all.emplace_back(sid, p);
  }
  Engine& engine = room_.engine();
  for (const auto& [sid, p] : all) {
    // Fetched anew for each track, since the connection may be lost during the previous wait. If
    // it is gone, the remaining tracks stay in published_ for the next restart, as do tracks that
    // fail below.
    auto pc = engine.publisher();
    if (!pc) return;
    if (base::Error e = pc->AddTrack(p.track->rtc_track()); e) {
      Log("could not republish track", {{"trackID", p.publication.TrackID}, {"error", e.Text()}});
      continue;
    }
    auto info = engine.AddTrackAndWait(addTrackRequest(*p.track, p.options));
    if (!info.ok()) {
      Log("could not republish track", {{"trackID", p.publication.TrackID}, {"error", info.error().Text()}});
      pc->RemoveTrack(p.track->rtc_track());
      continue;
    }
    // The new SID is only logged. A track first published as "A" and returned as "B" is still
    // found by UnpublishTrack("A").
    Log("republished track", {{"name", p.publication.Name}, {"sid", info->sid()}});
  }
}

// ---------------------------------------------------------------- join

base::Result<std::shared_ptr<Room>> ConnectToRoomWithToken(std::string_view url,
                                                           std::string_view token,
                                                           RoomCallback callback,
                                                           JoinOptions options) {
  // Must be make_shared: join() takes a weak pointer to the room. If the join fails, the room is
  // destroyed on return, which waits for its tasks.
  auto room = std::make_shared<RoomImpl>(std::move(callback), std::move(options));
  if (base::Error e = room->join(url, token); e) return e;
  return std::shared_ptr<Room>(room);
}

}  // namespace roomclient
