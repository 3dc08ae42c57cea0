#include "roomclient/connection_manager.h"

#include <mutex>

#include "roomclient/log.h"

namespace roomclient {

const char* ToString(ConnState s) {
  switch (s) {
    case ConnState::INITIAL: return "INITIAL";
    case ConnState::CONNECTED: return "CONNECTED";
    case ConnState::RESUMING: return "RESUMING";
    case ConnState::RECONNECTING: return "RECONNECTING";
    case ConnState::CLOSED: return "CLOSED";
  }
  return "UNKNOWN";
}

void ConnectionManager::setState(ConnState next) {
  if (next == state_) return;
  Log("connection manager state change", {{"old", ToString(state_)}, {"new", ToString(next)}});
  state_ = next;
}

void ConnectionManager::setConnected(const RegionInfo& region) {
  std::unique_lock l(mu);
  if (state_ == ConnState::CLOSED) return;
  settings_.reset();
  connected_ = region;
  setState(ConnState::CONNECTED);
}

bool ConnectionManager::setResumed(const RegionInfo& region) {
  std::unique_lock l(mu);
  if (state_ != ConnState::RESUMING) return false;
  settings_.reset();
  connected_ = region;
  setState(ConnState::CONNECTED);
  return true;
}

void ConnectionManager::setReconnecting(std::optional<std::vector<RegionInfo>> settings) {
  std::unique_lock l(mu);
  switch (state_) {
    case ConnState::INITIAL:
    case ConnState::CLOSED:
      return;
    case ConnState::RECONNECTING:
      if (settings) settings_ = std::move(settings);
      return;
    default:
      settings_ = std::move(settings);
      setState(ConnState::RECONNECTING);
  }
}

bool ConnectionManager::requestRecovery(bool full,
                                        std::optional<std::vector<RegionInfo>> settings) {
  if (full) setReconnecting(std::move(settings));
  std::unique_lock l(mu);
  if (recovering_) {
    again_ = true;
    again_full_ = again_full_ || full;
  }
  if (!full) {
    if (state_ == ConnState::CONNECTED) {
      settings_ = std::move(settings);
      setState(ConnState::RESUMING);
    } else if (state_ == ConnState::RESUMING && settings) {
      settings_ = std::move(settings);
    }
  }
  if ((state_ == ConnState::RESUMING || state_ == ConnState::RECONNECTING) && !recovering_) {
    recovering_ = true;
    return true;
  }
  return false;
}

bool ConnectionManager::recoveryWorkerShouldContinue() {
  std::unique_lock l(mu);
  if (state_ == ConnState::RESUMING || state_ == ConnState::RECONNECTING) return true;
  if (again_ && state_ == ConnState::CONNECTED) {
    setState(again_full_ ? ConnState::RECONNECTING : ConnState::RESUMING);
    again_ = again_full_ = false;
    return true;
  }
  recovering_ = false;
  again_ = again_full_ = false;
  return false;
}

void ConnectionManager::beginAttempt() {
  std::unique_lock l(mu);
  again_ = again_full_ = false;
}

void ConnectionManager::stopRecoveryWorker() {
  std::unique_lock l(mu);
  recovering_ = false;
  again_ = again_full_ = false;
}

void ConnectionManager::setClosed() {
  std::unique_lock l(mu);
  settings_.reset();
  setState(ConnState::CLOSED);
}

ConnState ConnectionManager::state() const {
  std::shared_lock l(mu);
  return state_;
}

bool ConnectionManager::recovering() const {
  std::shared_lock l(mu);
  return recovering_;
}

std::chrono::milliseconds ConnectionManager::getConnectTimeout() const {
  return connect_timeout_.count() > 0 ? connect_timeout_ : std::chrono::seconds(15);
}

base::Result<std::vector<RegionInfo>> ConnectionManager::plan(
    const std::string& original_url) const {
  if (original_url.empty()) return ErrOriginalUrlNotSet;
  std::vector<RegionInfo> regions;
  {
    std::shared_lock l(mu);
    switch (state_) {
      case ConnState::INITIAL:
        break;
      case ConnState::RESUMING:
      case ConnState::RECONNECTING:
        if (settings_) {
          regions = *settings_;
        } else if (connected_) {
          regions.push_back(*connected_);
        }
        break;
      default:
        return ErrInvalidState;
    }
  }
  regions.push_back({kOriginalRegion, original_url, 0});
  std::vector<RegionInfo> out;
  for (auto& r : regions) {
    bool seen = false;
    for (const auto& o : out) seen = seen || o.region == r.region;
    if (!seen) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace roomclient
