// GLib's records go through the logging facade, never to standard error: each domain under
// the target that claimed it, the rest under the one named for them.
#include "log/glib_log.hpp"
#include "log/log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using platform::log::Level;

struct Line {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

std::vector<Line> lines(const platform::log::Capture& capture) {
  std::vector<Line> out;
  for (const auto& r : capture.records()) out.push_back({r.level, r.target, r.message});
  return out;
}

// Standard error goes to a pipe while `fn` runs; what landed there.
template <class Fn>
std::string stderr_of(Fn fn) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  fflush(stderr);
  const int saved = dup(2);
  dup2(pipe_fds[1], 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(pipe_fds[1]);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  char buf[256];
  const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(GlibLog, RecordsGoToTheirDomainsTargetsAndNeverToStandardError) {
  static constexpr std::string_view kProbe[] = {"probe"};
  static constexpr std::string_view kToolkit[] = {"Tk", "Gfx"};
  platform::log::route_glib_logs(kProbe, "lib::probe");
  platform::log::route_glib_logs(kToolkit, "toolkit");

  platform::log::Capture capture;
  EXPECT_EQ(stderr_of([] {
              g_log("probe", G_LOG_LEVEL_WARNING, "bare %d", 7);  // the target names the domain
              g_log("probe-sub", G_LOG_LEVEL_MESSAGE, "named");
              g_log("probe", G_LOG_LEVEL_DEBUG, "debug");
              g_log("Tk", G_LOG_LEVEL_CRITICAL, "critical");
              g_log("Gfx-Sub", G_LOG_LEVEL_INFO, "info");
              g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "unclaimed");
              g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
            }),
            "");
  EXPECT_EQ(lines(capture), (std::vector<Line>{
                                {Level::Warn, "lib::probe", "bare 7"},
                                {Level::Info, "lib::probe", "probe-sub: named"},
                                {Level::Debug, "lib::probe", "debug"},
                                {Level::Error, "toolkit", "Tk: critical"},
                                {Level::Info, "toolkit", "Gfx-Sub: info"},
                                {Level::Warn, "glib", "GLib-GIO: unclaimed"},
                                {Level::Warn, "glib", "no domain"},
                            }));

  // Another user names a target for the rest; the routes stay.
  platform::log::route_other_glib_logs("app::glib");
  capture.clear();
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "unclaimed");
  g_log("probe", G_LOG_LEVEL_WARNING, "still");
  EXPECT_EQ(lines(capture), (std::vector<Line>{
                                {Level::Warn, "app::glib", "GLib-GIO: unclaimed"},
                                {Level::Warn, "lib::probe", "still"},
                            }));
}

}  // namespace
