// The check interval from the shared preferences file: applied when the
// interval-change signal announces it, and only a number of at least an hour.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvix::e2e {
namespace {

using platform::PropertyList;

constexpr const char* Applied = "TolvixUpdateChecker: check interval now ";

struct IntervalCase {
    const char* name;
    PropertyList stored;
    bool signalled;
    const char* appliedLine; // nullptr: nothing is applied
};

void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << c.name;
}

const IntervalCase intervalCases[] = {
    {"StoredAndSignalled", PropertyList(7200), true,
     "TolvixUpdateChecker: check interval now 7200 s"},
    {"FractionStoredAndSignalled", PropertyList(5400.4), true,
     "TolvixUpdateChecker: check interval now 5400 s"},
    {"StoredWithoutTheSignal", PropertyList(7200), false, nullptr},
    {"StoredAsAString", PropertyList("7200"), true, nullptr},
    {"StoredAsABoolean", PropertyList(true), true, nullptr},
    {"BelowAnHour", PropertyList(3599), true, nullptr},
    {"Negative", PropertyList(-7200), true, nullptr},
};

class CheckIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(CheckIntervalTest, OnlyAnAnnouncedHourOrMoreIsApplied) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();

    harness.writePreferences({{"updates.checkInterval", GetParam().stored}});
    if (GetParam().signalled) {
        ASSERT_TRUE(harness.postCheckIntervalChanged());
    }
    if (GetParam().appliedLine) {
        ASSERT_TRUE(checker.waitForLine(GetParam().appliedLine, LongWait)) << harness.transcript();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(checker.countLines(Applied), 1u) << harness.transcript();
        return;
    }
    std::this_thread::sleep_for(QuietWait);
    EXPECT_EQ(checker.countLines(Applied), 0u) << harness.transcript();

    // The signal path itself works: a valid value announced now is applied,
    // and it is the only value that ever was.
    harness.writePreferences({{"updates.checkInterval", 7200}});
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    ASSERT_TRUE(checker.waitForLine("TolvixUpdateChecker: check interval now 7200 s", LongWait))
        << harness.transcript();
    EXPECT_EQ(checker.countLines(Applied), 1u) << harness.transcript();
    EXPECT_TRUE(checker.running());
}

INSTANTIATE_TEST_SUITE_P(E2E, CheckIntervalTest, ::testing::ValuesIn(intervalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckIntervalStartupTest, StoredIntervalIsInForceFromTheStart) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    harness.writePreferences({{"updates.checkInterval", 7200}});
    ChildProcess& checker = harness.startChecker();
    EXPECT_TRUE(checker.waitForLine(startUpLine(harness, "7200"), LongWait))
        << harness.transcript();
}

TEST(CheckIntervalStartupTest, GarbagePreferencesFileIsPassedOver) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    testing::writeFile(harness.preferencesFile(), "<plist><dict><key>updates.checkInterval");
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines(Applied), 0u) << harness.transcript();
}

} // namespace
} // namespace tolvix::e2e
