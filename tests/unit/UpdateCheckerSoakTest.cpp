// A long run on the simulated environment: many file events, found updates,
// interval notifications and hourly ticks. Run under LeakSanitizer by the
// sanitizer build, it shows that nothing is kept from one event to the next:
// afterwards the queue, the references to the checker and the engine's state
// are where they were before.
#include "tests/support/UpkeepDoubles.h"
#include "tests/unit/CheckerFixture.h"

namespace tolvix::testing {
namespace {

class SoakTest : public CheckerFixture {};

TEST_F(SoakTest, ThousandsOfEventsLeaveNothingBehind) {
    auto upToDate = std::make_shared<UpToDateFetcher>();
    upkeep::FeedFetcher::setDefaultFactoryForTesting([upToDate] { return upToDate; });
    layOut();
    launch();
    sim.runFor(10s); // past the engine's first check
    const std::size_t queuedAtStart = sim.pendingWork();
    const long referencesAtStart = checker.use_count();

    for (int i = 0; i < 10'000; ++i) {
        fileEvent(i % 2 ? platform::dispatch::VnodeWrite : platform::dispatch::VnodeRename);
        if (i % 100 == 99)
            sim.runFor(6s);
    }
    sim.runFor(6s);

    auto& center = sim.notifications();
    for (int i = 0; i < 10'000; ++i) {
        checker->updateFound(upkeep::UpdateItem{"2.2", "246"}, upkeep::UserUpdateState{},
                             [](upkeep::UserUpdateChoice) {});
        center.answerAuthorization(i % 3 != 0);
        if (i % 3 != 0)
            center.answerAdd();
        if (i % 1000 == 999) {
            center.authorizationRequests().clear();
            center.addRequests().clear();
            sim.clearLog();
        }
    }

    for (int i = 0; i < 10'000; ++i) {
        if (i % 1000 == 0)
            setPreference(CheckIntervalKey, platform::PropertyList(i % 2000 ? 7200 : 10800));
        sim.darwin().postNotification(CheckIntervalChangedNotification);
        if (i % 100 == 99)
            sim.runFor(0s);
    }
    sim.runFor(0s);

    for (int i = 0; i < 1'000; ++i)
        sim.runFor(3600s);
    sim.clearLog();

    EXPECT_FALSE(sim.exitStatus());
    EXPECT_EQ(checker.use_count(), referencesAtStart);
    EXPECT_EQ(sim.pendingWork(), queuedAtStart);
    EXPECT_EQ(sim.fileWatches().size(), 1u);
    EXPECT_EQ(sim.timers().size(), 1u);
    EXPECT_EQ(sim.darwin().observers().size(), 1u);
}

} // namespace
} // namespace tolvix::testing
