// Running applications by bundle identifier, from a scan of /proc.
//
// A process belongs to an application when its executable lies at
// "X.app/Contents/MacOS/<name>" and X.app's Info.plist names the identifier.
// Processes whose executable cannot be read (another user's, some system
// processes even for root, one that ended during the scan) are passed over.
// An executable deleted or replaced after the start reads as "<path>
// (deleted)"; the bundle it lay in still decides.
#include "platform/linux/LinuxServices.h"

#include "platform/Foundation.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace platform::linux_backend {

namespace {

constexpr std::string_view DeletedSuffix = " (deleted)";

std::optional<std::string> readExecutablePath(const std::string& pid) {
    std::string link = "/proc/" + pid + "/exe";
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            break;
        }
        if (buffer.size() >= 1 << 16)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    // The kernel marks an unlinked executable; a file that really carries
    // that suffix in its name still exists under it.
    if (buffer.ends_with(DeletedSuffix)) {
        struct stat status;
        if (::lstat(buffer.c_str(), &status) != 0)
            buffer.resize(buffer.size() - DeletedSuffix.size());
    }
    return buffer;
}

// The bundle directory "X.app" of an executable at "X.app/Contents/MacOS/name".
std::optional<std::string> bundlePathOfExecutable(const std::string& executable) {
    auto parent = [](std::string_view path) -> std::optional<std::string_view> {
        auto slash = path.rfind('/');
        if (slash == std::string_view::npos || slash == 0)
            return std::nullopt;
        return path.substr(0, slash);
    };
    auto name = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };

    auto macos = parent(executable);
    if (!macos || name(*macos) != "MacOS")
        return std::nullopt;
    auto contents = parent(*macos);
    if (!contents || name(*contents) != "Contents")
        return std::nullopt;
    auto bundle = parent(*contents);
    if (!bundle || !name(*bundle).ends_with(".app") || name(*bundle) == ".app")
        return std::nullopt;
    return std::string(*bundle);
}

bool isProcessDirectory(const char* name) {
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

} // namespace

std::vector<RunningApplication> runningApplicationsProc(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    // Bundle path -> its identifier, read once per scan: many processes of
    // one application share a bundle.
    std::map<std::string, std::optional<std::string>> identifiers;
    while (dirent* entry = ::readdir(proc)) {
        if (!isProcessDirectory(entry->d_name))
            continue;
        auto executable = readExecutablePath(entry->d_name);
        if (!executable)
            continue;
        auto bundlePath = bundlePathOfExecutable(*executable);
        if (!bundlePath)
            continue;
        auto cached = identifiers.find(*bundlePath);
        if (cached == identifiers.end()) {
            std::optional<std::string> identifier;
            if (auto bundle = Bundle::bundleWithURL(URL::fileURLWithPath(*bundlePath)))
                identifier = bundle->bundleIdentifier();
            cached = identifiers.emplace(*bundlePath, std::move(identifier)).first;
        }
        if (cached->second != bundleIdentifier)
            continue;
        RunningApplication application;
        application.processIdentifier = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        application.bundleIdentifier = cached->second;
        application.bundleURL = URL::fileURLWithPath(*bundlePath);
        application.executableURL = URL::fileURLWithPath(*executable);
        found.push_back(std::move(application));
    }
    ::closedir(proc);
    return found;
}

} // namespace platform::linux_backend
