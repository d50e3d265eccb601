// Bundles read from the file system, and reading whole files.
#include "platform/Environment.h"
#include "platform/Foundation.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The Info dictionary in the file at `url`; empty when it cannot be read or
// parsed, or its top level is no dictionary.
std::optional<PropertyList::Dictionary> readInfoDictionary(const URL& url) {
    auto data = dataWithContentsOfURL(url);
    if (!data)
        return std::nullopt;
    auto parsed = PropertyListSerialization::propertyListWithData(*data);
    if (!parsed || !parsed->value.isDictionary())
        return PropertyList::Dictionary{};
    return std::move(*parsed->value.dictionary());
}

} // namespace

std::optional<std::string> dataWithContentsOfURL(const URL& url) {
    if (!url.isFileURL() || url.path().empty())
        return std::nullopt;
    // O_NONBLOCK so that a FIFO planted at the path cannot block the open;
    // anything but a regular file is refused below.
    Descriptor file{::open(url.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return std::nullopt;
    struct stat info;
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The size is only a hint: the file may shrink or grow while it is read,
    // so read until the end of file wherever that turns out to be.
    std::string data;
    std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
    data.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size())
            data.resize(data.size() * 2);
        const ssize_t n = ::read(file.fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
    return env().mainBundle();
}

std::shared_ptr<Bundle> Bundle::bundleWithURL(const URL& url) {
    if (!url.isFileURL() || url.path().empty())
        return nullptr;
    std::error_code error;
    if (!std::filesystem::is_directory(url.path(), error))
        return nullptr;
    // A deep bundle keeps its Info.plist in Contents/, a flat one at its root.
    auto info = readInfoDictionary(url.URLByAppendingPathComponent("Contents/Info.plist"));
    if (!info)
        info = readInfoDictionary(url.URLByAppendingPathComponent("Info.plist"));
    return std::make_shared<Bundle>(url, info ? std::move(*info) : PropertyList::Dictionary{});
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    const PropertyList* identifier = objectForInfoDictionaryKey("CFBundleIdentifier");
    if (identifier && identifier->isString())
        return *identifier->string();
    return std::nullopt;
}

const PropertyList* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    auto it = info_.find(key);
    return it == info_.end() ? nullptr : &it->second;
}

} // namespace platform
