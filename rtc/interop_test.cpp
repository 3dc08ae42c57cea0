// Our peer connection against independent implementations, started by the
// test as black boxes and driven over JSON lines (rtc/interop/*.mjs):
// werift on loopback, and headless Chromium through a coturn relay on
// loopback (Chromium gathers no loopback candidates). Every address that
// changes hands is 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc/interop/partner.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"
#include "rtc/track.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using namespace interop;

// The payload both drivers send: seq in the first 4 bytes, then a pattern.
base::Bytes Payload(std::uint32_t seq, std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((seq * 31 + i) & 0xff);
  if (n >= 4) {
    b[0] = static_cast<std::uint8_t>(seq >> 24);
    b[1] = static_cast<std::uint8_t>(seq >> 16);
    b[2] = static_cast<std::uint8_t>(seq >> 8);
    b[3] = static_cast<std::uint8_t>(seq);
  }
  return b;
}

std::uint32_t SeqOf(const base::Bytes& b) {
  return b.size() < 4 ? 0 : (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// Messages one channel received, in order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Bytes> got;
  bool open = false;
  bool WaitFor(std::size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
  bool WaitOpen() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return open; });
  }
  DataChannel::Callbacks Callbacks() {
    DataChannel::Callbacks cb;
    cb.on_open = [this] {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    };
    cb.on_message = [this](DataChannel::Message m) {
      std::lock_guard l(mu);
      got.push_back(std::move(m.data));
      cv.notify_all();
    };
    return cb;
  }
};

// Our peer, wired to a partner: only IPv4 loopback candidates go out, and a
// relay, when given, stands between the two.
struct Ours {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<DataChannel>> remote;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes;

  Ours(Partner& partner, LossyRelay* relay = nullptr) {
    PeerConnectionConfig c;
    c.loopback_only = true;
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = [&partner, relay](std::string cand, std::string mid) {
      if (cand.empty()) return partner.Send({{"t", "end"}});
      const auto f = Fields(cand);
      if (f.size() < 8 || f[4] != "127.0.0.1") return;
      if (relay) {
        relay->SetOurPort(static_cast<std::uint16_t>(std::stoi(f[5])));
        cand = WithPort(cand, relay->their_side_port());
      }
      partner.Send({{"t", "candidate"}, {"candidate", cand}, {"mid", mid}});
    };
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> ch) {
      auto box = std::make_shared<Inbox>();
      box->open = true;
      ch->SetCallbacks(box->Callbacks());
      std::lock_guard l(mu);
      inboxes[ch->label()] = box;
      remote[ch->label()] = ch;
      cv.notify_all();
    };
    auto made = PeerConnection::Create(c, cb);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    pc = *made;
    partner.OnCandidate([this, relay](const json& m) {
      std::string cand = m["candidate"].get<std::string>();
      if (relay) {
        const auto f = Fields(cand);
        if (f.size() < 8) return;
        relay->SetTheirPort(static_cast<std::uint16_t>(std::stoi(f[5])));
        cand = WithPort(cand, relay->ours_side_port());
      }
      pc->AddRemoteCandidate(cand, m.value("mid", "0"));
    });
  }
  ~Ours() { pc->Close(); }

  std::shared_ptr<DataChannel> WaitChannel(const std::string& label) {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return remote.count(label) != 0; });
    return remote.count(label) ? remote[label] : nullptr;
  }
  std::shared_ptr<Inbox> InboxOf(const std::string& label) {
    std::lock_guard l(mu);
    return inboxes[label];
  }
};

// Sizes that cross fragment and record limits, up to 16 KiB.
const std::vector<std::size_t> kSizes = {1, 100, 1199, 1200, 4000, 9000, 16384};

// Offer and answer in either direction, until the transports may carry
// channels. The partner's own first channel comes with its offer.
void Connect(Partner& partner, Ours& ours, bool we_offer, const std::string& partner_channel) {
  if (we_offer) {
    auto offer = ours.pc->CreateOffer();
    ASSERT_TRUE(offer.ok());
    ASSERT_FALSE(ours.pc->SetLocalDescription(SdpType::kOffer, *offer));
    partner.Send({{"t", "sdp"}, {"type", "offer"}, {"sdp", *offer}});
    auto answer = partner.Next("sdp");
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_FALSE(
        ours.pc->SetRemoteDescription(SdpType::kAnswer, (*answer)["sdp"].get<std::string>()));
    return;
  }
  partner.Send({{"t", "offer"}});
  auto offer = partner.Next("sdp");
  ASSERT_TRUE(offer) << "no offer";
  ASSERT_FALSE(ours.pc->SetRemoteDescription(SdpType::kOffer, (*offer)["sdp"].get<std::string>()));
  auto answer = ours.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  // The partner holds our answer before our checks reach it (gathering
  // starts with SetLocalDescription), so every run takes the same path.
  partner.Send({{"t", "sdp"}, {"type", "answer"}, {"sdp", *answer}});
  ASSERT_TRUE(partner.Next("applied")) << "answer not applied";
  ASSERT_FALSE(ours.pc->SetLocalDescription(SdpType::kAnswer, *answer));
  ASSERT_TRUE(ours.WaitChannel(partner_channel)) << "the partner's channel never arrived";
}

// count messages of mixed sizes on an ordered reliable channel of ours, all
// echoed by the partner intact and in order.
void EchoOrdered(Partner& partner, Ours& ours, const std::string& label, std::uint32_t count,
                 std::chrono::seconds limit = 60s) {
  auto box = std::make_shared<Inbox>();
  DataChannelInit init;
  init.label = label;
  auto ch = ours.pc->CreateDataChannel(init, box->Callbacks());
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE(box->WaitOpen()) << "channel never opened";
  auto seen = partner.NextChannel(label);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["ordered"], true);
  std::vector<base::Bytes> sent;
  for (std::uint32_t i = 0; i < count; ++i) {
    sent.push_back(Payload(i, kSizes[i % kSizes.size()]));
    ASSERT_FALSE((*ch)->SendBinary(sent.back()));
  }
  ASSERT_TRUE(box->WaitFor(count, limit)) << box->got.size() << " echoes";
  std::lock_guard l(box->mu);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(box->got[i], sent[i]) << i;
}

// The partner opens an ordered reliable channel and sends count messages:
// the channel is announced to us and every message arrives in order.
void TheyOpenAndSend(Partner& partner, Ours& ours, std::uint32_t count) {
  partner.Send({{"t", "open"}, {"label", "deles"}, {"count", count}, {"sizes", kSizes}});
  auto ch = ours.WaitChannel("deles");
  ASSERT_TRUE(ch) << "their channel was not announced";
  EXPECT_TRUE(ch->ordered());
  EXPECT_FALSE(ch->max_retransmits());
  auto box = ours.InboxOf("deles");
  ASSERT_TRUE(box->WaitFor(count)) << box->got.size() << " messages";
  std::lock_guard l(box->mu);
  for (std::uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(box->got[i], Payload(i, kSizes[i % kSizes.size()])) << i;
  }
}

// Unordered channels without retransmissions, one opened by each side:
// the options cross in DCEP and what arrives is intact and never doubled.
// werift 0.25 announces its own unordered channels as ordered (two werift
// peers show the same), so only the partners that say so are held to it.
void Unreliable(Partner& partner, Ours& ours, bool partner_announces_unordered) {
  constexpr std::uint32_t kCount = 100;
  constexpr std::size_t kSize = 1000;
  auto check = [&](Inbox& box) {
    std::lock_guard l(box.mu);
    EXPECT_FALSE(box.got.empty());
    std::set<std::uint32_t> seqs;
    for (const base::Bytes& b : box.got) {
      const std::uint32_t seq = SeqOf(b);
      EXPECT_LT(seq, kCount);
      EXPECT_EQ(b, Payload(seq, kSize));
      EXPECT_TRUE(seqs.insert(seq).second) << "twice: " << seq;
    }
  };

  auto box = std::make_shared<Inbox>();
  DataChannelInit init;
  init.label = "solto";
  init.ordered = false;
  init.max_retransmits = 0;
  auto ch = ours.pc->CreateDataChannel(init, box->Callbacks());
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE(box->WaitOpen());
  auto seen = partner.NextChannel("solto");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["ordered"], false);
  EXPECT_EQ((*seen)["maxRetransmits"], 0);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_FALSE((*ch)->SendBinary(Payload(i, kSize)));
  box->WaitFor(kCount, 5s);  // some may be lost; those that came are checked
  check(*box);

  partner.Send({{"t", "open"},
                {"label", "solta"},
                {"ordered", false},
                {"maxRetransmits", 0},
                {"count", kCount},
                {"sizes", {kSize}}});
  auto theirs = ours.WaitChannel("solta");
  ASSERT_TRUE(theirs);
  if (partner_announces_unordered) {
    EXPECT_FALSE(theirs->ordered());
  }
  EXPECT_EQ(theirs->max_retransmits(), 0);
  auto tbox = ours.InboxOf("solta");
  tbox->WaitFor(kCount, 5s);
  check(*tbox);
}

struct Case {
  const char* name;
  bool chromium;
  bool we_offer;
};

class Interop : public testing::TestWithParam<Case> {};

TEST_P(Interop, DataChannels) {
  const Case c = GetParam();
  std::unique_ptr<TurnServer> turn;
  std::vector<std::string> env;
  if (c.chromium) {
    turn = std::make_unique<TurnServer>();
    ASSERT_TRUE(turn->ready()) << "coturn did not answer";
    env = {"TURN_URL=" + turn->url(), std::string("TURN_USER=") + TurnServer::kUser,
           std::string("TURN_PASS=") + TurnServer::kPass};
  }
  Partner partner(c.chromium ? "chromium_peer.mjs" : "werift_peer.mjs", env);
  if (c.chromium) {
    ASSERT_TRUE(partner.Next("ready", 60s)) << "Chromium did not start";
  }
  Ours ours(partner);
  Connect(partner, ours, c.we_offer, c.chromium ? "chromium" : "werift");
  if (HasFatalFailure()) return;
  EchoOrdered(partner, ours, "eco", 1000);
  if (HasFatalFailure()) return;
  TheyOpenAndSend(partner, ours, 1000);
  if (HasFatalFailure()) return;
  Unreliable(partner, ours, c.chromium);
  const IceState ice = ours.pc->ice_connection_state();
  EXPECT_TRUE(ice == IceState::kConnected || ice == IceState::kCompleted);
  EXPECT_TRUE(partner.Errors().empty()) << partner.Errors()[0];
}

INSTANTIATE_TEST_SUITE_P(Partners, Interop,
                         testing::Values(Case{"WeriftAnswers", false, true},
                                         Case{"WeriftOffers", false, false},
                                         Case{"ChromiumAnswers", true, true},
                                         Case{"ChromiumOffers", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// 10 % of the datagrams dropped each way, from the first ICE check on: the
// reliable channel still delivers everything, in order.
TEST(InteropLoss, WeriftEchoesThroughTenPercentLoss) {
  LossyRelay relay(0.10);
  Partner werift("werift_peer.mjs");
  Ours ours(werift, &relay);
  Connect(werift, ours, true, "");
  if (HasFatalFailure()) return;
  EchoOrdered(werift, ours, "eco", 300, 90s);
  EXPECT_GT(relay.dropped(), relay.passed() / 20);
}

base::Bytes Base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  base::Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) continue;  // '=' and line breaks
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The SSRC of our (single) video section, from a=ssrc.
std::uint32_t OurSsrc(const std::string& sdp) {
  const auto at = sdp.find("a=ssrc:");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(sdp.substr(at + 7)));
}

base::Bytes Nal(std::uint8_t header, std::size_t size, std::uint8_t fill) {
  base::Bytes b = {0, 0, 0, 1, header};
  for (std::size_t i = 1; i < size; ++i) {
    const auto v = static_cast<std::uint8_t>(fill + i * 7);
    b.push_back(v == 0 ? 0x55 : v);  // no start code inside
  }
  return b;
}

// Our offer with an H.264 track and a channel (open once the transports
// are up), answered by werift recvonly: the track comes out bound.
void OfferVideo(Partner& werift, Ours& ours, TrackOptions options,
                std::shared_ptr<LocalVideoTrack>& track) {
  auto made = LocalVideoTrack::New(H264ConstrainedBaseline(), std::move(options));
  ASSERT_TRUE(made.ok());
  track = *made;
  ASSERT_FALSE(ours.pc->AddTrack(track));
  auto box = std::make_shared<Inbox>();
  {
    std::lock_guard l(ours.mu);
    ours.inboxes["eco"] = box;  // as long as our peer
  }
  DataChannelInit init;
  init.label = "eco";
  ASSERT_TRUE(ours.pc->CreateDataChannel(init, box->Callbacks()).ok());
  Connect(werift, ours, true, "");
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(box->WaitOpen());
  ASSERT_TRUE(track->bound()) << "werift did not accept our video";
}

// Our H.264 track, received by werift: its own depacketizer rebuilds exactly
// the access units we wrote (delimiters dropped), including an IDR with
// SPS+PPS and a 200 KB frame in FU-A, whose burst overflows werift's socket:
// werift's NACKs are answered from our history. werift's PLI and its FIRs
// (each with a new command sequence number) reach our handler.
TEST(InteropMedia, WeriftRebuildsOurAccessUnits) {
  // What the handler fills outlives our peer (its network thread).
  std::mutex mu;
  std::condition_variable cv;
  int plis = 0;
  std::vector<FirEntry> firs;
  Partner werift("werift_peer.mjs");
  ASSERT_TRUE(werift.ok());
  Ours ours(werift);
  TrackOptions options;
  options.rtcp_handler = [&](const RtcpPacket& p) {
    std::lock_guard l(mu);
    if (std::holds_alternative<PictureLossIndication>(p)) ++plis;
    if (const auto* fir = std::get_if<FullIntraRequest>(&p)) {
      firs.insert(firs.end(), fir->entries.begin(), fir->entries.end());
    }
    cv.notify_all();
  };
  std::shared_ptr<LocalVideoTrack> track;
  OfferVideo(werift, ours, options, track);
  if (HasFatalFailure()) return;

  const base::Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  std::vector<base::Bytes> units;
  units.push_back(base::Bytes());
  for (const auto& part : {aud, Nal(0x67, 12, 2), Nal(0x68, 4, 3), Nal(0x65, 30'000, 4)}) {
    units.back().insert(units.back().end(), part.begin(), part.end());
  }
  units.push_back(Nal(0x41, 900, 5));
  units.push_back(Nal(0x65, 200'000, 6));
  units.push_back(Nal(0x41, 40, 7));
  // A few small units follow at a stream's pace: when the burst overflows
  // werift's socket up to its very last packet, only later packets show
  // werift the loss, and they must come while our history still holds it.
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < units.size() + 3; ++i) {
    std::this_thread::sleep_until(next);
    next += 33ms;
    const base::Bytes unit = i < units.size() ? units[i] : Nal(0x41, 40, 8);
    ASSERT_FALSE(track->WriteSample(unit, std::chrono::nanoseconds(33'333'333)));
  }
  std::optional<std::uint32_t> first_ts;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto frame = werift.Next("frame");
    ASSERT_TRUE(frame) << "frame " << i << " never arrived";
    base::Bytes want = units[i];
    if (want[4] == 0x09)
      want = base::Bytes(units[i].begin() + static_cast<long>(aud.size()), units[i].end());
    EXPECT_EQ(Base64Decode((*frame)["data"].get<std::string>()), want) << "frame " << i;
    const auto ts = (*frame)["timestamp"].get<std::uint32_t>();
    if (!first_ts) first_ts = ts;
    EXPECT_EQ(ts - *first_ts, 2999u * i);
  }
  werift.Send({{"t", "pli"}});
  werift.Send({{"t", "fir"}});
  werift.Send({{"t", "fir"}});
  std::vector<json> sent;
  for (int i = 0; i < 2; ++i) {
    auto m = werift.Next("fir-sent", 10s);
    ASSERT_TRUE(m) << "werift sent no FIR";
    sent.push_back(*m);
  }
  const std::uint32_t ssrc = OurSsrc(ours.pc->local_description());
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return plis > 0; })) << "werift's PLI never reached us";
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return firs.size() >= 2; }))
      << "werift's FIR never reached us";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(firs[i].ssrc, ssrc);
    EXPECT_EQ(sent[i]["ssrc"], ssrc);
    EXPECT_EQ(firs[i].seq, sent[i]["seq"]);
  }
  EXPECT_EQ(static_cast<std::uint8_t>(firs[1].seq - firs[0].seq), 1) << "FIR repeated, not new";
  EXPECT_TRUE(werift.Errors().empty()) << werift.Errors()[0];
}

// Access unit i of a longer stream: every 30th a key frame (SPS, PPS and an
// IDR of 30-60 KB), the others P frames of 1-10 KB; the bytes follow from i.
base::Bytes StreamUnit(std::size_t i) {
  const auto fill = static_cast<std::uint8_t>(i * 13 + 1);
  if (i % 30 != 0) return Nal(0x41, 1'000 + (i * 4'099) % 9'000, fill);
  base::Bytes unit;
  for (const auto& part :
       {Nal(0x67, 12, fill), Nal(0x68, 4, fill), Nal(0x65, 30'000 + (i * 7'919) % 30'000, fill)}) {
    unit.insert(unit.end(), part.begin(), part.end());
  }
  return unit;
}

// 10 % of the datagrams dropped each way, NACKs and retransmissions too:
// werift's NACKs, answered from our history, still give back at least 99 %
// of 300 access units byte for byte, and none with wrong bytes. Nothing can
// ask again for packets lost before the first one that arrives, nor notice
// that the very last one is missing, so a few small units, not counted,
// lead and trail the stream.
TEST(InteropMedia, WeriftCompleteFramesThroughTenPercentLoss) {
  constexpr std::size_t kLead = 5;
  constexpr std::size_t kUnits = 300;
  constexpr std::size_t kTrail = 5;
  constexpr auto kPace = 20ms;
  std::mutex mu;
  std::size_t nacks = 0;
  std::map<std::uint16_t, int> asked;  // seq -> times NACKed
  LossyRelay relay(0.10);
  Partner werift("werift_peer.mjs");
  ASSERT_TRUE(werift.ok());
  Ours ours(werift, &relay);
  TrackOptions options;
  options.rtcp_handler = [&](const RtcpPacket& p) {
    const auto* nack = std::get_if<TransportLayerNack>(&p);
    if (nack == nullptr) return;
    std::lock_guard l(mu);
    ++nacks;
    for (std::uint16_t seq : nack->LostSequenceNumbers()) ++asked[seq];
  };
  std::shared_ptr<LocalVideoTrack> track;
  OfferVideo(werift, ours, options, track);
  if (HasFatalFailure()) return;

  // Written at a steady pace so that retransmissions interleave with new
  // frames; each unit is known by its RTP timestamp.
  const auto started = std::chrono::steady_clock::now();
  std::map<std::uint32_t, std::size_t> unit_at;
  auto next = started;
  for (std::size_t k = 0; k < kLead + kUnits + kTrail; ++k) {
    std::this_thread::sleep_until(next);
    next += kPace;
    const bool counted = k >= kLead && k < kLead + kUnits;
    const base::Bytes unit =
        counted ? StreamUnit(k - kLead) : Nal(0x41, 300, static_cast<std::uint8_t>(k));
    ASSERT_FALSE(track->WriteSample(unit, kPace));
    unit_at[track->stats().rtp_timestamp] = k;
  }

  // The partner gives a gap up after 3 s: what is not back by then is lost.
  std::set<std::size_t> complete;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (complete.size() < kUnits && std::chrono::steady_clock::now() < deadline) {
    auto frame = werift.Next("frame", 1s);
    if (!frame) continue;
    const auto at = unit_at.find((*frame)["timestamp"].get<std::uint32_t>());
    ASSERT_NE(at, unit_at.end()) << "a frame we never wrote";
    if (at->second < kLead || at->second >= kLead + kUnits) continue;
    const std::size_t i = at->second - kLead;
    EXPECT_EQ(Base64Decode((*frame)["data"].get<std::string>()), StreamUnit(i)) << "unit " << i;
    EXPECT_TRUE(complete.insert(i).second) << "unit " << i << " twice";
  }
  const auto took = std::chrono::steady_clock::now() - started;

  werift.Send({{"t", "stats"}});
  const auto stats = werift.Next("stats", 5s);
  std::lock_guard l(mu);
  int requests = 0, again = 0;
  for (const auto& [seq, times] : asked) {
    requests += times;
    again += times > 1;
  }
  std::printf(
      "complete %zu/%zu in %.1f s; sent %u packets; relay dropped %llu passed %llu; "
      "%zu NACKs reached us asking %d times for %zu packets (%d more than once); werift: %s\n",
      complete.size(), kUnits, std::chrono::duration<double>(took).count(), track->stats().packets,
      static_cast<unsigned long long>(relay.dropped()),
      static_cast<unsigned long long>(relay.passed()), nacks, requests, asked.size(), again,
      stats ? stats->dump().c_str() : "no stats");
  EXPECT_GE(complete.size() * 100, kUnits * 99) << complete.size() << " complete";
  EXPECT_GT(relay.dropped(), relay.passed() / 20);
  EXPECT_GT(nacks, 0u);
  EXPECT_TRUE(werift.Errors().empty()) << werift.Errors()[0];
}

}  // namespace
}  // namespace rtc
