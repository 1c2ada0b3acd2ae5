// The two-namespace runner: a limited broadcast sent in the test's namespace reaches a
// receiver in the second namespace, and nothing links the test's namespace to the host.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

// Reads a /proc namespace link; two processes share a network namespace exactly when their links
// read the same. An unreadable link yields an empty string, so two failed reads would compare
// equal.
std::string namespace_of(const std::string& proc_path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_path, ec);
  return ec ? std::string() : target.string();
}

std::string peer_namespace_path() {
  // Without this variable the path is empty, and each test stops at its first assertion.
  const char* pid = std::getenv("QUARVELIN_PEER_NETNS_PID");
  return pid ? std::string("/proc/") + pid + "/ns/net" : std::string();
}

std::set<std::string> interfaces() {
  std::set<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    // The list ends at an entry whose index is 0. A set makes the comparison below independent of
    // the kernel's order.
    for (auto* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
    if_freenameindex(list);
  }
  return names;
}

// Runs `f` on a thread that has entered the second namespace; sockets made there stay in it.
template <class F>
void in_peer_namespace(F f) {
  // setns on this thread moves only this thread, so the test's own thread keeps its namespace.
  // Joining before returning keeps the by-reference captures valid. A failed ASSERT leaves only
  // the lambda, so `f` is skipped and the caller sees the failure in its result.
  std::thread t([&] {
    int ns = ::open(peer_namespace_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    f();
  });
  t.join();
}

// Gives -1 on any failure, closing the socket first if bind fails.
int udp_socket_bound_to_any(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(TwoNamespaces, NothingLinksTheTestToTheHost) {
  ASSERT_FALSE(peer_namespace_path().empty()) << "run by scripts/netns-run --two";
  const char* outer = std::getenv("QUARVELIN_OUTER_NETNS");
  ASSERT_NE(outer, nullptr);
  const std::string own = namespace_of("/proc/self/ns/net");
  const std::string peer = namespace_of(peer_namespace_path());
  EXPECT_NE(own, outer);
  EXPECT_NE(peer, outer);
  EXPECT_NE(peer, own);
  // The only way out of this namespace is q0, whose other end lives in the peer namespace.
  EXPECT_EQ(interfaces(), (std::set<std::string>{"lo", "q0"}));
  std::set<std::string> there;
  in_peer_namespace([&] { there = interfaces(); });
  EXPECT_EQ(there, (std::set<std::string>{"lo", "q1"}));
}

TEST(TwoNamespaces, BroadcastArrivesInTheSecondNamespace) {
  ASSERT_FALSE(peer_namespace_path().empty()) << "run by scripts/netns-run --two";
  int receiver = -1;
  // The socket was made in the peer namespace and stays there, even though this thread reads it.
  in_peer_namespace([&] { receiver = udp_socket_bound_to_any(9); });
  ASSERT_GE(receiver, 0) << "bind 0.0.0.0:9 in the peer namespace";

  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const char ping[] = "ping";
  ASSERT_EQ(::sendto(sender, ping, 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4) << strerror(errno);

  pollfd pfd{receiver, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the broadcast never arrived";
  char buf[16] = {};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(receiver, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.201.0.1");

  // A second datagram, such as a duplicate delivered over another path, would make this short poll
  // report 1.
  pfd.revents = 0;
  EXPECT_EQ(::poll(&pfd, 1, 200), 0) << "one datagram sent, one received";
  ::close(sender);
  ::close(receiver);
}
