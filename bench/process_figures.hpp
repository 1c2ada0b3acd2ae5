#pragma once
// What the benches read about their own process and the machine beside their figures.

#include <sys/resource.h>

#include <fstream>

namespace bench {

// User and system CPU of every thread of this process so far, in seconds.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The one-minute load average: how quiet the machine was while the figures were taken.
inline double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace bench
