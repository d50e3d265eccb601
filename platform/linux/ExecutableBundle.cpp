#include "platform/linux/ExecutableBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace platform::linux_backend {

std::optional<std::filesystem::path> runningExecutable() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    struct stat st {};
    if (buffer.ends_with(deleted) && ::lstat(buffer.c_str(), &st) != 0)
        buffer.resize(buffer.size() - deleted.size());
    return std::filesystem::path(buffer);
}

std::filesystem::path bundleDirectoryFor(const std::filesystem::path& executable) {
    std::filesystem::path directory = executable.parent_path();
    std::filesystem::path contents = directory.parent_path();
    if (directory.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path();
    return directory;
}

} // namespace platform::linux_backend
