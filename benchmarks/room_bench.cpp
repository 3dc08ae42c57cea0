// The room client against the bench's room server on loopback: joining until
// the first reliable packet reaches a participant, a dropped signal socket
// resumed until data flows again, and the throughput of photo-sized pieces.
// Per-run figures go out as counters (median, min, max) beside the goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "roomclient/room.h"
#include "roomclient/testing/bench.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using roomclient::testing::Bench;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(benchmark::State& state, const std::vector<double>& runs, const char* unit,
            double goal) {
  state.counters[std::string("median_") + unit] = Median(runs);
  state.counters[std::string("min_") + unit] = *std::min_element(runs.begin(), runs.end());
  state.counters[std::string("max_") + unit] = *std::max_element(runs.begin(), runs.end());
  state.counters[std::string("goal_") + unit] = goal;
}

roomclient::JoinOptions Loopback() {
  roomclient::JoinOptions o;
  o.LoopbackOnly = true;
  return o;
}

base::Error Send(roomclient::Room& room, const base::Bytes& payload) {
  return room.GetLocalParticipant()->PublishDataPacketCtx(
      base::Context::Background(), roomclient::UserDataPacket{payload, "tela"},
      {roomclient::WithDataPublishReliable(true),
       roomclient::WithDataPublishDestination({"fone"})});
}

// The agent in a room with the virtual participant "fone", a first packet
// through; none when that fails.
std::shared_ptr<roomclient::Room> JoinedWithFone(Bench& bench, roomclient::RoomCallback cb = {}) {
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  auto room = roomclient::ConnectToRoomWithToken(bench.url(), bench.Token("agente"), std::move(cb),
                                                 Loopback());
  if (!room.ok() || Send(**room, base::Bytes(100, 7)) || !bench.Next("data")) return nullptr;
  return *room;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ConnectToRoomWithToken until a reliable packet sent right after reaches a
// virtual participant.
void BM_JoinToFirstPacket(benchmark::State& state) {
  Bench bench;
  bench.Call({{"t", "virtual_join"}, {"room", "sala"}, {"identity", "fone"}});
  std::vector<double> runs;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      const std::string token = bench.Token("agente" + std::to_string(i));
      const auto start = Clock::now();
      auto room = roomclient::ConnectToRoomWithToken(bench.url(), token, {}, Loopback());
      if (!room.ok() || Send(**room, base::Bytes(100, 7)) || !bench.Next("data")) {
        state.SkipWithError("join or first packet failed");
        return;
      }
      runs.push_back(Ms(Clock::now() - start));
      (*room)->DisconnectWithReason(roomclient::DisconnectReason::CLIENT_INITIATED);
    }
    state.SetIterationTime(Median(runs) / 1000);
  }
  Report(state, runs, "ms", 150);
}
BENCHMARK(BM_JoinToFirstPacket)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The signal socket dropped by the server, resumed, and a reliable packet
// through again.
void BM_ResumeToData(benchmark::State& state) {
  Bench bench;
  std::atomic<int> resumed{0};
  roomclient::RoomCallback cb;
  cb.OnReconnected = [&] { ++resumed; };
  auto room = JoinedWithFone(bench, std::move(cb));
  if (!room) {
    state.SkipWithError("join failed");
    return;
  }
  std::vector<double> runs;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      bench.Call({{"t", "drop_signal"}, {"identity", "agente"}});
      // Data sent while the signal is down still rides the peer connection;
      // wait for the resume itself before sending.
      if (!bench.Next("resumed", 10s)) {
        state.SkipWithError("no resume");
        return;
      }
      if (base::Error e = Send(*room, base::Bytes(100, 7)); e) {
        state.SkipWithError(("send after resume failed: " + e.Text()).c_str());
        return;
      }
      if (!bench.Next("data")) {
        state.SkipWithError("data lost after resume");
        return;
      }
      runs.push_back(Ms(Clock::now() - start));
      // The next drop only once the client has finished this resume (its
      // ICE restart rides the signal connection): a drop in the middle of
      // it is another story, a full reconnect.
      for (int w = 0; w < 2000 && resumed < i + 1; ++w) std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(Median(runs) / 1000);
  }
  Report(state, runs, "ms", 300);
  room->DisconnectWithReason(roomclient::DisconnectReason::CLIENT_INITIATED);
}
BENCHMARK(BM_ResumeToData)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reliable 14 000-byte packets (a photo piece) to a virtual participant
// through the server, until the server has reported every one.
void BM_PhotoPieceThroughput(benchmark::State& state) {
  Bench bench;
  auto room = JoinedWithFone(bench);
  if (!room) {
    state.SkipWithError("join failed");
    return;
  }
  constexpr int kPieces = 600;
  const base::Bytes piece(14000, 0x5a);
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kPieces; ++i) {
      if (Send(*room, piece)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    for (int i = 0; i < kPieces; ++i) {
      if (!bench.Next("data")) {
        state.SkipWithError("piece lost");
        return;
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    runs.push_back(kPieces * 14000 * 8 / s / 1e6);
    state.SetIterationTime(s);
  }
  Report(state, runs, "Mbit_s", 50);
  room->DisconnectWithReason(roomclient::DisconnectReason::CLIENT_INITIATED);
}
BENCHMARK(BM_PhotoPieceThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
