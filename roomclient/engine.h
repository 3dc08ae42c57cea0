// The engine under a room: the signal transport, the publishing and the
// subscribing peer connection, the connection plan, recovery (one resume per
// pass, then up to ten full reconnects) and the data channels.
//
// Threads: signal messages are handled on the transport's reader task (and
// the join's or resume's caller); peer-connection events on their network
// threads; recovery on a worker task of its own. Events reach the room
// after every engine lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "roomclient/connection_manager.h"
#include "roomclient/proto/livekit_models.pb.h"
#include "roomclient/proto/livekit_rtc.pb.h"
#include "roomclient/room.h"
#include "roomclient/signal_transport.h"
#include "roomclient/tasks.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace roomclient {

inline constexpr const char* kReliableLabel = "_reliable";
inline constexpr const char* kLossyLabel = "_lossy";
inline constexpr const char* kDataTrackLabel = "_data_track";

struct EngineEvents {
  // A join (first or full reconnect) got its JoinResponse.
  std::function<void(const livekit::JoinResponse&)> on_join;
  std::function<void(const livekit::ParticipantUpdate&)> on_participant_update;
  std::function<void(const livekit::DataPacket&)> on_data_packet;
  std::function<void()> on_signal_reconnecting;
  std::function<void()> on_reconnecting;
  std::function<void()> on_reconnected;
  // A resume succeeded (SyncState already sent): re-send what must survive.
  std::function<void()> on_resumed;
  // A full reconnect succeeded.
  std::function<void()> on_restarted;
  // Lost for good: a server Leave DISCONNECT or recovery gave up (on one of
  // the engine's tasks either way).
  std::function<void(livekit::DisconnectReason)> on_disconnected;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const JoinOptions& options, EngineEvents events, TaskGroup& tasks);
  ~Engine();

  // Walks the plan; returns once the primary connection is up or failed.
  base::Error Join(std::string_view url, std::string_view token);
  // Closes once: every wait ends; cleanup runs on a task once no recovery
  // runs.
  void Close();
  bool closed() const { return close_ctx_->Done(); }

  base::Error SendSignal(const livekit::SignalRequest& request);
  base::Error SendLeave(livekit::DisconnectReason reason);

  // Data packets (9.1's sending steps 5–8).
  base::Error PublishData(const base::ContextPtr& ctx, livekit::DataPacket& packet, bool reliable);

  // Tracks on the publishing connection.
  std::shared_ptr<rtc::PeerConnection> publisher() const;
  void NegotiatePublisher();
  base::Result<livekit::TrackInfo> AddTrackAndWait(const livekit::AddTrackRequest& request);
  void MarkPublished() { published_ = true; }

  std::string participant_sid() const;
  std::string participant_identity() const;

 private:
  struct Pcs;

  ConnectParams connectParams() const;
  base::Error join();
  base::Error resumeConnection();
  base::Error restartConnection();
  void cleanupConnection();
  void handleDisconnect(const char* reason, bool full,
                        std::optional<std::vector<RegionInfo>> settings);
  void recoveryWorker();
  base::Error wait(const base::ContextPtr& ctx, std::chrono::milliseconds d);
  base::Error waitPrimaryConnected(const base::ContextPtr& ctx);
  bool publisherReady() const;

  void onSignal(const livekit::SignalResponse& msg);
  void onJoinResponse(const livekit::JoinResponse& join);
  base::Error createPeerConnections(const livekit::JoinResponse& join);
  void configureIce(const google::protobuf::RepeatedPtrField<livekit::ICEServer>& servers,
                    const livekit::ClientConfiguration& config);
  // The servers last configured, on the live peer connections: the ICE
  // restarts that follow a resume gather with them.
  void installIce();
  rtc::IceTransportPolicy icePolicy() const;  // under mu
  void onRemoteOffer(const livekit::SessionDescription& offer);
  void onRemoteAnswer(const livekit::SessionDescription& answer);
  void onTrickle(const livekit::TrickleRequest& trickle);
  void onDataMessage(const rtc::DataChannel::Message& m);
  void watchChannel(const std::shared_ptr<rtc::DataChannel>& ch);
  void startPinging(std::int32_t interval_s);
  void sendPublisherOffer(bool ice_restart);
  void abortPending();
  // While a description of the target is made and sent, its trickles wait:
  // see Pcs::describing.
  class HoldTrickles;

  const JoinOptions options_;
  const EngineEvents events_;
  TaskGroup& tasks_;
  ConnectionManager cm_;
  std::unique_ptr<SignalTransport> transport_;
  const base::ContextPtr close_ctx_ = base::Context::WithCancel(base::Context::Background());

  mutable std::mutex mu;
  std::string url_;
  std::string token_;
  std::shared_ptr<Pcs> pcs_;
  std::string sid_, identity_;
  bool subscriber_primary_ = false;
  std::vector<rtc::IceServer> ice_servers_;
  bool force_relay_ = false;
  std::atomic<bool> published_{false};
  // Publisher negotiation: an offer out without its answer, and whether
  // another one is wanted once it comes.
  bool negotiating_ = false;
  bool renegotiate_ = false;
  // AddTrackRequests waiting for TrackPublishedResponse, by cid.
  struct PendingTrack {
    std::optional<livekit::TrackInfo> info;
    bool aborted = false;
  };
  std::map<std::string, std::shared_ptr<PendingTrack>> pending_tracks_;
  std::condition_variable pending_cv_;
  base::ContextPtr ping_ctx_;

  // The engine's data lock: reliable sequence numbers follow send order.
  std::mutex data_mu;
  std::uint32_t reliable_sequence_ = 1;

  std::once_flag close_once_;
};

}  // namespace roomclient
