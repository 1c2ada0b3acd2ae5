#include "log/log.hpp"

#include <cstdio>
#include <mutex>

namespace platform::log {
namespace {

std::mutex g_mutex;
std::vector<Record>* g_capture = nullptr;

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

}  // namespace

bool Target::enabled(Level level) const {
  {
    std::lock_guard lock(g_mutex);
    if (g_capture) return true;
  }
  return level >= Level::Info;
}

void Target::write(Level level, std::string_view message) const {
  std::lock_guard lock(g_mutex);
  if (g_capture) g_capture->push_back({level, name_, std::string(message)});
  if (level >= Level::Info) {
    std::string line = fmt::format("{} {}: {}\n", level_name(level), name_, message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

Capture::Capture() {
  std::lock_guard lock(g_mutex);
  g_capture = new std::vector<Record>();
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  delete g_capture;
  g_capture = nullptr;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(g_mutex);
  return g_capture ? *g_capture : std::vector<Record>{};
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(g_mutex);
  if (g_capture) g_capture->clear();
}

}  // namespace platform::log
