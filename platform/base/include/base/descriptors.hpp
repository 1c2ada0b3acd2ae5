#pragma once
// The process's file-descriptor ceiling and how much of it is in use.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace base {

struct DescriptorLimit {
  std::uint64_t soft_before = 0;  // the soft limit the process started with
  std::uint64_t soft = 0;         // the soft limit now: the ceiling
  std::uint64_t hard = 0;
  int error = 0;  // errno of a refused raise; the soft limit is then unchanged
};

// An unlimited hard limit still stops at the kernel's per-process maximum.
inline std::uint64_t kernel_descriptor_maximum() {
  std::uint64_t value = 1u << 20;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long read = 0;
    if (std::fscanf(f, "%llu", &read) == 1 && read > 0) value = read;
    std::fclose(f);
  }
  return value;
}

// Raises the soft RLIMIT_NOFILE to the hard one: a program started from a shell gets
// 1,024, far below what a server of many peers needs.
inline DescriptorLimit raise_descriptor_limit() {
  DescriptorLimit out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = errno;
    return out;
  }
  out.soft_before = out.soft = limit.rlim_cur;
  out.hard = limit.rlim_max;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) target = static_cast<rlim_t>(kernel_descriptor_maximum());
  if (target > limit.rlim_cur) {
    rlimit raised{target, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) out.soft = target;
    else out.error = errno;
  }
  return out;
}

// The soft limit as it stands.
inline std::uint64_t descriptor_ceiling() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

// Descriptors open in this process, from /proc/self/fd; 0 when it cannot be read (which
// itself may mean none is left).
inline std::uint64_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the directory's own
}

// Whether `count` more descriptors can be opened now: it opens them and closes them
// again. As exact as a count, and cheap however many are open, where listing
// /proc/self/fd costs about a quarter of a microsecond per open descriptor.
inline bool descriptors_free(std::uint64_t count) {
  if (count == 0) return true;
  std::vector<int> taken;
  taken.reserve(count);
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (first >= 0) taken.push_back(first);
  while (first >= 0 && taken.size() < count) {
    const int fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  const bool enough = taken.size() == count;
  for (int fd : taken) ::close(fd);
  return enough;
}

}  // namespace base
