// The room client against the bench's room server (bancada/sala.mjs: Node,
// ws, @livekit/protocol and werift), all on loopback.
#include "roomclient/room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "roomclient/log.h"
#include "roomclient/signal_transport.h"
#include "roomclient/testing/bench.h"

namespace roomclient {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::B64;
using testing::Bench;

// What the room reported, with waits.
struct Seen {
  // Guards the fields below. The callbacks write them while a test body waits or reads, so a body
  // also takes it before looking at data, reasons or the counters.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> data;  // sender, payload
  int disconnected = 0;
  std::vector<std::string> reasons;
  // The last two counters are bumped without waking a waiter, so the tests wait on reconnected or
  // reasons first and read these afterwards.
  int reconnected = 0, reconnecting = 0, signal_reconnecting = 0;

  // The callbacks capture this, so the Seen must outlive the room they are given to. The fixture
  // holds it as a member, while each room is a local of the test body and goes first.
  RoomCallback Callbacks() {
    RoomCallback cb;
    cb.OnDataPacket = [this](const DataPacket& p, const DataReceiveParams& params) {
      // Other kinds of packet give null here and are left out of data.
      const auto* u = std::get_if<UserDataPacket>(&p);
      if (!u) return;
      std::lock_guard l(mu);
      // The payload is copied into a string, so the entry stays valid after the packet is gone.
      data.emplace_back(params.SenderIdentity, std::string(base::AsText(u->Payload)));
      cv.notify_all();
    };
    cb.OnDisconnected = [this] {
      std::lock_guard l(mu);
      ++disconnected;
      cv.notify_all();
    };
    // Only the text is kept; the tests compare it word for word, for example "room closed".
    cb.OnDisconnectedWithReason = [this](DisconnectReason, std::string_view text) {
      std::lock_guard l(mu);
      reasons.emplace_back(text);
      cv.notify_all();
    };
    cb.OnReconnected = [this] {
      std::lock_guard l(mu);
      ++reconnected;
      cv.notify_all();
    };
    cb.OnReconnecting = [this] {
      std::lock_guard l(mu);
      ++reconnecting;
    };
    cb.OnSignalReconnecting = [this] {
      std::lock_guard l(mu);
      ++signal_reconnecting;
    };
    return cb;
  }
  // The predicate runs with mu held, so it may read the fields directly but must not lock mu
  // again. The result is the predicate's last value, which makes a timeout come back as false.
  template <class P>
  bool WaitFor(P pred, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, pred);
  }
};

// ROOMCLIENT_LOG=1 shows the client's diagnostics while a test runs.
const bool kLogging = [] {
  // This runs during static initialization, so the sink is in place before the first test starts.
  // Without the variable no sink is installed.
  if (std::getenv("ROOMCLIENT_LOG") == nullptr) return false;
  SetLogSink([](std::string_view m, const std::vector<LogField>& fields) {
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The stamp is the steady clock in milliseconds, cut to its last five digits: 1234567 prints
    // as 34567. It starts over every 100 seconds, so it serves to compare neighbouring lines only.
    std::string line = std::to_string(t.count() % 100000) + " " + std::string(m);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    // The line is built whole and written in one call, which keeps messages logged by different
    // threads from mixing.
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  return true;
}();

JoinOptions Loopback() {
  JoinOptions o;
  o.LoopbackOnly = true;
  return o;
}

// The client's recovery and retry waits, recorded instead of slept.
class RecordedWaits {
 public:
  // The hook captures this, so a RecordedWaits has to be declared before the room that uses it.
  JoinOptions Options() {
    JoinOptions o = Loopback();
    o.Wait = [this](const base::ContextPtr& ctx, std::chrono::milliseconds d) {
      std::lock_guard l(mu_);
      waits_.push_back(d);
      // Returning the context's error keeps cancellation working without a sleep: a live context
      // gives no error and the next attempt follows at once, a done one stops the recovery.
      return ctx->Err();
    };
    return o;
  }
  // Gives a copy taken under the lock, since the client may record another wait while the test
  // compares.
  std::vector<std::chrono::milliseconds> All() {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Looks at the table as it is at this moment; a test expecting a change has to ask again.
bool HasIdentity(Room& room, const std::string& id) {
  for (const auto& p : room.GetRemoteParticipants()) {
    if (p->Identity() == id) return true;
  }
  return false;
}

// An Error is true when something failed, which is why callers write ASSERT_FALSE around a send
// that must succeed. The topic is fixed, and the first test checks it on arrival.
base::Error SendTo(Room& room, const std::string& to, const std::string& text) {
  return room.GetLocalParticipant()->PublishDataPacketCtx(
      base::Context::Background(), UserDataPacket{base::Bytes(text.begin(), text.end()), "tela"},
      {WithDataPublishReliable(true), WithDataPublishDestination({to})});
}

// Writes an access unit every 33 ms until the server has counted 10 RTP
// packets of the agent's track (or 300 units went out); the count.
int WriteUntilCounted(Bench& bench, LocalTrack& track, const base::Bytes& unit) {
  int packets = 0;
  // At 33 ms a unit, 300 units bound the loop to roughly ten seconds when nothing is ever counted.
  for (int i = 0; i < 300 && packets < 10; ++i) {
    // A failed write gives -1, which fails a caller's check for at least 10 just as a low count
    // does.
    if (track.WriteSample({unit, 33333333ns})) return -1;
    std::this_thread::sleep_for(33ms);
    // The server is asked after every tenth unit only, at i = 9, 19, 29 and so on, so at least ten
    // units go out before the loop can end.
    if (i % 10 == 9) {
      auto stats = bench.Call({{"t", "track_stats"}, {"identity", "agente"}});
      for (const auto& t : stats["tracks"]) packets = t.value("rtpPackets", 0);
    }
  }
  return packets;
}

class RoomTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one has its own bench and starts with
  // empty records and zero counters.
  Bench bench;
  Seen seen;
};

TEST_F(RoomTest, JoinDataBothWaysAndTheParticipantTable) {
  ASSERT_FALSE(bench.url().empty());
  // fone joins before the agent does, so it must already be in the participant table when the
  // connect call returns; the check below does not wait for it.
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  EXPECT_TRUE(HasIdentity(**room, "fone"));
  EXPECT_EQ((*room)->GetLocalParticipant()->Identity(), "agente");

  // The query as the server saw it.
  auto connect = bench.NextFor("connect", "agente");
  ASSERT_TRUE(connect);
  // A vector keeps the order of the query keys, so the comparison covers their order as well as
  // their presence. A first join carries neither reconnect nor sid.
  std::vector<std::string> keys;
  for (const auto& kv : (*connect)["query"]) keys.push_back(kv[0]);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "protocol", "auto_subscribe", "sdk", "os"}));

  // Agent → fone: reliable, sequence 1, 2, 3, destination on both levels.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(SendTo(**room, "fone", "msg" + std::to_string(i))) << i;
  }
  for (int i = 1; i <= 3; ++i) {
    // Each call takes the next data event, so a lost, repeated or reordered message shows up as a
    // wrong sequence number or payload.
    auto d = bench.Next("data");
    ASSERT_TRUE(d) << i;
    EXPECT_EQ((*d)["from"], "agente");
    EXPECT_EQ((*d)["label"], "_reliable");
    EXPECT_EQ((*d)["sequence"], i);
    EXPECT_EQ((*d)["topic"], "tela");
    EXPECT_EQ((*d)["payload"], B64("msg" + std::to_string(i)));
    EXPECT_EQ((*d)["destinationIdentities"], json::array({"fone"}));
    EXPECT_EQ((*d)["userDestinationIdentities"], json::array({"fone"}));
  }

  // fone → agent: binary, text (protobuf JSON), with the sender's identity.
  bench.Call({{"t", "virtual_send"}, {"from", "fone"}, {"to", {"agente"}}, {"payload", B64("oi")}});
  bench.Call({{"t", "virtual_send"},
              {"from", "fone"},
              {"to", {"agente"}},
              {"payload", B64("texto")},
              {"text", true}});
  // Dropped: encrypted, and one claiming to come from the agent itself.
  bench.Call({{"t", "virtual_send"},
              {"from", "fone"},
              {"to", {"agente"}},
              {"payload", B64("cifrado")},
              {"override", {{"encrypted", true}}}});
  bench.Call({{"t", "virtual_send"},
              {"from", "fone"},
              {"to", {"agente"}},
              {"payload", B64("eco")},
              {"override", {{"participantIdentity", "agente"}}},
              {"userIdentity", "agente"}});
  // The outer identity is missing: the user packet's names the sender.
  bench.Call({{"t", "virtual_send"},
              {"from", "fone"},
              {"to", {"agente"}},
              {"payload", B64("interno")},
              {"override", {{"participantIdentity", ""}}},
              {"userIdentity", "fone"}});
  // This message closes the series. Had an earlier one wrongly passed, it would sit among the
  // first four: with "cifrado" let through, the list would begin oi, texto, cifrado, interno and
  // differ from the expected one.
  bench.Call({{"t", "virtual_send"}, {"from", "fone"}, {"to", {"agente"}}, {"payload", B64("fim")}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.data.size() >= 4; }));
  {
    // The block releases the lock before the next WaitFor, which takes the same non-recursive
    // mutex.
    std::lock_guard l(seen.mu);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"fone", "oi"}, {"fone", "texto"}, {"fone", "interno"}, {"fone", "fim"}};
    EXPECT_EQ(seen.data, want);
  }

  // The table follows joins and leaves.
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "outro"}});
  // Seen has no callback for a participant joining, so nothing signals this wait. The predicate is
  // tried on entry and again at the limit, and the table is read once more after a failure.
  ASSERT_TRUE(seen.WaitFor([&] { return HasIdentity(**room, "outro"); }, 5s) ||
              HasIdentity(**room, "outro"));
  bench.Call({{"t", "virtual_leave"}, {"identity", "fone"}});
  // Polls for up to 100 times 20 ms, two seconds in all, and leaves the verdict to the check after
  // it.
  for (int i = 0; i < 100 && HasIdentity(**room, "fone"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(HasIdentity(**room, "fone"));
  EXPECT_TRUE(HasIdentity(**room, "outro"));

  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
  auto left = bench.NextFor("client_leave", "agente");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["reason"], "CLIENT_INITIATED");
  std::lock_guard l(seen.mu);
  // A leave asked for by the caller is not reported through OnDisconnected; the callback is for
  // rooms that end otherwise.
  EXPECT_EQ(seen.disconnected, 0);
}

// Drains the description and candidate events in arrival order and checks
// that, per target, no candidate came before a description: each restart's
// description must reach the server before the candidates of its
// generation, which a server still on the old generation would drop. Gives
// the candidates counted by target.
std::map<std::string, int> CandidatesAfterDescriptions(Bench& bench) {
  std::map<std::string, int> counted;
  // A target not seen yet reads as false, so a candidate that opens its target's sequence fails
  // the check.
  std::map<std::string, bool> described;
  while (auto e = bench.NextWhere(
             [](const json& m) { return m["t"] == "candidate" || m["t"] == "description"; },
             0s)) {
    const std::string target = (*e)["target"];
    if ((*e)["t"] == "description") {
      described[target] = true;
      continue;
    }
    // This does not stop the drain: the remaining events are still consumed and counted after a
    // failure.
    EXPECT_TRUE(described[target]) << "candidate before the description: " << *e;
    ++counted[target];
  }
  return counted;
}

// Empties what the first connection left behind, so that later checks see only events caused by
// the resume. A "connected" state from the join would otherwise pass for the subscriber's return.
void DrainSignalEvents(Bench& bench) {
  for (const char* t : {"ice", "candidate", "description"}) {
    while (bench.Next(t, 0s)) {
    }
  }
}

TEST_F(RoomTest, ResumeAfterOccupiedSlotRefusalsKeepsDataAndPermission) {
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  SubscriptionPermission perm;
  perm.TrackPermissions.push_back({"", "fone", true, {}});
  (*room)->GetLocalParticipant()->SetSubscriptionPermission(perm);
  // Kept to compare with the permission that the client sends again by itself after the resume.
  auto first = bench.NextFor("permission", "agente");
  ASSERT_TRUE(first);
  ASSERT_FALSE(SendTo(**room, "fone", "antes"));
  // Takes the event of "antes" off the queue, so the next data event read after the resume belongs
  // to "depois".
  ASSERT_TRUE(bench.Next("data"));
  DrainSignalEvents(bench);

  // The refusals are armed before the signal is dropped, or the first resume could get through.
  // With two of them, dials one and two are refused and the third succeeds.
  bench.Call({{"t", "refuse_resumes"}, {"count", 2}});
  bench.Call({{"t", "drop_signal"}, {"identity", "agente"}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.reconnected >= 1; }));
  // Two refusals, then the resume; each a query with reconnect=1 and sid.
  int resumes = 0;
  while (auto c = bench.Next("connect", 1s)) {
    // The connect event of the original join may still be queued; it has reconnect false and is
    // passed over.
    if ((*c)["identity"] != "agente" || !(*c)["reconnect"].get<bool>()) continue;
    ++resumes;
    std::vector<std::string> keys;
    for (const auto& kv : (*c)["query"]) keys.push_back(kv[0]);
    // The two extra keys stand between auto_subscribe and sdk, where SignalUrl appends them for a
    // resume with a known sid.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "protocol", "auto_subscribe", "reconnect",
                                              "sid", "sdk", "os"}));
    if (resumes == 3) break;
  }
  EXPECT_EQ(resumes, 3);
  auto again = bench.NextFor("permission", "agente");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["permission"], (*first)["permission"]);
  ASSERT_FALSE(SendTo(**room, "fone", "depois"));
  auto d = bench.Next("data");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["payload"], B64("depois"));
  // "antes" had sequence 1, so 2 shows that the numbering carries on across a resume instead of
  // starting over.
  EXPECT_EQ((*d)["sequence"], 2);
  // The server restarted ICE on the subscriber: it comes back, and its new
  // host candidates arrived after the answer carrying their credentials.
  for (;;) {
    auto e = bench.NextFor("ice", "agente");
    ASSERT_TRUE(e) << "the subscriber did not come back";
    // Other states and the other target are skipped; the loop ends only on the subscriber's
    // connected state or when no further event comes.
    if ((*e)["target"] == "subscriber" && (*e)["state"] == "connected") break;
  }
  EXPECT_GE(CandidatesAfterDescriptions(bench)["subscriber"], 1);
  {
    std::lock_guard l(seen.mu);
    // One resume and no full reconnect: the refused dials belong to the same recovery and are not
    // reported one by one.
    EXPECT_EQ(seen.signal_reconnecting, 1);
    EXPECT_EQ(seen.reconnecting, 0);
    EXPECT_EQ(seen.disconnected, 0);
  }
  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
}

TEST_F(RoomTest, SixOccupiedSlotRefusalsTurnTheResumeIntoAFullReconnect) {
  RecordedWaits waits;
  JoinOptions o = waits.Options();
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), o);
  ASSERT_TRUE(room.ok()) << room.error().Text();
  // Six is the number of dials a resume with a sid is allowed, so the last refusal is returned as
  // an error and the client moves on to a full reconnect.
  bench.Call({{"t", "refuse_resumes"}, {"count", 6}});
  bench.Call({{"t", "drop_signal"}, {"identity", "agente"}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.reconnected >= 1; }));
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.signal_reconnecting, 1);
    EXPECT_EQ(seen.reconnecting, 1);
    EXPECT_EQ(seen.disconnected, 0);
  }
  // Five waits separate six dials. The list ends there, so the full reconnect that follows must
  // succeed without a wait of its own.
  const std::vector<std::chrono::milliseconds> want = {
      std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
      std::chrono::milliseconds(150), std::chrono::milliseconds(200)};
  EXPECT_EQ(waits.All(), want);
  ASSERT_FALSE(SendTo(**room, "fone", "inteira"));
  auto d = bench.Next("data");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["payload"], B64("inteira"));
  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
}

// The ICE servers of a resume's ReconnectResponse reach both live
// connections: the ICE restarts after the resume gather only relayed
// candidates (the response forces relay), both connections come back
// through the TURN server, and data passes both ways afterwards.
TEST_F(RoomTest, ReconnectResponseIceServersReachBothConnections) {
  rtc::interop::TurnServer turn;
  ASSERT_TRUE(turn.ready());
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room =
      ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  // A published track: the publisher restarts after a resume too.
  auto track = NewLocalTrack({"video/H264", 90000, 0, ""}, {});
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE((*room)->GetLocalParticipant()->PublishTrack(*track, {}).ok());
  ASSERT_FALSE(SendTo(**room, "fone", "antes"));
  ASSERT_TRUE(bench.Next("data"));
  // No TURN server is configured yet, so the first connection may offer host candidates only. The
  // loop also empties the queue for the relay check further down.
  while (auto c = bench.Next("candidate", 0s)) {
    EXPECT_NE((*c)["candidate"].get<std::string>().find(" typ host"), std::string::npos) << *c;
  }
  while (bench.Next("ice", 0s)) {
  }

  // Set before the signal drops, because the resume's response is what carries the servers to the
  // client.
  bench.Call({{"t", "config"},
              {"turn",
               {{"urls", json::array({turn.url()})},
                {"username", rtc::interop::TurnServer::kUser},
                {"credential", rtc::interop::TurnServer::kPass}}}});
  bench.Call({{"t", "drop_signal"}, {"identity", "agente"}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.reconnected >= 1; }));
  std::set<std::string> back;
  // A set ignores repeats, so one connection reporting connected twice does not stand in for the
  // other.
  while (back.size() < 2) {
    auto e = bench.NextFor("ice", "agente");
    ASSERT_TRUE(e) << "a connection did not come back";
    if ((*e)["state"] == "connected") back.insert((*e)["target"].get<std::string>());
  }
  std::map<std::string, int> relayed;
  while (auto c = bench.Next("candidate", 0s)) {
    EXPECT_NE((*c)["candidate"].get<std::string>().find(" typ relay"), std::string::npos) << *c;
    ++relayed[(*c)["target"].get<std::string>()];
  }
  // The loop above passes with no candidates at all, so each connection must also have offered at
  // least one.
  EXPECT_GE(relayed["publisher"], 1);
  EXPECT_GE(relayed["subscriber"], 1);

  ASSERT_FALSE(SendTo(**room, "fone", "pelo rele"));
  auto d = bench.Next("data");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["payload"], B64("pelo rele"));
  bench.Call(
      {{"t", "virtual_send"}, {"from", "fone"}, {"to", {"agente"}}, {"payload", B64("de volta")}});
  ASSERT_TRUE(seen.WaitFor([&] { return !seen.data.empty(); }));
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.data[0], (std::pair<std::string, std::string>{"fone", "de volta"}));
    EXPECT_EQ(seen.reconnecting, 0);
  }
  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
}

TEST_F(RoomTest, ServerLeaveResumeResumes) {
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  // Remembered because a resume keeps the participant: the SID must be the same afterwards.
  const std::string sid = (*room)->GetLocalParticipant()->SID();
  bench.Call({{"t", "leave"}, {"identity", "agente"}, {"action", "RESUME"}, {"reason", "UNKNOWN_REASON"}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.reconnected >= 1; }));
  EXPECT_EQ((*room)->GetLocalParticipant()->SID(), sid);
  ASSERT_FALSE(SendTo(**room, "fone", "retomada"));
  auto d = bench.Next("data");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["payload"], B64("retomada"));
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.signal_reconnecting, 1);
  EXPECT_EQ(seen.reconnecting, 0);
  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
}

TEST_F(RoomTest, ServerLeaveDisconnectEndsTheRoom) {
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  bench.Call({{"t", "leave"}, {"identity", "agente"}, {"action", "DISCONNECT"}, {"reason", "ROOM_CLOSED"}});
  ASSERT_TRUE(seen.WaitFor([&] { return !seen.reasons.empty(); }));
  std::lock_guard l(seen.mu);
  // The test waits for the reason only, so OnDisconnected must have run by the time the reason
  // arrives.
  EXPECT_EQ(seen.disconnected, 1);
  EXPECT_EQ(seen.reasons, std::vector<std::string>{"room closed"});
}

TEST_F(RoomTest, ServerLeaveReconnectRejoinsAndResendsThePermission) {
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  SubscriptionPermission perm;
  perm.TrackPermissions.push_back({"", "fone", true, {}});
  (*room)->GetLocalParticipant()->SetSubscriptionPermission(perm);
  // Consumes the first permission event, so the one awaited after the rejoin can only be the
  // resent one.
  ASSERT_TRUE(bench.NextFor("permission", "agente"));
  bench.Call({{"t", "leave"}, {"identity", "agente"}, {"action", "RECONNECT"}, {"reason", "UNKNOWN_REASON"}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.reconnected >= 1; }));
  ASSERT_TRUE(bench.NextFor("permission", "agente"));
  EXPECT_TRUE(HasIdentity(**room, "fone"));
  ASSERT_FALSE(SendTo(**room, "fone", "de novo"));
  auto d = bench.Next("data");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["payload"], B64("de novo"));
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.reconnecting, 1);
  EXPECT_EQ(seen.disconnected, 0);
}

TEST_F(RoomTest, TenFailedFullReconnectsEndTheRoom) {
  RecordedWaits waits;
  JoinOptions o = waits.Options();
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), o);
  ASSERT_TRUE(room.ok()) << room.error().Text();
  // The count is far above the attempts the client makes, so no join succeeds before it gives up.
  bench.Call({{"t", "refuse_joins"}, {"count", 100}, {"status", 503}});
  bench.Call({{"t", "leave"}, {"identity", "agente"}, {"action", "RECONNECT"}, {"reason", "UNKNOWN_REASON"}});
  ASSERT_TRUE(seen.WaitFor([&] { return !seen.reasons.empty(); }, 60s));
  {
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.disconnected, 1);
    EXPECT_EQ(seen.reasons, std::vector<std::string>{"connection to room failed"});
  }
  std::vector<std::chrono::milliseconds> want;
  // The waits grow with the square of i: 300, 1200, 2700 and so on up to 19200 ms. Slept for real
  // they would add up to 61.2 s; recorded, they cost nothing. An extra wait before the final
  // report would fail the comparison.
  for (int i = 1; i <= 8; ++i) want.push_back(std::chrono::milliseconds(i * i * 300));
  EXPECT_EQ(waits.All(), want);
}

TEST_F(RoomTest, LeavingDuringARecoveryWaitEndsItAtOnce) {
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  // This test uses the real waits, since it needs the client to be inside one when the leave
  // comes.
  bench.Call({{"t", "refuse_joins"}, {"count", 100}, {"status", 503}});
  bench.Call({{"t", "leave"}, {"identity", "agente"}, {"action", "RECONNECT"}, {"reason", "UNKNOWN_REASON"}});
  // Attempt 2 fails after the first real wait (300 ms) and then waits 1.2 s.
  std::this_thread::sleep_for(700ms);
  const auto start = std::chrono::steady_clock::now();
  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  // The interrupted recovery still reports once, before the leave returned.
  std::lock_guard l(seen.mu);
  // A leave from a connected room stays silent, but here the connection was already lost, so its
  // end is reported once.
  EXPECT_EQ(seen.disconnected, 1);
  EXPECT_EQ(seen.reasons, std::vector<std::string>{"connection to room failed"});
}

TEST_F(RoomTest, PublishTrackPacketsReachTheServerAndPliSurvivesAMalformedCompound) {
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  ASSERT_TRUE(room.ok()) << room.error().Text();
  auto local = (*room)->GetLocalParticipant();
  EXPECT_EQ(local->UnpublishTrack("TR_nenhuma"), ErrTrackNotFound);

  // Atomic because the RTCP handler counts while this thread polls the value.
  std::atomic<int> plis{0};
  auto track = NewLocalTrack({"video/H264", 90000, 0, ""}, {WithRTCPHandler([&](const rtc::RtcpPacket& p) {
                               if (std::holds_alternative<rtc::PictureLossIndication>(p)) ++plis;
                             })});
  ASSERT_TRUE(track.ok());
  EXPECT_EQ((*track)->ID().rfind("TR_", 0), 0u);
  TrackPublicationOptions opts;
  opts.Name = "tela-do-pc";
  opts.Source = TrackSource::SCREEN_SHARE;
  opts.Encryption = EncryptionType::GCM;
  opts.VideoWidth = 1280;
  opts.VideoHeight = 720;
  auto pub = local->PublishTrack(*track, opts);
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  // TrackID is the client's own id for the track. The SID in the same publication is the one used
  // later to address the server's side and to unpublish.
  EXPECT_EQ(pub->TrackID, (*track)->ID());
  auto add = bench.NextFor("add_track", "agente");
  ASSERT_TRUE(add);
  const json& req = (*add)["request"];
  EXPECT_EQ(req["name"], "tela-do-pc");
  EXPECT_EQ(req["source"], "SCREEN_SHARE");
  EXPECT_EQ(req["encryption"], "GCM");
  EXPECT_EQ(req["width"], 1280);
  EXPECT_EQ(req["layers"][0]["quality"], "HIGH");
  EXPECT_EQ(req["simulcastCodecs"][0]["cid"], (*track)->ID());

  // An access unit (SPS, PPS, IDR) every 33 ms until the server counts RTP.
  const base::Bytes unit = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce,
                            0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
  EXPECT_GE(WriteUntilCounted(bench, **track, unit), 10);

  // The malformed compound goes first, so the PLI sent after it is counted only if the client
  // still reads RTCP.
  bench.Call({{"t", "send_rtcp"}, {"identity", "agente"}, {"trackSid", pub->SID}, {"kind", "malformed"}});
  bench.Call({{"t", "send_rtcp"}, {"identity", "agente"}, {"trackSid", pub->SID}, {"kind", "pli"}});
  // Gives the PLI up to 200 times 20 ms, four seconds, to arrive.
  for (int i = 0; i < 200 && plis == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(plis.load(), 1);

  // A full reconnect carries the track on the new publishing connection.
  bench.Call({{"t", "leave"}, {"identity", "agente"}, {"action", "RECONNECT"}, {"reason", "UNKNOWN_REASON"}});
  ASSERT_TRUE(seen.WaitFor([&] { return seen.reconnected >= 1; }));
  // The same track object is written again without a new PublishTrack; the client has to attach it
  // to the new connection itself.
  EXPECT_GE(WriteUntilCounted(bench, **track, unit), 10);

  // The SID comes from the publication made before the full reconnect and must still find the
  // track.
  EXPECT_FALSE(local->UnpublishTrack(pub->SID));
  EXPECT_EQ(local->UnpublishTrack(pub->SID), ErrTrackNotFound);
  (*room)->DisconnectWithReason(DisconnectReason::CLIENT_INITIATED);
}

TEST_F(RoomTest, JoinRefusalsAreErrors) {
  // The single refusal is used up by the next join, so the one with a bad token gets as far as the
  // token check.
  bench.Call({{"t", "refuse_joins"}, {"count", 1}, {"status", 503}});
  auto room = ConnectToRoomWithToken(bench.url(), bench.Token("agente"), seen.Callbacks(), Loopback());
  EXPECT_FALSE(room.ok());
  auto bad = ConnectToRoomWithToken(bench.url(), "nada", seen.Callbacks(), Loopback());
  ASSERT_FALSE(bad.ok());
  // Is looks for the identity within the error, whose text also carries the server's answer.
  EXPECT_TRUE(bad.error().Is(ErrUnauthorized)) << bad.error().Text();
  auto empty = ConnectToRoomWithToken("", "nada", seen.Callbacks(), Loopback());
  // An empty URL is turned down before anything is dialled, so the token plays no part, and the
  // error comes back bare enough to compare directly.
  EXPECT_EQ(empty.error(), ErrUrlNotProvided);
}

}  // namespace
}  // namespace roomclient
