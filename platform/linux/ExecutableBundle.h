// Where a program's bundle lies, from the path of its executable: the one rule
// for the main bundle and for running applications, and the small readers of
// /proc that feed it.
//
// The parsing pieces are pure functions of their text, for any input.
//
// Thread-safety: pure functions and reads of /proc; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_backend {

// The bundle an executable lies in: "X/Contents/MacOS/name" gives X, whatever
// X is called (its Info.plist, not its name, says what it is). nullopt for an
// executable elsewhere, or a path without a name or without a folder above
// "Contents".
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// The main bundle's location: the bundle the executable lies in, or, when it
// lies in none, its own directory.
std::filesystem::path bundleDirectoryFor(const std::filesystem::path& executable);

// The kernel marks the target of an exe link whose file is gone with
// " (deleted)". The path without the mark when `target` carries it; whether
// the file is really gone is for the caller to ask (a file may be named so).
std::optional<std::string_view> withoutDeletedMark(std::string_view target);

// The first argument (argv[0]) in the text of /proc/PID/cmdline, where each
// argument ends with a NUL: the text before the first NUL. nullopt when there
// is no NUL (nothing, or a beginning cut off by a short read) or the argument
// is empty.
std::optional<std::string_view> firstCommandLineArgument(std::string_view cmdline);

// The target of a link of /proc ("/proc/PID/exe", "/proc/self/fd/N") as the
// kernel gives it, deleted mark included. nullopt when it cannot be read.
std::optional<std::string> readProcLink(const std::string& link);

// The executable behind an exe link of /proc ("/proc/self/exe",
// "/proc/PID/exe"), without the deleted mark when the file is gone. nullopt
// when the link cannot be read (another user's process, one that ended).
std::optional<std::string> readExecutableLink(const std::string& link);

// The first argument of a process, read from /proc/PID/cmdline; at most a
// path's length is read.
std::optional<std::string> readFirstCommandLineArgument(const std::string& pid);

// The path this program was started from, taken once at start: the path given
// to execve (AT_EXECFN), made absolute against the working directory, when it
// names the same file as the running executable; otherwise the running
// executable (/proc/self/exe), whose path has every link resolved. The path
// given keeps a link on the way (a "current" folder link in front of
// versioned installs, an executable that is a link to a binary elsewhere) as
// it was, so the program's bundle is the one it was started in.
std::optional<std::filesystem::path> startedExecutable();

} // namespace platform::linux_backend
