// The session bus under a running checker: a bus that ends and is started
// again at the same address, and a bus that is not there when the checker
// starts. Either way the checker says so once, connects when it can, and then
// applies a signalled interval and announces an update on the new bus.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

namespace tolvix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* Lost =
    "TolvixUpdateChecker: lost the session bus connection; will keep trying to connect";
constexpr const char* Connected = "TolvixUpdateChecker: connected to the session bus";
constexpr const char* Applied = "TolvixUpdateChecker: check interval now 7200 s";

// Stores a new interval and posts the signal until the checker applies it: a
// post may come just before the checker's match is back on the new bus.
bool changeIntervalUntilApplied(ProgramHarness& harness, ChildProcess& checker) {
    harness.writePreferences({{"updates.checkInterval", 7200}});
    const auto deadline = Clock::now() + LongWait;
    while (Clock::now() < deadline) {
        if (!harness.postCheckIntervalChanged())
            return false;
        if (checker.waitForLine(Applied, 1s))
            return true;
    }
    return false;
}

TEST(SessionBusTest, ABusThatEndsAndComesBackIsUsedAgain) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    testing::SessionBusDaemon& bus = harness.useOwnSessionBus();
    ASSERT_TRUE(bus.start()) << harness.transcript();
    ASSERT_TRUE(harness.startNotificationService());
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();

    // Well before the first check, five seconds after the start.
    bus.kill(); // the notification service ends with it
    ASSERT_TRUE(checker.waitForLine(Lost, LongWait)) << harness.transcript();
    ASSERT_TRUE(bus.start()) << harness.transcript();
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(checker.waitForLine(Connected, LongWait)) << harness.transcript();

    // The interval-change signal arrives through the new bus, and the check
    // that follows announces the update through the new service.
    ASSERT_TRUE(changeIntervalUntilApplied(harness, checker)) << harness.transcript();
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    ASSERT_TRUE(service->waitForLine("NOTIFY ", LongWait)) << harness.transcript();
    EXPECT_EQ(service->countLines("NOTIFY "), 1u) << harness.transcript();
    EXPECT_EQ(checker.countLines("not allowed"), 0u) << harness.transcript();
    EXPECT_EQ(checker.countLines(Lost), 1u) << harness.transcript();
    EXPECT_EQ(checker.countLines(Connected), 1u) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

TEST(SessionBusTest, ABusThatAppearsAfterTheStartIsUsed) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    testing::SessionBusDaemon& bus = harness.useOwnSessionBus();
    ChildProcess& checker = harness.startChecker();
    const std::string noBus = "TolvixUpdateChecker: no session bus: No such file or directory "
                              "(DBUS_SESSION_BUS_ADDRESS=" +
                              bus.address() + "); will keep trying to connect";
    ASSERT_TRUE(checker.waitForLine(noBus, LongWait)) << harness.transcript();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();

    ASSERT_TRUE(bus.start()) << harness.transcript();
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(checker.waitForLine(Connected, LongWait)) << harness.transcript();
    ASSERT_TRUE(changeIntervalUntilApplied(harness, checker)) << harness.transcript();
    EXPECT_TRUE(service->waitForLine("NOTIFY ", LongWait)) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    EXPECT_EQ(checker.countLines(noBus), 1u) << harness.transcript();
    EXPECT_EQ(checker.countLines(Connected), 1u) << harness.transcript();
}

} // namespace
} // namespace tolvix::e2e
