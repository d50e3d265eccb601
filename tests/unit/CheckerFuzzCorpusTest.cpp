// Replays the checker's fuzz corpora (seeds and any crash reproducers kept
// there) through the fuzz targets, so that every run of the suite re-checks them.
#include "fuzz/CheckerFuzzTargets.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvix::testing {
namespace {

// Feeds each file in the named folder under TOLVIX_FUZZ_CORPUS_DIR to `target` as raw bytes; a
// crash inside the target ends the run, and a missing folder makes directory_iterator throw.
void replay(const char* corpus, void (*target)(const std::uint8_t*, std::size_t)) {
    std::filesystem::path directory = std::filesystem::path(TOLVIX_FUZZ_CORPUS_DIR) / corpus;
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // Names the input in any failure raised while it runs.
        SCOPED_TRACE(entry.path().string());
        std::string bytes = readFile(entry.path());
        target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
    }
    // Without this, an empty corpus folder would pass while checking nothing.
    EXPECT_GT(inputs, 0) << "empty corpus " << directory;
}

TEST(CheckerFuzzCorpus, InfoPlistInputsGoThroughTheBuildComparison) {
    replay("infoplist", fuzzing::buildComparison);
}

TEST(CheckerFuzzCorpus, PreferenceFilesGoThroughTheReaders) {
    replay("preferences", fuzzing::preferences);
}

TEST(CheckerFuzzCorpus, RealPropertyListsGoThroughTheBuildComparison) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    // These folders carry no count check, so an empty one passes.
    for (const char* folder : {"real", "binary", "edge"})
        for (const auto& entry : std::filesystem::directory_iterator(testdata / "plist" / folder)) {
            SCOPED_TRACE(entry.path().string());
            std::string bytes = readFile(entry.path());
            // Same target as the infoplist corpus, here fed the real, binary and edge-case
            // property lists of the test data.
            fuzzing::buildComparison(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
        }
}

} // namespace
} // namespace tolvix::testing
