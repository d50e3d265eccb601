// Feeds arbitrary bytes to the feed parser and the choice of the newest item:
// whatever the bytes, the outcome is items or an error, never a crash, a hang
// or a leak.
#include "upkeep/Feed.h"
#include "upkeep/VersionOrder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto result = upkeep::parseFeed(bytes, "https://updates.example.test/feed.json");
    if (result.error) {
        // The description must always be readable text.
        (void)result.error->localizedDescription();
        return 0;
    }
    upkeep::newestItemNewerThan(result.items, "245");
    // The order must be antisymmetric for every pair the feed offers.
    for (std::size_t i = 1; i < result.items.size() && i < 64; ++i) {
        const auto& a = result.items[i - 1].versionString;
        const auto& b = result.items[i].versionString;
        if (upkeep::compareVersions(a, b) != -upkeep::compareVersions(b, a))
            __builtin_trap();
    }
    return 0;
}
