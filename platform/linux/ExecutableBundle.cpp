/*
 * Finds a program's bundle from its executable's path, and reads /proc links and command lines as
 * text. startedExecutable prefers the path given to execve when its device and inode match
 * /proc/self/exe, and otherwise falls back to readExecutableLink, which drops the kernel's "
 * (deleted)" mark only when the marked path does not exist.
 */
#include "platform/linux/ExecutableBundle.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::linux_backend {

namespace fs = std::filesystem;

std::optional<fs::path> bundleOfExecutable(const fs::path& executable) {
    const fs::path name = executable.filename();
    // A path ending in a slash has an empty filename, and "." or ".." name no executable, so none
    // of these lies in a bundle.
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const fs::path macos = executable.parent_path();
    if (macos.filename() != "MacOS")
        return std::nullopt;
    const fs::path contents = macos.parent_path();
    if (contents.filename() != "Contents")
        return std::nullopt;
    // A relative "Contents/MacOS/app" has nothing above "Contents" and gives nullopt;
    // "/Contents/MacOS/app" gives "/".
    fs::path bundle = contents.parent_path();
    if (bundle.empty())
        return std::nullopt;
    return bundle;
}

fs::path bundleDirectoryFor(const fs::path& executable) {
    // "/usr/bin/tool" lies in no bundle and gives "/usr/bin".
    return bundleOfExecutable(executable).value_or(executable.parent_path());
}

std::optional<std::string_view> withoutDeletedMark(std::string_view target) {
    constexpr std::string_view mark = " (deleted)";
    // A target that is only the mark would leave no path, so it counts as unmarked.
    if (!target.ends_with(mark) || target.size() == mark.size())
        return std::nullopt;
    return target.substr(0, target.size() - mark.size());
}

std::optional<std::string_view> firstCommandLineArgument(std::string_view cmdline) {
    const std::size_t end = cmdline.find('\0');
    if (end == std::string_view::npos || end == 0)
        return std::nullopt;
    return cmdline.substr(0, end);
}

std::optional<std::string> readProcLink(const std::string& link) {
    std::string buffer(256, '\0');
    for (;;) {
        // readlink writes no NUL and cuts a long target silently, so a result that fills the
        // buffer may be cut short.
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        // The buffer doubles from 256 to at most 65536 bytes; a target filling even that is
        // refused.
        if (buffer.size() >= 1 << 16)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> readExecutableLink(const std::string& link) {
    auto target = readProcLink(link);
    if (!target)
        return std::nullopt;
    std::string& buffer = *target;
    // A file really named "... (deleted)" still exists under its full name, so the mark is removed
    // only when lstat finds nothing there.
    if (auto unmarked = withoutDeletedMark(buffer)) {
        struct stat status {};
        if (::lstat(buffer.c_str(), &status) != 0)
            buffer.resize(unmarked->size());
    }
    return buffer;
}

std::optional<std::string> readFirstCommandLineArgument(const std::string& pid) {
    const std::string path = "/proc/" + pid + "/cmdline";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    // A path with its NUL fits in PATH_MAX bytes; a longer first argument is
    // no executable's path and has no NUL in what was read.
    std::string buffer(PATH_MAX, '\0');
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + used, buffer.size() - used);
        // An interrupted read is retried; any other error or end of file stops reading and keeps
        // what was read.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    auto first = firstCommandLineArgument(std::string_view(buffer).substr(0, used));
    if (!first)
        return std::nullopt;
    return std::string(*first);
}

std::optional<fs::path> startedExecutable() {
    const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (given && *given) {
        std::error_code error;
        const fs::path path = fs::absolute(given, error).lexically_normal();
        // Normalising drops "." and ".." by the text alone, which a link on
        // the way can make name another file: the same device and inode as
        // the running executable say that it did not.
        struct stat started {
        }, running{};
        // A failed absolute() or stat falls through to the link.
        if (!error && ::stat(path.c_str(), &started) == 0 &&
            ::stat("/proc/self/exe", &running) == 0 && started.st_dev == running.st_dev &&
            started.st_ino == running.st_ino)
            return path;
    }
    if (auto running = readExecutableLink("/proc/self/exe"))
        return fs::path(*running);
    return std::nullopt;
}

} // namespace platform::linux_backend
