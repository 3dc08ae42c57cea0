// CPU cost of sending screen video the way the agent does: a 1920x1080
// H.264 stream at 30 fps and 4 Mbit/s written sample by sample, at real pace,
// into a LocalVideoTrack of one of our peer connections, received by werift
// (a separate Node process) over 127.0.0.1. The access units are built
// beforehand (pattern bytes, no encoder): a key frame with SPS and PPS every
// 60 frames, P frames between, 1 000 000 bytes per 2-second group.
//
// The window is kWindow of sending. "cpu_pct" is this process's CPU time
// (getrusage, user + system) over the window as a share of one core: the
// writing thread (payloader, RTP, NACK history, SRTP, hand-over of each
// packet), the peer connection's threads (the socket sends, sender
// reports, RTCP from werift, NACK answers, ICE consent, SCTP timers) and the
// thread that reads werift's JSON reports of the frames it rebuilt. The last is test harness, so it
// is also shown alone ("harness_pct") and left out of "ours_pct" = "writer_pct" + "network_pct";
// "writesample_pct" is the writer's time inside WriteSample
// ("writesample_us" per frame). "node_pct" is werift's process. The
// dummy run keeps everything but the WriteSample calls: what the connection
// and harness cost with nothing sent. Goal: cpu_pct <= 5.
//
// Per-thread figures come from /proc (this file, like the partner, is for
// Linux test machines only).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "rtc/interop/partner.h"
#include "rtc/peer_connection.h"
#include "rtc/track.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr std::chrono::nanoseconds kFramePeriod(1'000'000'000 / kFps);
constexpr std::size_t kBitsPerSecond = 4'000'000;
constexpr std::size_t kGop = 60;  // frames from one key frame to the next
constexpr std::size_t kKeyFrameSize = 150'000;
constexpr auto kWindow = 8s;
static_assert((kWindow * kFps / 1s) % kGop == 0, "the window holds whole groups");

// A NAL unit after a 4-byte start code: the header byte, then pattern
// bytes in which 0 never appears, so no start code is emulated.
void AppendNal(base::Bytes& au, std::uint8_t header, std::size_t size, std::uint8_t fill) {
  const std::uint8_t start[] = {0, 0, 0, 1};
  au.insert(au.end(), std::begin(start), std::end(start));
  au.push_back(header);
  for (std::size_t i = 1; i < size; ++i) {
    const auto v = static_cast<std::uint8_t>(fill + i * 7 + (i >> 8));
    au.push_back(v == 0 ? 0x55 : v);
  }
}

// One group of pictures: the key frame (delimiter, SPS, PPS, IDR slice) and
// kGop - 1 P frames (delimiter, slice) of sizes varying by up to a quarter
// around their mean; kBitsPerSecond on average at kFps.
std::vector<base::Bytes> MakeGop() {
  const std::size_t total = kBitsPerSecond / 8 * kGop / kFps;
  const std::size_t p_mean = (total - kKeyFrameSize) / (kGop - 1);
  std::vector<base::Bytes> gop(kGop);
  std::size_t left = total;
  for (std::size_t i = 0; i < kGop; ++i) {
    base::Bytes& au = gop[i];
    const auto fill = static_cast<std::uint8_t>(i * 13 + 1);
    AppendNal(au, 0x09, 2, 0xF0);  // access unit delimiter
    std::size_t size = 0;
    if (i == 0) {
      AppendNal(au, 0x67, 14, fill);  // SPS
      AppendNal(au, 0x68, 5, fill);   // PPS
      size = kKeyFrameSize - au.size() - 4;
    } else if (i + 1 == kGop) {
      size = left - au.size() - 4;  // the group's total comes out exact
    } else {
      const std::size_t swing = (i * 37) % 51;  // 0..50
      size = p_mean * (75 + swing) / 100 - au.size() - 4;
    }
    AppendNal(au, i == 0 ? 0x65 : 0x41, size, fill);
    left -= au.size();
  }
  return gop;
}

// CPU time of one of our threads, from the scheduler's nanosecond count.
double ThreadCpuSeconds(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  f >> ns;
  return static_cast<double>(ns) / 1e9;
}

std::set<int> Threads() {
  std::set<int> tids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    tids.insert(std::stoi(e.path().filename().string()));
  }
  return tids;
}

double ThisThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Our child processes (werift's node), from every thread's children list.
std::vector<int> Children() {
  std::vector<int> pids;
  for (int tid : Threads()) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/children");
    for (int pid; f >> pid;) pids.push_back(pid);
  }
  return pids;
}

// User + system time of a whole process, all its threads; 0 when gone.
double ProcessCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields 3..13 (state to cmajflt), then utime and stime.
  for (int i = 3; i <= 13; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds so far: the whole process, by group of threads, and werift.
struct CpuSnapshot {
  double process = 0;
  double writer = 0;
  double network = 0;
  double harness = 0;
  double node = 0;
};

struct ThreadGroups {
  int writer = 0;
  std::set<int> harness;  // the partner's reader
  std::vector<int> node_pids;

  CpuSnapshot Take() const {
    CpuSnapshot s;
    s.process = ProcessCpuSeconds();
    for (int tid : Threads()) {
      const double t = ThreadCpuSeconds(tid);
      if (tid == writer) {
        s.writer += t;
      } else if (harness.count(tid) != 0) {
        s.harness += t;
      } else {
        s.network += t;
      }
    }
    for (int pid : node_pids) s.node += ProcessCpuSeconds(pid);
    return s;
  }
};

void BM_VideoSendCpu(benchmark::State& state, bool send) {
  using rtc::interop::json;
  const std::vector<base::Bytes> gop = MakeGop();
  ThreadGroups groups;
  groups.writer = static_cast<int>(gettid());
  const std::set<int> before_partner = Threads();
  rtc::interop::Partner werift("werift_peer.mjs");
  if (!werift.ok()) return state.SkipWithError("werift partner did not start");
  for (int tid : Threads()) {
    if (before_partner.count(tid) == 0) groups.harness.insert(tid);
  }
  groups.node_pids = Children();

  rtc::interop::WiredPeer ours(werift);
  if (!ours.pc) return state.SkipWithError("peer connection not created");
  std::shared_ptr<rtc::PeerConnection> pc = ours.pc;
  auto track = rtc::LocalVideoTrack::New(rtc::H264ConstrainedBaseline(), {});
  if (!track.ok() || pc->AddTrack(*track)) return state.SkipWithError("track not added");
  if (!ours.Offer(werift)) return state.SkipWithError("no answer from werift");
  const auto bind_deadline = Clock::now() + 30s;
  while (!(*track)->bound() && Clock::now() < bind_deadline) std::this_thread::sleep_for(10ms);
  if (!(*track)->bound()) return state.SkipWithError("werift did not take our video");
  // Settled: the handshakes' work stays out of the window.
  std::this_thread::sleep_for(500ms);

  std::size_t frames = 0, errors = 0;
  double in_write = 0;  // CPU seconds inside WriteSample
  CpuSnapshot used;
  double seconds = 0;
  for (auto _ : state) {
    const CpuSnapshot s0 = groups.Take();
    const auto start = Clock::now();
    // Whole groups (the window is a multiple of 2 s): the last frame is a
    // small P frame, not a key frame whose tail werift could lose unseen.
    const std::size_t count = static_cast<std::size_t>(kWindow / kFramePeriod);
    for (std::size_t n = 0; n < count; ++n) {
      std::this_thread::sleep_until(start + n * kFramePeriod);
      if (!send) continue;
      const double t0 = ThisThreadCpuSeconds();
      if ((*track)->WriteSample(gop[frames % kGop], kFramePeriod)) ++errors;
      in_write += ThisThreadCpuSeconds() - t0;
      ++frames;
    }
    std::this_thread::sleep_until(start + kWindow);
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuSnapshot s1 = groups.Take();
    state.SetIterationTime(window);
    seconds += window;
    used.process += s1.process - s0.process;
    used.writer += s1.writer - s0.writer;
    used.network += s1.network - s0.network;
    used.harness += s1.harness - s0.harness;
    used.node += s1.node - s0.node;
  }

  // What werift rebuilt (late ones get a moment to arrive).
  std::size_t received = 0;
  while (received < frames && werift.Next("frame", frames == 0 ? 0s : 2s)) ++received;
  const rtc::LocalVideoTrack::SendStats st = (*track)->stats();

  const auto pct = [&](double cpu) { return seconds > 0 ? 100 * cpu / seconds : 0; };
  state.counters["cpu_pct"] = pct(used.process);
  state.counters["ours_pct"] = pct(used.writer + used.network);
  state.counters["writer_pct"] = pct(used.writer);
  state.counters["writesample_pct"] = pct(in_write);
  state.counters["writesample_us"] = frames > 0 ? in_write / static_cast<double>(frames) * 1e6 : 0;
  state.counters["network_pct"] = pct(used.network);
  state.counters["harness_pct"] = pct(used.harness);
  state.counters["node_pct"] = pct(used.node);
  state.counters["goal_cpu_pct"] = 5;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["frames_werift"] = static_cast<double>(received);
  state.counters["packets"] = st.packets;
  state.counters["Mbit_s"] = seconds > 0 ? st.octets * 8.0 / seconds / 1e6 : 0;
  state.counters["write_errors"] = static_cast<double>(errors);
  const auto werift_errors = werift.Errors();
  if (!werift_errors.empty()) state.SetLabel("werift: " + werift_errors.front());
}
BENCHMARK_CAPTURE(BM_VideoSendCpu, h264_1080p30_4mbps, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_VideoSendCpu, dummy, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
