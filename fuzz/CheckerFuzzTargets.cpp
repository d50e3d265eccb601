/*
 * Runs arbitrary bytes through two checker inputs that come from outside. buildComparison compares
 * them, as the host's Info.plist, with build 245. preferences writes them to disk as the shared
 * suite's plist, opens that suite in a simulated environment and reads the skipped build and the
 * check interval. Each target aborts when a property it expects fails.
 */
#include "fuzz/CheckerFuzzTargets.h"

#include "UpdateChecker/UpdateChecker.h"
#include "platform/Foundation.h"
#include "platform/sim/SimulatedEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tolvix::fuzzing {

void buildComparison(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    BuildComparison result = compareHostBuild(bytes, std::string("245"));
    // A SameBuild outcome with any host build other than "245" would mean that differing text
    // matched.
    if (result.outcome == BuildComparison::SameBuild && result.hostBuild != "245")
        std::abort(); // only the same text may count as the same build
}

void preferences(const std::uint8_t* data, std::size_t size) {
    // One private directory per process, reused for every input.
    static const std::filesystem::path directory = [] {
        std::string pattern = std::filesystem::temp_directory_path() / "tolvix-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    {
        // Truncated on each input so that no bytes of a longer earlier input remain; the inner
        // scope closes the stream before the suite reads the file.
        std::ofstream out(directory / (std::string(SharedSuiteName) + ".plist"),
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed(sim);
    sim.setPreferencesDirectory(directory);
    auto defaults = platform::UserDefaults::initWithSuiteName(SharedSuiteName);
    if (!defaults)
        std::abort(); // a present directory always opens the suite
    (void)defaults->stringForKey(SkippedBuildKey);
    if (const platform::PropertyList* interval = defaults->objectForKey(CheckIntervalKey))
        (void)interval->numberValue();
}

} // namespace tolvix::fuzzing
