#pragma once
// The controller's few console lines. Each goes out whole in one write, at once: the
// process may end by _exit with nothing flushed after it, and tests read through a pipe.
// A stream the process does not have (or a closed pipe) drops the line silently.

#include <string_view>

namespace desktop {

void print_out(std::string_view line);  // a line feed is added
void print_err(std::string_view line);

}  // namespace desktop
