// Responses to notifications: presentation in front, and a click that opens
// the host application with "tolvix-updates:check".
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

namespace tolvix::testing {
namespace {

using platform::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Responses are built with only a request identifier and an action identifier set; every other
// field stays default.
class ResponseTest : public CheckerFixture {
  protected:
    static platform::NotificationResponse response(std::string identifier, std::string action) {
        platform::NotificationResponse r;
        r.notification.request.identifier = std::move(identifier);
        r.actionIdentifier = std::move(action);
        return r;
    }
};

TEST_F(ResponseTest, EveryNotificationIsPresentedAsBannerListAndSound) {
    layOut();
    launch();
    platform::Notification any;
    any.request.identifier = "something-else";
    // The presentation options are the same whatever the identifier, here one the checker never
    // posted.
    EXPECT_EQ(sim.notifications().deliverWillPresent(any), 26u);
}

TEST_F(ResponseTest, AnyResponseOpensTheHostWithTheCheckURLAfterCompletingAtOnce) {
    layOut();
    launch();
    sim.clearLog();
    // The same return value for the default action and for "dismiss" shows every response is
    // handled alike, with the center's completion called before the open finishes.
    EXPECT_EQ(sim.notifications().deliverResponse(
                  response("update-245", platform::NotificationDefaultActionIdentifier)),
              1);
    EXPECT_EQ(sim.notifications().deliverResponse(response("other", "dismiss")), 1);

    ASSERT_EQ(sim.openRequests().size(), 2u);
    for (auto& open : sim.openRequests()) {
        ASSERT_EQ(open.urls.size(), 1u);
        // Every open carries the single check URL, targets the host bundle and asks for
        // activation.
        EXPECT_EQ(open.urls[0].absoluteString(), "tolvix-updates:check");
        EXPECT_EQ(open.applicationURL.path(), layout.hostBundle.string());
        EXPECT_TRUE(open.configuration.activates);
        // The outcome arrives after the center's completion has been called.
        ASSERT_TRUE(open.completion);
        // Completing each open with neither an application nor an error logs nothing.
        std::move(open.completion)(std::nullopt, std::nullopt);
    }
    EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(ResponseTest, AFailedOpenIsLoggedWithTheErrorsFullDescription) {
    layOut();
    launch();
    sim.clearLog();
    sim.notifications().deliverResponse(response("update-245", "default"));
    ASSERT_EQ(sim.openRequests().size(), 1u);
    // The line uses description(), so the whole error, percent sign included, must appear as
    // given.
    Error error = Error::withDescription("NSPOSIXErrorDomain", 2, "no such 100% app");
    std::move(sim.openRequests()[0].completion)(std::nullopt, error);
    EXPECT_THAT(logLines(),
                ElementsAre("TolvixUpdateChecker: could not open the app: " + error.description()));
}

// Even with a host identifier other than the expected one, the click opens the bundle laid out at
// the host location.
TEST_F(ResponseTest, OutsideAHostAClickStillOpensWhatLiesFourLevelsUp) {
    auto host = hostInfo();
    host["CFBundleIdentifier"] = "com.example.other";
    layOut(host);
    launch();
    sim.notifications().deliverResponse(response("x", "default"));
    ASSERT_EQ(sim.openRequests().size(), 1u);
    EXPECT_EQ(sim.openRequests()[0].applicationURL.path(), layout.hostBundle.string());
}

TEST_F(ResponseTest, TheOpenCompletionRunsAlsoWhenTheCheckerIsGone) {
    layOut();
    launch();
    sim.clearLog();
    sim.notifications().deliverResponse(response("x", "default"));
    // With the test's reference to the checker gone, completing the open with an error still
    // writes exactly one log line.
    checker.reset();
    std::move(sim.openRequests()[0].completion)(std::nullopt, Error("D", 5));
    EXPECT_EQ(logLines().size(), 1u);
}

} // namespace
} // namespace tolvix::testing
