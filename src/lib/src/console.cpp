#include "desktop/console.hpp"

#include <string>

#include <unistd.h>

#include "base/write_all.hpp"

namespace desktop {
namespace {

void write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  base::write_all(fd, line);
}

}  // namespace

void print_out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace desktop
