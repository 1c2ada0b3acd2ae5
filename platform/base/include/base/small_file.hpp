#pragma once
// Reads a small settings file whole. Only a regular file of at most `limit` bytes is read:
// opening never waits (a FIFO without a writer) and reading never runs on without end (a
// link to /dev/zero, a file that grows while read).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace base {

struct SmallFileError {
  enum class Kind {
    Open,
    Read,
    Refused,  // not a regular file (a directory, a FIFO, a device), or larger than the limit
  };
  Kind kind;
  std::string text;  // "No such file or directory (os error 2)", "not a regular file"
};

inline base::Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& file, std::size_t limit) {
  using Kind = SmallFileError::Kind;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::unexpected(SmallFileError{Kind::Open, os_error_text(errno)});
  auto fail = [fd](Kind kind, std::string text) {
    ::close(fd);
    return base::unexpected(SmallFileError{kind, std::move(text)});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Kind::Read, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(Kind::Refused, "not a regular file");
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(Kind::Refused, too_large);
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Kind::Read, os_error_text(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > limit) return fail(Kind::Refused, too_large);
  }
  ::close(fd);
  return content;
}

}  // namespace base
