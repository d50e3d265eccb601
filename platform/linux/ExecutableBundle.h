// Where a program's bundle lies, from the path of its executable.
//
// Thread-safety: pure functions and reads of /proc; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace platform::linux_backend {

// The running executable (/proc/self/exe). The kernel marks an executable
// that is gone since it started with " (deleted)"; the mark is dropped.
std::optional<std::filesystem::path> runningExecutable();

// The bundle an executable lies in: "X/Contents/MacOS/exe" gives X; an
// executable elsewhere gives its own directory.
std::filesystem::path bundleDirectoryFor(const std::filesystem::path& executable);

} // namespace platform::linux_backend
