// The few system calls the checker makes itself, through the installed
// environment where a simulated process must be able to stand in.
//
// Thread-safety: main thread.
#pragma once

#include <string>

namespace platform::sys {

// Opens a file only to watch it for events (no data is read through it).
// Returns a close-on-exec descriptor, or a negative number on failure.
int openForEvents(const char* path);
int close(int descriptor);
// Ends the process at once with `status`. Nothing after it runs.
[[noreturn]] void exit(int status);

} // namespace platform::sys
