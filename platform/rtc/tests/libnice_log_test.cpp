// The stack's GLib records: libnice's under "rtc::libnice", those no other GLib user claims
// under "rtc::glib", from the first API object on.
#include "rtc_testing/support.hpp"

#include "log/log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

TEST(LibniceLogTest, RecordsGoUnderTheStacksTargets) {
  ASSERT_TRUE(platform::rtc::make_api({}, {}, {}));  // installs the routing
  platform::log::Capture capture;
  g_log("libnice", G_LOG_LEVEL_WARNING, "probe %d", 7);
  g_log("libnice-stun", G_LOG_LEVEL_MESSAGE, "stun probe");
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "gio probe");
  g_log("libnice", G_LOG_LEVEL_DEBUG, "debug probe");

  auto records = capture.records();
  auto has = [&](platform::log::Level level, const std::string& target, const std::string& message) {
    return std::any_of(records.begin(), records.end(), [&](const platform::log::Record& r) {
      return r.level == level && r.target == target && r.message == message;
    });
  };
  EXPECT_TRUE(has(platform::log::Level::Warn, "rtc::libnice", "probe 7"));
  EXPECT_TRUE(has(platform::log::Level::Info, "rtc::libnice", "libnice-stun: stun probe"));
  EXPECT_TRUE(has(platform::log::Level::Warn, "rtc::glib", "GLib-GIO: gio probe"));
  EXPECT_TRUE(has(platform::log::Level::Debug, "rtc::libnice", "debug probe"));
}
