// The check interval from the shared preferences file: applied when the
// interval-change signal announces it over the bus, and in force from the
// start when the file already holds it. Which values are applied is the unit
// tier's table; here only what the real file, bus and process add.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvix::e2e {
namespace {

constexpr const char* Applied = "TolvixUpdateChecker: check interval now ";

TEST(CheckIntervalTest, AnAnnouncedIntervalIsAppliedOnce) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();

    harness.writePreferences({{"updates.checkInterval", 7200}});
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    ASSERT_TRUE(checker.waitForLine("TolvixUpdateChecker: check interval now 7200 s", LongWait))
        << harness.transcript();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(checker.countLines(Applied), 1u) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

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

    // Signals are handled in order: once a valid value announced after it is
    // applied, the garbage has been read and passed over.
    harness.writePreferences({{"updates.checkInterval", 7200}});
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    ASSERT_TRUE(checker.waitForLine("TolvixUpdateChecker: check interval now 7200 s", LongWait))
        << harness.transcript();
    EXPECT_EQ(checker.countLines(Applied), 1u) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

} // namespace
} // namespace tolvix::e2e
