#pragma once
// Helpers of the broadcast tests: one broadcast_ping run to its end, a receive, and a
// receiver in the second namespace of the two-namespace runner.

#include "server/broadcast_ping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace broadcast_test {

namespace asio = boost::asio;
using asio::ip::udp;

inline void run(server::PingRoute route) {
  asio::io_context ctx;
  bool ended = false;
  asio::co_spawn(ctx, server::broadcast_ping(route), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ended = true;
  });
  ctx.run();
  EXPECT_TRUE(ended);
}

// One datagram's text, or the error in brackets (the socket's receive time-out included).
inline std::string receive(udp::socket& s, udp::endpoint& from) {
  char buf[64];
  boost::system::error_code ec;
  const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  return ec ? "(" + ec.message() + ")" : std::string(buf, n);
}

// A UDP socket bound to 0.0.0.0:port inside the second namespace, or -1.
inline int socket_in_peer_namespace(std::uint16_t port) {
  const char* pid = std::getenv("QUARVELIN_PEER_NETNS_PID");
  if (!pid) return -1;
  const std::string path = std::string("/proc/") + pid + "/ns/net";
  int fd = -1;
  std::thread([&] {
    const int peer = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (peer < 0) return;
    if (setns(peer, CLONE_NEWNET) == 0) {  // this thread only; it ends right after
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    }
    close(peer);
  }).join();
  return fd;
}

}  // namespace broadcast_test
