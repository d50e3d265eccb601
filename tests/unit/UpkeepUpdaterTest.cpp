// The update engine on the simulated clock: start-up and its failures, the
// permission for automatic checks, the schedule (first check, interval,
// reset, refusals, unschedulable intervals) and the outcome of each check.
#include "upkeep/Updater.h"

#include "platform/sim/SimulatedEnvironment.h"
#include "tests/support/Fixtures.h"
#include "tests/support/UpkeepDoubles.h"
#include "upkeep/FeedFetcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::PropertyList;
using Time = platform::dispatch::Time;

// The feed URL in the default host info; FakeFetcher records it and only the default-fetcher tests
// try to read it.
constexpr const char* FeedURL = "https://updates.example.test/tolvix.json";
constexpr double Day = 86400;
// Ten years in seconds: 10 × 365.25 × 86400 = 315,576,000, the longest interval the timer is
// given.
constexpr double TenYears = 10 * 365.25 * Day;

// Turns fractional seconds into nanoseconds for sim.runFor; duration_cast truncates toward zero,
// and 1.5 s becomes 1,500,000,000 ns.
std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Records every fetch, with the moment it was asked for; the test answers.
class FakeFetcher final : public upkeep::FeedFetcher {
  public:
    // One request: what was asked, the simulated time it was asked at, and the completion the test
    // may call later.
    struct Fetch {
        platform::URL url;
        Time at;
        Completion completion;
    };
    // Never completes on its own: a check stays in progress until the test answers or discards the
    // completion.
    void fetch(const platform::URL& url, Completion completion) override {
        fetches.push_back(Fetch{url, platform::env().now(), std::move(completion)});
    }
    // Answers the latest fetch with a body and no error.
    void answer(std::string body) { answerWith({std::move(body), std::nullopt}); }
    // Only the latest fetch can be answered. A failed ASSERT here returns from this helper only;
    // the calling test goes on.
    void answerWith(upkeep::FetchResult result) {
        ASSERT_FALSE(fetches.empty());
        ASSERT_TRUE(fetches.back().completion) << "already answered";
        std::move(fetches.back().completion)(std::move(result));
    }
    std::vector<Fetch> fetches;
};

// Records every check's outcome, as the shared driver does; permission and
// update replies are answered at once unless the test asks to hold them.
class RecordingDriver final : public tolvix::testing::RecordingUserDriver {
  public:
    // Answered at once by default, granting automatic checks without the system profile; nullopt
    // keeps the reply in heldPermission.
    std::optional<upkeep::PermissionResponse> permissionAnswer =
        upkeep::PermissionResponse{true, false}; // nullopt: hold the reply
    // Keeps the offer's reply in heldUpdateReply for the test to call.
    bool holdUpdateReply = false;
    // Destroys the reply without calling it, taking precedence over holdUpdateReply.
    bool dropUpdateReply = false;
    // The reply sent at once when the reply is neither held nor dropped.
    upkeep::UserUpdateChoice choice = upkeep::UserUpdateChoiceDismiss;

    int permissionRequests = 0;
    platform::OnceCallback<void(upkeep::PermissionResponse)> heldPermission;
    platform::OnceCallback<void(upkeep::UserUpdateChoice)> heldUpdateReply;

    void answerPermissionRequest(
        const upkeep::PermissionRequest&,
        platform::OnceCallback<void(upkeep::PermissionResponse)> reply) override {
        ++permissionRequests;
        if (permissionAnswer)
            std::move(reply)(*permissionAnswer);
        else
            heldPermission = std::move(reply);
    }
    void updateFound(const upkeep::UpdateItem& item, const upkeep::UserUpdateState& state,
                     platform::OnceCallback<void(upkeep::UserUpdateChoice)> reply) override {
        // Every offer in these tests comes from a scheduled check, never one a user started.
        EXPECT_FALSE(state.userInitiated);
        // Recorded before any reply, so found counts offers even when the reply is held or
        // dropped.
        found.push_back(item);
        if (dropUpdateReply)
            return;
        if (holdUpdateReply)
            heldUpdateReply = std::move(reply);
        else
            std::move(reply)(choice);
    }
};

class RecordingDelegate final : public upkeep::UpdaterDelegate {
  public:
    // false makes mayPerformCheck refuse, with an error when a slot for one is given.
    bool allow = true;
    // The simulated time of each question, refused or not.
    std::vector<Time> asked;
    std::vector<upkeep::CheckKind> kinds;
    upkeep::Updater* updaterSeen = nullptr;

    bool mayPerformCheck(upkeep::Updater& updater, upkeep::CheckKind kind,
                         std::optional<platform::Error>* error) override {
        asked.push_back(platform::env().now());
        kinds.push_back(kind);
        updaterSeen = &updater;
        if (!allow && error)
            *error = platform::Error::withDescription("Test", 1, "not now");
        return allow;
    }
};

// Default host: build 245, short version 2.1 and the feed URL; no interval key, so the interval is
// one day.
PropertyList::Dictionary hostInfo() {
    return {{"CFBundleIdentifier", "com.brevant.merrowlantern"},
            {"CFBundleVersion", "245"},
            {"CFBundleShortVersionString", "2.1"},
            {upkeep::FeedURLKey, FeedURL}};
}

// e.g. {"250", "1"} gives {"items": [{"version": "v250", "build": "250"}, {"version": "v1",
// "build": "1"}]}; no builds give an empty items array.
std::string feedWithBuilds(std::initializer_list<const char*> builds) {
    std::string feed = R"({"items": [)";
    const char* separator = "";
    for (const char* build : builds) {
        feed += separator + std::string(R"({"version": "v)") + build + R"(", "build": ")" + build +
                R"("})";
        separator = ", ";
    }
    return feed + "]}";
}

class UpdaterTest : public ::testing::Test {
  protected:
    // Writes Contents/Info.plist into a bundle in the temporary directory; each call overwrites
    // the same bundle, and the returned Bundle is opened from that path.
    std::shared_ptr<platform::Bundle> writeHost(const PropertyList::Dictionary& info) {
        const auto bundle = tmp.path() / "Tolvix.app";
        tolvix::testing::writePlist(bundle / "Contents" / "Info.plist", PropertyList(info));
        return platform::Bundle::bundleWithURL(platform::URL::fileURLWithPath(bundle.string()));
    }

    // Builds the engine over the written host, passing it as both bundle arguments with the
    // fixture's driver, delegate and fake fetcher; a previous updater is destroyed on replacement.
    upkeep::Updater& make(const PropertyList::Dictionary& info = hostInfo()) {
        host = writeHost(info);
        updater = std::make_unique<upkeep::Updater>(host, host, driver, delegate, fetcher);
        return *updater;
    }

    // Makes and starts an updater; the start must succeed.
    upkeep::Updater& start(const PropertyList::Dictionary& info = hostInfo()) {
        make(info);
        std::optional<platform::Error> error;
        EXPECT_TRUE(updater->startUpdater(error));
        EXPECT_FALSE(error);
        // The zero point for fetchedAfter.
        started = sim.now();
        return *updater;
    }

    // Seconds since start of fetch `index`.
    double fetchedAfter(std::size_t index) const {
        // at() fails loudly on an index past the recorded fetches instead of reading past them.
        return std::chrono::duration<double>(fetcher->fetches.at(index).at - started).count();
    }

    // Runs to the first check and answers it with a feed offering nothing new.
    void runFirstCheck() {
        // Five seconds is exactly when the first check is due; build 245 equals the host's, so the
        // check ends with nothing found.
        sim.runFor(5s);
        ASSERT_EQ(fetcher->fetches.size(), 1u);
        fetcher->answer(feedWithBuilds({"245"}));
    }

    platform::sim::SimulatedEnvironment sim;
    // Makes sim the environment platform::env() answers with, so FakeFetcher and the engine read
    // the simulated clock; declared after sim, it is built after it and undone before it.
    platform::ScopedEnvironment installed{sim};
    tolvix::testing::TemporaryDirectory tmp;
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<platform::Bundle> host;
    // Declared last, so it is destroyed first, before the fetcher, driver, delegate and
    // environment it uses.
    std::unique_ptr<upkeep::Updater> updater;
    Time started{};
};

// --- Start-up ---------------------------------------------------------------

struct StartFailure {
    const char* name;
    // Applied to the default host info before the engine is made.
    void (*edit)(PropertyList::Dictionary&);
    upkeep::ErrorCode code;
    const char* mentions;
};

void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterStartFailureTest : public UpdaterTest,
                                public ::testing::WithParamInterface<StartFailure> {};

TEST_P(UpdaterStartFailureTest, FailsWithAClearErrorAndSchedulesNothing) {
    const auto& c = GetParam();
    auto info = hostInfo();
    c.edit(info);
    make(info);

    std::optional<platform::Error> error;
    EXPECT_FALSE(updater->startUpdater(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), upkeep::ErrorDomain);
    EXPECT_EQ(error->code(), c.code);
    const std::string text = error->localizedDescription();
    EXPECT_NE(text.find("The host bundle at " + host->bundlePath()), std::string::npos) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;

    // A failed start leaves no scheduled work, asks no permission, and a later reset over three
    // days still triggers no check or delegate question.
    EXPECT_EQ(sim.pendingWork(), 0u);
    EXPECT_EQ(driver->permissionRequests, 0);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(seconds(3 * Day));
    EXPECT_TRUE(fetcher->fetches.empty());
    EXPECT_TRUE(delegate->asked.empty());
}

// A feed URL that is not a string counts as absent (NoFeedURL), while a string with an unusable
// scheme, no scheme or no text is invalid; a build must be present and a string.
INSTANTIATE_TEST_SUITE_P(
    Configurations, UpdaterStartFailureTest,
    ::testing::Values(
        StartFailure{"NoFeedURL", [](auto& i) { i.erase(upkeep::FeedURLKey); },
                     upkeep::ErrorNoFeedURL, "names no feed (UpkeepFeedURL)"},
        StartFailure{"FeedURLNotAString", [](auto& i) { i[upkeep::FeedURLKey] = 42; },
                     upkeep::ErrorNoFeedURL, "names no feed (UpkeepFeedURL)"},
        StartFailure{"FTPFeedURL",
                     [](auto& i) { i[upkeep::FeedURLKey] = "ftp://updates.example.test/f.json"; },
                     upkeep::ErrorInvalidFeedURL,
                     "names an unusable feed URL \"ftp://updates.example.test/f.json\""},
        StartFailure{"FeedURLWithoutScheme", [](auto& i) { i[upkeep::FeedURLKey] = "tolvix.json"; },
                     upkeep::ErrorInvalidFeedURL, "unusable feed URL \"tolvix.json\""},
        StartFailure{"EmptyFeedURL", [](auto& i) { i[upkeep::FeedURLKey] = ""; },
                     upkeep::ErrorInvalidFeedURL, "unusable feed URL \"\""},
        StartFailure{"NoBuild", [](auto& i) { i.erase("CFBundleVersion"); },
                     upkeep::ErrorNoHostBuild, "has no build (CFBundleVersion)"},
        StartFailure{"BuildNotAString", [](auto& i) { i["CFBundleVersion"] = 245; },
                     upkeep::ErrorNoHostBuild, "has no build (CFBundleVersion)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, ANullHostBundleFailsToStart) {
    // Constructed directly with null bundles; start must fail with an error from the engine's
    // domain.
    upkeep::Updater bare(nullptr, nullptr, driver, delegate, fetcher);
    std::optional<platform::Error> error;
    EXPECT_FALSE(bare.startUpdater(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), upkeep::ErrorDomain);
}

// The second start succeeds but asks no second permission and schedules no second first check: one
// fetch in ten seconds.
TEST_F(UpdaterTest, StartingTwiceDoesNothingTheSecondTime) {
    start();
    std::optional<platform::Error> error;
    EXPECT_TRUE(updater->startUpdater(error));
    EXPECT_FALSE(error);
    EXPECT_EQ(driver->permissionRequests, 1);
    sim.runFor(10s);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
}

TEST_F(UpdaterTest, FileAndHTTPFeedsAreAccepted) {
    // file and http are accepted as well as https, and the scheme matches without regard to letter
    // case; each pass replaces the updater.
    for (const char* url : {"file:///srv/feed.json", "http://127.0.0.1:8080/feed.json",
                            "HTTPS://updates.example.test/f.json"}) {
        auto info = hostInfo();
        info[upkeep::FeedURLKey] = url;
        make(info);
        std::optional<platform::Error> error;
        EXPECT_TRUE(updater->startUpdater(error)) << url;
    }
}

// --- Permission --------------------------------------------------------------

TEST_F(UpdaterTest, AsksPermissionOnceAtStartAndTakesTheAnswer) {
    // Making the engine asks nothing and checks stay off; the question comes with start, and three
    // more days bring no second one.
    EXPECT_FALSE(make().automaticallyChecksForUpdates());
    EXPECT_EQ(driver->permissionRequests, 0);
    start();
    EXPECT_EQ(driver->permissionRequests, 1);
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    runFirstCheck();
    sim.runFor(seconds(3 * Day));
    EXPECT_EQ(driver->permissionRequests, 1);
}

TEST_F(UpdaterTest, RefusedPermissionMeansNoChecks) {
    // The system profile answer plays no part.
    driver->permissionAnswer = upkeep::PermissionResponse{false, true};
    start();
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(seconds(3 * Day));
    EXPECT_TRUE(fetcher->fetches.empty());
    EXPECT_TRUE(delegate->asked.empty());
}

TEST_F(UpdaterTest, APermissionAnsweredLaterTurnsChecksOnFromThen) {
    driver->permissionAnswer = std::nullopt;
    start();
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    sim.runFor(seconds(Day));
    EXPECT_TRUE(fetcher->fetches.empty());

    std::move(driver->heldPermission)(upkeep::PermissionResponse{true, false});
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    // The first check counts from the grant, not from start: nothing 4.9 s after it, one fetch at
    // 5.1 s.
    sim.runFor(4900ms);
    EXPECT_TRUE(fetcher->fetches.empty());
    sim.runFor(200ms);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
}

TEST_F(UpdaterTest, WithoutAUserDriverChecksStayOff) {
    // Starts with a null driver, so no permission can be asked and checks never turn on.
    driver.reset();
    start();
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    sim.runFor(seconds(Day));
    EXPECT_TRUE(fetcher->fetches.empty());
}

// --- Schedule ----------------------------------------------------------------

TEST_F(UpdaterTest, TheFirstCheckComesFiveSecondsAfterStart) {
    start();
    sim.runFor(4900ms);
    EXPECT_TRUE(fetcher->fetches.empty());
    EXPECT_TRUE(delegate->asked.empty());
    sim.runFor(200ms);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    // Exactly 5 s after start, with FeedURL as asked, a Scheduled kind, and the delegate handed
    // this very engine.
    EXPECT_DOUBLE_EQ(fetchedAfter(0), 5);
    EXPECT_EQ(fetcher->fetches[0].url.absoluteString(), FeedURL);
    ASSERT_EQ(delegate->kinds.size(), 1u);
    EXPECT_EQ(delegate->kinds[0], upkeep::CheckKind::Scheduled);
    EXPECT_EQ(delegate->updaterSeen, updater.get());
}

struct IntervalFromInfo {
    const char* name;
    std::optional<PropertyList> value;
    // The interval the engine must report and schedule.
    double expected;
};

void PrintTo(const IntervalFromInfo& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterInfoIntervalTest : public UpdaterTest,
                                public ::testing::WithParamInterface<IntervalFromInfo> {};

TEST_P(UpdaterInfoIntervalTest, ChecksEveryInterval) {
    auto info = hostInfo();
    if (GetParam().value)
        info[upkeep::CheckIntervalKey] = *GetParam().value;
    start(info);
    EXPECT_EQ(updater->updateCheckInterval(), GetParam().expected);
    runFirstCheck();
    // For 3600: the first check at 5 s, nothing by 3604.9 s, the second by 3605.1 s, made exactly
    // at 3605; after it is answered the third follows within one more interval plus 0.1 s.
    sim.runFor(seconds(GetParam().expected - 0.1));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(200ms);
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    EXPECT_DOUBLE_EQ(fetchedAfter(1), 5 + GetParam().expected);
    fetcher->answer(feedWithBuilds({}));
    sim.runFor(seconds(GetParam().expected + 0.1));
    EXPECT_EQ(fetcher->fetches.size(), 3u);
}

// Only numbers are taken, integer or real, fraction kept; a string, even of digits, and a boolean
// fall back to one day.
INSTANTIATE_TEST_SUITE_P(Values, UpdaterInfoIntervalTest,
                         ::testing::Values(IntervalFromInfo{"Absent", std::nullopt, Day},
                                           IntervalFromInfo{"Integer", PropertyList(3600), 3600},
                                           IntervalFromInfo{"Real", PropertyList(7200.5), 7200.5},
                                           IntervalFromInfo{"String", PropertyList("3600"), Day},
                                           IntervalFromInfo{"Boolean", PropertyList(true), Day}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, ANewIntervalTakesEffectAtTheReset) {
    start();
    runFirstCheck(); // at 5 s
    sim.runFor(100s);
    updater->setUpdateCheckInterval(3600);
    EXPECT_EQ(updater->updateCheckInterval(), 3600);
    updater->resetUpdateCycleAfterShortDelay();
    // Last check at 5 s, interval set and reset at 105 s, so the next is due at 5 + 3600 = 3605 s;
    // the run stops at 3604.9 s with none, then reaches 3605.1 s.
    sim.runFor(seconds(3605 - 105 - 0.1));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(200ms);
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    EXPECT_DOUBLE_EQ(fetchedAfter(1), 5 + 3600);
}

// Without reset the pending check stays at 5 s + one day; only the check after it uses 3600 s, and
// comes within 3601 s of the answer.
TEST_F(UpdaterTest, ANewIntervalWithoutResetWaitsForTheNextCheck) {
    start();
    runFirstCheck();
    updater->setUpdateCheckInterval(3600);
    sim.runFor(seconds(Day - 1));
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(seconds(2));
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    fetcher->answer(feedWithBuilds({}));
    sim.runFor(seconds(3601));
    EXPECT_EQ(fetcher->fetches.size(), 3u);
}

// At 5005 s the new moment, 5 + 3600 = 3605 s, has passed, so the check comes after the short
// delay of one second, at 5006 s.
TEST_F(UpdaterTest, AResetWhoseMomentHasPassedChecksAfterTheShortDelay) {
    start();
    runFirstCheck();
    sim.runFor(seconds(5000));
    updater->setUpdateCheckInterval(3600);
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(900ms);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(200ms);
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    EXPECT_NEAR(fetchedAfter(1), 5 + 5000 + 1, 1e-6);
}

// A reset before any check brings the first check forward to 1 s.
TEST_F(UpdaterTest, AResetBeforeAnyCheckChecksAfterTheShortDelay) {
    start();
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(1100ms);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    EXPECT_DOUBLE_EQ(fetchedAfter(0), 1);
    fetcher->answer(feedWithBuilds({}));
    // The first check's own moment (5 s) was superseded: no second check then.
    sim.runFor(10s);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
}

TEST_F(UpdaterTest, ARefusedCheckIsSkippedAndTriedAnIntervalLater) {
    delegate->allow = false;
    start();
    sim.runFor(6s);
    ASSERT_EQ(delegate->asked.size(), 1u);
    EXPECT_TRUE(fetcher->fetches.empty());
    EXPECT_EQ(driver->reports(), 0); // silently

    delegate->allow = true;
    // From 6 s, the run ends at one day + 4.9 s with no second question; by 5.1 s the fetch comes,
    // made exactly one day after the refused attempt at 5 s.
    sim.runFor(seconds(Day - 1.1));
    EXPECT_EQ(delegate->asked.size(), 1u);
    sim.runFor(200ms);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    EXPECT_DOUBLE_EQ(fetchedAfter(0), 5 + Day);
}

// Only a fetched check moves the reference point: the refusal at one day + 5 s leaves it at 5 s,
// so the reset finds its moment passed.
TEST_F(UpdaterTest, ARefusedCheckDoesNotCountAsMadeForTheReset) {
    start();
    runFirstCheck(); // made at 5 s
    delegate->allow = false;
    sim.runFor(seconds(Day + 1)); // refused at 5 s + 1 day
    ASSERT_EQ(delegate->asked.size(), 2u);
    delegate->allow = true;
    // One interval after the last check made has passed: at once.
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(1100ms);
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

struct Unschedulable {
    const char* name;
    // The interval given to setUpdateCheckInterval.
    double value;
    double scheduled; // the interval the timer gets
};

void PrintTo(const Unschedulable& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterUnschedulableIntervalTest : public UpdaterTest,
                                         public ::testing::WithParamInterface<Unschedulable> {};

// The getter returns what was set, NaN included, while the timer uses a bounded value: NaN keeps
// the previous interval, here one day; infinity and 1e300 give ten years; zero, negatives and
// 1e-300 give 60 s. Zero, e.g., puts the second check at 5 + 60 = 65 s, between 64.5 and 65.5 s.
TEST_P(UpdaterUnschedulableIntervalTest, IsReportedButNeverScheduledAsGiven) {
    const auto& c = GetParam();
    start();
    runFirstCheck();
    updater->setUpdateCheckInterval(c.value);
    if (std::isnan(c.value))
        EXPECT_TRUE(std::isnan(updater->updateCheckInterval()));
    else
        EXPECT_EQ(updater->updateCheckInterval(), c.value);
    updater->resetUpdateCycleAfterShortDelay();

    sim.runFor(seconds(c.scheduled - 0.5));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(1s);
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    EXPECT_DOUBLE_EQ(fetchedAfter(1), 5 + c.scheduled);
}

INSTANTIATE_TEST_SUITE_P(
    Values, UpdaterUnschedulableIntervalTest,
    ::testing::Values(Unschedulable{"NaN", std::numeric_limits<double>::quiet_NaN(), Day},
                      Unschedulable{"Infinity", std::numeric_limits<double>::infinity(), TenYears},
                      Unschedulable{"MinusInfinity", -std::numeric_limits<double>::infinity(), 60},
                      Unschedulable{"MinusOne", -1, 60}, Unschedulable{"Zero", 0, 60},
                      Unschedulable{"Tiny", 1e-300, 60}, Unschedulable{"Huge", 1e300, TenYears}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpdaterTest, NaNKeepsTheLastSchedulableInterval) {
    start();
    runFirstCheck();
    updater->setUpdateCheckInterval(3600);
    // NaN after 3600 keeps 3600, so the second check is at 3605 s, inside the 3606 s run.
    updater->setUpdateCheckInterval(std::nan(""));
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(seconds(3601));
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

// --- Checks and their outcome -------------------------------------------------

TEST_F(UpdaterTest, OffersTheNewestBuildNewerThanTheHost) {
    start();
    sim.runFor(5s);
    fetcher->answer(R"({"items": [
        {"version": "2.2", "build": "250"},
        {"version": "3.0", "build": "1000"},
        {"version": "2.0", "build": "99"}]})");
    // One check gives one offer, with the chosen item's display version and build.
    ASSERT_EQ(driver->found.size(), 1u);
    EXPECT_EQ(driver->found[0].displayVersionString, "3.0");
    EXPECT_EQ(driver->found[0].versionString, "1000");
    EXPECT_TRUE(driver->notFound.empty());
    EXPECT_TRUE(driver->failed.empty());
    EXPECT_EQ(driver->otherCalls, 0); // nothing is downloaded or installed
}

TEST_F(UpdaterTest, NothingNewerIsReportedAsUpToDate) {
    start();
    sim.runFor(5s);
    // Nothing newer reaches the driver as an ErrorNoUpdateFound error whose text says up to date,
    // not as a failure.
    fetcher->answer(feedWithBuilds({"245", "244", "1.0"}));
    ASSERT_EQ(driver->notFound.size(), 1u);
    EXPECT_EQ(driver->notFound[0].domain(), upkeep::ErrorDomain);
    EXPECT_EQ(driver->notFound[0].code(), upkeep::ErrorNoUpdateFound);
    EXPECT_NE(driver->notFound[0].localizedDescription().find("up to date"), std::string::npos);
    EXPECT_TRUE(driver->found.empty());
}

TEST_F(UpdaterTest, ATransferFailureIsReportedAsItCame) {
    start();
    sim.runFor(5s);
    const auto error = platform::Error::withDescription(
        upkeep::ErrorDomain, upkeep::ErrorFeedHTTPStatus,
        std::string("The feed could not be read: HTTP status 404 from ") + FeedURL + ".");
    fetcher->answerWith({std::nullopt, error});
    ASSERT_EQ(driver->failed.size(), 1u);
    // The error reaches the driver unchanged.
    EXPECT_EQ(driver->failed[0], error);
}

TEST_F(UpdaterTest, AResultWithNeitherBodyNorErrorIsAFailure) {
    start();
    sim.runFor(5s);
    // A result empty on both sides becomes an ErrorFeedTransfer failure.
    fetcher->answerWith({std::nullopt, std::nullopt});
    ASSERT_EQ(driver->failed.size(), 1u);
    EXPECT_EQ(driver->failed[0].code(), upkeep::ErrorFeedTransfer);
}

// What a broken feed says is the parser's table (UpkeepFeedTest); here, that
// the engine hands it on as a failed check and goes on with its schedule.
TEST_F(UpdaterTest, ABrokenFeedFailsNamingTheFeedAndWhatIsWrong) {
    start();
    sim.runFor(5s);
    fetcher->answer("{}");
    ASSERT_EQ(driver->failed.size(), 1u);
    const auto& error = driver->failed[0];
    EXPECT_EQ(error.domain(), upkeep::ErrorDomain);
    EXPECT_EQ(error.code(), upkeep::ErrorFeedParse);
    const std::string text = error.localizedDescription();
    EXPECT_NE(text.find(std::string("The feed at ") + FeedURL), std::string::npos) << text;
    EXPECT_NE(text.find("has no \"items\" array"), std::string::npos) << text;
    EXPECT_TRUE(driver->found.empty());
    EXPECT_TRUE(driver->notFound.empty());

    // The schedule goes on as after any check.
    sim.runFor(seconds(Day + 1));
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

class UpdaterChoiceTest : public UpdaterTest,
                          public ::testing::WithParamInterface<upkeep::UserUpdateChoice> {};

// Install, skip, dismiss and an unknown value all end the check with no further driver call, and
// the same build is offered again a day later.
TEST_P(UpdaterChoiceTest, EveryAnswerToAnOfferEndsTheCheckAndNothingIsInstalled) {
    driver->choice = GetParam();
    start();
    sim.runFor(5s);
    fetcher->answer(feedWithBuilds({"250"}));
    ASSERT_EQ(driver->found.size(), 1u);
    EXPECT_EQ(driver->otherCalls, 0);
    sim.runFor(seconds(Day + 1));
    ASSERT_EQ(fetcher->fetches.size(), 2u);
    // A skipped build is not remembered: it is offered again.
    fetcher->answer(feedWithBuilds({"250"}));
    EXPECT_EQ(driver->found.size(), 2u);
    EXPECT_EQ(driver->otherCalls, 0);
}

// 7 is no named choice; the name generator's default branch labels it unknown7.
INSTANTIATE_TEST_SUITE_P(Choices, UpdaterChoiceTest,
                         ::testing::Values(upkeep::UserUpdateChoiceInstall,
                                           upkeep::UserUpdateChoiceSkip,
                                           upkeep::UserUpdateChoiceDismiss, 7),
                         [](const auto& info) {
                             switch (info.param) {
                             case upkeep::UserUpdateChoiceInstall:
                                 return std::string("install");
                             case upkeep::UserUpdateChoiceSkip:
                                 return std::string("skip");
                             case upkeep::UserUpdateChoiceDismiss:
                                 return std::string("dismiss");
                             default:
                                 return "unknown" + std::to_string(info.param);
                             }
                         });

TEST_F(UpdaterTest, ChecksNeverOverlap) {
    start();
    sim.runFor(5s);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    // The fetch is not answered: nothing due in the meantime starts another.
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(seconds(3 * Day));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    EXPECT_EQ(delegate->asked.size(), 1u);

    // The next check comes one day after this answer, not after the fetch started three days ago:
    // nothing by one day - 1 s, one by one day + 1 s.
    fetcher->answer(feedWithBuilds({}));
    sim.runFor(seconds(Day - 1));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(2s);
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

// An offer keeps the check open until its reply: three days bring no fetch, and the next one
// follows a day after the reply.
TEST_F(UpdaterTest, AnOfferAwaitsItsReply) {
    driver->holdUpdateReply = true;
    start();
    sim.runFor(5s);
    fetcher->answer(feedWithBuilds({"250"}));
    sim.runFor(seconds(3 * Day));
    EXPECT_EQ(fetcher->fetches.size(), 1u);

    std::move(driver->heldUpdateReply)(upkeep::UserUpdateChoiceDismiss);
    sim.runFor(seconds(Day - 1));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    sim.runFor(2s);
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

// Destroying the reply uncalled ends the check, so the schedule resumes a day later.
TEST_F(UpdaterTest, AReplyDroppedUncalledEndsTheCheck) {
    driver->dropUpdateReply = true;
    start();
    sim.runFor(5s);
    fetcher->answer(feedWithBuilds({"250"}));
    sim.runFor(seconds(Day + 1));
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

TEST_F(UpdaterTest, AFetchCompletionDroppedUncalledEndsTheCheck) {
    start();
    sim.runFor(5s);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    // Setting the completion to nullptr destroys it uncalled; nothing is reported, yet the check
    // ends and the next comes a day later.
    fetcher->fetches[0].completion = nullptr;
    EXPECT_EQ(driver->reports(), 0);
    sim.runFor(seconds(Day + 1));
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

TEST_F(UpdaterTest, AGoneUserDriverHearsNothingButChecksGoOn) {
    start();
    sim.runFor(5s);
    auto weak = std::weak_ptr<RecordingDriver>(driver);
    driver.reset();
    // The engine holds no owning reference to the driver: dropping the test's pointer frees it.
    EXPECT_TRUE(weak.expired());
    fetcher->answer(feedWithBuilds({"250"}));
    sim.runFor(seconds(Day + 1));
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

TEST_F(UpdaterTest, AGoneDelegateRefusesNothing) {
    // A delegate gone before start cannot refuse, so the first check runs.
    delegate.reset();
    start();
    sim.runFor(5s);
    EXPECT_EQ(fetcher->fetches.size(), 1u);
}

// The reset moves the first check to 1 s. After destruction, answering its fetch reports nothing
// and no later check or question follows.
TEST_F(UpdaterTest, ADestroyedUpdaterDoesNothingMore) {
    start();
    updater->resetUpdateCycleAfterShortDelay();
    sim.runFor(5s);
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    updater.reset();
    fetcher->answer(feedWithBuilds({"250"}));
    EXPECT_EQ(driver->reports(), 0);
    sim.runFor(seconds(3 * Day));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
    EXPECT_EQ(delegate->asked.size(), 1u);
}

TEST_F(UpdaterTest, AnUpdaterDestroyedInsideTheReplyIsSafe) {
    driver->holdUpdateReply = true;
    start();
    sim.runFor(5s);
    fetcher->answer(feedWithBuilds({"250"}));
    updater.reset();
    // Calling the reply after the engine is gone has no effect, and no check follows.
    std::move(driver->heldUpdateReply)(upkeep::UserUpdateChoiceDismiss);
    sim.runFor(seconds(2 * Day));
    EXPECT_EQ(fetcher->fetches.size(), 1u);
}

// --- The default fetcher -----------------------------------------------------
// File feeds are read in this process, so the engine reads them here as it does
// on the real loop; no worker can be started here, as none can when the bundle
// lacks it. A check that fails either way ends with its error, and the next
// one comes an interval later.

class DefaultFetcherTest : public UpdaterTest {
  protected:
    upkeep::Updater& startWithFeed(const std::string& feedURL) {
        auto info = hostInfo();
        info[upkeep::FeedURLKey] = feedURL;
        host = writeHost(info);
        // No fetcher argument: the engine uses its default fetcher.
        updater = std::make_unique<upkeep::Updater>(host, host, driver, delegate);
        std::optional<platform::Error> error;
        EXPECT_TRUE(updater->startUpdater(error));
        return *updater;
    }
};

// A file feed that is no feed: `make` puts it at the path.
struct FileFeedCase {
    const char* name;
    // Creates the file-system entry the feed URL points at.
    void (*make)(const std::filesystem::path& path);
    const char* says;
};

void PrintTo(const FileFeedCase& c, std::ostream* os) {
    *os << c.name;
}

class FileFeedTest : public DefaultFetcherTest,
                     public ::testing::WithParamInterface<FileFeedCase> {};

TEST_P(FileFeedTest, FailsTheCheckAtOnceAndTheNextCheckStillRuns) {
    const auto feed = tmp.path() / "feed.json";
    GetParam().make(feed);
    const auto url = platform::URL::fileURLWithPath(feed.string()).absoluteString();
    startWithFeed(url);

    sim.runFor(5s);
    ASSERT_EQ(driver->failed.size(), 1u);
    // The error text is exactly the feed URL followed by the row's says text.
    EXPECT_EQ(driver->failed[0].localizedDescription(),
              "The feed at " + url + " " + GetParam().says);

    // Repaired: the next check, an interval later, reads it.
    std::filesystem::remove_all(feed);
    // The remove_all just above clears every row's entry, a directory, a fifo or a link, removing
    // a link without touching /dev/zero.
    tolvix::testing::writeFile(feed, feedWithBuilds({"250"}));
    // The next check is due exactly at the end of this run, 5 s + one day, and reads the file at
    // once.
    sim.runFor(seconds(Day));
    ASSERT_EQ(driver->found.size(), 1u);
    EXPECT_EQ(driver->found[0].versionString, "250");
}

// A fifo could block a read and /dev/zero never ends, so both are refused as not regular; 1024 ×
// 1024 + 1 = 1,048,577 bytes is one byte over the cap.
INSTANTIATE_TEST_SUITE_P(
    Files, FileFeedTest,
    ::testing::Values(
        FileFeedCase{"Fifo",
                     [](const std::filesystem::path& path) { ::mkfifo(path.c_str(), 0600); },
                     "is not a regular file."},
        FileFeedCase{
            "Directory",
            [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
            "is not a regular file."},
        FileFeedCase{"DevZero",
                     [](const std::filesystem::path& path) {
                         std::filesystem::create_symlink("/dev/zero", path);
                     },
                     "is not a regular file."},
        FileFeedCase{"Missing", [](const std::filesystem::path&) {},
                     "could not be read: No such file or directory."},
        FileFeedCase{"OverTheCap",
                     [](const std::filesystem::path& path) {
                         tolvix::testing::writeFile(path, std::string(1024 * 1024 + 1, ' '));
                     },
                     "is larger than 1 MiB."}),
    [](const auto& info) { return std::string(info.param.name); });

// An https feed needs the transfer worker, which the simulated environment never starts; the text
// names the helper path it tried. The second failure comes one day later: none at 5 s + one day -
// 1 s, one at + 1 s.
TEST_F(DefaultFetcherTest, AWorkerThatCannotStartFailsEachCheckAndChecksGoOn) {
    startWithFeed(FeedURL);
    sim.runFor(5s);
    ASSERT_EQ(driver->failed.size(), 1u);
    EXPECT_EQ(driver->failed[0].code(), upkeep::ErrorFeedTransfer);
    EXPECT_EQ(driver->failed[0].localizedDescription(),
              std::string("The feed at ") + FeedURL +
                  " could not be read: the transfer worker did not start (cannot start "
                  "/nonexistent/Simulated.app/Contents/Helpers/upkeep-transfer: no process is "
                  "started in the simulated environment).");
    sim.runFor(seconds(Day) - 1s);
    EXPECT_EQ(driver->failed.size(), 1u);
    sim.runFor(2s);
    EXPECT_EQ(driver->failed.size(), 2u);
}

} // namespace
