// Address detection inside the test's own namespace (veth 10.201.0.1 with the default
// route on it).
#include "engine/lan_address.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using platform::log::Capture;
using platform::log::Level;

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool logged(const Capture& capture, Level level, const std::string& message) {
  for (auto& r : capture.records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

TEST(DetectLanIp, AnswersTheAddressOfTheDefaultRoute) {
  Capture capture;
  EXPECT_EQ(engine::detect_lan_ip(), "10.201.0.1");
  EXPECT_TRUE(logged(capture, Level::Debug, "Auto-detected LAN/Gateway IP: 10.201.0.1"));
  EXPECT_EQ(engine::detect_lan_ip({"127.0.0.1", 9}), "127.0.0.1");
}

TEST(DetectLanIp, NothingWithoutARoute) {
  Capture capture;
  std::optional<std::string> detected = "unset";
  int unshared = -1;
  // A thread of its own in a fresh namespace with no interface up: no route at all.
  std::thread([&] {
    unshared = unshare(CLONE_NEWNET);
    if (unshared == 0) detected = engine::detect_lan_ip();
  }).join();
  ASSERT_EQ(unshared, 0);
  EXPECT_EQ(detected, std::nullopt);
  EXPECT_TRUE(logged(capture, Level::Debug, "Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)"));
  for (auto& r : capture.records()) EXPECT_LT(r.level, Level::Info) << r.message;
}

TEST(DetectLanIp, LeavesNoSocketOpen) {
  std::size_t before = open_fds();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(engine::detect_lan_ip());
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(engine::detect_lan_ip({"not an address", 80}));
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
