#include "roomclient/connection_manager.h"

#include <gtest/gtest.h>

namespace roomclient {
namespace {

using S = ConnState;
const RegionInfo kHere{kOriginalRegion, "wss://sala.example:7880", 0};

// Puts a manager in a state through its own operations.
void Reach(ConnectionManager& m, S s) {
  if (s == S::INITIAL) return;
  if (s == S::CLOSED) return m.setClosed();
  m.setConnected(kHere);
  if (s == S::RESUMING) m.requestRecovery(false, std::nullopt);
  if (s == S::RECONNECTING) m.requestRecovery(true, std::nullopt);
}

TEST(ConnectionManager, Transitions) {
  struct Case {
    S from;
    bool full;
    S to;
    bool worker;
  };
  // requestRecovery from each state, with no worker running.
  const Case cases[] = {
      {S::INITIAL, false, S::INITIAL, false},  // lost before joining: no recovery
      {S::INITIAL, true, S::INITIAL, false},
      {S::CONNECTED, false, S::RESUMING, true},
      {S::CONNECTED, true, S::RECONNECTING, true},
      {S::CLOSED, false, S::CLOSED, false},
      {S::CLOSED, true, S::CLOSED, false},
  };
  for (const Case& c : cases) {
    ConnectionManager m(std::chrono::seconds(5));
    Reach(m, c.from);
    EXPECT_EQ(m.requestRecovery(c.full, std::nullopt), c.worker) << ToString(c.from) << c.full;
    EXPECT_EQ(m.state(), c.to) << ToString(c.from) << c.full;
  }
}

TEST(ConnectionManager, OneWorkerAndItsEnd) {
  ConnectionManager m(std::chrono::seconds(5));
  m.setConnected(kHere);
  ASSERT_TRUE(m.requestRecovery(false, std::nullopt));
  // A second disconnect while the worker runs starts none; Leave RECONNECT
  // turns the resume into a full reconnect.
  EXPECT_FALSE(m.requestRecovery(true, std::nullopt));
  EXPECT_EQ(m.state(), S::RECONNECTING);
  EXPECT_TRUE(m.recoveryWorkerShouldContinue());
  m.beginAttempt();
  m.setConnected(kHere);
  EXPECT_FALSE(m.setResumed(kHere));  // only from RESUMING
  EXPECT_FALSE(m.recoveryWorkerShouldContinue());
  EXPECT_FALSE(m.recovering());
  m.setClosed();
  m.setConnected(kHere);  // a closed manager stays closed
  EXPECT_EQ(m.state(), S::CLOSED);
  EXPECT_EQ(m.plan("wss://x").error(), ErrInvalidState);
}

TEST(ConnectionManager, DisconnectDuringASuccessfulAttemptIsNotLost) {
  ConnectionManager m(std::chrono::seconds(5));
  m.setConnected(kHere);
  ASSERT_TRUE(m.requestRecovery(false, std::nullopt));
  m.beginAttempt();
  // The new signal connection drops before the resume is done.
  EXPECT_FALSE(m.requestRecovery(false, std::nullopt));
  EXPECT_TRUE(m.setResumed(kHere));
  EXPECT_TRUE(m.recoveryWorkerShouldContinue());
  EXPECT_EQ(m.state(), S::RESUMING);
  // The next attempt covers it.
  m.beginAttempt();
  EXPECT_TRUE(m.setResumed(kHere));
  EXPECT_FALSE(m.recoveryWorkerShouldContinue());
  EXPECT_FALSE(m.recovering());
}

TEST(ConnectionManager, PlanAndTimeout) {
  ConnectionManager m(std::chrono::milliseconds(0));
  EXPECT_EQ(m.getConnectTimeout(), std::chrono::seconds(15));
  EXPECT_EQ(m.plan("").error(), ErrOriginalUrlNotSet);
  auto first = m.plan("wss://a");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].region, kOriginalRegion);
  // Resuming: the region settings of a Leave first, the original last,
  // each name once.
  m.setConnected({kOriginalRegion, "wss://a", 0});
  m.requestRecovery(false, std::vector<RegionInfo>{{"sa", "wss://sa", 1}, {"sa", "wss://sa2", 2}});
  auto resume = m.plan("wss://a");
  ASSERT_TRUE(resume.ok());
  ASSERT_EQ(resume->size(), 2u);
  EXPECT_EQ((*resume)[0].url, "wss://sa");
  EXPECT_EQ((*resume)[1].region, kOriginalRegion);
}

}  // namespace
}  // namespace roomclient
