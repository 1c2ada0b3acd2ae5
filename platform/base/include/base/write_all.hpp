#pragma once
// Writes a whole text to a file descriptor, however many writes it takes.

#include <string_view>

namespace base {

// Writes all of `text` to `fd`, again after a signal interrupts a write. False when a
// write fails (errno says why) or writes nothing; what came before it stays written.
bool write_all(int fd, std::string_view text);

}  // namespace base
