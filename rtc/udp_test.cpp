/*
 * Runs the interface list and the UDP sockets against the machine's real loopback interface. The
 * traffic test drives the io_context on a second thread, gathers datagrams in a vector guarded by
 * a mutex and waits on a condition variable; the bind test stays on one thread and runs the
 * context only at the end. Port 0 in the shared address leaves the choice of port to the system.
 */
#include "rtc/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "rtc/net.h"

namespace rtc {
namespace {

const Address kLoopback = Address::V4({127, 0, 0, 1}, 0);

TEST(Net, LoopbackIsListedAndFlagged) {
  const auto all = net::LocalAddresses();
  const auto it = std::find_if(all.begin(), all.end(), [](const net::InterfaceAddress& a) {
    return a.address == kLoopback;
  });
  ASSERT_NE(it, all.end());
  EXPECT_TRUE(it->loopback);
  EXPECT_FALSE(it->link_local);
}

TEST(UdpSockets, DatagramsBothWaysOnTheIoThread) {
  boost::asio::io_context io;
  // Keeps run() from returning while there is no socket to wait on, which could happen before the
  // first Open.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  std::mutex mu;
  std::condition_variable cv;
  struct Got {
    UdpSockets::SocketId socket;
    Address from;
    base::Bytes data;
    bool on_io_thread;
  };
  std::vector<Got> got;
  UdpSockets udp(io, [&](UdpSockets::SocketId s, const Address& from, base::ByteView d) {
    std::lock_guard l(mu);
    got.push_back(
        {s, from, base::Bytes(d.begin(), d.end()), runner.get_id() == std::this_thread::get_id()});
    cv.notify_all();
  });
  auto a = udp.Open(kLoopback);
  auto b = udp.Open(kLoopback);
  ASSERT_TRUE(a.ok() && b.ok());
  const Address addr_a = *udp.Local(*a), addr_b = *udp.Local(*b);
  EXPECT_NE(addr_a.port, 0);
  EXPECT_NE(addr_a.port, addr_b.port);

  // 60000 bytes is close to the 65507 that fit in one IPv4 datagram, so a receive buffer sized for
  // an ordinary network frame would fail the comparison below.
  const base::Bytes big(60000, 0x5a), small{1, 2, 3};
  udp.Send(*a, addr_b, big);
  udp.Send(*b, addr_a, small);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  }
  // The two datagrams may arrive in either order; the checks below count on a having the lower id.
  std::sort(got.begin(), got.end(), [](const Got& x, const Got& y) { return x.socket < y.socket; });
  EXPECT_EQ(got[0].socket, *a);
  EXPECT_EQ(got[0].from, addr_b);
  EXPECT_EQ(got[0].data, small);
  EXPECT_EQ(got[1].socket, *b);
  EXPECT_EQ(got[1].from, addr_a);
  EXPECT_EQ(got[1].data, big);  // whole, never truncated
  EXPECT_TRUE(got[0].on_io_thread && got[1].on_io_thread);

  // Unknown sockets and closed sets neither crash nor deliver.
  udp.Send(9999, addr_a, small);
  udp.Close();
  EXPECT_TRUE(udp.Open(kLoopback).error().Is(ErrUdpClosed));
  udp.Send(*a, addr_b, small);
  // Without the guard run() ends once its handlers are done, and after join got can be read
  // without the lock.
  work.reset();
  io.run_for(std::chrono::milliseconds(0));
  runner.join();
  EXPECT_EQ(got.size(), 2u);
}

TEST(UdpSockets, BindErrorKeepsIdentity) {
  boost::asio::io_context io;
  UdpSockets udp(io, [](UdpSockets::SocketId, const Address&, base::ByteView) {});
  auto a = udp.Open(kLoopback);
  ASSERT_TRUE(a.ok());
  const auto again = udp.Open(*udp.Local(*a));  // same port, no reuse
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrUdpBind));
  // A pending receive would keep run() waiting, so the sockets close first.
  udp.Close();
  io.run();
}

}  // namespace
}  // namespace rtc
