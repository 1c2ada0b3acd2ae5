#pragma once
// The lines a client's offers and connections make the engine write, limited per client
// address (platform::log::SourceLines): one group per running server, so that a device
// that churns connections or posts bad offers neither floods the log nor silences the
// first lines of another.

#include "log/source_lines.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace engine {

using ClientLineGroup = platform::log::SourceLines;

// One address's lines are written as they are for its first three connections (a
// connection writes about ten: created, gathering complete, answer, three states, its
// channel and its opening, its clean-up), then one every 1.5 s: a page that runs its test
// four times a minute is never folded, and twenty addresses churning connections as fast as
// their pace lets them write about 14 lines a second between them. All addresses together:
// 2,000 at once, so that a hall of 100 devices starting together (about 1,000 lines) is
// written whole, then 50 a second; that bounds only a device that holds hundreds of addresses.
inline constexpr ClientLineGroup::Limits CLIENT_LINE_LIMITS{30, std::chrono::milliseconds(1500), 2000,
                                                            std::chrono::milliseconds(20)};

// A group over the engine's log target; `now`: a test's clock instead of the steady one.
std::shared_ptr<ClientLineGroup> make_client_line_group(ClientLineGroup::Now now = nullptr);

// The group and the address a connection's lines are counted under.
struct ClientLines {
  std::shared_ptr<ClientLineGroup> group;
  std::string client_ip;

  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    group->info(client_ip, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    group->warn(client_ip, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    group->error(client_ip, f, std::forward<Args>(args)...);
  }
};

}  // namespace engine
