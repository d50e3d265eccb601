// The simulated environment that every unit test runs on, and the platform
// glue (main queue, sources, timers, application) on top of it.
#include "platform/sim/SimulatedEnvironment.h"

#include "platform/AppKit.h"
#include "platform/DarwinNotify.h"
#include "platform/Dispatch.h"
#include "platform/Foundation.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::dispatch::mainQueue;
using platform::dispatch::Source;
using platform::dispatch::Time;
namespace dispatch = platform::dispatch;

class SimulatedEnvironmentTest : public ::testing::Test {
  protected:
    Time at(std::chrono::nanoseconds offset) const { return start + offset; }

    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed{sim};
    const Time start = sim.now();
    std::vector<std::string> ran;
};

// Work runs by deadline and, for equal deadlines, in posting order; async work is due now and so
// runs first. Traced: "now" at 0s, then a@1 and d@1 in posting order, then b@2 and c@2, even
// though b@2 was posted before a@1.
TEST_F(SimulatedEnvironmentTest, RunsWorkByDeadlineThenPostingOrder) {
    mainQueue().after(at(2s), [&] { ran.push_back("b@2"); });
    mainQueue().after(at(1s), [&] { ran.push_back("a@1"); });
    mainQueue().after(at(2s), [&] { ran.push_back("c@2"); });
    mainQueue().async([&] { ran.push_back("now"); });
    mainQueue().after(at(1s), [&] { ran.push_back("d@1"); });
    // A five-second window covers every deadline posted above.
    sim.runFor(5s);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "a@1", "d@1", "b@2", "c@2"}));
}

// The window includes its end: work due exactly at start+3s runs with the clock at its deadline,
// while work due 1ns later stays pending. The clock stops at the end of the window, not at the
// last work that ran.
TEST_F(SimulatedEnvironmentTest, RunForStopsAtTheEndOfItsWindowAndAdvancesTheClock) {
    std::vector<Time> seen;
    mainQueue().after(at(3s), [&] { seen.push_back(sim.now()); });
    mainQueue().after(at(3s + 1ns), [&] { seen.push_back(sim.now()); });
    sim.runFor(3s);
    EXPECT_EQ(seen, std::vector<Time>{at(3s)}); // due exactly at the end: runs, at its deadline
    EXPECT_EQ(sim.now(), at(3s));
    EXPECT_EQ(sim.pendingWork(), 1u);
    // One more nanosecond reaches the remaining deadline and moves the clock exactly there.
    sim.runFor(1ns);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(sim.now(), at(3s + 1ns));
}

TEST_F(SimulatedEnvironmentTest, WorkPostedWhileRunningRunsWhenDueInTheWindow) {
    // A chain of retries ten seconds apart, each posting the next.
    std::function<void()> retry = [&] {
        // Whole seconds since start, from integer division of chrono durations; 10.0s gives "10".
        ran.push_back(std::to_string((sim.now() - start) / 1s));
        // Each run posts the next one relative to the current simulated time. The expected "10",
        // "20", "30" shows that the second argument to dispatch::time counts seconds here.
        mainQueue().after(dispatch::time(dispatch::now(), 10), retry);
    };
    mainQueue().after(at(10s), retry);
    // Work posted for a deadline already passed runs at once, and the clock
    // does not go back.
    mainQueue().after(at(5s), [&] {
        // Posted at 5s for a deadline already passed: it runs in the same window at 5s, before the
        // first retry at 10s, and sim.now() stays at 5s.
        mainQueue().after(
            at(0s), [&] { ran.push_back("late@" + std::to_string((sim.now() - start) / 1s)); });
    });
    // At 35s the retry due at 40s has been posted but not run, which is the one pending item
    // checked below.
    sim.runFor(35s);
    EXPECT_EQ(ran, (std::vector<std::string>{"late@5", "10", "20", "30"}));
    EXPECT_EQ(sim.pendingWork(), 1u);
}

// sys::exit inside posted work ends that work at once and stops runFor. Nothing else runs, not
// even work with the same deadline, the clock stays where the exit happened, and the status is
// kept.
TEST_F(SimulatedEnvironmentTest, ExitEndsTheSimulatedProcess) {
    mainQueue().after(at(1s), [&] { ran.push_back("before"); });
    mainQueue().after(at(2s), [&] {
        // Does not return into this work, so the push below never happens.
        platform::sys::exit(75);
        ran.push_back("after exit in the same work");
    });
    mainQueue().after(at(2s), [&] { ran.push_back("same deadline, later"); });
    mainQueue().after(at(3s), [&] { ran.push_back("later"); });
    sim.runFor(10s);
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_EQ(ran, std::vector<std::string>{"before"});
    EXPECT_EQ(sim.now(), at(2s));

    // Once exited, later windows run nothing and do not advance the clock.
    sim.runFor(10s);
    EXPECT_EQ(ran, std::vector<std::string>{"before"});
    EXPECT_EQ(sim.now(), at(2s));
}

// Outside runFor, nothing catches the exit: SimulatedExit reaches the caller, and the status is
// still recorded.
TEST_F(SimulatedEnvironmentTest, ExitOutsideRunForReachesTheCaller) {
    EXPECT_THROW(platform::sys::exit(3), platform::sim::SimulatedExit);
    EXPECT_EQ(sim.exitStatus(), 3);
}

// The interval and tolerance are given in seconds (3600, 600), and the record shows them as
// durations (1h, 10min). The first tick comes one interval after scheduling, so 3h30min gives
// exactly three ticks.
TEST_F(SimulatedEnvironmentTest, RepeatingTimerTicksAtItsIntervalAndRecordsItsTolerance) {
    std::vector<Time> ticks;
    auto timer = platform::Timer::scheduledTimerWithTimeInterval(
        3600, true, [&](platform::Timer&) { ticks.push_back(sim.now()); });
    timer->setTolerance(600);
    // Dropping the test's pointer does not stop the ticks, as the three ticks below show.
    timer.reset(); // the run loop keeps a scheduled timer alive

    sim.runFor(3h + 30min);
    EXPECT_EQ(ticks, (std::vector<Time>{at(1h), at(2h), at(3h)}));
    // One record per timer ever scheduled, kept even after invalidation, as the next tests read
    // index 0 of inactive timers.
    ASSERT_EQ(sim.timers().size(), 1u);
    const auto record = sim.timers()[0];
    EXPECT_EQ(record.interval, 1h);
    EXPECT_TRUE(record.repeats);
    EXPECT_EQ(record.tolerance, 10min);
    EXPECT_TRUE(record.active);
}

// With a 10-second interval, 60s would give six ticks. Invalidating inside the second tick stops
// the rest, frees the timer and leaves no queued work.
TEST_F(SimulatedEnvironmentTest, InvalidatedTimerStopsEvenFromInsideItsBlock) {
    int ticks = 0;
    auto timer = platform::Timer::scheduledTimerWithTimeInterval(10, true, [&](platform::Timer& t) {
        if (++ticks == 2)
            t.invalidate();
    });
    std::weak_ptr<platform::Timer> weak = timer;
    timer.reset();
    sim.runFor(60s);
    EXPECT_EQ(ticks, 2);
    EXPECT_TRUE(weak.expired()); // the run loop let go of it
    EXPECT_FALSE(sim.timers()[0].active);
    EXPECT_EQ(sim.pendingWork(), 0u);
}

// A one-shot timer is still valid while its block runs and invalid afterwards. The test's own
// pointer keeps it alive to ask.
TEST_F(SimulatedEnvironmentTest, OneShotTimerFiresOnceAndInvalidatesItself) {
    int ticks = 0;
    auto timer = platform::Timer::scheduledTimerWithTimeInterval(5, false, [&](platform::Timer& t) {
        ++ticks;
        EXPECT_TRUE(t.isValid());
    });
    sim.runFor(60s);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(timer->isValid());
    EXPECT_FALSE(sim.timers()[0].active);
}

// The backend from scheduleTimer ticks at 1s and 2s within 2.5s. Destroying it removes the tick
// queued for 3s, so nothing is pending afterwards.
TEST_F(SimulatedEnvironmentTest, DestroyedTimerBackendLeavesNoTickBehind) {
    int ticks = 0;
    auto backend = sim.scheduleTimer(1s, true, [&] { ++ticks; });
    sim.runFor(2500ms);
    backend.reset();
    sim.runFor(10s);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(sim.pendingWork(), 0u);
}

// fileWatches maps each watched descriptor to its mask. An event reaches only the watcher of its
// own descriptor (the watcher on 8 fails the test if called).
TEST_F(SimulatedEnvironmentTest, FileEventsAreLimitedToTheWatchMask) {
    std::vector<unsigned long> reports;
    auto watch = sim.watchDescriptor(7, dispatch::VnodeWrite | dispatch::VnodeDelete,
                                     [&](unsigned long events) { reports.push_back(events); });
    auto other = sim.watchDescriptor(8, dispatch::VnodeWrite, [&](unsigned long) { FAIL(); });
    EXPECT_EQ(sim.fileWatches(),
              (std::map<int, unsigned long>{{7, dispatch::VnodeWrite | dispatch::VnodeDelete},
                                            {8, dispatch::VnodeWrite}}));

    // An event with no bit in the mask does not call the callback at all, not even with zero.
    sim.triggerFileEvent(7, dispatch::VnodeAttrib); // outside the mask: nothing at all
    // A mixed event is reported as its intersection with the mask: Write | Attrib against Write |
    // Delete gives Write.
    sim.triggerFileEvent(7, dispatch::VnodeWrite | dispatch::VnodeAttrib);
    EXPECT_EQ(reports, std::vector<unsigned long>{dispatch::VnodeWrite});

    // Destroying the watch unregisters descriptor 7, so later events for it reach no one.
    watch.reset();
    sim.triggerFileEvent(7, dispatch::VnodeWrite);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(sim.fileWatches().count(7), 0u);
}

// Handlers run during triggerFileEvent itself, with no runFor needed. Events before resume() are
// dropped rather than queued, since the earlier rename never shows up. data() holds the masked
// bits, and a second cancel() calls the cancel handler no second time.
TEST_F(SimulatedEnvironmentTest, SourceReportsMaskedEventsUntilCancelled) {
    const unsigned long mask = dispatch::VnodeDelete | dispatch::VnodeRename;
    auto source = Source::makeFileSystemSource(5, mask, mainQueue());
    std::vector<unsigned long> seen;
    int cancels = 0;
    source->setEventHandler([&] { seen.push_back(source->data()); });
    source->setCancelHandler([&] { ++cancels; });
    sim.triggerFileEvent(5, dispatch::VnodeRename);
    EXPECT_TRUE(seen.empty()); // nothing before resume()

    source->resume();
    sim.triggerFileEvent(5, dispatch::VnodeRename | dispatch::VnodeWrite);
    // The Write bit is outside the mask and is stripped; only Rename is reported.
    EXPECT_EQ(seen, std::vector<unsigned long>{dispatch::VnodeRename});

    source->cancel();
    source->cancel();
    sim.triggerFileEvent(5, dispatch::VnodeDelete);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(cancels, 1);
}

// Dropping the last reference inside the event handler tears the source down without calling its
// cancel handler. Its file watch goes with it, so the second event reaches nothing.
TEST_F(SimulatedEnvironmentTest, SourceMayBeDestroyedFromItsOwnHandlerWithoutCancelling) {
    auto source = Source::makeFileSystemSource(5, dispatch::VnodeWrite, mainQueue());
    int events = 0, cancels = 0;
    source->setEventHandler([&] {
        ++events;
        // `source` is captured by reference, so this clears the test's own pointer.
        source.reset(); // the last reference goes while the handler runs
    });
    source->setCancelHandler([&] { ++cancels; });
    source->resume();
    sim.triggerFileEvent(5, dispatch::VnodeWrite);
    sim.triggerFileEvent(5, dispatch::VnodeWrite);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(sim.fileWatches().empty());
}

class RecordingDelegate final : public platform::ApplicationDelegate {
  public:
    void applicationDidFinishLaunching() override { ++launches; }
    int launches = 0;
};

// run() only schedules the launch callback; the callback happens when the loop runs due work, here
// in a zero-length window.
TEST_F(SimulatedEnvironmentTest, ApplicationRunCallsTheLaunchCallbackOnTheLoop) {
    RecordingDelegate delegate;
    auto& application = platform::Application::sharedApplication();
    application.setDelegate(&delegate);
    application.run();
    EXPECT_EQ(delegate.launches, 0); // not before the loop runs
    sim.runFor(0s);
    EXPECT_EQ(delegate.launches, 1);
    // The shared application outlives this stack delegate, so the test clears the pointer before
    // returning.
    application.setDelegate(nullptr);
}

// Records each response's identifier and calls the completion only while `answer` is true, so a
// test can see whether deliver* observed an answer.
class RecordingCenterDelegate final : public platform::UserNotificationCenterDelegate {
  public:
    void didReceiveNotificationResponse(platform::UserNotificationCenter&,
                                        const platform::NotificationResponse& response,
                                        platform::OnceClosure completion) override {
        identifiers.push_back(response.notification.request.identifier);
        if (answer)
            std::move(completion)();
    }
    void willPresentNotification(platform::UserNotificationCenter&, const platform::Notification&,
                                 platform::OnceCallback<void(std::uint64_t)> completion) override {
        if (answer)
            std::move(completion)(platform::PresentationOptionBanner);
    }
    bool answer = true;
    std::vector<std::string> identifiers;
};

// Authorization requests are kept in posting order until the test answers them. An index picks one
// request; without an index the oldest open one is answered. An answered request's completion is
// emptied, and answering with none open throws logic_error. deliverResponse returns 1 or 0
// depending on whether the delegate called its completion, and deliverWillPresent returns the
// option the delegate passed, or nullopt.
TEST_F(SimulatedEnvironmentTest, NotificationCenterRecordsRequestsAndTheTestAnswersThem) {
    auto center = platform::UserNotificationCenter::currentNotificationCenter();
    // The current center is a single shared object: two calls give the same pointer.
    EXPECT_EQ(center, platform::UserNotificationCenter::currentNotificationCenter());
    std::vector<std::string> answers;
    center->requestAuthorizationWithOptions(
        platform::AuthorizationOptionAlert, [&](bool granted, std::optional<platform::Error> e) {
            answers.push_back(std::string(granted ? "granted" : "refused") +
                              (e ? " " + e->domain() : ""));
        });
    center->requestAuthorizationWithOptions(platform::AuthorizationOptionSound,
                                            [&](bool granted, std::optional<platform::Error>) {
                                                answers.push_back(granted ? "2:yes" : "2:no");
                                            });
    auto& requests = sim.notifications().authorizationRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].options, platform::AuthorizationOptionSound);

    // Answers request index 1 first, so "2:yes" precedes the first request's answer.
    sim.notifications().answerAuthorization(1, true, std::nullopt);
    // Request 1 is already answered, so this goes to request 0 and yields "refused D".
    sim.notifications().answerAuthorization(false, platform::Error("D", 1)); // the oldest open one
    EXPECT_EQ(answers, (std::vector<std::string>{"2:yes", "refused D"}));
    EXPECT_FALSE(requests[0].completion);
    EXPECT_THROW(sim.notifications().answerAuthorization(true), std::logic_error);

    auto delegate = std::make_shared<RecordingCenterDelegate>();
    platform::NotificationResponse response;
    // Without a delegate nothing can answer, so the result is 0.
    EXPECT_EQ(sim.notifications().deliverResponse(response), 0); // no delegate yet
    center->setDelegate(delegate);
    response.notification.request.identifier = "update-246";
    EXPECT_EQ(sim.notifications().deliverResponse(response), 1);
    EXPECT_EQ(sim.notifications().deliverWillPresent({}), platform::PresentationOptionBanner);
    delegate->answer = false;
    EXPECT_EQ(sim.notifications().deliverResponse(response), 0);
    EXPECT_EQ(sim.notifications().deliverWillPresent({}), std::nullopt);
    // The delegate saw both responses, including the one it left unanswered.
    EXPECT_EQ(delegate->identifiers, (std::vector<std::string>{"update-246", "update-246"}));
}

struct DarwinSeen {
    std::vector<std::string> names;
    static void callback(platform::DarwinNotifyCenter* center, void* observer,
                         const std::string& name, const void*, const void*) {
        auto* self = static_cast<DarwinSeen*>(observer);
        // A null center is marked in the recorded name, so the test below also checks that the
        // center was passed.
        self->names.push_back(name + (center ? "" : " without center"));
    }
};

// Posts through the platform's center and through sim.darwin() both reach observers of that exact
// name. "three" has no observer, and b, which watches "two", hears nothing.
TEST_F(SimulatedEnvironmentTest, DarwinNotificationsReachObserversOfThatName) {
    DarwinSeen a, b;
    auto* center = platform::NotificationCenterGetDarwinNotifyCenter();
    center->addObserver(&a, &DarwinSeen::callback, "one", nullptr,
                        platform::NotificationSuspensionBehavior::DeliverImmediately);
    center->addObserver(&b, &DarwinSeen::callback, "two", nullptr,
                        platform::NotificationSuspensionBehavior::DeliverImmediately);
    center->postNotification("one");
    sim.darwin().postNotification("one");
    sim.darwin().postNotification("three");
    EXPECT_EQ(a.names, (std::vector<std::string>{"one", "one"}));
    EXPECT_TRUE(b.names.empty());
}

// Matching is exact and case-sensitive. A longer identifier, an upper-case one and a missing one
// are excluded, while duplicates are all returned in the order given (pids 1 then 5). Each lookup
// counts as one query.
TEST_F(SimulatedEnvironmentTest, RunningApplicationsMatchTheIdentifierExactly) {
    sim.setRunningApplications({{1, "com.brevant.merrowlantern", {}, {}},
                                {2, "com.brevant.merrowlantern.updates", {}, {}},
                                {3, "COM.BREVANT.MERROWLANTERN", {}, {}},
                                {4, std::nullopt, {}, {}},
                                {5, "com.brevant.merrowlantern", {}, {}}});
    auto found = platform::RunningApplication::runningApplicationsWithBundleIdentifier(
        "com.brevant.merrowlantern");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].processIdentifier, 1);
    EXPECT_EQ(found[1].processIdentifier, 5);
    EXPECT_EQ(sim.runningApplicationQueries(), 1);
}

// openURLs records the request and holds its completion until the test calls it. A default
// configuration has activates set.
TEST_F(SimulatedEnvironmentTest, WorkspaceRequestsWaitForTheTestToAnswer) {
    auto url = *platform::URL::URLWithString("tolvix-updates:check");
    auto app = platform::URL::fileURLWithPath("/Applications/Tolvix.app");
    std::optional<platform::Error> failure;
    platform::WorkspaceOpenConfiguration configuration;
    platform::Workspace::sharedWorkspace().openURLs(
        {url}, app, configuration,
        [&](std::optional<platform::RunningApplication>, std::optional<platform::Error> e) {
            failure = e;
        });
    ASSERT_EQ(sim.openRequests().size(), 1u);
    auto& request = sim.openRequests()[0];
    EXPECT_EQ(request.urls, std::vector<platform::URL>{url});
    EXPECT_EQ(request.applicationURL, app);
    EXPECT_TRUE(request.configuration.activates);
    // The test answers the recorded request with an error, which reaches the caller's completion
    // unchanged.
    std::move(request.completion)(std::nullopt, platform::Error("W", 4));
    EXPECT_EQ(failure, platform::Error("W", 4));
}

TEST_F(SimulatedEnvironmentTest, LogLinesAreRecorded) {
    // %@ inserts the string as-is, so its own "%" is not read as a format; %.0f prints 99.5 as
    // 100, and %% is a literal percent.
    platform::log("TolvixUpdateChecker: %@ at %.0f%%", "100% done", 99.5);
    EXPECT_EQ(sim.logLines(), std::vector<std::string>{"TolvixUpdateChecker: 100% done at 100%"});
}

} // namespace

namespace {

// What a simulated process leaves behind must go with it: unanswered
// completions often hold their requester, which holds the center that holds
// them, and the run loop holds every timer not invalidated.
TEST(SimulatedProcessEndTest, ReleasesUnansweredCompletionsAndScheduledTimers) {
    // Runs without the fixture so the environment can end inside the block, while the weak
    // pointers outside check what it freed.
    std::weak_ptr<platform::UserNotificationCenter> center;
    std::weak_ptr<int> heldByTimer;
    {
        platform::sim::SimulatedEnvironment sim;
        platform::ScopedEnvironment installed{sim};
        auto current = platform::UserNotificationCenter::currentNotificationCenter();
        current->requestAuthorizationWithOptions(
            platform::AuthorizationOptionAlert,
            [current](bool, std::optional<platform::Error>) { (void)current; });
        center = current;

        auto owned = std::make_shared<int>(1);
        heldByTimer = owned;
        // The returned pointer is discarded; only the run loop still holds the timer and, through
        // its block, `owned`.
        platform::Timer::scheduledTimerWithTimeInterval(3600, true,
                                                        [owned](platform::Timer&) { (void)owned; });
        // Two ticks pass and the repeating timer is still scheduled when the environment is
        // destroyed.
        sim.runFor(2h);
    }
    EXPECT_TRUE(center.expired());
    EXPECT_TRUE(heldByTimer.expired());
}

} // namespace
