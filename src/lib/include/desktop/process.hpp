#pragma once
// Process-wide guards that must run before anything opens a descriptor or writes.

namespace desktop {

// Ignores SIGPIPE, so a reader that went away costs a line rather than the process, and
// opens /dev/null on each of descriptors 0-2 that is closed, so that the first socket
// opened later never becomes standard output and receives log lines.
void guard_standard_streams();

}  // namespace desktop
