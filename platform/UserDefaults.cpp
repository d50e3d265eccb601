// Shared preference suites: one property-list file per suite, read at open.
#include "platform/Environment.h"
#include "platform/Foundation.h"

#include <array>
#include <charconv>

namespace platform {

// Gives nullopt only for a bad name or a missing preferences directory; a missing, unreadable or
// non-dictionary file gives empty defaults instead.
std::optional<UserDefaults> UserDefaults::initWithSuiteName(std::string_view suiteName) {
    // A name with a '/' would reach outside the preferences directory.
    if (suiteName.empty() || suiteName.find('/') != std::string_view::npos)
        return std::nullopt;
    const auto directory = env().preferencesDirectory();
    if (!directory)
        return std::nullopt;
    // A suite named "alerts" reads <directory>/alerts.plist.
    const auto file = *directory / (std::string(suiteName) + ".plist");
    PropertyList::Dictionary values;
    if (auto data = dataWithContentsOfURL(URL::fileURLWithPath(file.string()))) {
        auto parsed = PropertyListSerialization::propertyListWithData(*data);
        if (parsed && parsed->value.isDictionary())
            values = std::move(*parsed->value.dictionary());
    }
    return UserDefaults(std::move(values));
}

// The pointer points into values_ and stays valid only while this object lives.
const PropertyList* UserDefaults::objectForKey(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const PropertyList* value = objectForKey(key);
    if (!value)
        return std::nullopt;
    if (const auto* text = value->string())
        return *text;
    // Integers come back as decimal text, so 42 gives "42".
    if (const auto* integer = value->integer())
        return std::to_string(*integer);
    if (const auto* real = value->real()) {
        // The shortest text that reads back as the same number (3600.0 -> "3600").
        std::array<char, 64> buffer;
        // Without a format, to_chars writes the shortest round-trip form; 64 characters hold any
        // double.
        auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *real);
        if (error != std::errc())
            return std::nullopt;
        return std::string(buffer.data(), end);
    }
    // Any other kind of value gives nullopt.
    return std::nullopt;
}

} // namespace platform
