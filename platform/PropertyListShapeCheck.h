// Shape checks that run before a property-list parser sees hostile bytes.
//
// libplist 2.2 reports failure only by a null result, but hostile input can
// still hurt it: its binary reader re-reads shared objects for every reference
// (a few hundred bytes can expand to gigabytes), and both readers build trees
// as deep as the input asks for, which its recursive free (and binary reader)
// then walks until the stack runs out; it also builds XML dictionaries in
// quadratic time. These linear scans measure what the parser would build and
// refuse anything over the limits below, before the parser runs.
//
// Private to the property-list serialization. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::detail {

// Containers nested deeper than this are refused.
inline constexpr std::size_t kMaximumPropertyListDepth = 512;

// libplist 2.2 takes time quadratic in a dictionary's size to build one from
// XML (about 5 s for 500,000 keys here). XML whose dictionaries add up to more
// than this, counted as the sum of their key counts squared, is refused: that
// bounds the time to about half a second (a single dictionary of 160,000 keys).
inline constexpr std::uint64_t kMaximumXmlDictionaryWork = 160'000ull * 160'000ull;

// libplist 2.2 copies a binary file's text and data once per reference to
// it: a string of 1 MiB referenced a million times would take a terabyte.
// Binary input whose strings and data, counted once per reference, add up to
// more than this is refused.
inline constexpr std::uint64_t kMaximumExpandedBytes = 64ull << 20;

// A binary property list ("bplist00..."): the bytes to hand to libplist when
// its object graph is well-formed enough to walk, acyclic, no deeper than the
// depth limit, small enough once shared references are expanded, and free of
// dictionary keys holding U+0000; nullopt otherwise.
//
// libplist 2.2 keeps an ASCII string object only up to its first U+0000 (so
// "245\0x" would read as "245"), while it reads a UTF-16 string whole. The
// bytes handed back are `bytes` themselves, or, when ASCII strings hold
// U+0000, an equivalent property list in `storage` that stores each of those
// as a UTF-16 string.
std::optional<std::span<const std::uint8_t>>
binaryPropertyListForLibplist(std::span<const std::uint8_t> bytes,
                              std::vector<std::uint8_t>& storage);

// An XML property list (UTF-8): true when its nesting and dictionary sizes
// stay within the limits above.
bool xmlPropertyListShapeIsAcceptable(std::string_view text);

} // namespace platform::detail
