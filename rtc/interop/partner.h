// Test partners for the interop tests and benchmarks: independent WebRTC
// peers (werift, headless Chromium) run as child processes and driven over
// JSON lines (werift_peer.mjs, chromium_peer.mjs in this folder), a coturn
// relay on loopback, and (relay.h) the loopback sockets and a lossy UDP
// relay. POSIX only: tests and benchmarks, never the library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/interop/relay.h"
#include "rtc/peer_connection.h"

#ifndef RTC_INTEROP_DIR
#error "RTC_INTEROP_DIR names the folder of the partner scripts"
#endif

extern char** environ;

namespace rtc::interop {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Starts argv[0] (searched in PATH) with extra environment entries and the
// given descriptors as stdin/stdout (-1: /dev/null, stderr too for a
// silenced stdout).
inline pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int in,
                   int out, const char* dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (dir) posix_spawn_file_actions_addchdir_np(&fa, dir);
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A partner process: JSON lines in on its stdin, out on its stdout.
class Partner {
 public:
  Partner(const std::string& script, const std::vector<std::string>& env = {},
          const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argv = {"node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(std::move(argv), env, in[0], out[1], RTC_INTEROP_DIR);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Partner() {
    close(to_);
    // Its stdin closed, the script ends its partner and cleans up (Chromium's
    // profile folder); it is killed only when that takes too long.
    for (int i = 0; i < 40 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    Stop(pid_);
    reader_.join();
    close(from_);
  }

  void Send(const json& m) {
    const std::string line = m.dump() + "\n";
    std::lock_guard l(write_mu_);
    ok_ = write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ok_;
  }

  // Started, and every line written so far went out whole.
  bool ok() const { return pid_ > 0 && ok_; }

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

  // The next message for which match is true (others stay queued in order).
  std::optional<json> NextWhere(const std::function<bool(const json&)>& match,
                                std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    std::optional<json> found;
    cv_.wait_for(l, limit, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (match(*it)) {
          found = *it;
          inbox_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // The next "channel" announcement with this label.
  std::optional<json> NextChannel(const std::string& label) {
    std::unique_lock l(mu_);
    std::optional<json> found;
    cv_.wait_for(l, 30s, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if ((*it)["t"] == "channel" && (*it)["label"] == label) {
          found = *it;
          inbox_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Errors the partner reported so far.
  std::vector<std::string> Errors() {
    std::lock_guard l(mu_);
    std::vector<std::string> e;
    for (const json& m : inbox_) {
      if (m["t"] == "error") e.push_back(m.dump());
    }
    return e;
  }

  // Messages of these types are dropped as they come (chatty events a test
  // never reads).
  void Drop(std::vector<std::string> types) {
    std::lock_guard l(mu_);
    dropped_ = std::move(types);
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
          if (m.contains("t") && m["t"].is_string() &&
              std::find(dropped_.begin(), dropped_.end(), m["t"].get<std::string>()) !=
                  dropped_.end()) {
            continue;
          }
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
  bool ok_ = true;
  int to_ = -1, from_ = -1;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> inbox_;
  std::function<void(const json&)> on_candidate_;
  std::vector<std::string> dropped_;
  bool eof_ = false;
  std::thread reader_;
};

// coturn on 127.0.0.1 with one long-term user, relaying to loopback peers.
// ready() tells whether it answers.
class TurnServer {
 public:
  static constexpr const char* kUser = "ruvo";
  static constexpr const char* kPass = "segredo-de-teste";

  TurnServer() {
    char dir[] = "/tmp/rtc-turn-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    // A free listening port and a free window of relay ports; another test
    // could take one in between, which the readiness probe would show.
    const int probe = LoopbackUdpSocket();
    port_ = PortOf(probe);
    close(probe);
    std::mt19937 rng(std::random_device{}());
    std::uint16_t low = 0;
    for (int tries = 0; tries < 50 && low == 0; ++tries) {
      const auto base = static_cast<std::uint16_t>(20000 + rng() % 30000);
      bool free = true;
      for (std::uint16_t p = base; p < base + kRelayPorts && free; ++p) {
        const int s = LoopbackUdpSocket(p);
        free = s >= 0;
        if (s >= 0) close(s);
      }
      if (free) low = base;
    }
    if (low == 0) return;
    pid_ = Spawn(
        {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
         "--listening-port=" + std::to_string(port_), "--allow-loopback-peers", "--lt-cred-mech",
         std::string("--user=") + kUser + ":" + kPass, "--realm=ruvo.teste", "--no-cli", "--no-tls",
         "--no-dtls", "--min-port=" + std::to_string(low),
         "--max-port=" + std::to_string(low + kRelayPorts - 1), "--userdb=" + dir_ + "/turndb",
         "--pidfile=" + dir_ + "/pid", "--log-file=stdout", "--simple-log"},
        {}, -1, -1, nullptr);
    ready_ = WaitReady();
  }
  ~TurnServer() {
    Stop(pid_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  static constexpr std::uint16_t kRelayPorts = 40;

  // A STUN Binding request (RFC 8489 header, no attributes) answered.
  bool WaitReady() {
    const int s = LoopbackUdpSocket();
    const std::uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                  3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    const sockaddr_in to = Loopback(port_);
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
      sendto(s, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        std::uint8_t buf[1500];
        ok = recv(s, buf, sizeof buf, 0) >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
      }
    }
    close(s);
    return ok;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Our peer connection (loopback only) wired to a partner that answers our
// offers: our IPv4 loopback candidates go to it, its candidates come to us.
// Closed when this goes, which must be before the partner (its reader
// thread holds the connection).
struct WiredPeer {
  std::shared_ptr<PeerConnection> pc;  // null when it could not be made

  explicit WiredPeer(Partner& partner) {
    PeerConnectionConfig c;
    c.loopback_only = true;
    PeerConnection::Callbacks cb;
    cb.on_local_candidate = [&partner](std::string cand, std::string mid) {
      if (cand.empty()) return partner.Send({{"t", "end"}});
      const auto f = Fields(cand);
      if (f.size() < 8 || f[4] != "127.0.0.1") return;
      partner.Send({{"t", "candidate"}, {"candidate", cand}, {"mid", mid}});
    };
    auto made = PeerConnection::Create(c, cb);
    if (!made.ok()) return;
    pc = *made;
    partner.OnCandidate([p = pc](const json& m) {
      p->AddRemoteCandidate(m["candidate"].get<std::string>(), m.value("mid", "0"));
    });
  }
  ~WiredPeer() {
    if (pc) pc->Close();
  }
  WiredPeer(const WiredPeer&) = delete;
  WiredPeer& operator=(const WiredPeer&) = delete;

  // Our offer, the partner's answer applied. False when either failed.
  bool Offer(Partner& partner) {
    auto offer = pc->CreateOffer();
    if (!offer.ok() || pc->SetLocalDescription(SdpType::kOffer, *offer)) return false;
    partner.Send({{"t", "sdp"}, {"type", "offer"}, {"sdp", *offer}});
    auto answer = partner.Next("sdp");
    return answer &&
           !pc->SetRemoteDescription(SdpType::kAnswer, (*answer)["sdp"].get<std::string>());
  }
};

}  // namespace rtc::interop
