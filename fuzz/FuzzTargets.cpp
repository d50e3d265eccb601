#include "fuzz/FuzzTargets.h"

#include "UpdateChecker/UpdateChecker.h"
#include "platform/Foundation.h"
#include "platform/sim/SimulatedEnvironment.h"
#include "upkeep/Feed.h"
#include "upkeep/FeedFetcher.h"
#include "upkeep/Updater.h"
#include "upkeep/VersionOrder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// A fetcher that is never reached: the feed-URL target only starts engines.
class UnusedFetcher final : public upkeep::FeedFetcher {
  public:
    void fetch(const platform::URL&, Completion) override { std::abort(); }
};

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

void infoPlistFile(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path bundle = scratchDirectory() / "Fuzz.app";
    static const bool made = std::filesystem::create_directories(bundle / "Contents");
    (void)made;
    const std::filesystem::path file = bundle / "Contents" / "Info.plist";
    // An input that begins with 'L' also extends the file, sparsely, to a
    // size within 32 KiB of the read limit given by its next two bytes: the
    // reader's size guard is reached without inputs of megabytes.
    std::optional<std::uintmax_t> extendTo;
    if (size >= 3 && data[0] == 'L') {
        const int offset = ((data[1] << 8) | data[2]) - 32768;
        extendTo = static_cast<std::uintmax_t>(static_cast<long long>(platform::MaxFileReadBytes) +
                                               offset);
        data += 3;
        size -= 3;
    }
    writeScratchFile(file, data, size);
    if (extendTo && *extendTo > size)
        std::filesystem::resize_file(file, *extendTo);
    const std::uintmax_t fileSize = std::filesystem::file_size(file);

    auto opened = platform::Bundle::bundleWithURL(platform::URL::fileURLWithPath(bundle.string()));
    if (!opened)
        std::abort(); // the folder is there: a bundle always opens
    (void)opened->bundleIdentifier();
    if (fileSize > platform::MaxFileReadBytes && !opened->infoDictionary().empty())
        std::abort(); // over the limit counts as unreadable
}

void feedURL(const std::uint8_t* data, std::size_t size) {
    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed(sim);
    const std::string text(reinterpret_cast<const char*>(data), size);
    platform::PropertyList::Dictionary info{{upkeep::FeedURLKey, text}, {"CFBundleVersion", "245"}};
    auto host =
        std::make_shared<platform::Bundle>(platform::URL::fileURLWithPath("/Tolvix.app"), info);
    upkeep::Updater updater(host, host, {}, {}, std::make_shared<UnusedFetcher>());
    std::optional<platform::Error> error;
    const bool started = updater.startUpdater(error);
    if (started == error.has_value())
        std::abort(); // either it starts, or it says why not
    if (error)
        (void)error->description();
    else if (auto url = platform::URL::URLWithString(text))
        (void)url->absoluteString();
}

} // namespace tolvix::fuzzing
