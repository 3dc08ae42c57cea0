// Our peer connection through a TURN server only: no host candidates on our
// side, so everything between us and werift goes through the coturn the test
// starts on 127.0.0.1, over UDP, TCP or TLS to the server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/interop/partner.h"
#include "rtc/interop/tls_turn_server.h"
#include "rtc/peer_connection.h"
#include "rtc/turn_transport.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using namespace interop;

// Sizes repeat every five messages and byte k is i * 7 + k modulo 256: Message(3) has 4000 bytes
// starting 21, 22, 23. For i below 256 the first bytes all differ, so a swapped or repeated echo
// cannot compare equal.
base::Bytes Message(std::uint32_t i) {
  static constexpr std::size_t kSizes[] = {1, 100, 1200, 4000, 16384};
  base::Bytes b(kSizes[i % 5]);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i * 7 + k);
  return b;
}

// Our relay-only peer, its candidates and what came back on its channel.
struct RelayOnly {
  // Guards candidates, gathered, open and echoes, which callbacks fill while the test waits on cv.
  // pc is set once in the constructor, without it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool gathered = false;
  bool open = false;
  std::vector<base::Bytes> echoes;
  std::shared_ptr<PeerConnection> pc;

  // partner may be null, and then candidates are only recorded here. Otherwise it has to outlive
  // this object, because the candidate callback keeps the pointer.
  RelayOnly(Partner* partner, const std::string& url, const std::string& ca_pem) {
    PeerConnectionConfig c;
    c.loopback_only = true;
    // Limits our side to relayed candidates; the TURN test checks this at its end.
    c.ice_transport_policy = IceTransportPolicy::kRelay;
    c.ice_servers = {{{url}, TurnServer::kUser, TurnServer::kPass}};
    c.turn_extra_ca_pem = ca_pem;
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = [this, partner](std::string cand, std::string mid) {
      {
        // The lock covers only our own fields and is released before anything is sent to the
        // partner. cand is copied, not moved, because it is sent below.
        std::lock_guard l(mu);
        if (cand.empty()) {
          gathered = true;
        } else {
          candidates.push_back(cand);
        }
        cv.notify_all();
      }
      if (partner == nullptr) return;
      // An empty candidate marks the end of gathering; the partner is told with its own message
      // type.
      if (cand.empty()) return partner->Send({{"t", "end"}});
      partner->Send({{"t", "candidate"}, {"candidate", cand}, {"mid", mid}});
    };
    auto made = PeerConnection::Create(c, cb);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (made.ok()) pc = *made;
    if (partner == nullptr || !pc) return;
    partner->OnCandidate([this](const json& m) {
      pc->AddRemoteCandidate(m["candidate"].get<std::string>(), m.value("mid", "0"));
    });
  }
  ~RelayOnly() {
    // Closed in the destructor's body, while the mutex, the condition variable and the lists the
    // callbacks use still exist.
    if (pc) pc->Close();
  }

  // pred runs with mu held, so it may read the guarded fields directly but must not lock mu
  // itself. On timeout the result is pred's last value.
  template <class Pred>
  bool Wait(Pred pred, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, pred);
  }
};

enum class Over { kUdp, kTcp, kTls };

class InteropTurn : public ::testing::TestWithParam<Over> {};

TEST_P(InteropTurn, WeriftThroughCoturnWithoutHostCandidates) {
  // Only one of the two servers is started. They are declared before the partner and our peer, so
  // they are destroyed after both and the relay outlasts its users.
  std::optional<TurnServer> plain;
  std::optional<TlsTurnServer> tls;
  std::string url, ca;
  if (GetParam() == Over::kTls) {
    tls.emplace();
    ASSERT_TRUE(tls->ready());
    url = tls->url();
    ca = tls->cert_pem();
  } else {
    plain.emplace();
    ASSERT_TRUE(plain->ready());
    url = plain->url();
    // Cuts any query off and asks for TCP: turn:h:1?x becomes turn:h:1?transport=tcp. Without a
    // '?' find gives npos and the whole url is kept.
    if (GetParam() == Over::kTcp) url = url.substr(0, url.find('?')) + "?transport=tcp";
  }
  Partner werift(RTC_INTEROP_DIR "/werift_peer.mjs");
  ASSERT_TRUE(werift.ok());
  RelayOnly ours(&werift, url, ca);
  ASSERT_TRUE(ours.pc);

  DataChannelInit init;
  init.label = "eco";
  DataChannel::Callbacks dcb;
  dcb.on_open = [&] {
    std::lock_guard l(ours.mu);
    ours.open = true;
    ours.cv.notify_all();
  };
  dcb.on_message = [&](DataChannel::Message m) {
    std::lock_guard l(ours.mu);
    ours.echoes.push_back(std::move(m.data));
    ours.cv.notify_all();
  };
  // Created before the offer, so that the offer already describes the data channel section.
  auto ch = ours.pc->CreateDataChannel(init, dcb);
  ASSERT_TRUE(ch.ok());
  auto offer = ours.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(ours.pc->SetLocalDescription(SdpType::kOffer, *offer));
  werift.Send({{"t", "sdp"}, {"type", "offer"}, {"sdp", *offer}});
  auto answer = werift.Next("sdp");
  ASSERT_TRUE(answer) << "no answer";
  ASSERT_FALSE(
      ours.pc->SetRemoteDescription(SdpType::kAnswer, (*answer)["sdp"].get<std::string>()));
  ASSERT_TRUE(ours.Wait([&] { return ours.open; })) << "channel never opened";

  constexpr std::uint32_t kCount = 200;
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_FALSE((*ch)->SendBinary(Message(i)));
  // Waits for all 200 echoes before comparing; the loop below then needs them in the order sent.
  ASSERT_TRUE(ours.Wait([&] { return ours.echoes.size() >= kCount; }, 60s))
      << ours.echoes.size() << " echoes";
  std::lock_guard l(ours.mu);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(ours.echoes[i], Message(i)) << i;
  // Only the relayed address was ever offered.
  ASSERT_FALSE(ours.candidates.empty());
  for (const std::string& c : ours.candidates) {
    const auto f = Fields(c);
    ASSERT_GE(f.size(), 8u) << c;
    EXPECT_EQ(f[7], "relay") << c;
  }
  EXPECT_TRUE(werift.Errors().empty()) << werift.Errors().front();
}

INSTANTIATE_TEST_SUITE_P(Coturn, InteropTurn, ::testing::Values(Over::kUdp, Over::kTcp, Over::kTls),
                         [](const auto& p) -> std::string {
                           // The returned word becomes the last part of the test's name, which
                           // gtest requires to be unique and alphanumeric.
                           switch (p.param) {
                             case Over::kUdp:
                               return "Udp";
                             case Over::kTcp:
                               return "Tcp";
                             case Over::kTls:
                               return "Tls";
                           }
                           return "";
                         });

// A server whose certificate we do not trust never gets our credentials:
// the handshake fails, and gathering ends without a candidate.
TEST(InteropTurnTls, UntrustedServerGivesNoCandidate) {
  TlsTurnServer server;
  ASSERT_TRUE(server.ready());
  // The same kind of server as in the TLS case, but no CA is passed, so trust is the only thing
  // that differs. There is no partner, as only gathering matters.
  RelayOnly ours(nullptr, server.url(), "");
  ASSERT_TRUE(ours.pc);
  auto offer = ours.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  // Setting the local description starts gathering.
  ASSERT_FALSE(ours.pc->SetLocalDescription(SdpType::kOffer, *offer));
  // Without this wait the empty list below would prove nothing, as it is also empty before
  // gathering ends.
  ASSERT_TRUE(ours.Wait([&] { return ours.gathered; }));
  std::lock_guard l(ours.mu);
  // The message is built only when the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(ours.candidates.empty()) << ours.candidates.front();
}

}  // namespace
}  // namespace rtc
