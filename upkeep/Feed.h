// The feed: a small JSON document that lists the builds on offer.
//
//   {"items": [{"version": "2.2", "build": "250"}, ...]}
//
// "version" is the version shown to the user, "build" the build compared with
// the host's CFBundleVersion; both must be strings of at most MaxItemTextBytes
// bytes without control characters (C0, DEL, C1). Other fields, at the top
// level or in items, are ignored. A feed with any item that breaks these rules
// is refused as a whole.
//
// Thread-safety: pure functions.
#pragma once

#include "platform/Error.h"
#include "upkeep/Updater.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace upkeep {

// The longest "version" or "build" text an item may hold, in bytes.
inline constexpr std::size_t MaxItemTextBytes = 256;

struct FeedParseResult {
    std::vector<UpdateItem> items;        // in the feed's order, when it parsed
    std::optional<platform::Error> error; // why it did not, naming `feedURL`
};

// Parses the bytes of a feed read from `feedURL` (used only in the error text).
FeedParseResult parseFeed(std::string_view bytes, std::string_view feedURL);

// The item with the newest build that is newer than `currentBuild`; the first
// such item in the feed when several carry the same build. nullopt when none is.
std::optional<UpdateItem> newestItemNewerThan(const std::vector<UpdateItem>& items,
                                              std::string_view currentBuild);

} // namespace upkeep
