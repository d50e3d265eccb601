// The road of an update against dunst, a notification daemon that others
// wrote: what the checker sends is shown, replaced and clicked as it would be
// on a user's desktop. What dunst cannot be made to do (refuse a notification,
// vanish in the middle of a call) is played by our own service in
// UpdateRoadTest.cpp.
#include "tests/e2e/DunstDaemon.h"
#include "tests/e2e/ProgramHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tolvix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

// The engine checks at most once per interval, and never more often than
// once a minute: with the host's own interval (UpkeepCheckInterval) at 60 s,
// the second check of one checker comes a minute after the first, the
// soonest a second announcement can come.
constexpr int ShortestInterval = 60;
constexpr std::chrono::milliseconds SecondCheckWait =
    std::chrono::seconds(ShortestInterval) + LongWait;

// The update notification as the checker sends it, under the id dunst gave it.
DunstNotification announcement(std::int64_t id) {
    return {id, "Tolvix Updates", "Tolvix 2.2 is available",
            "Open this to see what's new and install it."};
}

auto isTheAnnouncement() {
    return AllOf(Field(&DunstNotification::app, "Tolvix Updates"),
                 Field(&DunstNotification::summary, "Tolvix 2.2 is available"),
                 Field(&DunstNotification::body, "Open this to see what's new and install it."));
}

// Shows a notification the way any other program may, through busctl; the id
// the daemon answered with.
std::optional<std::int64_t> notifyAsAnotherProgram(const ProgramHarness& harness,
                                                   const DunstNotification& notification) {
    CommandResult answer =
        runCommand({findProgram("busctl"), "--user", "--", "call", "org.freedesktop.Notifications",
                    "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
                    "susssasa{sv}i", notification.app, "0", "", notification.summary,
                    notification.body, "0", "0", "-1"},
                   harness.environment());
    // The answer reads "u <id>".
    if (answer.status != 0 || answer.output.size() != 1 || !answer.output[0].starts_with("u "))
        return std::nullopt;
    try {
        return std::stoll(answer.output[0].substr(2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class DunstTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVIX_REQUIRE_PRIVATE_BUS();
        if (auto reason = dunst.start())
            GTEST_SKIP() << *reason;
    }

    // A checker whose host asks for the shortest interval the engine keeps.
    ChildProcess& startCheckerCheckingEveryMinute() {
        auto info = harness.defaultHostInfo();
        info["UpkeepCheckInterval"] = ShortestInterval;
        harness.writeHostInfo(info);
        return harness.startChecker();
    }

    // Waits until the running dunst has displayed `count` notifications.
    bool waitUntilDisplayed(std::size_t count, std::chrono::milliseconds timeout = LongWait) const {
        return eventually([&] { return dunst.displayed().size() >= count; }, timeout);
    }

    std::string transcript() const { return harness.transcript() + dunst.transcript(); }

    ProgramHarness harness;
    DunstDaemon dunst{harness};
};

TEST_F(DunstTest, FoundBuildIsShownAsSent) {
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << transcript();
    ASSERT_TRUE(waitUntilDisplayed(1)) << "dunst displayed nothing\n" << transcript();
    const std::int64_t id = dunst.displayed()[0].id;
    EXPECT_EQ(dunst.displayed(), std::vector{announcement(id)}) << transcript();
    EXPECT_EQ(dunst.count("displayed"), 1) << transcript();
    EXPECT_EQ(dunst.count("waiting"), 0) << transcript();

    // Closed, it enters dunst's history with the texts as dunst received them.
    ASSERT_EQ(dunst.control({"close"}).status, 0) << transcript();
    ASSERT_TRUE(eventually([&] { return dunst.count("history") == 1; })) << transcript();
    EXPECT_EQ(dunst.history(), std::vector{announcement(id)}) << transcript();
    EXPECT_EQ(dunst.count("displayed"), 0) << transcript();
    EXPECT_TRUE(checker.running()) << transcript();
}

TEST_F(DunstTest, SameBuildFoundAgainReplacesTheFirstNotification) {
    ChildProcess& checker = startCheckerCheckingEveryMinute();
    ASSERT_TRUE(
        checker.waitForLine(startUpLine(harness, std::to_string(ShortestInterval)), LongWait))
        << transcript();
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << transcript();
    ASSERT_TRUE(waitUntilDisplayed(1)) << "dunst displayed nothing\n" << transcript();
    const std::int64_t id = dunst.displayed()[0].id;

    // The next check finds the same build and announces it again.
    ASSERT_TRUE(eventually([&] { return checker.countLines(Announced) >= 2; }, SecondCheckWait))
        << "no second check within " << SecondCheckWait.count() << " ms\n"
        << transcript();
    ASSERT_TRUE(waitUntilDisplayed(2)) << "dunst displayed no second notification\n"
                                       << transcript();
    // Displayed again under the same id: the first one was replaced.
    EXPECT_EQ(dunst.displayed(), (std::vector{announcement(id), announcement(id)})) << transcript();
    EXPECT_EQ(dunst.count("displayed"), 1) << transcript();
    EXPECT_EQ(dunst.count("waiting"), 0) << transcript();
    EXPECT_TRUE(checker.running()) << transcript();
}

// A restarted dunst numbers its notifications afresh. The announcement that
// follows is shown by the new dunst, and another program's notification that
// took the id the first announcement had is left alone.
TEST_F(DunstTest, AfterADaemonRestartTheAnnouncementReplacesNothingOfOthers) {
    ChildProcess& checker = startCheckerCheckingEveryMinute();
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << transcript();
    ASSERT_TRUE(waitUntilDisplayed(1)) << "dunst displayed nothing\n" << transcript();
    const std::int64_t firstId = dunst.displayed()[0].id;

    dunst.stop();
    ASSERT_EQ(dunst.start(), std::nullopt) << transcript();
    const DunstNotification other{0, "Someone Else", "A message from someone else",
                                  "It stays until it is closed."};
    auto otherId = notifyAsAnotherProgram(harness, other);
    ASSERT_TRUE(otherId) << "busctl could not show a notification\n" << transcript();
    ASSERT_EQ(*otherId, firstId)
        << "the new dunst gave another id than the old one did to its first notification, so "
           "this case no longer shows what it is meant to\n"
        << transcript();
    ASSERT_TRUE(waitUntilDisplayed(1)) << transcript();

    ASSERT_TRUE(eventually([&] { return checker.countLines(Announced) >= 2; }, SecondCheckWait))
        << "no second check within " << SecondCheckWait.count() << " ms\n"
        << transcript();
    ASSERT_TRUE(waitUntilDisplayed(2)) << "the new dunst did not display the announcement\n"
                                       << transcript();
    DunstNotification stillThere = other;
    stillThere.id = *otherId;
    EXPECT_THAT(dunst.displayed(), UnorderedElementsAre(stillThere, isTheAnnouncement()))
        << transcript();
    EXPECT_EQ(dunst.count("displayed"), 2) << transcript();

    // Both are there to be closed, and both enter the history.
    ASSERT_EQ(dunst.control({"close-all"}).status, 0) << transcript();
    ASSERT_TRUE(eventually([&] { return dunst.count("displayed") == 0; })) << transcript();
    EXPECT_THAT(dunst.history(), UnorderedElementsAre(stillThere, isTheAnnouncement()))
        << transcript();
}

// The click opens the sample host: a process from a bundle with the host's
// identifier, so this case runs alone.
class DunstHostProcessTest : public DunstTest {};

TEST_F(DunstHostProcessTest, DefaultActionOpensTheHostWithTheCheckURL) {
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << transcript();
    ASSERT_TRUE(waitUntilDisplayed(1)) << "dunst displayed nothing\n" << transcript();

    // The default action of the first displayed notification, as a click on it.
    ASSERT_EQ(dunst.control({"action", "0"}).status, 0) << transcript();
    ASSERT_TRUE(eventually([&] { return !harness.hostRecord().empty(); }))
        << "the host executable was not started\n"
        << transcript();
    std::this_thread::sleep_for(1s); // a second start would show by now
    EXPECT_EQ(harness.hostRecord(), std::vector<std::string>{"tolvix-updates:check"})
        << transcript();
    EXPECT_EQ(checker.countLines("could not open the app"), 0u) << transcript();
    EXPECT_TRUE(checker.running()) << transcript();
}

} // namespace
} // namespace tolvix::e2e
