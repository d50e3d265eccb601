// A found update: the skipped-build test, the authorization request, the
// notification, and the log line of every outcome.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

namespace tolvix::testing {
namespace {

using platform::Error;
using platform::PropertyList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for the found-update path. Each test starts from a checker that is laid out and
// launched, with an empty log, and then supplies the simulated notification center's answers by
// hand, so each asynchronous step can be checked both before and after it completes.
class NotificationTest : public CheckerFixture {
  protected:
    void SetUp() override {
        layOut();
        launch();
        // Clearing the log after launch drops the start-up line, so logLines() in every test holds
        // only what the found update produced.
        sim.clearLog();
    }
    // Reports a found update and returns the replies the engine got before
    // updateFound returned.
    std::vector<upkeep::UserUpdateChoice> found(std::string version, std::string build) {
        // Only replies delivered before updateFound returns are collected. The tests expect
        // exactly one, so the engine is answered at once, not after the notification center
        // replies.
        std::vector<upkeep::UserUpdateChoice> replies;
        // The version and build are moved into the item. The user state is default-constructed, so
        // no earlier user choice reaches the checker.
        checker->updateFound(upkeep::UpdateItem{std::move(version), std::move(build)},
                             upkeep::UserUpdateState{},
                             [&](upkeep::UserUpdateChoice c) { replies.push_back(c); });
        return replies;
    }
    platform::sim::SimulatedNotificationCenter& center() { return sim.notifications(); }
};

TEST_F(NotificationTest, AnUnskippedBuildIsAnnouncedAfterAuthorization) {
    // The engine already holds its single reply while the authorization request is still pending
    // and unanswered.
    EXPECT_THAT(found("2.1", "245"), ElementsAre(2));
    ASSERT_EQ(center().authorizationRequests().size(), 1u);
    EXPECT_EQ(center().authorizationRequests()[0].options, 6u);
    EXPECT_THAT(center().addRequests(), IsEmpty()); // nothing before the answer

    // Granting authorization is what leads to the add request. The add's completion stays held by
    // the simulated center until answerAdd.
    center().answerAuthorization(true);
    ASSERT_EQ(center().addRequests().size(), 1u);
    const auto& request = center().addRequests()[0].request;
    EXPECT_EQ(request.identifier, "update-245");
    EXPECT_EQ(request.content.title, "Tolvix 2.1 is available");
    EXPECT_EQ(request.content.body, "Open this to see what's new and install it.");
    EXPECT_EQ(request.content.sound, platform::NotificationSound::defaultSound());
    EXPECT_EQ(request.content.subtitle, "");
    // The success line waits for the add's completion, so nothing is logged between the grant and
    // answerAdd.
    EXPECT_THAT(logLines(), IsEmpty());

    center().answerAdd();
    // The log line gives the display version, then the build in parentheses.
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: announced 2.1 (build 245)"));
}

TEST_F(NotificationTest, TheSkippedBuildIsLoggedAndNotAnnounced) {
    // The value is stored where the checker reads the skipped build, as the same text as the found
    // build.
    setPreference(SkippedBuildKey, "245");
    // A skipped build still answers the engine with the same single choice; only the announcement
    // is dropped.
    EXPECT_THAT(found("2.1", "245"), ElementsAre(2));
    EXPECT_THAT(
        logLines(),
        ElementsAre("TolvixUpdateChecker: build 245 was skipped in the app; not announced"));
    // The skip test comes before any authorization request, so a skipped build never prompts.
    EXPECT_THAT(center().authorizationRequests(), IsEmpty());
}

// Each case sets the skip key, or an unrelated key, and counts new authorization requests: one
// means announced, zero means recognised as skipped. Comparison is case-sensitive and treats a
// trailing space as different text. Canonically equivalent forms match. A number matches its
// decimal text. A date or an array never matches. Two empty strings match.
TEST_F(NotificationTest, OnlyTheSameTextCountsAsTheSkippedBuild) {
    struct Case {
        const char* name;
        std::optional<PropertyList> skipped; // nullopt: no key
        std::string build;
        bool announced;
    } cases[] = {
        {"other case", PropertyList("245b"), "245B", true},
        {"trailing space", PropertyList("245 "), "245", true},
        {"no key", std::nullopt, "245", true},
        {"a date", PropertyList(PropertyList::Date{0}), "245", true},
        {"an array", PropertyList(PropertyList::Array{"245"}), "245", true},
        // A number stands for its decimal text, as the platform reads it.
        {"a number", PropertyList(245), "245", false},
        {"canonically equivalent", PropertyList("caf\u00e9"), "cafe\u0301", false},
        {"empty build, empty skip", PropertyList(""), "", false},
        {"empty build, no skip", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the store between cases keeps a previous case's skip key from leaking into the
        // next case.
        preferences.clear();
        // Writing an unrelated key in the other branch keeps the suite present, so the no-key
        // cases test a missing key rather than a missing suite.
        if (c.skipped)
            setPreference(SkippedBuildKey, *c.skipped);
        else
            setPreference("unrelated", 1);
        // Requests pile up across cases because the center is never reset, so only the difference
        // from this count is checked.
        std::size_t before = center().authorizationRequests().size();
        EXPECT_THAT(found("2.1", c.build), ElementsAre(2));
        // For example, in "a number", PropertyList(245) reads as "245", equal to the build, so the
        // difference is 0.
        EXPECT_EQ(center().authorizationRequests().size() - before, c.announced ? 1u : 0u);
    }
}

// Each pass overwrites the shared suite's plist with bytes that are not a readable dictionary:
// garbage, nothing, or a top-level array. Each pass must still announce.
TEST_F(NotificationTest, ASuiteThatCannotBeOpenedOrReadMeansNoSkippedBuild) {
    for (const char* contents : {"garbage \x01\x02", "", "<plist><array/></plist>"}) {
        writeFile(configDirectory() / (std::string(SharedSuiteName) + ".plist"), contents);
        found("2.1", "245");
    }
    // With no preferences directory at all as a fourth case, three bad files plus one missing
    // directory give four requests.
    sim.setPreferencesDirectory(std::nullopt);
    found("2.1", "245");
    EXPECT_EQ(center().authorizationRequests().size(), 4u);
}

// Two found updates leave two pending requests, answered in order: the first refused without an
// error, the second refused with one.
TEST_F(NotificationTest, RefusedAuthorizationIsLoggedWithTheErrorWhenThereIsOne) {
    found("2.1", "245");
    found("2.2", "246");
    center().answerAuthorization(false);
    // The percent sign checks that the description is copied into the log as text, not used as a
    // format.
    center().answerAuthorization(false, Error::withDescription("D", 1, "Denied by 50% of users"));
    EXPECT_THAT(logLines(),
                ElementsAre("TolvixUpdateChecker: 2.1 found, but notifications are not allowed",
                            "TolvixUpdateChecker: 2.2 found, but notifications are not allowed "
                            "(Denied by 50% of users)"));
    // A refusal never leads to an add request.
    EXPECT_THAT(center().addRequests(), IsEmpty());
}

TEST_F(NotificationTest, GrantedWithAnErrorStillPostsAndIgnoresTheError) {
    found("2.1", "245");
    // A grant wins over the error that comes with it: the add is requested, and the error text
    // appears nowhere in the log.
    center().answerAuthorization(true, Error::withDescription("D", 1, "ignored"));
    ASSERT_EQ(center().addRequests().size(), 1u);
    center().answerAdd();
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: announced 2.1 (build 245)"));
}

TEST_F(NotificationTest, AFailedAddIsLoggedAndNotRetried) {
    found("2.1", "245");
    center().answerAuthorization(true);
    // The format-like "%@" must reach the log line unchanged.
    center().answerAdd(Error::withDescription("D", 2, "no room for %@"));
    EXPECT_THAT(logLines(),
                ElementsAre("TolvixUpdateChecker: notification failed: no room for %@"));
    // A minute later there is still only the one add request.
    sim.runFor(1min);
    EXPECT_EQ(center().addRequests().size(), 1u);
}

TEST_F(NotificationTest, AnAnswerThatNeverComesLeavesTheEngineAnsweredAndTheLogQuiet) {
    EXPECT_THAT(found("2.1", "245"), ElementsAre(2));
    // With authorization never answered, two hours of simulated time bring no timeout line. The
    // engine was already answered inside found.
    sim.runFor(2h);
    EXPECT_THAT(logLines(), IsEmpty());
}

// Nothing is deduplicated. Two finds make two requests and two log lines, and the identifier
// depends only on the build.
TEST_F(NotificationTest, TheSameBuildTwiceIsAnnouncedTwiceUnderOneIdentifier) {
    found("2.1", "245");
    found("2.1", "245");
    center().answerAuthorization(true);
    center().answerAuthorization(true);
    ASSERT_EQ(center().addRequests().size(), 2u);
    EXPECT_EQ(center().addRequests()[0].request.identifier, "update-245");
    EXPECT_EQ(center().addRequests()[1].request.identifier, "update-245");
    center().answerAdd();
    center().answerAdd();
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: announced 2.1 (build 245)",
                                        "TolvixUpdateChecker: announced 2.1 (build 245)"));
}

TEST_F(NotificationTest, PercentSignsAndAnEmptyBuildPassThroughUnchanged) {
    // With an empty build, the identifier is "update-" with nothing after the dash. "100%@" passes
    // into the title and the log with no format expansion.
    found("100%@", "");
    center().answerAuthorization(true);
    ASSERT_EQ(center().addRequests().size(), 1u);
    EXPECT_EQ(center().addRequests()[0].request.identifier, "update-");
    EXPECT_EQ(center().addRequests()[0].request.content.title, "Tolvix 100%@ is available");
    center().answerAdd();
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: announced 100%@ (build )"));
}

TEST_F(NotificationTest, TheAuthorizationCompletionKeepsTheCheckerAlive) {
    found("2.1", "245");
    // After the test drops its shared_ptr, the weak pointer shows that the pending authorization
    // completion holds a strong reference. Answering it still posts the notification.
    std::weak_ptr<UpdateChecker> weak = checker;
    checker.reset();
    EXPECT_FALSE(weak.expired());
    center().answerAuthorization(true);
    EXPECT_EQ(center().addRequests().size(), 1u);
}

} // namespace
} // namespace tolvix::testing
