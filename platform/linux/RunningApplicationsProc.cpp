// Running applications by bundle identifier, from a scan of /proc.
//
// A process belongs to an application when its executable lies at
// "X/Contents/MacOS/<name>" (bundleOfExecutable) and X's Info.plist names the
// identifier. Its executable is the file the kernel ran (/proc/PID/exe, every
// link resolved) or, when that lies in no such bundle, its first argument
// when that is an absolute path: a bundle whose executable is a link to a
// binary elsewhere is found by the path it was started by. Processes whose
// executable cannot be read (another user's, some system processes even for
// root, one that ended during the scan) are passed over. An executable
// deleted or replaced after the start still counts by the bundle it lay in.
#include "platform/linux/LinuxServices.h"

#include "platform/Foundation.h"
#include "platform/linux/ExecutableBundle.h"

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace platform::linux_backend {

namespace {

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
    auto bundleWithIdentifier = [&](const std::string& executable) -> std::optional<std::string> {
        auto bundlePath = bundleOfExecutable(executable);
        if (!bundlePath)
            return std::nullopt;
        auto cached = identifiers.find(bundlePath->string());
        if (cached == identifiers.end()) {
            std::optional<std::string> identifier;
            if (auto bundle = Bundle::bundleWithURL(URL::fileURLWithPath(bundlePath->string())))
                identifier = bundle->bundleIdentifier();
            cached = identifiers.emplace(bundlePath->string(), std::move(identifier)).first;
        }
        if (cached->second != bundleIdentifier)
            return std::nullopt;
        return bundlePath->string();
    };
    while (dirent* entry = ::readdir(proc)) {
        if (!isProcessDirectory(entry->d_name))
            continue;
        std::optional<std::string> executable =
            readExecutableLink("/proc/" + std::string(entry->d_name) + "/exe");
        if (!executable)
            continue;
        std::optional<std::string> bundlePath = bundleWithIdentifier(*executable);
        if (!bundlePath) {
            executable = readFirstCommandLineArgument(entry->d_name);
            if (!executable || !executable->starts_with('/'))
                continue;
            bundlePath = bundleWithIdentifier(*executable);
            if (!bundlePath)
                continue;
        }
        RunningApplication application;
        application.processIdentifier = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        application.bundleIdentifier = std::string(bundleIdentifier);
        application.bundleURL = URL::fileURLWithPath(*bundlePath);
        application.executableURL = URL::fileURLWithPath(*executable);
        found.push_back(std::move(application));
    }
    ::closedir(proc);
    return found;
}

} // namespace platform::linux_backend
