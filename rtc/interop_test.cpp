// Our peer connection against independent implementations, started by the
// test as black boxes and driven over JSON lines (rtc/interop/*.mjs). Only
// loopback candidates are exchanged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection.h"

extern char** environ;

namespace rtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A partner process: JSON lines in on its stdin, out on its stdout.
class Partner {
 public:
  explicit Partner(const std::string& script) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, RTC_INTEROP_DIR);
    std::string node = "node", path = script;
    char* argv[] = {node.data(), path.data(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Partner() {
    close(to_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reader_.join();
    close(from_);
  }

  void Send(const json& m) {
    const std::string line = m.dump() + "\n";
    std::lock_guard l(write_mu_);
    EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next message of type t (others of that type stay queued in order).
  std::optional<json> Next(const std::string& t, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    std::optional<json> found;
    cv_.wait_for(l, limit, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if ((*it)["t"] == t) {
          found = *it;
          inbox_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Trickled candidates go here, on the reader thread, instead of the inbox.
  void OnCandidate(std::function<void(const json&)> f) {
    std::lock_guard l(mu_);
    on_candidate_ = std::move(f);
  }

 private:
  void Read() {
    std::string buf;
    char c[4096];
    for (;;) {
      const ssize_t n = read(from_, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, static_cast<std::size_t>(n));
      for (std::size_t at; (at = buf.find('\n')) != std::string::npos;) {
        json m = json::parse(buf.substr(0, at), nullptr, false);
        buf.erase(0, at + 1);
        if (m.is_discarded()) continue;
        std::function<void(const json&)> f;
        {
          std::lock_guard l(mu_);
          if (m["t"] != "candidate" || !on_candidate_) {
            inbox_.push_back(std::move(m));
            cv_.notify_all();
            continue;
          }
          f = on_candidate_;
        }
        f(m);
      }
    }
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> inbox_;
  std::function<void(const json&)> on_candidate_;
  bool eof_ = false;
  std::thread reader_;
};

// The payload werift and the page send: seq in the first 4 bytes, then a
// pattern.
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

// Messages one channel received, in order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Bytes> got;
  bool open = false;
  void Add(base::Bytes b) {
    std::lock_guard l(mu);
    got.push_back(std::move(b));
    cv.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
  DataChannel::Callbacks Callbacks() {
    DataChannel::Callbacks cb;
    cb.on_open = [this] {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    };
    cb.on_message = [this](DataChannel::Message m) { Add(std::move(m.data)); };
    return cb;
  }
};

struct Ours {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<DataChannel>> remote;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes;

  explicit Ours(Partner& partner) {
    PeerConnectionConfig c;
    c.loopback_only = true;
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = [&partner](std::string cand, std::string mid) {
      if (cand.empty()) return partner.Send({{"t", "end"}});
      // IPv4 loopback only: werift listens on 127.0.0.1.
      if (cand.find(" 127.0.0.1 ") == std::string::npos) return;
      partner.Send({{"t", "candidate"}, {"candidate", cand}, {"mid", mid}});
    };
    cb.on_data_channel = [this](std::shared_ptr<DataChannel> ch) {
      auto box = std::make_shared<Inbox>();
      ch->SetCallbacks(box->Callbacks());
      std::lock_guard l(mu);
      inboxes[ch->label()] = box;
      remote.push_back(ch);
      cv.notify_all();
    };
    auto made = PeerConnection::Create(c, cb);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    pc = *made;
    partner.OnCandidate([this](const json& m) {
      pc->AddRemoteCandidate(m["candidate"].get<std::string>(), m.value("mid", "0"));
    });
  }
  ~Ours() { pc->Close(); }

  std::shared_ptr<Inbox> WaitChannel(const std::string& label) {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return inboxes.count(label) != 0; });
    return inboxes.count(label) ? inboxes[label] : nullptr;
  }
};

// Sizes that cross fragment and record limits, up to 16 KiB.
const std::size_t kSizes[] = {1, 100, 1199, 1200, 4000, 9000, 16384};

TEST(Interop, WeriftAnswersOurOfferAndEchoes1000Messages) {
  Partner werift("werift_peer.mjs");
  Ours ours(werift);
  auto box = std::make_shared<Inbox>();
  DataChannelInit init;
  init.label = "eco";
  auto ch = ours.pc->CreateDataChannel(init, box->Callbacks());
  ASSERT_TRUE(ch.ok());

  auto offer = ours.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(ours.pc->SetLocalDescription(SdpType::kOffer, *offer));
  werift.Send({{"t", "sdp"}, {"type", "offer"}, {"sdp", *offer}});
  auto answer = werift.Next("sdp");
  ASSERT_TRUE(answer) << "werift gave no answer";
  ASSERT_FALSE(
      ours.pc->SetRemoteDescription(SdpType::kAnswer, (*answer)["sdp"].get<std::string>()));
  {
    std::unique_lock l(box->mu);
    ASSERT_TRUE(box->cv.wait_for(l, 30s, [&] { return box->open; })) << "channel never opened";
  }
  std::vector<base::Bytes> sent;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    sent.push_back(Payload(i, kSizes[i % std::size(kSizes)]));
    ASSERT_FALSE((*ch)->SendBinary(sent.back()));
  }
  ASSERT_TRUE(box->WaitFor(1000)) << box->got.size() << " echoes";
  std::lock_guard l(box->mu);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(box->got[i], sent[i]) << i;
}

}  // namespace
}  // namespace rtc
