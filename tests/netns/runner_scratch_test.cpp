// ctest labels: netns
// The runner's temporary folder: the command's TMPDIR, where the browsers keep their
// profiles, is gone once the command and everything it started have ended, however they
// ended. Runs the runner itself, from outside any namespace of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// scripts/netns-run -- sh -c <script>, in a process group of its own, its standard output
// on a pipe; the script's $1 is `arg`.
struct Runner {
  Runner(const std::string& script, const std::string& arg) {
    const char* root = std::getenv("QUARVELIN_ROOT");
    const std::string run = std::string(root ? root : ".") + "/scripts/netns-run";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {run, "--", "sh", "-c", script, "sh", arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, run.c_str(), &actions, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    from = out[0];
  }
  ~Runner() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (from >= 0) ::close(from);
  }
  // The first line the command printed.
  std::string line() {
    std::string text;
    char c;
    while (::read(from, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  pid_t pid = -1;
  int from = -1;
};

// Whether `path` is gone within 20 s: the watcher removes it a moment after the last
// holder ends.
bool gone_soon(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (!fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A profile-like file in the folder, then its name; nothing without a TMPDIR.
constexpr const char* kMakeProfile =
    "d=${TMPDIR:?} && mkdir \"$d/profile\" && touch \"$d/profile/Cookies\" && echo \"$d\"";

TEST(RunnerScratch, TheCommandsTemporaryFolderGoesWithTheCommand) {
  enum class End { Exits, TreeKilled };
  const struct {
    const char* name;
    End end;
  } rows[] = {
      {"the command exits", End::Exits},
      {"the whole tree killed at once, as ctest does at its timeout", End::TreeKilled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Runner runner(std::string(kMakeProfile) + (row.end == End::Exits ? "" : " && exec sleep 600"), "");
    ASSERT_GT(runner.pid, 0);
    const fs::path folder = runner.line();
    ASSERT_FALSE(folder.empty());
    if (row.end == End::Exits) {
      EXPECT_EQ(runner.wait(), 0);
    } else {
      EXPECT_TRUE(fs::exists(folder / "profile/Cookies"));
      ::kill(-runner.pid, SIGKILL);
      runner.wait();
    }
    EXPECT_TRUE(gone_soon(folder)) << folder;
  }
}

// A process of the command that outlives the runner keeps the folder until it ends.
TEST(RunnerScratch, TheFolderStaysWhileAProcessOfTheCommandRuns) {
  const fs::path own = fs::temp_directory_path() / ("runner-scratch-test-" + std::to_string(::getpid()));
  fs::create_directories(own);
  const fs::path fifo = own / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The holder waits for a writer on the FIFO, then for the writer's end.
  const auto release = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  Runner runner(std::string(kMakeProfile) + "; (exec cat \"$1\" >/dev/null) &", fifo.string());
  ASSERT_GT(runner.pid, 0);
  const fs::path folder = runner.line();
  EXPECT_EQ(runner.wait(), 0);
  if (!folder.empty()) {
    EXPECT_TRUE(fs::exists(folder / "profile/Cookies")) << "the runner ended, the holder still runs";
    // Opening for writing succeeds once the holder has the FIFO open for reading.
    bool released = false;
    for (int i = 0; i < 1000 && !(released = release()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(released);
    EXPECT_TRUE(gone_soon(folder)) << folder;
  } else {
    ADD_FAILURE() << "the command printed no folder";
  }
  fs::remove_all(own);
}

}  // namespace
