#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;

// What a peer saw, from the library's threads.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> candidates;  // ("" = end)
  std::vector<IceState> states;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
  std::vector<std::string> messages;
  bool open = false;
  std::vector<base::Error> errors;

  template <class F>
  bool Wait(F done, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, done);
  }
  template <class F>
  void Update(F f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv.notify_all();
  }
};

struct Peer {
  Seen seen;
  std::shared_ptr<PeerConnection> pc;
  Peer* other = nullptr;

  Peer() {
    PeerConnectionConfig c;
    c.loopback_only = true;
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = [this](std::string cand, std::string mid) {
      seen.Update([&] { seen.candidates.emplace_back(cand, mid); });
      // Trickle straight to the other side, as signalling would.
      other->pc->AddRemoteCandidate(cand, mid);
    };
    cb.on_ice_connection_state = [this](IceState s) {
      seen.Update([&] { seen.states.push_back(s); });
    };
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> ch) {
      DataChannel::Callbacks dcb;
      // Weak: the channel keeps its callbacks, which must not keep it.
      dcb.on_message = [this, w = std::weak_ptr<DataChannel>(ch)](DataChannel::Message m) {
        if (auto chan = w.lock()) chan->Send("eco:" + std::string(m.text()));
        seen.Update([&] { seen.messages.push_back(std::string(m.text())); });
      };
      ch->SetCallbacks(dcb);
      seen.Update([&] { seen.remote_channels.push_back(ch); });
    };
    cb.on_transport_error = [this](base::Error e) {
      seen.Update([&] { seen.errors.push_back(e); });
    };
    auto made = PeerConnection::Create(c, cb);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    pc = *made;
  }
};

// Offer from a, answer from b, candidates trickled as they come.
void Negotiate(Peer& a, Peer& b) {
  a.other = &b;
  b.other = &a;
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().Text();
  ASSERT_FALSE(a.pc->SetLocalDescription(SdpType::kOffer, *offer));
  ASSERT_FALSE(b.pc->SetRemoteDescription(SdpType::kOffer, *offer));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_FALSE(b.pc->SetLocalDescription(SdpType::kAnswer, *answer));
  ASSERT_FALSE(a.pc->SetRemoteDescription(SdpType::kAnswer, *answer));
}

TEST(PeerConnection, TwoPeersOnLoopbackOpenAChannelAndTalk) {
  Peer a, b;
  Seen opened;
  std::vector<std::string> echoes;
  DataChannelInit init;
  init.label = "_reliable";
  DataChannel::Callbacks cb;
  cb.on_open = [&] { opened.Update([&] { opened.open = true; }); };
  cb.on_message = [&](DataChannel::Message m) {
    opened.Update([&] { opened.messages.push_back(std::string(m.text())); });
  };
  auto ch = a.pc->CreateDataChannel(init, cb);
  ASSERT_TRUE(ch.ok()) << ch.error().Text();

  Negotiate(a, b);
  ASSERT_TRUE(opened.Wait([&] { return opened.open; })) << "channel never opened";
  // Both ends signalled end-of-candidates: connected, then completed.
  EXPECT_TRUE(a.pc->ice_connection_state() == IceState::kConnected ||
              a.pc->ice_connection_state() == IceState::kCompleted);

  for (int i = 0; i < 100; ++i) ASSERT_FALSE((*ch)->Send("m" + std::to_string(i)));
  ASSERT_TRUE(opened.Wait([&] { return opened.messages.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(opened.messages[i], "eco:m" + std::to_string(i));
  {
    std::lock_guard l(b.seen.mu);
    ASSERT_EQ(b.seen.remote_channels.size(), 1u);
    EXPECT_EQ(b.seen.remote_channels[0]->label(), "_reliable");
  }
  // Only loopback candidates were gathered, and each side ended its list.
  for (Peer* p : {&a, &b}) {
    std::lock_guard l(p->seen.mu);
    ASSERT_FALSE(p->seen.candidates.empty());
    EXPECT_EQ(p->seen.candidates.back().first, "");
    for (const auto& [cand, mid] : p->seen.candidates) {
      if (cand.empty()) continue;
      EXPECT_TRUE(cand.find(" 127.0.0.1 ") != std::string::npos ||
                  cand.find(" ::1 ") != std::string::npos)
          << cand;
      EXPECT_EQ(mid, "0");
    }
    EXPECT_TRUE(p->seen.errors.empty());
  }
  a.pc->Close();
  b.pc->Close();
  EXPECT_EQ(a.pc->ice_connection_state(), IceState::kClosed);
}

TEST(PeerConnection, JsepOrderIsEnforced) {
  Peer a;
  EXPECT_TRUE(a.pc->CreateAnswer().error().Is(ErrPcState));
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  EXPECT_TRUE(a.pc->SetLocalDescription(SdpType::kAnswer, *offer).Is(ErrPcState));
  EXPECT_TRUE(a.pc->SetRemoteDescription(SdpType::kAnswer, *offer).Is(ErrPcState));
  EXPECT_FALSE(a.pc->SetRemoteDescription(SdpType::kOffer, "v=0\r\n").ok());
  a.pc->Close();
  EXPECT_TRUE(a.pc->CreateOffer().error().Is(ErrPcClosed));
}

}  // namespace
}  // namespace rtc
