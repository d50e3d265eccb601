// Replays the fuzz corpora (seeds and every crash reproducer kept there)
// through their fuzz targets, so that every run of the suite re-checks them.
#include "fuzz/FuzzTargets.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tolvix::testing {
namespace {

struct Corpus {
    const char* folder;
    fuzzing::Target target;
};

class FuzzCorpusTest : public ::testing::TestWithParam<Corpus> {};

TEST_P(FuzzCorpusTest, EveryInputEndsCleanly) {
    replayFuzzCorpus(std::filesystem::path(TOLVIX_FUZZ_CORPUS_DIR) / GetParam().folder,
                     GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Corpora, FuzzCorpusTest,
                         ::testing::Values(Corpus{"infoplist", fuzzing::buildComparison},
                                           Corpus{"preferences", fuzzing::preferences},
                                           Corpus{"feed", fuzzing::feedParser},
                                           Corpus{"infoplistfile", fuzzing::infoPlistFile},
                                           Corpus{"feedurl", fuzzing::feedURL}),
                         [](const auto& info) { return std::string(info.param.folder); });

TEST(FuzzCorpus, RealPropertyListsGoThroughTheBuildComparison) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    for (const char* folder : {"real", "binary", "edge"})
        replayFuzzCorpus(testdata / "plist" / folder, fuzzing::buildComparison);
}

} // namespace
} // namespace tolvix::testing
