// The order of builds: which of two version strings is newer.
//
// A version is read as runs of digits and runs of other characters. Two
// versions are compared run by run: two digit runs as numbers (of any length,
// leading zeros ignored), two text runs byte by byte, and a digit run counts as
// newer than a text run. When one version runs out first it is the older one,
// so "1.0" is older than "1.0.1" and "" is older than anything else.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace upkeep {

// Negative when `a` is older than `b`, zero when they are the same build,
// positive when `a` is newer.
int compareVersions(std::string_view a, std::string_view b);

inline bool isNewerVersion(std::string_view candidate, std::string_view current) {
    return compareVersions(candidate, current) > 0;
}

} // namespace upkeep
