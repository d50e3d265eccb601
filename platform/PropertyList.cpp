/*
 * Reads typed values out of a PropertyList: numbers widened to double, and dictionary entries
 * looked up by key.
 */
#include "platform/PropertyList.h"

namespace platform {

std::optional<double> PropertyList::numberValue() const {
    // Integers beyond 2^53 in magnitude may round in this conversion.
    if (const auto* i = integer())
        return static_cast<double>(*i);
    if (const auto* d = real())
        return *d;
    return std::nullopt;
}

const PropertyList* PropertyList::objectForKey(std::string_view key) const {
    const auto* dict = dictionary();
    if (!dict)
        return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

} // namespace platform
