// Error values: the generic sentence and the description shape.
#include "platform/Error.h"

#include <string>

namespace platform {

// The description becomes the only user-info entry, so localizedDescription() returns it instead
// of the generic sentence.
Error Error::posix(int code, std::string description) {
    return withDescription(POSIXErrorDomain, code, std::move(description));
}

std::string Error::localizedDescription() const {
    if (auto it = userInfo_.find(LocalizedDescriptionKey); it != userInfo_.end())
        return it->second;
    // With no such entry the sentence is built from domain and code: domain D with code 2 gives "…
    // (D error 2.)".
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
           std::to_string(code_) + ".)";
}

std::string Error::description() const {
    std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                       localizedDescription() + "\"";
    // No user info means no braces at all, not an empty pair.
    if (userInfo_.empty())
        return text;
    // The localized description leads, the other entries follow in key order.
    text += " UserInfo={";
    bool first = true;
    // Joins entries as "k=v, k=v": only the first one is written without a leading separator.
    auto append = [&](const std::string& key, const std::string& value) {
        if (!first)
            text += ", ";
        first = false;
        text += key + "=" + value;
    };
    if (auto it = userInfo_.find(LocalizedDescriptionKey); it != userInfo_.end())
        append(it->first, it->second);
    for (const auto& [key, value] : userInfo_)
        if (key != LocalizedDescriptionKey)
            append(key, value);
    text += "}";
    return text;
}

} // namespace platform
