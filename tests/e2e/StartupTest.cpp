// Start-up of the built program: inside the sample host it says what it
// checks; inside another bundle, or with a host that names no usable feed, it
// says so once and stays alive (its replacement watch keeps running). Every
// kind of foreign or unreadable host Info.plist is in the unit tier.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvix::e2e {
namespace {

TEST(StartupTest, InsideTheHostItLogsWhatItChecks) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 1u) << harness.transcript();
}

TEST(StartupTest, CommandLineArgumentsChangeNothing) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker(
        {.arguments = {"--help", "-v", "tolvix-updates:check", "--no-such-option", "%@ %s"}});
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 1u) << harness.transcript();
    EXPECT_TRUE(harness.hostRecord().empty()) << "the host was opened";
}

// Text in log arguments is printed as it is, never read as a format.
TEST(StartupTest, PercentSignsInThePathAreLoggedAsTheyAre) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness({.applicationsFolder = "100% %@ %s %n %% %.0f"});
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

TEST(StartupTest, InsideAnotherBundleItSaysSoOnceAndStaysAlive) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    auto info = harness.defaultHostInfo();
    info["CFBundleIdentifier"] = "com.brevant.somethingelse";
    harness.writeHostInfo(info);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(notInsideLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: not inside Tolvix.app"), 1u)
        << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 0u) << harness.transcript();
}

// The host names no feed the engine can use: one line with the error's full
// description, no start-up line, and the process stays alive.
TEST(StartupTest, AnEngineThatCannotStartIsLoggedOnce) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    auto info = harness.defaultHostInfo();
    info.erase("UpkeepFeedURL");
    harness.writeHostInfo(info);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(
        checker.waitForLine("TolvixUpdateChecker: Upkeep did not start: Error Domain=", LongWait))
        << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: Upkeep did not start: "), 1u);
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 0u);
}

} // namespace
} // namespace tolvix::e2e
