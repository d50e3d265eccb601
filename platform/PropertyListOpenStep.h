// The old-style text form of property lists: `{ key = value; }`, `( a, b )`,
// quoted and unquoted strings, `<hex data>`, with // and /* */ comments.
// Every scalar value is a string, as the form has no other scalar types.
//
// Private to the property-list serialization; the backends call it only when
// their XML and binary readers refuse the input. Safe to call from any thread.
#pragma once

#include "platform/PropertyList.h"

#include <optional>
#include <string_view>

namespace platform::detail {

// Nesting deeper than this is refused rather than parsed.
inline constexpr int kOpenStepMaximumDepth = 512;

// The value in `text` (UTF-8, without a byte-order mark); nullopt on any
// syntax error, on nesting deeper than kOpenStepMaximumDepth, or when a
// dictionary key is not a string.
std::optional<PropertyList> parseOpenStepPropertyList(std::string_view text);

// Whether `text` looks like the old-style form: after white space and
// comments, it begins with '{' or '('.
bool looksLikeOpenStepPropertyList(std::string_view text);

} // namespace platform::detail
