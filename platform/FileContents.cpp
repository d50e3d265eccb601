// Reading whole files, bounded: every file the program reads (Info.plist
// files, the shared preferences, a file feed) comes through here.
#include "platform/Foundation.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FileContents readFileContents(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK so that a FIFO planted at the path cannot block the open;
    // anything but a regular file is refused below.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file)
        return {std::nullopt, FileReadFailure::CannotOpen, errno};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return {std::nullopt, FileReadFailure::ReadError, errno};
    if (!S_ISREG(info.st_mode))
        return {std::nullopt, FileReadFailure::NotRegularFile, 0};
    if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > maxBytes)
        return {std::nullopt, FileReadFailure::TooLarge, 0};

    // The size is only a hint: pseudo-files report 0, and a file may grow
    // while it is read. So the limit is enforced while reading too: one byte
    // past it is enough to know.
    const std::size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    std::string data;
    data.resize(std::min<std::size_t>(
        limit, info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 16 * 1024));
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() >= limit)
                return {std::nullopt, FileReadFailure::TooLarge, 0};
            data.resize(std::min(limit, data.size() * 2));
        }
        const ssize_t n = ::read(file.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {std::nullopt, FileReadFailure::ReadError, errno};
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > maxBytes)
        return {std::nullopt, FileReadFailure::TooLarge, 0};
    data.resize(used);
    return {std::move(data), FileReadFailure::None, 0};
}

std::optional<std::string> dataWithContentsOfURL(const URL& url) {
    if (!url.isFileURL() || url.path().empty())
        return std::nullopt;
    return readFileContents(url.path(), MaxFileReadBytes).bytes;
}

} // namespace platform
