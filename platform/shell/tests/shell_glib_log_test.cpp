// GLib's log records of the toolkit's domains reach the logging facade under "shell", once the
// process's one GLib writer is installed.
#include <gtest/gtest.h>

#include <glib.h>

#include "log/log.hpp"
#include "shell/shell.hpp"

namespace {

TEST(ShellGlibLog, ToolkitDomainsGoToTheShellTarget) {
  platform::shell::route_glib_logs();
  platform::shell::route_glib_logs();  // a second call installs nothing more (GLib would abort)
  platform::log::Capture capture;
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a toolkit warning");
  g_log("Gdk", G_LOG_LEVEL_WARNING, "a display warning");
  g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "an object warning");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a web view message");
  g_log("libnice", G_LOG_LEVEL_WARNING, "an ICE warning");
  std::vector<std::string> targets;
  for (const auto& r : capture.records()) targets.push_back(r.target);
  // A domain the shell does not claim goes where the writer sends the rest.
  EXPECT_EQ(targets, (std::vector<std::string>{"shell", "shell", "shell", "shell", "glib"}));
  EXPECT_NE(capture.records()[0].message.find("a toolkit warning"), std::string::npos);
}

}  // namespace
