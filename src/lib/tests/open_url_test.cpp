// The browser launcher for real: a stub opener first in PATH records its arguments and
// descriptors. A listening socket opened as Asio opens it (without close-on-exec) must
// not reach the opener, or the browser it starts would keep the server's port bound.

#include "support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sys/stat.h>

#include <sstream>

#include "desktop/commands.hpp"

namespace desktop_test {
namespace {

// The pids of our children that are still there (a zombie included).
std::vector<int> children() {
  std::vector<int> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(OpenUrl, TheOpenerGetsTheAddressAloneAndNoneOfOurDescriptors) {
  TempDir dir;
  const auto record = dir.path / "record";
  const auto stub = dir.path / "xdg-open";
  write_file(stub,
             "#!/bin/sh\n"
             "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
             "  for fd in /proc/$$/fd/*; do printf 'fd=%s %s\\n' \"${fd##*/}\" \"$(readlink \"$fd\")\"; done\n"
             "} > \"$QUARVELIN_STUB_RECORD.tmp\"\n"
             "mv \"$QUARVELIN_STUB_RECORD.tmp\" \"$QUARVELIN_STUB_RECORD\"\n");
  ::chmod(stub.c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  ::setenv("QUARVELIN_STUB_RECORD", record.c_str(), 1);

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_EQ(::fcntl(listener.native_handle(), F_GETFD) & FD_CLOEXEC, 0) << "Asio now sets close-on-exec";
  char link[64] = {};
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(listener.native_handle())).c_str(), link, sizeof link - 1),
            0);

  // An address with characters a shell would act on.
  const std::string url = "https://donate.halvenrook.example/Donate?a=1&b=$(touch%20x)#`id`";
  ASSERT_TRUE(desktop::launch_with_xdg_open(url));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record); }));
  const std::string got = read_file(record);
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_NE(got.find("argc=1\narg=" + url + "\n"), std::string::npos) << got;
  EXPECT_EQ(got.find(link), std::string::npos) << "our socket " << link << " reached the opener:\n" << got;
  EXPECT_EQ(got.find("socket:"), std::string::npos) << got;
  // The opener is nobody's zombie: GLib reaps the child it forked.
  EXPECT_TRUE(wait_until([] { return children().empty(); }));
}

TEST(OpenUrl, NoOpenerIsNoError) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  TempDir empty;
  ::setenv("PATH", empty.path.c_str(), 1);
  EXPECT_FALSE(desktop::launch_with_xdg_open("http://a.example"));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace desktop_test
