#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include "rtc/h264.h"
#include "rtc/interop/relay.h"
#ifndef _WIN32
#include "rtc/interop/partner.h"  // coturn
#endif
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/turn_transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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
  // Set before negotiating: takes the messages of remote channels instead
  // of the echo.
  std::function<void(const std::string&)> on_message;

  // With a relay, this peer is its "ours" side (unless ours_side is false,
  // then the other one): our candidates reach the
  // other peer as the relay's far side, the other's reach us as its near
  // side. Only IPv4 loopback candidates go through it then.
  // Media that reached this peer (with receive_video).
  std::vector<base::Bytes> rtp;
  std::vector<RtcpPacket> rtcp;

  explicit Peer(interop::LossyRelay* relay = nullptr, IceOptions ice = {}, bool ours_side = true,
                bool receive_video = false,
                const std::function<void(PeerConnectionConfig&)>& configure = {}) {
    PeerConnectionConfig c;
    c.loopback_only = true;
    c.ice = ice;
    c.receive_video = receive_video;
    if (configure) configure(c);
    PeerConnection::Callbacks cb;
    cb.on_rtp = [this](base::ByteView p) {
      seen.Update([&] { rtp.emplace_back(p.begin(), p.end()); });
    };
    cb.on_rtcp = [this](const std::vector<RtcpPacket>& got) {
      seen.Update([&] { rtcp.insert(rtcp.end(), got.begin(), got.end()); });
    };
    cb.on_local_candidate = [this, relay, ours_side](std::string cand, std::string mid) {
      seen.Update([&] { seen.candidates.emplace_back(cand, mid); });
      if (relay && !cand.empty()) {
        if (cand.find(" 127.0.0.1 ") == std::string::npos) return;
        const auto real = static_cast<std::uint16_t>(std::stoi(interop::Fields(cand)[5]));
        ours_side ? relay->SetOurPort(real) : relay->SetTheirPort(real);
        cand =
            interop::WithPort(cand, ours_side ? relay->their_side_port() : relay->ours_side_port());
      }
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
        if (on_message) return on_message(std::string(m.text()));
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
  // Closed before the members its callbacks fill go away.
  ~Peer() {
    if (pc) pc->Close();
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
  Seen opened;
  Peer a, b;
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

// An open channel from a to b; b echoes what it gets.
std::shared_ptr<DataChannel> OpenChannel(Peer& a, Peer& b, Seen& opened) {
  DataChannelInit init;
  init.label = "c";
  DataChannel::Callbacks cb;
  cb.on_open = [&] { opened.Update([&] { opened.open = true; }); };
  cb.on_message = [&](DataChannel::Message m) {
    opened.Update([&] { opened.messages.push_back(std::string(m.text())); });
  };
  auto ch = a.pc->CreateDataChannel(init, cb);
  EXPECT_TRUE(ch.ok());
  Negotiate(a, b);
  EXPECT_TRUE(opened.Wait([&] { return opened.open; })) << "channel never opened";
  return ch.ok() ? *ch : nullptr;
}

std::string Ufrag(const std::string& sdp) {
  const auto at = sdp.find("a=ice-ufrag:");
  return at == std::string::npos ? "" : sdp.substr(at + 12, sdp.find('\r', at) - at - 12);
}

// A restart offer brings new credentials; the channel carries messages
// before, during and after it, and the connection never fails.
TEST(PeerConnection, IceRestartKeepsTheChannel) {
  Seen opened;
  Peer a, b;
  auto ch = OpenChannel(a, b, opened);
  ASSERT_TRUE(ch);
  ASSERT_FALSE(ch->Send("antes"));
  ASSERT_TRUE(opened.Wait([&] { return opened.messages.size() == 1; }));

  const std::string old_ufrag = Ufrag(a.pc->local_description());
  auto offer = a.pc->CreateOffer(/*ice_restart=*/true);
  ASSERT_TRUE(offer.ok());
  EXPECT_NE(Ufrag(*offer), old_ufrag);
  ASSERT_FALSE(a.pc->SetLocalDescription(SdpType::kOffer, *offer));
  ASSERT_FALSE(ch->Send("durante"));
  ASSERT_FALSE(b.pc->SetRemoteDescription(SdpType::kOffer, *offer));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(Ufrag(*answer), Ufrag(b.pc->local_description()));
  ASSERT_FALSE(b.pc->SetLocalDescription(SdpType::kAnswer, *answer));
  ASSERT_FALSE(a.pc->SetRemoteDescription(SdpType::kAnswer, *answer));
  // A second round of checks on the new credentials selects a pair again.
  ASSERT_TRUE(a.seen.Wait([&] {
    return std::count(a.seen.states.begin(), a.seen.states.end(), IceState::kChecking) >= 2 &&
           (a.seen.states.back() == IceState::kConnected ||
            a.seen.states.back() == IceState::kCompleted);
  })) << "no new checks";
  ASSERT_FALSE(ch->Send("depois"));
  ASSERT_TRUE(opened.Wait([&] { return opened.messages.size() == 3; }));
  EXPECT_EQ(opened.messages, (std::vector<std::string>{"eco:antes", "eco:durante", "eco:depois"}));
  for (Peer* p : {&a, &b}) {
    std::lock_guard l(p->seen.mu);
    EXPECT_EQ(std::count(p->seen.states.begin(), p->seen.states.end(), IceState::kFailed), 0);
    EXPECT_TRUE(p->seen.errors.empty());
  }
}

// coturn is a Linux partner: what needs it stays out of the Windows build.
#ifndef _WIN32
// The candidates a gathered after `from` up to its end-of-candidates.
std::vector<std::string> CandidatesSince(Peer& a, std::size_t from) {
  std::vector<std::string> out;
  EXPECT_TRUE(a.seen.Wait([&] {
    for (std::size_t i = from; i < a.seen.candidates.size(); ++i) {
      if (a.seen.candidates[i].first.empty()) return true;
    }
    return false;
  })) << "gathering never ended";
  std::lock_guard l(a.seen.mu);
  for (std::size_t i = from; i < a.seen.candidates.size(); ++i) {
    if (a.seen.candidates[i].first.empty()) break;
    out.push_back(a.seen.candidates[i].first);
  }
  return out;
}

// a restarts ICE; once the new generation is connected, the candidates it
// gathered.
std::vector<std::string> RestartIce(Peer& a, Peer& b) {
  std::size_t gathered, checking;
  {
    std::lock_guard l(a.seen.mu);
    gathered = a.seen.candidates.size();
    checking = std::count(a.seen.states.begin(), a.seen.states.end(), IceState::kChecking);
  }
  auto offer = a.pc->CreateOffer(/*ice_restart=*/true);
  EXPECT_TRUE(offer.ok());
  if (!offer.ok()) return {};
  EXPECT_FALSE(a.pc->SetLocalDescription(SdpType::kOffer, *offer));
  EXPECT_FALSE(b.pc->SetRemoteDescription(SdpType::kOffer, *offer));
  auto answer = b.pc->CreateAnswer();
  EXPECT_TRUE(answer.ok());
  if (!answer.ok()) return {};
  EXPECT_FALSE(b.pc->SetLocalDescription(SdpType::kAnswer, *answer));
  EXPECT_FALSE(a.pc->SetRemoteDescription(SdpType::kAnswer, *answer));
  EXPECT_TRUE(a.seen.Wait([&] {
    const auto s = a.seen.states;
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), IceState::kChecking)) >
               checking &&
           (s.back() == IceState::kConnected || s.back() == IceState::kCompleted);
  })) << "the new generation never connected";
  return CandidatesSince(a, gathered);
}

// New ICE servers wait for the next restart; refused ones change nothing.
// At the restart a relay-only policy leaves only relayed candidates, and new
// servers get new allocations; the sockets and allocations of the old
// generation close once the new one is connected, so the channel's messages
// afterwards have crossed the new server.
TEST(PeerConnection, NewIceServersTakeEffectAtTheNextRestart) {
  std::optional<interop::TurnServer> first(std::in_place);
  interop::TurnServer second;
  ASSERT_TRUE(first->ready() && second.ready());
  const std::string user = interop::TurnServer::kUser, pass = interop::TurnServer::kPass;
  Seen opened;
  Peer a, b;
  auto ch = OpenChannel(a, b, opened);
  ASSERT_TRUE(ch);
  for (const std::string& c : CandidatesSince(a, 0)) {
    EXPECT_NE(c.find(" typ host"), std::string::npos) << c;
  }

  ASSERT_FALSE(a.pc->SetIceServers({{{first->url()}, user, pass}}, IceTransportPolicy::kRelay));
  // Refused after it: what was set stays for the restart.
  const struct {
    std::vector<IceServer> servers;
    base::Error want;
  } refused[] = {
      {{{{"turn:"}, user, pass}}, ErrTurnUrl},
      {{{{"turns:127.0.0.1?transport=udp"}, user, pass}}, ErrTurnUrl},
      {{{{second.url()}, "", pass}}, ErrPcIceServer},
      {{{{second.url()}, user, ""}}, ErrPcIceServer},
  };
  for (const auto& r : refused) {
    EXPECT_TRUE(a.pc->SetIceServers(r.servers, IceTransportPolicy::kAll).Is(r.want))
        << r.servers[0].urls[0];
  }
  const std::vector<std::string> relayed = RestartIce(a, b);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_NE(relayed[0].find(" typ relay"), std::string::npos) << relayed[0];
  ASSERT_FALSE(ch->Send("pelo primeiro"));
  ASSERT_TRUE(opened.Wait([&] { return opened.messages.size() == 1; }));

  ASSERT_FALSE(a.pc->SetIceServers({{{second.url()}, user, pass}}, IceTransportPolicy::kRelay));
  const std::vector<std::string> moved = RestartIce(a, b);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find(" typ relay"), std::string::npos) << moved[0];
  EXPECT_NE(moved[0], relayed[0]);
  // The first server is gone: only the second one can carry the channel.
  first.reset();
  ASSERT_FALSE(ch->Send("pelo segundo"));
  ASSERT_TRUE(opened.Wait([&] { return opened.messages.size() == 2; }));
  EXPECT_EQ(opened.messages, (std::vector<std::string>{"eco:pelo primeiro", "eco:pelo segundo"}));
  for (Peer* p : {&a, &b}) {
    std::lock_guard l(p->seen.mu);
    EXPECT_EQ(std::count(p->seen.states.begin(), p->seen.states.end(), IceState::kFailed), 0);
    EXPECT_TRUE(p->seen.errors.empty());
  }
}
#endif

// The other peer vanishes (every datagram lost from then on): the state
// goes disconnected, then failed when consent runs out. Short consent
// timings keep the test quick; their arithmetic is the agent's own test.
TEST(PeerConnection, VanishedPeerDisconnectsThenFails) {
  interop::LossyRelay relay(0);
  IceOptions quick;
  quick.consent_interval = 200ms;
  quick.consent_retry = 100ms;
  quick.disconnected_timeout = 600ms;
  quick.consent_timeout = 2s;
  Seen opened;
  Peer a(&relay, quick, true), b(&relay, quick, false);
  ASSERT_TRUE(OpenChannel(a, b, opened));
  relay.SetLoss(1);
  ASSERT_TRUE(a.seen.Wait([&] {
    return !a.seen.states.empty() && a.seen.states.back() == IceState::kFailed;
  })) << "never failed";
  std::lock_guard l(a.seen.mu);
  const auto& s = a.seen.states;
  const auto disc = std::find(s.begin(), s.end(), IceState::kDisconnected);
  ASSERT_NE(disc, s.end()) << "failed without being disconnected first";
  EXPECT_EQ(std::find(disc, s.end(), IceState::kConnected), s.end());
}

// 10 % of the datagrams lost each way from the first check on: 1000
// messages up to 16 KiB still arrive whole and in order.
TEST(PeerConnection, ReliableChannelThroughTenPercentLoss) {
  interop::LossyRelay relay(0.10);
  Seen got;
  std::vector<std::string> received;  // what b kept, instead of echoing it
  Peer a(&relay, {}, true), b(&relay, {}, false);
  DataChannelInit init;
  init.label = "perdas";
  DataChannel::Callbacks cb;
  cb.on_open = [&] { got.Update([&] { got.open = true; }); };
  auto ch = a.pc->CreateDataChannel(init, cb);
  ASSERT_TRUE(ch.ok());
  b.on_message = [&](const std::string& m) { got.Update([&] { received.push_back(m); }); };
  Negotiate(a, b);
  ASSERT_TRUE(got.Wait([&] { return got.open; }, 60s)) << "channel never opened";
  std::vector<std::string> sent;
  const std::size_t sizes[] = {1, 700, 1200, 5000, 16384};
  for (int i = 0; i < 1000; ++i) {
    std::string m = std::to_string(i) + ":";
    m.resize(std::max(m.size(), sizes[i % 5]), static_cast<char>('a' + i % 26));
    sent.push_back(m);
    ASSERT_FALSE((*ch)->Send(m));
  }
  ASSERT_TRUE(got.Wait([&] { return received.size() >= sent.size(); }, 120s))
      << received.size() << " arrived";
  EXPECT_TRUE(received == sent);
  EXPECT_GT(relay.dropped(), relay.passed() / 20);
}

base::Bytes Nal(std::uint8_t header, std::size_t size, std::uint8_t fill) {
  base::Bytes b = {0, 0, 0, 1, header};
  for (std::size_t i = 1; i < size; ++i) b.push_back(static_cast<std::uint8_t>(fill + i * 7));
  // No start code inside: bytes 0 and 1 never come three in a row as 0 0 1.
  for (std::size_t i = 5; i < b.size(); ++i) {
    if (b[i] == 0) b[i] = 0x55;
  }
  return b;
}

base::Bytes Join(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A video track from one of our peers to another that receives it: the
// access units come out as written (access unit delimiters dropped), the
// timestamps step by 2999, the MID extension names the section, and RTCP
// flows back: PLI to the handler, a NACK answered from the history (the
// relay between them loses one packet), a receiver report acknowledging the
// SSRC, and sender reports with CNAME.
TEST(PeerConnection, VideoTrackToAReceiver) {
  Seen handled;
  std::vector<RtcpPacket> to_handler;
  TrackOptions options;
  options.stream_id = "tela";
  options.rtcp_handler = [&](const RtcpPacket& p) {
    handled.Update([&] { to_handler.push_back(p); });
  };
  auto track = LocalVideoTrack::New(H264ConstrainedBaseline(), options);
  ASSERT_TRUE(track.ok());
  interop::LossyRelay relay(0);
  Seen opened;
  Peer a(&relay, {}, true, false), b(&relay, {}, false, true);
  ASSERT_FALSE(a.pc->AddTrack(*track));
  // Before binding a sample goes nowhere, without error.
  EXPECT_FALSE((*track)->WriteSample(Nal(0x65, 100, 1), 33'333'333ns));
  ASSERT_TRUE(OpenChannel(a, b, opened));
  ASSERT_TRUE((*track)->bound());
  EXPECT_NE(a.pc->local_description().find("a=sendonly"), std::string::npos);
  EXPECT_NE(b.pc->local_description().find("a=recvonly"), std::string::npos);

  const base::Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const std::vector<base::Bytes> units = {
      Join({aud, Nal(0x67, 12, 2), Nal(0x68, 4, 3), Nal(0x65, 200'000, 4)}),
      Join({aud, Nal(0x41, 900, 5)}),
      Join({Nal(0x41, 5000, 6), Nal(0x41, 30, 7)}),
  };
  for (const auto& u : units) ASSERT_FALSE((*track)->WriteSample(u, 33'333'333ns));
  ASSERT_TRUE(b.seen.Wait([&] {
    return !b.rtp.empty() && ParseRtp(b.rtp.back()).ok() && ParseRtp(b.rtp.back())->header.marker &&
           std::count_if(b.rtp.begin(), b.rtp.end(), [](const base::Bytes& p) {
             auto r = ParseRtp(p);
             return r.ok() && r->header.marker;
           }) == 3;
  })) << "not every access unit arrived";

  H264Depacketizer depacketizer;
  std::vector<H264AccessUnit> got;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> timestamps;
  std::vector<std::uint16_t> seqs;
  {
    std::lock_guard l(b.seen.mu);
    for (const base::Bytes& p : b.rtp) {
      auto r = ParseRtp(p);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->header.payload_type, 96);
      EXPECT_LE(p.size(), kRtpMtu);
      const RtpExtension* mid = r->header.FindExtension(1);
      ASSERT_NE(mid, nullptr);
      EXPECT_EQ(mid->data, base::Bytes({'1'}));
      ssrc = r->header.ssrc;
      seqs.push_back(r->header.sequence_number);
      if (timestamps.empty() || timestamps.back() != r->header.timestamp) {
        timestamps.push_back(r->header.timestamp);
      }
      auto out = depacketizer.Push(r->header.sequence_number, r->header.timestamp, r->header.marker,
                                   r->payload);
      EXPECT_FALSE(out.dropped);
      for (auto& u : out.access_units) got.push_back(std::move(u));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    base::Bytes want = units[i];
    if (want[4] == 0x09) want.erase(want.begin(), want.begin() + static_cast<long>(aud.size()));
    EXPECT_EQ(got[i].annexb, want) << i;
  }
  ASSERT_EQ(timestamps.size(), 3u);
  EXPECT_EQ(timestamps[1] - timestamps[0], 2999u);
  EXPECT_EQ(timestamps[2] - timestamps[1], 2999u);
  EXPECT_LT(seqs.front(), 0x7fff);
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint16_t>(seqs[i] - seqs[i - 1]), 1) << i;
  }

  // One packet lost on the way: the receiver names it in a NACK and gets
  // it again from the sender's history. It also asks for a picture and
  // acknowledges the SSRC, all in one compound.
  const std::size_t before = seqs.size();
  relay.DropRtp(1);
  ASSERT_FALSE((*track)->WriteSample(Nal(0x41, 50, 8), 33'333'333ns));
  ASSERT_FALSE((*track)->WriteSample(Nal(0x41, 60, 9), 33'333'333ns));
  ASSERT_TRUE(b.seen.Wait([&] { return b.rtp.size() == before + 1; }));
  const std::uint16_t lost[] = {static_cast<std::uint16_t>(seqs.back() + 1)};
  ReceiverReport rr;
  rr.ssrc = 77;
  rr.reports.push_back({ssrc, 0, 1, static_cast<std::uint32_t>(seqs.back() + 2), 0, 0, 0});
  const RtcpPacket feedback[] = {rr, PictureLossIndication{77, ssrc},
                                 TransportLayerNack::FromSequenceNumbers(77, ssrc, lost)};
  auto compound = MarshalCompound(feedback);
  ASSERT_TRUE(compound.ok());
  ASSERT_FALSE(b.pc->SendRtcp(*compound));
  ASSERT_TRUE(handled.Wait([&] { return to_handler.size() == 3; }));
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>(to_handler[0]));
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>(to_handler[1]));
  EXPECT_TRUE(std::holds_alternative<TransportLayerNack>(to_handler[2]));
  EXPECT_TRUE((*track)->acknowledged());
  ASSERT_TRUE(b.seen.Wait([&] { return b.rtp.size() == before + 2; })) << "no retransmission";
  {
    std::lock_guard l(b.seen.mu);
    auto again = ParseRtp(b.rtp[before + 1]);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->header.sequence_number, lost[0]);
    EXPECT_EQ(again->header.timestamp - timestamps.back(), 2999u);
  }
  // About a second later: a sender report and the CNAME.
  ASSERT_TRUE(b.seen.Wait([&] {
    return std::any_of(b.rtcp.begin(), b.rtcp.end(), [&](const RtcpPacket& p) {
      const auto* sr = std::get_if<SenderReport>(&p);
      return sr != nullptr && sr->ssrc == ssrc && sr->packet_count == before + 2;
    });
  })) << "no sender report";
  {
    std::lock_guard l(b.seen.mu);
    const auto sdes = std::find_if(b.rtcp.begin(), b.rtcp.end(), [](const RtcpPacket& p) {
      return std::holds_alternative<SourceDescription>(p);
    });
    ASSERT_NE(sdes, b.rtcp.end());
    EXPECT_FALSE(std::get<SourceDescription>(*sdes).chunks.at(0).Cname().value_or("").empty());
  }

  // Removed: unbound, and the next offer has the section inactive.
  ASSERT_FALSE(a.pc->RemoveTrack(*track));
  EXPECT_FALSE((*track)->bound());
  EXPECT_FALSE((*track)->WriteSample(units[1], 33'333'333ns));
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  EXPECT_NE(offer->find("a=inactive"), std::string::npos);
  EXPECT_TRUE(a.pc->RemoveTrack(*track).Is(ErrPcNoTrack));
}

// A peer that offers the older data-channel form (DTLS/SCTP with
// a=sctpmap) on another SCTP port than ours: the answer mirrors the form, and
// the association runs between the ports the two sctpmaps give.
TEST(PeerConnection, AnswersTheOlderDataChannelForm) {
  Seen got;
  Peer a(nullptr, {}, true, false, [](PeerConnectionConfig& c) { c.sctp_port = 5001; });
  Peer b;
  a.other = &b;
  b.other = &a;
  DataChannelInit init;
  init.label = "antigo";
  DataChannel::Callbacks cb;
  cb.on_open = [&] { got.Update([&] { got.open = true; }); };
  cb.on_message = [&](DataChannel::Message m) {
    got.Update([&] { got.messages.push_back(std::string(m.text())); });
  };
  auto ch = a.pc->CreateDataChannel(init, cb);
  ASSERT_TRUE(ch.ok());
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(a.pc->SetLocalDescription(SdpType::kOffer, *offer));
  std::string old = *offer;
  const auto replace = [&old](const std::string& from, const std::string& to) {
    const auto at = old.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    old.replace(at, from.size(), to);
  };
  replace("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
          "m=application 9 DTLS/SCTP 5001\r\n");
  replace("a=sctp-port:5001\r\na=max-message-size:262144\r\n",
          "a=sctpmap:5001 webrtc-datachannel 1024\r\n");
  ASSERT_FALSE(b.pc->SetRemoteDescription(SdpType::kOffer, old));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_NE(answer->find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_EQ(answer->find("a=sctp-port"), std::string::npos);
  ASSERT_FALSE(b.pc->SetLocalDescription(SdpType::kAnswer, *answer));
  ASSERT_FALSE(a.pc->SetRemoteDescription(SdpType::kAnswer, *answer));
  ASSERT_TRUE(got.Wait([&] { return got.open; })) << "channel never opened";
  ASSERT_FALSE((*ch)->Send("velho"));
  ASSERT_TRUE(got.Wait([&] { return !got.messages.empty(); }));
  EXPECT_EQ(got.messages[0], "eco:velho");
}

// The SSRC of the first sendonly section of an offer.
std::uint32_t OfferedSsrc(const std::string& sdp) {
  const auto at = sdp.find("a=ssrc:");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(sdp.substr(at + 7)));
}

// A PLI (RFC 4585 section 6.3.1) by hand: V=2, FMT=1, PT=206, length 2,
// sender SSRC 77, then the media SSRC.
base::Bytes Pli(std::uint32_t media_ssrc) {
  base::Bytes b = {0x81, 206, 0x00, 0x02, 0, 0, 0, 77, 0, 0, 0, 0};
  base::PutU32BE(b.data() + 8, media_ssrc);
  return b;
}

// What a track's handler saw, and when it was inside.
struct Handled {
  Seen seen;
  std::vector<std::uint32_t> plis;  // media SSRCs
  bool inside = false;
};

// A handler that blocks on a PLI — until the test has seen a batch of
// data-channel messages sent after the PLI cross both ways — holds up
// nothing on the connection: RTCP reaches it on the track's own thread.
TEST(PeerConnection, BlockingRtcpHandlerDoesNotStallTheConnection) {
  constexpr std::size_t kAfter = 20;
  Handled h;
  Seen opened;
  bool released = false;  // by the messages, not by the time limit
  TrackOptions options;
  options.rtcp_handler = [&](const RtcpPacket& p) {
    const auto* pli = std::get_if<PictureLossIndication>(&p);
    if (pli == nullptr) return;
    h.seen.Update([&] {
      h.plis.push_back(pli->media_ssrc);
      h.inside = true;
    });
    const bool crossed = opened.Wait([&] { return opened.messages.size() >= kAfter; }, 30s);
    h.seen.Update([&] {
      released = crossed;
      h.inside = false;
    });
  };
  auto track = LocalVideoTrack::New(H264ConstrainedBaseline(), options);
  ASSERT_TRUE(track.ok());
  Peer a(nullptr, {}, true, false), b(nullptr, {}, false, true);
  ASSERT_FALSE(a.pc->AddTrack(*track));
  auto ch = OpenChannel(a, b, opened);
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*track)->bound());
  const std::uint32_t ssrc = OfferedSsrc(a.pc->local_description());

  ASSERT_FALSE(b.pc->SendRtcp(Pli(ssrc)));
  ASSERT_TRUE(h.seen.Wait([&] { return h.inside; })) << "no PLI reached the handler";
  // Sent while the handler blocks; each crosses to b and its echo back to a.
  for (std::size_t i = 0; i < kAfter; ++i) ASSERT_FALSE(ch->Send("m" + std::to_string(i)));
  ASSERT_TRUE(opened.Wait([&] { return opened.messages.size() >= kAfter; }, 30s));
  ASSERT_TRUE(h.seen.Wait([&] { return !h.inside; }));
  std::lock_guard l(h.seen.mu);
  EXPECT_TRUE(released) << "the messages waited for the handler";
  EXPECT_EQ(h.plis, std::vector<std::uint32_t>{ssrc});
}

// A malformed compound from the peer is logged and dropped; the PLI after it
// still reaches the handler.
TEST(PeerConnection, MalformedRtcpDropsOnlyThatCompound) {
  Handled h;
  TrackOptions options;
  options.rtcp_handler = [&](const RtcpPacket& p) {
    if (const auto* pli = std::get_if<PictureLossIndication>(&p)) {
      h.seen.Update([&] { h.plis.push_back(pli->media_ssrc); });
    }
  };
  auto track = LocalVideoTrack::New(H264ConstrainedBaseline(), options);
  ASSERT_TRUE(track.ok());
  std::mutex log_mu;
  std::vector<std::string> logs;
  Seen opened;
  Peer a(nullptr, {}, true, false, [&](PeerConnectionConfig& c) {
    c.log = [&](std::string_view text) {
      std::lock_guard l(log_mu);
      logs.emplace_back(text);
    };
  });
  Peer b(nullptr, {}, false, true);
  ASSERT_FALSE(a.pc->AddTrack(*track));
  ASSERT_TRUE(OpenChannel(a, b, opened));
  const std::uint32_t ssrc = OfferedSsrc(a.pc->local_description());

  // A receiver report whose length says 7 more words, with none after it.
  const base::Bytes malformed = {0x80, 201, 0x00, 0x07, 0, 0, 0, 77};
  ASSERT_FALSE(b.pc->SendRtcp(malformed));
  ASSERT_FALSE(b.pc->SendRtcp(Pli(ssrc)));
  ASSERT_TRUE(h.seen.Wait([&] { return !h.plis.empty(); })) << "the PLI never arrived";
  EXPECT_EQ(h.plis, std::vector<std::uint32_t>{ssrc});
  std::lock_guard l(log_mu);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "could not unmarshal rtcp"), 1);
}

// A bound track for the reader tests, its packets dropped.
LocalVideoTrack::Binding QuietBinding() {
  LocalVideoTrack::Binding b;
  b.ssrc = 1;
  b.payload_type = 96;
  b.write = [](base::Bytes&) { return base::Error(); };
  return b;
}

// While the handler blocks, the reader's queue takes kRtcpQueueCompounds
// more; beyond them the newest are dropped.
TEST(LocalVideoTrack, RtcpQueueDropsTheNewestWhenFull) {
  Seen seen;
  std::size_t handled = 0;
  bool release = false;
  TrackOptions options;
  options.rtcp_handler = [&](const RtcpPacket&) {
    std::unique_lock l(seen.mu);
    ++handled;
    seen.cv.notify_all();
    seen.cv.wait(l, [&] { return release; });
  };
  auto track = LocalVideoTrack::New(H264ConstrainedBaseline(), options);
  ASSERT_TRUE(track.ok());
  (*track)->Bind(QuietBinding());
  (*track)->HandleRtcp(Pli(1));
  ASSERT_TRUE(seen.Wait([&] { return handled == 1; }));
  for (std::size_t i = 0; i < kRtcpQueueCompounds + 10; ++i) (*track)->HandleRtcp(Pli(1));
  seen.Update([&] { release = true; });
  ASSERT_TRUE(seen.Wait([&] { return handled == 1 + kRtcpQueueCompounds; }));
  (*track)->Unbind();  // joined: nothing else is on its way
  EXPECT_EQ(handled, 1 + kRtcpQueueCompounds);
}

// A handler may drop the last reference to its own track: the reader cannot
// join itself, so it ends once the handler returns.
TEST(LocalVideoTrack, HandlerMayDestroyItsTrack) {
  Seen seen;
  bool gone = false;
  std::shared_ptr<LocalVideoTrack> holder;
  TrackOptions options;
  options.rtcp_handler = [&](const RtcpPacket&) {
    if (!holder) return;  // the second PLI, if the reader got that far
    holder.reset();
    std::lock_guard l(seen.mu);  // notified under the lock: the test may end at once
    gone = true;
    seen.cv.notify_all();
  };
  auto track = LocalVideoTrack::New(H264ConstrainedBaseline(), options);
  ASSERT_TRUE(track.ok());
  holder = std::move(*track);
  holder->Bind(QuietBinding());
  base::Bytes two = Pli(1);
  const base::Bytes second = Pli(1);
  two.insert(two.end(), second.begin(), second.end());
  holder->HandleRtcp(two);
  EXPECT_TRUE(seen.Wait([&] { return gone; }));
}

TEST(LocalVideoTrack, FirstDurationMustNotBeNegative) {
  auto track = LocalVideoTrack::New(H264ConstrainedBaseline(), {});
  ASSERT_TRUE(track.ok());
  std::vector<base::Bytes> written;
  LocalVideoTrack::Binding b;
  b.ssrc = 1;
  b.payload_type = 96;
  b.write = [&](base::Bytes& p) {
    written.push_back(p);
    return base::Error();
  };
  (*track)->Bind(b);
  EXPECT_TRUE((*track)->WriteSample(Nal(0x65, 10, 1), -1ns).Is(ErrTrackInvalidDuration));
  EXPECT_TRUE(written.empty());
  ASSERT_FALSE((*track)->WriteSample(Nal(0x65, 10, 1), 1ns));
  // 1 ns is 0 ticks at 90 kHz: the next sample keeps the timestamp.
  ASSERT_FALSE((*track)->WriteSample(Nal(0x41, 10, 1), 1ns));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(ParseRtp(written[0])->header.timestamp, ParseRtp(written[1])->header.timestamp);
  // A write error is the sample's result; disconnected drops silently.
  const base::Error broken = base::Error::New("test: broken");
  b.write = [&](base::Bytes&) { return broken; };
  (*track)->Bind(b);
  EXPECT_TRUE((*track)->WriteSample(Nal(0x65, 10, 1), 1ns).Is(broken));
  (*track)->SetDisconnected(true);
  EXPECT_FALSE((*track)->WriteSample(Nal(0x65, 10, 1), 1ns));
  EXPECT_TRUE(
      LocalVideoTrack::New(VideoCodec{96, "VP8", 90000, "", {}}, {}).error().Is(ErrTrackCodec));
}

}  // namespace
}  // namespace rtc
