// Bundles read from the file system.
#include "platform/Environment.h"
#include "platform/Foundation.h"

#include <filesystem>

namespace platform {

namespace {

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

std::shared_ptr<Bundle> Bundle::mainBundle() {
    return env().mainBundle();
}

std::shared_ptr<Bundle> Bundle::bundleWithURL(const URL& url) {
    if (!url.isFileURL() || url.path().empty())
        return nullptr;
    std::error_code error;
    if (!std::filesystem::is_directory(url.path(), error))
        return nullptr;
    // A deep bundle keeps its Info.plist in Contents/, a flat one (a bundle
    // without a Contents folder) at its root. A deep bundle whose Info.plist
    // cannot be read has none: a file at its root does not stand in for it.
    const URL contents = url.URLByAppendingPathComponent("Contents");
    auto info = std::filesystem::is_directory(contents.path(), error)
                    ? readInfoDictionary(contents.URLByAppendingPathComponent("Info.plist"))
                    : readInfoDictionary(url.URLByAppendingPathComponent("Info.plist"));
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
