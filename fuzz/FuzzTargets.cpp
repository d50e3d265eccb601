#include "fuzz/FuzzTargets.h"

#include "UpdateChecker/UpdateChecker.h"
#include "platform/Foundation.h"
#include "platform/sim/SimulatedEnvironment.h"
#include "upkeep/Feed.h"
#include "upkeep/VersionOrder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tolvix::fuzzing {

namespace {

// One private folder per process, reused for every input.
const std::filesystem::path& scratchDirectory() {
    static const std::filesystem::path directory = [] {
        std::string pattern = std::filesystem::temp_directory_path() / "tolvix-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return directory;
}

void writeScratchFile(const std::filesystem::path& path, const std::uint8_t* data,
                      std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

void buildComparison(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    BuildComparison result = compareHostBuild(bytes, std::string("245"));
    if (result.outcome == BuildComparison::SameBuild && result.hostBuild != "245")
        std::abort(); // only the same text may count as the same build
}

void preferences(const std::uint8_t* data, std::size_t size) {
    writeScratchFile(scratchDirectory() / (std::string(SharedSuiteName) + ".plist"), data, size);
    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed(sim);
    sim.setPreferencesDirectory(scratchDirectory());
    auto defaults = platform::UserDefaults::initWithSuiteName(SharedSuiteName);
    if (!defaults)
        std::abort(); // a present directory always opens the suite
    (void)defaults->stringForKey(SkippedBuildKey);
    if (const platform::PropertyList* interval = defaults->objectForKey(CheckIntervalKey))
        (void)interval->numberValue();
}

void feedParser(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto result = upkeep::parseFeed(bytes, "https://updates.example.test/feed.json");
    if (result.error) {
        // The description must always be readable text.
        (void)result.error->localizedDescription();
        return;
    }
    upkeep::newestItemNewerThan(result.items, "245");
    // The order must be antisymmetric for every pair the feed offers.
    for (std::size_t i = 1; i < result.items.size() && i < 64; ++i) {
        const auto& a = result.items[i - 1].versionString;
        const auto& b = result.items[i].versionString;
        if (upkeep::compareVersions(a, b) != -upkeep::compareVersions(b, a))
            std::abort();
    }
}

} // namespace tolvix::fuzzing
