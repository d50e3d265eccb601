// Property-list text in other encodings: XML may come as UTF-16 or UTF-32
// (with or without a byte-order mark, recognised by how "<" is spelled),
// converted with iconv; a UTF-8 byte-order mark is dropped.
//
// Private to the property-list serialization. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::detail {

// The text as UTF-8: a view of `bytes` itself when they are UTF-8 already
// (after a byte-order mark, if any), else converted into `storage`. nullopt
// when a conversion does not come out clean.
std::optional<std::string_view> propertyListTextAsUtf8(std::span<const std::uint8_t> bytes,
                                                       std::string& storage);

} // namespace platform::detail
