// Replays the fuzz corpora of the Linux backend's targets (seeds and every
// crash reproducer kept there), so that every run of the suite re-checks them.
#include "fuzz/FuzzTargets.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvix::testing {
namespace {

TEST(FuzzCorpusLinux, ProcEntries) {
    replayFuzzCorpus(std::filesystem::path(TOLVIX_FUZZ_CORPUS_DIR) / "proc", fuzzing::procEntries);
}

TEST(FuzzCorpusLinux, BusMessages) {
    replayFuzzCorpus(std::filesystem::path(TOLVIX_FUZZ_CORPUS_DIR) / "busmessage",
                     fuzzing::busMessages);
}

} // namespace
} // namespace tolvix::testing
