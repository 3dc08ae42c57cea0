// The connection manager's state: where the engine stands between joins,
// resumes and full reconnects, whether a recovery worker runs, and the
// regions a plan is built from. Only the URL the caller gave is ever
// planned ("__original__"): region discovery applies to the protocol
// vendor's cloud hosts alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace roomclient {

inline const base::Error ErrOriginalUrlNotSet = base::Error::New("original url not set");
inline const base::Error ErrInvalidState = base::Error::New("invalid state");

enum class ConnState { INITIAL = 0, CONNECTED = 1, RESUMING = 2, RECONNECTING = 3, CLOSED = 4 };
const char* ToString(ConnState s);

struct RegionInfo {
  std::string region;
  std::string url;
  std::int64_t distance = 0;
  friend bool operator==(const RegionInfo&, const RegionInfo&) = default;
};

inline constexpr const char* kOriginalRegion = "__original__";

class ConnectionManager {
 public:
  explicit ConnectionManager(std::chrono::milliseconds connect_timeout)
      : connect_timeout_(connect_timeout) {}

  void setConnected(const RegionInfo& region);
  // Only from RESUMING: as setConnected, true.
  bool setResumed(const RegionInfo& region);
  void setReconnecting(std::optional<std::vector<RegionInfo>> settings);
  // Moves to RESUMING (full: RECONNECTING); true, with `recovering` set,
  // when a worker must start.
  bool requestRecovery(bool full, std::optional<std::vector<RegionInfo>> settings);
  // False (and `recovering` cleared) once the state is neither RESUMING nor
  // RECONNECTING — unless a disconnect came in during the attempt that just
  // succeeded: that connection is already lost, so recovery goes on.
  bool recoveryWorkerShouldContinue();
  // The worker starts an attempt: disconnects seen so far are covered by it.
  void beginAttempt();
  void stopRecoveryWorker();
  void setClosed();

  ConnState state() const;
  bool recovering() const;
  std::chrono::milliseconds getConnectTimeout() const;

  // The attempts of a join (INITIAL, RECONNECTING) or a resume (RESUMING):
  // stored settings or the connected region, then the original URL,
  // de-duplicated by name. ErrOriginalUrlNotSet, ErrInvalidState.
  base::Result<std::vector<RegionInfo>> plan(const std::string& original_url) const;

 private:
  void setState(ConnState next);  // under mu

  const std::chrono::milliseconds connect_timeout_;
  mutable std::shared_mutex mu;
  ConnState state_ = ConnState::INITIAL;
  bool recovering_ = false;
  // A disconnect that arrived while a worker's attempt ran (full: it asked
  // for a full reconnect).
  bool again_ = false;
  bool again_full_ = false;
  std::optional<std::vector<RegionInfo>> settings_;
  std::optional<RegionInfo> connected_;
};

}  // namespace roomclient
