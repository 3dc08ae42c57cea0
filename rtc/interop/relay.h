// Loopback UDP helpers and a lossy UDP relay for the tests and benchmarks of
// the peer connection: portable (POSIX sockets or Winsock), so the same tests
// run on Windows. Tests and benchmarks only, never the library.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rtc::interop {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
inline void CloseSocket(NativeSocket s) { close(s); }
#endif

inline NativeSocket LoopbackUdpSocket(std::uint16_t port = 0) {
#ifdef _WIN32
  // Winsock wants its start-up before the first socket; once per process.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
  const NativeSocket s = socket(AF_INET, SOCK_DGRAM, 0);
#else
  const NativeSocket s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
  if (s == kNoSocket) return kNoSocket;
  // Room for a key frame's burst while the relay thread is not scheduled.
  const int buffer = 4 * 1024 * 1024;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  return s;
}

inline std::uint16_t PortOf(NativeSocket s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP relay between our peer and the partner that drops a share of the
// datagrams in each direction. Each side is given the relay's address in
// place of the other's candidate: `ours_side` faces our peer, `their_side`
// the partner.
class LossyRelay {
 public:
  explicit LossyRelay(double loss) : loss_(loss) {
    ours_side_ = LoopbackUdpSocket();
    their_side_ = LoopbackUdpSocket();
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    CloseSocket(ours_side_);
    CloseSocket(their_side_);
  }

  std::uint16_t ours_side_port() const { return PortOf(ours_side_); }
  std::uint16_t their_side_port() const { return PortOf(their_side_); }
  void SetOurPort(std::uint16_t p) { our_port_ = p; }
  void SetTheirPort(std::uint16_t p) { their_port_ = p; }
  // 1: nothing passes any more (a peer that vanished).
  void SetLoss(double loss) { loss_ = loss; }
  // Drops the next n RTP packets (not RTCP, STUN or DTLS) from our side.
  void DropRtp(int n) { drop_rtp_ = n; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t passed() const { return passed_; }

 private:
#ifdef _WIN32
  using PollFd = WSAPOLLFD;
  static int Poll(PollFd* p, unsigned n, int ms) { return WSAPoll(p, n, ms); }
#else
  using PollFd = pollfd;
  static int Poll(PollFd* p, unsigned n, int ms) { return poll(p, n, ms); }
#endif

  void Run() {
    std::mt19937 rng(20261215);  // the same losses every run
    std::uniform_real_distribution<double> coin(0, 1);
    std::vector<char> buf(65536);
    while (!stop_) {
      PollFd p[2] = {{ours_side_, POLLIN, 0}, {their_side_, POLLIN, 0}};
      if (Poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const auto n = recv(p[i].fd, buf.data(), static_cast<int>(buf.size()), 0);
        // From our peer: out through the partner's side, and back.
        const std::uint16_t port = i == 0 ? their_port_.load() : our_port_.load();
        if (n <= 0 || port == 0) continue;
        const auto b0 = static_cast<std::uint8_t>(buf[0]);
        const auto b1 = static_cast<std::uint8_t>(buf[1]);
        const bool rtp =
            i == 0 && n >= 2 && b0 >= 128 && b0 <= 191 && !((b1 & 0x7f) >= 64 && (b1 & 0x7f) <= 95);
        if (rtp && drop_rtp_ > 0) {
          --drop_rtp_;
          ++dropped_;
          continue;
        }
        if (coin(rng) < loss_) {
          ++dropped_;
          continue;
        }
        ++passed_;
        const sockaddr_in to = Loopback(port);
        sendto(i == 0 ? their_side_ : ours_side_, buf.data(), static_cast<int>(n), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  }

  std::atomic<double> loss_;
  NativeSocket ours_side_ = kNoSocket, their_side_ = kNoSocket;
  std::atomic<std::uint16_t> our_port_{0}, their_port_{0};
  std::atomic<std::uint64_t> dropped_{0}, passed_{0};
  std::atomic<int> drop_rtp_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The fields of a candidate line ("candidate:f 1 udp prio ip port typ ...").
inline std::vector<std::string> Fields(const std::string& candidate) {
  std::istringstream in(candidate);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

inline std::string WithPort(const std::string& candidate, std::uint16_t port) {
  std::vector<std::string> f = Fields(candidate);
  f[5] = std::to_string(port);
  std::string out;
  for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace rtc::interop
