// ctest labels: tsan
// The one tap on libnice's sockets, against a reader that stands in for libnice (a source at
// libnice's priority that reads each socket until it is empty), over UDP on loopback: who
// looks at a datagram in which order, that only a take keeps it from the reader, and that
// a watch ahead of the reader never holds the reader off.
#include "socket_tap.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace platform::rtc::detail {
namespace {

using User = SocketTap::User;

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A bound UDP socket on loopback and a sender to it; the reader empties it at libnice's
// priority.
class Wire {
 public:
  Wire() : context_(g_main_context_new()) {
    g_main_context_acquire(context_);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    reader_ = g_unix_fd_source_new(fd_, G_IO_IN);
    g_source_set_callback(reader_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Wire::read)), this,
                          nullptr);
    g_source_attach(reader_, context_);
  }
  ~Wire() {
    g_source_destroy(reader_);
    g_source_unref(reader_);
    close(sender_);
    close(fd_);
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }
  int fd() const { return fd_; }
  void send(const std::string& datagram) {
    sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
  }
  // Iterates until the reader has `count` datagrams or a bounded number of iterations
  // went by without one.
  void run(std::size_t count) {
    for (int idle = 0; read_.size() < count && idle < 200;) {
      const std::size_t before = read_.size();
      g_main_context_iteration(context_, FALSE);
      if (read_.size() == before) {
        ++idle;
        g_usleep(1000);
      }
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  std::vector<std::string> read_;  // what the reader got, in order

 private:
  static gboolean read(int fd, GIOCondition, gpointer self) {
    char buffer[1500];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
      static_cast<Wire*>(self)->read_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return G_SOURCE_CONTINUE;
  }

  GMainContext* context_;
  int fd_, sender_;
  sockaddr_in address_{};
  GSource* reader_;
};

TEST(SocketTap, EachUserSeesWhatItNeedsAndTheReaderTheRest) {
  struct Case {
    const char* name;
    bool discovery, consent, arrivals;
    std::vector<std::string> sent;
    std::vector<std::string> read;   // by the reader
    std::vector<std::string> looks;  // "user:datagram" in order, at least these first
  };
  // Discovery takes what begins with 's' (the STUN server's answers) and stops at the first
  // other datagram, as it does once the peer checks us.
  const std::vector<Case> cases = {
      {"consent peeks, the reader reads", false, true, false, {"c1"}, {"c1"}, {"consent:c1"}},
      {"discovery takes the server's answers", true, false, false, {"s1", "s2"}, {}, {"discovery:s1", "discovery:s2"}},
      {"discovery stops at the peer's first datagram, consent sees it next",
       true,
       true,
       false,
       {"s1", "p1"},
       {"p1"},
       {"discovery:s1", "discovery:p1", "consent:p1"}},
      {"arrivals only learn that a datagram came", false, false, true, {"a1"}, {"a1"}, {"arrivals:"}},
      {"consent then arrivals, on the same datagram", false, true, true, {"x1"}, {"x1"}, {"consent:x1", "arrivals:x1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    SocketTap tap(wire.context());
    tap.set_sockets({wire.fd()});
    std::vector<std::string> looks;
    if (c.discovery) {
      tap.watch(User::Discovery, [&](const SocketTap::Datagram& d) {
        looks.push_back("discovery:" + text(d.bytes));
        if (!d.bytes.empty() && d.bytes[0] == 's') {
          d.take();
        } else {
          tap.watch(User::Discovery, {});
        }
      });
    }
    if (c.consent) {
      tap.watch(User::Consent, [&](const SocketTap::Datagram& d) { looks.push_back("consent:" + text(d.bytes)); });
    }
    if (c.arrivals) {
      tap.watch(User::Arrivals, [&](const SocketTap::Datagram& d) { looks.push_back("arrivals:" + text(d.bytes)); });
    }
    for (const auto& datagram : c.sent) wire.send(datagram);
    wire.run(c.read.size());
    EXPECT_EQ(wire.read_, c.read);
    ASSERT_GE(looks.size(), c.looks.size());
    EXPECT_EQ(std::vector<std::string>(looks.begin(), looks.begin() + static_cast<long>(c.looks.size())), c.looks);
  }
}

// A watch ahead of the reader stands aside after each look until the reader has read: a
// stream of datagrams all reach the reader, and the watch keeps seeing new ones.
TEST(SocketTap, AWatchAheadOfTheReaderNeverHoldsItOff) {
  Wire wire;
  SocketTap tap(wire.context());
  tap.set_sockets({wire.fd()});
  int looks = 0;
  tap.watch(User::Consent, [&](const SocketTap::Datagram&) { ++looks; });
  std::vector<std::string> sent;
  for (int round = 0; round < 20; ++round) {
    const std::string datagram = "d" + std::to_string(round);
    sent.push_back(datagram);
    wire.send(datagram);
    wire.run(sent.size());
  }
  EXPECT_EQ(wire.read_, sent);
  EXPECT_EQ(looks, 20);
}

// A look may stop the tap or let its owner go: nothing of the tap is touched afterwards.
TEST(SocketTap, ALookMayStopTheTapOrDropIt) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "stopped");
    Wire wire;
    auto tap = std::make_unique<SocketTap>(wire.context());
    tap->set_sockets({wire.fd()});
    int looks = 0;
    tap->watch(User::Consent, [&](const SocketTap::Datagram&) {
      ++looks;
      if (drop) {
        tap.reset();
      } else {
        tap->stop();
      }
    });
    tap->watch(User::Arrivals, [&](const SocketTap::Datagram&) { ADD_FAILURE() << "looked after the stop"; });
    wire.send("one");
    wire.send("two");
    wire.run(2);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(wire.read_, (std::vector<std::string>{"one", "two"}));
  }
}

}  // namespace
}  // namespace platform::rtc::detail
