#include "base/descriptors.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <vector>

namespace {

// Lowers the soft limit to what is open now plus `room`, for the test's life.
class Room {
 public:
  explicit Room(std::uint64_t room) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + room);
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~Room() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  // Numbers are handed out lowest first, so the free ones below the limit are the room
  // only when nothing above the highest open one is counted: the limit sits right above it.
  static std::uint64_t highest_open() {
    std::uint64_t highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = static_cast<std::uint64_t>(fd);
    }
    return highest;
  }
  rlimit saved_{};
  bool ok_ = false;
};

std::uint64_t free_below(std::uint64_t limit) {
  std::uint64_t n = 0;
  for (std::uint64_t fd = 0; fd < limit; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) == -1) ++n;
  }
  return n;
}

TEST(Descriptors, FreeIsWhatCanStillBeOpenedAndTheProbeLeavesNothingOpen) {
  Room room(12);
  ASSERT_TRUE(room.ok());
  const std::uint64_t free = free_below(base::descriptor_ceiling());
  ASSERT_GE(free, 12u);  // holes below the highest open number count too
  const std::uint64_t open_before = base::open_descriptors();
  struct Case {
    std::uint64_t count;
    bool expected;
  };
  const Case cases[] = {{0, true}, {1, true}, {free - 1, true}, {free, true}, {free + 1, false}, {free + 50, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::descriptors_free(c.count), c.expected) << c.count << " of " << free;
    EXPECT_EQ(base::open_descriptors(), open_before) << "after asking for " << c.count;
  }
}

}  // namespace
