// GLib's and libnice's records go through the logging facade, never to standard error.
#include "support.hpp"

#include "log/log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

TEST(GlibLogTest, RecordsReachTheFacadeUnderTheStacksTargets) {
  ASSERT_TRUE(platform::rtc::make_api({}, {}, {}));  // installs the routing
  platform::log::Capture capture;

  // Standard error goes to a pipe for the duration, to prove nothing lands there.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Flushed first so anything already buffered goes to the real standard error, not into the pipe.
  fflush(stderr);
  int saved = dup(2);
  // From here to the restore below, descriptor 2 writes into the pipe.
  dup2(pipe_fds[1], 2);
  g_log("libnice", G_LOG_LEVEL_WARNING, "probe %d", 7);
  g_log("libnice-stun", G_LOG_LEVEL_MESSAGE, "stun probe");
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "gio probe");
  g_log("libnice", G_LOG_LEVEL_DEBUG, "debug probe");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(pipe_fds[1]);
  // With the write end closed and the read end non-blocking, the read returns at once: 0 or -1
  // when nothing leaked.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  char buf[256];
  ssize_t leaked = read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  EXPECT_LE(leaked, 0) << std::string(buf, leaked > 0 ? leaked : 0);

  auto records = capture.records();
  auto has = [&](platform::log::Level level, const std::string& target, const std::string& message) {
    return std::any_of(records.begin(), records.end(), [&](const platform::log::Record& r) {
      return r.level == level && r.target == target && r.message == message;
    });
  };
  // Both libnice domains land under rtc::libnice and GIO under rtc::glib; any domain other than
  // plain libnice is prefixed to the message, and MESSAGE maps to Info.
  EXPECT_TRUE(has(platform::log::Level::Warn, "rtc::libnice", "probe 7"));
  EXPECT_TRUE(has(platform::log::Level::Info, "rtc::libnice", "libnice-stun: stun probe"));
  EXPECT_TRUE(has(platform::log::Level::Warn, "rtc::glib", "GLib-GIO: gio probe"));
  EXPECT_TRUE(has(platform::log::Level::Debug, "rtc::libnice", "debug probe"));
}
