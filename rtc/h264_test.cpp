#include "rtc/h264.h"

#include <algorithm>
#include <random>
#include <utility>

#include <gtest/gtest.h>

namespace rtc {
namespace {

using base::Bytes;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSc4 = {0x00, 0x00, 0x00, 0x01};
const Bytes kSc3 = {0x00, 0x00, 0x01};
const Bytes kAud = {0x09, 0xF0};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40};  // NRI 3, type 7
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};                    // NRI 3, type 8
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};        // NRI 3, type 5
const Bytes kFiller = {0x0C, 0xFF, 0xFF};

// AUD, SPS, PPS (3-byte start code), IDR, filler.
const Bytes kSmallAu = Concat({kSc4, kAud, kSc4, kSps, kSc3, kPps, kSc4, kIdr, kSc3, kFiller});

// NAL unit of the type with pseudo-random bytes that never form a start code.
Bytes BigNal(std::uint8_t header, std::size_t size, std::uint32_t random_start) {
  std::mt19937 rng(random_start);
  Bytes nal(size);
  nal[0] = header;
  for (std::size_t i = 1; i < size; ++i) nal[i] = static_cast<std::uint8_t>(1 + rng() % 255);
  return nal;
}

// Where units start and end. A unit keeps the zero bytes it ends with,
// except one just before a start code (the first byte of a 4-byte code): a
// receiver puts 00 00 00 01 before each unit it gets, so this is the split
// under which an encrypted frame arrives whole. The cases marked * are where
// reading the zeros as trailing_zero_8bits would drop bytes.
TEST(H264Test, SplitAnnexBTable) {
  const struct {
    const char* what;
    Bytes stream;
    std::vector<Bytes> want;
  } cases[] = {
      {"both start codes, a leading byte ignored",
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0x00, 0x00, 0x01, 0x68, 0xBB},
       {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"a zero before a 4-byte start code stays*",
       {0x00, 0x00, 0x01, 0x67, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68},
       {{0x67, 0xAA, 0x00}, {0x68}}},
      {"zeros at the end stay*",
       {0x00, 0x00, 0x00, 0x01, 0x65, 0x0C, 0x00, 0x00},
       {{0x65, 0x0C, 0x00, 0x00}}},
      {"one zero before a start code goes with it",
       {0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x00, 0x01, 0x68},
       {{0x67}, {0x68}}},
      {"an empty unit between two start codes is skipped",
       {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x65},
       {{0x65}}},
      {"a start code that ends the stream gives nothing", {0x65, 0x00, 0x00, 0x01}, {}},
      {"no start code, no unit", {0x65, 0x01, 0x02}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> got;
    for (base::ByteView u : SplitAnnexB(c.stream)) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Long streams, start codes anywhere (the search takes 64 bytes at a time):
// the same units as a byte-by-byte split.
TEST(H264Test, SplitAnnexBFindsEveryStartCode) {
  const auto plain_split = [](const Bytes& s) {
    std::vector<std::pair<std::size_t, std::size_t>> units;  // offset, size
    std::vector<std::size_t> starts;                         // after each 00 00 01
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const bool last = k + 1 == starts.size();
      std::size_t end = last ? s.size() : starts[k + 1] - 3;
      if (!last && end > starts[k] && s[end - 1] == 0) --end;
      if (end > starts[k]) units.push_back({starts[k], end - starts[k]});
    }
    return units;
  };
  std::mt19937 rng(3);
  for (int one_in : {2, 8, 300, 5000}) {  // how often a byte is 0 or 1
    for (int i = 0; i < 200; ++i) {
      Bytes s(rng() % 3000);
      for (auto& x : s) {
        x = static_cast<std::uint8_t>(rng() % one_in == 0 ? rng() % 2 : 2 + rng() % 254);
      }
      std::vector<std::pair<std::size_t, std::size_t>> got;
      for (base::ByteView u : SplitAnnexB(s)) {
        got.push_back({static_cast<std::size_t>(u.data() - s.data()), u.size()});
      }
      ASSERT_EQ(got, plain_split(s)) << "one in " << one_in << ", stream " << i;
    }
  }
}

TEST(H264Test, PayloadsSmallAccessUnitAsStapAAndSingleUnits) {
  H264Payloader p;
  const auto out = p.Payload(1200, kSmallAu);
  const std::vector<Bytes> want = {
      {0x78,                                                  // STAP-A: F 0, NRI 3, type 24
       0x00, 0x07, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40,  // SPS
       0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80},                   // PPS
      {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF},                   // IDR, single NAL unit
  };
  EXPECT_EQ(out, want);
}

TEST(H264Test, StapAHeaderTakesOrOfFAndMaxNri) {
  H264Payloader p;
  const Bytes sps = {0x27, 0x01};  // F 0, NRI 1
  const Bytes pps = {0xC8, 0x02};  // F 1, NRI 2
  const auto out = p.Payload(1200, Concat({kSc4, sps, kSc4, pps, kSc4, kIdr}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Bytes{0xD8, 0x00, 0x02, 0x27, 0x01, 0x00, 0x02, 0xC8, 0x02}));
}

TEST(H264Test, ParameterSetsGoAloneWhenTheAggregateDoesNotFit) {
  {
    // 16-byte STAP-A over an MTU of 10: each unit fits on its own.
    H264Payloader p;
    EXPECT_EQ(p.Payload(10, kSmallAu), (std::vector<Bytes>{kSps, kPps, kIdr}));
  }
  {
    // MTU 6: the 7-byte SPS goes in two FU-A fragments of at most 4 bytes.
    H264Payloader p;
    const std::vector<Bytes> want = {
        {0x7C, 0x87, 0x42, 0xC0, 0x1F, 0x8C},  // FU indicator NRI 3 type 28; S, type 7
        {0x7C, 0x47, 0x8D, 0x40},              // E, type 7
        kPps,
        kIdr,
    };
    EXPECT_EQ(p.Payload(6, kSmallAu), want);
  }
}

TEST(H264Test, HoldsParameterSetsAcrossCalls) {
  H264Payloader p;
  const Bytes old_sps = {0x67, 0x11};
  EXPECT_TRUE(p.Payload(1200, Concat({kSc4, kAud, kSc4, old_sps, kSc4, kSps})).empty());
  EXPECT_TRUE(p.Payload(1200, Concat({kSc4, kPps})).empty());
  const Bytes slice = {0x41, 0x9A, 0x02};
  auto out = p.Payload(1200, Concat({kSc4, kAud, kSc4, slice}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Concat({{0x78, 0x00, 0x07}, kSps, {0x00, 0x04}, kPps}));  // the latest SPS
  EXPECT_EQ(out[1], slice);
  // Sent once, then gone.
  EXPECT_EQ(p.Payload(1200, Concat({kSc4, slice})), std::vector<Bytes>{slice});
}

TEST(H264Test, FragmentsLargeUnitInFuA) {
  constexpr std::size_t kMtu = 1200;
  const Bytes idr = BigNal(0x65, 200 * 1024, 7);
  H264Payloader p;
  const auto out = p.Payload(kMtu, Concat({kSc4, idr}));
  ASSERT_EQ(out.size(), (idr.size() - 1 + kMtu - 3) / (kMtu - 2));
  Bytes rebuilt = {0x65};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(out[i].size(), kMtu);
    ASSERT_GT(out[i].size(), 2u);
    EXPECT_EQ(out[i][0], 0x7C);
    const std::uint8_t want_header = 0x05 | (i == 0 ? 0x80 : 0) | (i + 1 == out.size() ? 0x40 : 0);
    EXPECT_EQ(out[i][1], want_header);
    rebuilt.insert(rebuilt.end(), out[i].begin() + 2, out[i].end());
  }
  EXPECT_EQ(rebuilt, idr);
}

// The views hand out the access unit's own bytes (slices single or in FU-A
// fragments) and, for parameter sets held from an earlier call, copies the
// payloader keeps until its next call; they read as the copied payloads.
TEST(H264Test, PayloadViewsReferToTheAccessUnit) {
  H264Payloader viewed, copied;
  std::vector<H264PayloadView> views;
  const Bytes sets = Concat({kSc4, kSps, kSc4, kPps});
  {
    const Bytes only_sets = sets;  // gone before the sets are sent
    viewed.Payload(1200, only_sets, views);
    EXPECT_TRUE(views.empty());
  }
  EXPECT_TRUE(copied.Payload(1200, sets).empty());
  const Bytes au = Concat({kSc4, BigNal(0x65, 3000, 3), kSc3, kAud, kSc4, kIdr});
  viewed.Payload(1200, au, views);
  const std::vector<Bytes> want = copied.Payload(1200, au);
  ASSERT_EQ(views.size(), want.size());
  ASSERT_EQ(views.size(), 5u);  // STAP-A, three fragments, the small IDR
  for (std::size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes got(views[i].size());
    views[i].CopyTo(got.data());
    EXPECT_EQ(got, want[i]);
    const bool inside = views[i].body.data() >= au.data() &&
                        views[i].body.data() + views[i].body.size() <= au.data() + au.size();
    EXPECT_EQ(inside, i > 0);
  }
  const Bytes next = Concat({kSc4, kIdr});
  viewed.Payload(1200, next, views);  // replaces what was there
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].head_size, 0u);
  EXPECT_TRUE(std::equal(views[0].body.begin(), views[0].body.end(), kIdr.begin(), kIdr.end()));
}

// Feeds payloads as consecutive packets, marker on the last.
std::vector<H264AccessUnit> Feed(H264Depacketizer& d, std::uint16_t& seq, std::uint32_t ts,
                                 const std::vector<Bytes>& payloads) {
  std::vector<H264AccessUnit> got;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto r = d.Push(seq++, ts, i + 1 == payloads.size(), payloads[i]);
    EXPECT_FALSE(r.dropped) << r.dropped.Text();
    for (auto& au : r.access_units) got.push_back(std::move(au));
  }
  return got;
}

TEST(H264Test, RoundTripRebuildsAccessUnitsWithoutDelimitersAndFiller) {
  const Bytes sei = {0x06, 0x05, 0x01, 0x80};
  const Bytes idr = BigNal(0x65, 60 * 1024, 1);
  const Bytes slice = BigNal(0x41, 3000, 2);
  const Bytes small_slice = {0x41, 0x9A, 0x02};
  struct Frame {
    Bytes input, want;
  };
  const std::vector<Frame> frames = {
      {Concat({kSc4, kAud, kSc4, kSps, kSc3, kPps, kSc3, sei, kSc4, idr, kSc3, kFiller}),
       Concat({kSc4, kSps, kSc4, kPps, kSc4, sei, kSc4, idr})},
      {Concat({kSc4, kAud, kSc3, slice, kSc4, small_slice}),
       Concat({kSc4, slice, kSc4, small_slice})},
      {Concat({kSc3, small_slice}), Concat({kSc4, small_slice})},
  };
  H264Payloader p;
  H264Depacketizer d;
  std::uint16_t seq = 65530;  // wraps during the first frame
  std::uint32_t ts = 90000;
  for (int round = 0; round < 2; ++round) {
    for (const Frame& f : frames) {
      const auto got = Feed(d, seq, ts, p.Payload(1200, f.input));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].timestamp, ts);
      EXPECT_EQ(got[0].annexb, f.want);
      ts += 3000;
    }
  }
}

// Three access units of FU-A fragments, as the payloader makes them.
struct LossFixture {
  H264Payloader p;
  std::vector<std::vector<Bytes>> frames;
  std::vector<Bytes> wants;
  LossFixture() {
    for (std::uint32_t i = 0; i < 3; ++i) {
      const Bytes nal = BigNal(0x41, 3000, 10 + i);
      frames.push_back(p.Payload(1200, Concat({kSc4, nal})));
      wants.push_back(Concat({kSc4, nal}));
    }
  }
};

TEST(H264Test, LossDropsOnlyTheAccessUnitsItTouches) {
  struct Case {
    const char* name;
    std::size_t frame, packet;  // the packet lost
    std::vector<bool> emitted;  // per frame
  };
  const Case cases[] = {
      {"middle fragment", 1, 1, {true, false, true}},
      {"first fragment", 1, 0, {true, false, true}},
      // The next frame starts clean: the one lost packet was this frame's end.
      {"last fragment", 1, 2, {true, false, true}},
      {"last fragment of the first frame", 0, 2, {false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossFixture f;
    H264Depacketizer d;
    std::uint16_t seq = 100;
    std::vector<bool> emitted(3, false);
    bool saw_loss = false;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& pkts = f.frames[i];
      ASSERT_EQ(pkts.size(), 3u);
      for (std::size_t k = 0; k < pkts.size(); ++k) {
        const std::uint16_t s = seq++;
        if (i == c.frame && k == c.packet) continue;
        auto r = d.Push(s, 1000 * static_cast<std::uint32_t>(i), k + 1 == pkts.size(), pkts[k]);
        if (r.dropped) {
          EXPECT_TRUE(r.dropped.Is(ErrH264Loss));
          saw_loss = true;
        }
        for (const auto& au : r.access_units) {
          const std::size_t which = au.timestamp / 1000;
          EXPECT_EQ(au.annexb, f.wants[which]);
          emitted[which] = true;
        }
      }
    }
    EXPECT_TRUE(saw_loss);
    EXPECT_EQ(emitted, c.emitted);
  }
}

TEST(H264Test, LossBeforeAnAccessUnitDropsIt) {
  // The previous unit ended with its marker; the gap may have been the start
  // of the next one.
  LossFixture f;
  H264Depacketizer d;
  std::uint16_t seq = 0;
  ASSERT_EQ(Feed(d, seq, 0, f.frames[0]).size(), 1u);
  seq += 2;
  const auto r = d.Push(seq, 1000, true, Concat({kIdr}));
  EXPECT_TRUE(r.dropped.Is(ErrH264Loss));
  EXPECT_TRUE(r.access_units.empty());
  ++seq;
  EXPECT_EQ(Feed(d, seq, 2000, f.frames[2]).size(), 1u);
}

TEST(H264Test, DepacketizerRejectsMalformedPayloads) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // one access unit, marker on the last
    base::Error want;
  };
  const Case cases[] = {
      {"empty", {{}}, ErrH264Malformed},
      {"STAP-A without units", {{0x78}}, ErrH264Malformed},
      {"STAP-A size past the end", {{0x78, 0x00, 0x05, 0x67, 0x42}}, ErrH264Malformed},
      {"STAP-A half a size", {{0x78, 0x00, 0x01, 0x67, 0x00}}, ErrH264Malformed},
      {"STAP-A zero size", {{0x78, 0x00, 0x00}}, ErrH264Malformed},
      {"FU-A without header", {{0x7C}}, ErrH264Malformed},
      {"FU-A without start", {{0x7C, 0x05, 0x01}, {0x7C, 0x45, 0x02}}, ErrH264Malformed},
      {"FU-A start and end", {{0x7C, 0xC5, 0x01}}, ErrH264Malformed},
      {"FU-A type changes", {{0x7C, 0x85, 0x01}, {0x7C, 0x41, 0x02}}, ErrH264Malformed},
      {"FU-A interrupted", {{0x7C, 0x85, 0x01}, kIdr}, ErrH264Malformed},
      {"FU-A open at the marker", {{0x7C, 0x85, 0x01}, {0x7C, 0x05, 0x02}}, ErrH264Malformed},
      {"FU-A started twice", {{0x7C, 0x85, 0x01}, {0x7C, 0x85, 0x02}}, ErrH264Malformed},
      {"STAP-B", {{0x79, 0x00, 0x00, 0x00, 0x01, 0x65}}, ErrH264Unsupported},
      {"FU-B", {{0x7D, 0x85, 0x00, 0x00, 0x01}}, ErrH264Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    std::uint16_t seq = 7;
    base::Error got;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      auto r = d.Push(seq++, 1, i + 1 == c.payloads.size(), c.payloads[i]);
      EXPECT_TRUE(r.access_units.empty());
      if (r.dropped) got = r.dropped;
    }
    EXPECT_TRUE(got.Is(c.want)) << got.Text();
    // The next access unit comes through.
    auto r = d.Push(seq, 2, true, kIdr);
    ASSERT_EQ(r.access_units.size(), 1u);
    EXPECT_EQ(r.access_units[0].annexb, Concat({kSc4, kIdr}));
  }
}

TEST(H264Test, EndsAnAccessUnitWithoutMarkerAtTheNextTimestamp) {
  H264Depacketizer d;
  EXPECT_TRUE(d.Push(1, 10, false, kSps).access_units.empty());
  EXPECT_TRUE(d.Push(1, 10, false, kPps).access_units.empty());  // duplicate: ignored
  EXPECT_TRUE(d.Push(0, 10, false, kPps).access_units.empty());  // late: ignored
  auto r = d.Push(2, 20, true, kIdr);
  EXPECT_FALSE(r.dropped);
  ASSERT_EQ(r.access_units.size(), 2u);
  EXPECT_EQ(r.access_units[0].timestamp, 10u);
  EXPECT_EQ(r.access_units[0].annexb, Concat({kSc4, kSps}));
  EXPECT_EQ(r.access_units[1].timestamp, 20u);
  EXPECT_EQ(r.access_units[1].annexb, Concat({kSc4, kIdr}));
}

TEST(H264Test, SequenceRestartCountsAsAGap) {
  H264Depacketizer d;
  ASSERT_EQ(d.Push(50000, 10, true, kIdr).access_units.size(), 1u);
  // Far behind: not a late packet but new numbering; the gap drops this unit.
  auto r = d.Push(1000, 20, true, kIdr);
  EXPECT_TRUE(r.dropped.Is(ErrH264Loss));
  EXPECT_TRUE(r.access_units.empty());
  r = d.Push(1001, 30, true, kIdr);
  ASSERT_EQ(r.access_units.size(), 1u);
  EXPECT_EQ(r.access_units[0].timestamp, 30u);
}

TEST(H264Test, SurvivesHostileInput) {
  std::mt19937 rng(99);
  H264Depacketizer d;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  const std::uint8_t interesting[] = {0x78, 0x7C, 0x65, 0x41, 0x79, 0x7D, 0x00, 0x1F, 0x7A};
  std::size_t emitted = 0;
  for (int i = 0; i < 50000; ++i) {
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (!b.empty() && rng() % 2) b[0] = interesting[rng() % std::size(interesting)];
    if (b.size() > 1 && b[0] == 0x7C && rng() % 2)
      b[1] = static_cast<std::uint8_t>((b[1] & 0xC0) | 0x01);
    seq = static_cast<std::uint16_t>(seq + (rng() % 20 == 0 ? rng() : 1));
    if (rng() % 8 == 0) ts += 3000;
    auto r = d.Push(seq, ts, rng() % 4 == 0, b);
    for (const auto& au : r.access_units) {
      ASSERT_GE(au.annexb.size(), 5u);
      EXPECT_EQ(Bytes(au.annexb.begin(), au.annexb.begin() + 4), kSc4);
      ++emitted;
    }
  }
  EXPECT_GT(emitted, 0u);

  // Random Annex B streams: every payload within the MTU.
  H264Payloader p;
  for (int i = 0; i < 2000; ++i) {
    Bytes b(rng() % 3000);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 2 : rng());
    const std::size_t mtu = rng() % 200;
    for (const Bytes& payload : p.Payload(mtu, b)) {
      ASSERT_LE(payload.size(), mtu);
      ASSERT_FALSE(payload.empty());
    }
  }
}

}  // namespace
}  // namespace rtc
