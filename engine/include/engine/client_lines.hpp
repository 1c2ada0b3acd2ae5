#pragma once
// The lines a client's offers and connections make the engine write, limited per client
// address (platform::log::SourceLines): one group per running server, so that a device
// that churns connections or posts bad offers neither floods the log nor silences the
// first lines of another.

#include "log/source_lines.hpp"

#include <memory>
#include <string>
#include <utility>

namespace engine {

using ClientLineGroup = platform::log::SourceLines;

// A group over the engine's log target.
std::shared_ptr<ClientLineGroup> make_client_line_group();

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
