// The engine's presentation callbacks: every answer is given at once and
// exactly once; nothing is shown and nothing changes in the checker.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

#include <limits>

namespace tolvix::testing {
namespace {

using platform::Error;
using ::testing::ElementsAre;

// Counts the calls of a once-callable and the order of events.
struct Calls {
    // Names in the order the closures were called.
    std::vector<std::string> events;
    // The closure captures `this`, so this Calls object must outlive every closure it hands out.
    platform::OnceClosure closure(std::string name) {
        return [this, name] { events.push_back(name); };
    }
};

class CallbacksTest : public CheckerFixture {
  protected:
    // Clearing the log after launch leaves only lines written by the test itself. `before` keeps
    // the raw addresses of the three current objects, so replacing any of them shows up.
    void SetUp() override {
        layOut();
        launch();
        sim.clearLog();
        before = {checker->currentUpdater().get(), checker->currentWatcher().get(),
                  checker->currentHourly().get()};
    }
    // Compares by address, so a new object in a slot fails even if it is equivalent.
    void expectFieldsUnchanged() {
        EXPECT_EQ(checker->currentUpdater().get(), before[0]);
        EXPECT_EQ(checker->currentWatcher().get(), before[1]);
        EXPECT_EQ(checker->currentHourly().get(), before[2]);
        EXPECT_EQ(checker->build(), "245");
    }
    std::vector<const void*> before;
    Calls calls;
};

// Checked right after the loop with no runFor, so each request is answered synchronously and
// separately.
TEST_F(CallbacksTest, EveryPermissionRequestGetsItsOwnAnswerAutomaticOnProfileOff) {
    std::vector<upkeep::PermissionResponse> answers;
    for (int i = 0; i < 2; ++i)
        checker->answerPermissionRequest(
            upkeep::PermissionRequest{},
            [&](upkeep::PermissionResponse r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        EXPECT_TRUE(answer.automaticUpdateChecks);
        EXPECT_FALSE(answer.sendSystemProfile);
    }
    expectFieldsUnchanged();
}

// Every acknowledgement, cancel and reply is called synchronously, once per call and in call
// order, and nothing is logged. readyToInstall replies with choice 2 each time.
TEST_F(CallbacksTest, AcknowledgementsCancellationsAndRepliesAreCalledOnceAtOnce) {
    std::vector<upkeep::UserUpdateChoice> choices;
    Error error("D", 7);
    checker->updateNotFound(error, calls.closure("notFound.ack"));
    checker->downloadStarted(calls.closure("download.cancel"));
    checker->downloadStarted(calls.closure("download.cancel"));
    checker->installedAndRelaunched(true, calls.closure("installed.ack"));
    checker->installedAndRelaunched(false, calls.closure("installed.ack"));
    checker->readyToInstall([&](upkeep::UserUpdateChoice c) { choices.push_back(c); });
    checker->readyToInstall([&](upkeep::UserUpdateChoice c) { choices.push_back(c); });

    EXPECT_THAT(calls.events, ElementsAre("notFound.ack", "download.cancel", "download.cancel",
                                          "installed.ack", "installed.ack"));
    EXPECT_THAT(choices, ElementsAre(2, 2));
    EXPECT_TRUE(logLines().empty());
    expectFieldsUnchanged();
}

// Even extreme or odd values (0, the maximum, a negative number, NaN) neither call a handed
// closure nor log.
TEST_F(CallbacksTest, CallbacksThatDoNothingNeverCallWhatTheyAreHanded) {
    checker->userCheckStarted(calls.closure("userCheck.cancel"));
    checker->installing(true, calls.closure("installing.retry"));
    checker->installing(false, calls.closure("installing.retry"));
    checker->releaseNotesArrived(upkeep::ReleaseNotesData{"notes"});
    checker->releaseNotesFailed(Error("D", 1));
    checker->downloadSizeKnown(0);
    checker->downloadSizeKnown(std::numeric_limits<std::uint64_t>::max());
    checker->downloadProgressed(0);
    checker->downloadProgressed(std::numeric_limits<std::uint64_t>::max());
    checker->extractionStarted();
    checker->extractionProgressed(-1.5);
    checker->extractionProgressed(std::numeric_limits<double>::quiet_NaN());
    checker->installationDismissed();

    EXPECT_TRUE(calls.events.empty());
    EXPECT_TRUE(logLines().empty());
    expectFieldsUnchanged();
}

// The description is logged verbatim, with format sequences left unread, and an empty one leaves
// the prefix with its trailing space. The log line is written before the acknowledgement runs.
TEST_F(CallbacksTest, AFailedCheckIsLoggedFirstThenAcknowledged) {
    struct Case {
        std::string description;
        std::string line;
    } cases[] = {
        {"The feed is down.", "TolvixUpdateChecker: check failed: The feed is down."},
        {"100% broken %@ %d %n", "TolvixUpdateChecker: check failed: 100% broken %@ %d %n"},
        {"", "TolvixUpdateChecker: check failed: "},
    };
    for (const auto& c : cases) {
        sim.clearLog();
        // 99 cannot match the expected 1, so an acknowledgement that never runs fails the check.
        std::size_t linesAtAcknowledgement = 99;
        int acknowledged = 0;
        checker->updaterFailed(Error::withDescription("D", 3, c.description), [&] {
            linesAtAcknowledgement = logLines().size();
            ++acknowledged;
        });
        EXPECT_THAT(logLines(), ElementsAre(c.line));
        EXPECT_EQ(linesAtAcknowledgement, 1u);
        EXPECT_EQ(acknowledged, 1);
    }
    expectFieldsUnchanged();
}

} // namespace
} // namespace tolvix::testing
