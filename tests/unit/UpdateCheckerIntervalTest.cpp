// The check interval chosen in the host application: applied at start-up,
// on the interval-change notification and at every hourly tick.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

#include <limits>

namespace tolvix::testing {
namespace {

using platform::PropertyList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class IntervalTest : public CheckerFixture {
  protected:
    void start() {
        layOut();
        launch();
        sim.clearLog();
    }
    double inForce() { return checker->currentUpdater()->updateCheckInterval(); }
    void announceChange() { sim.darwin().postNotification(CheckIntervalChangedNotification); }
};

struct StoredCase {
    const char* name;
    PropertyList stored;
    double inForce;   // the engine's interval before
    const char* line; // what the checker logs; nullptr: nothing is applied
};

class StoredIntervalTest : public IntervalTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredIntervalTest, OnlyANumberOfAtLeastAnHourThatDiffersByMoreThanHalfASecond) {
    const StoredCase& c = GetParam();
    start();
    checker->currentUpdater()->setUpdateCheckInterval(c.inForce);
    setPreference(CheckIntervalKey, c.stored);
    announceChange();
    sim.runFor(1s);
    // Again at the next hourly tick: what was applied is in force by then.
    sim.runFor(1h + 10min);

    if (c.line) {
        EXPECT_EQ(inForce(), *c.stored.numberValue()); // exactly, fraction included
        EXPECT_THAT(logLines(), ElementsAre(c.line));
    } else {
        EXPECT_EQ(inForce(), c.inForce);
        EXPECT_THAT(logLines(), IsEmpty());
    }
}

constexpr double X = 86400;
constexpr double Infinity = std::numeric_limits<double>::infinity();
INSTANTIATE_TEST_SUITE_P(
    Table, StoredIntervalTest,
    ::testing::Values(
        StoredCase{"exactlyAnHourBelowALargerOne", PropertyList(3600), X,
                   "TolvixUpdateChecker: check interval now 3600 s"},
        StoredCase{"halfASecondBelowAnHour", PropertyList(3599.5), X, nullptr},
        StoredCase{"zero", PropertyList(0), X, nullptr},
        StoredCase{"negative", PropertyList(-7200), X, nullptr},
        StoredCase{"nan", PropertyList(std::numeric_limits<double>::quiet_NaN()), X, nullptr},
        StoredCase{"boolean", PropertyList(true), X, nullptr},
        StoredCase{"numericString", PropertyList("7200"), X, nullptr},
        StoredCase{"date", PropertyList(PropertyList::Date{7200}), X, nullptr},
        StoredCase{"data", PropertyList(PropertyList::Data{1, 2}), X, nullptr},
        StoredCase{"array", PropertyList(PropertyList::Array{7200}), X, nullptr},
        StoredCase{"integer", PropertyList(7200), X,
                   "TolvixUpdateChecker: check interval now 7200 s"},
        StoredCase{"real", PropertyList(7200.0), X,
                   "TolvixUpdateChecker: check interval now 7200 s"},
        StoredCase{"fraction", PropertyList(5000.7), X,
                   "TolvixUpdateChecker: check interval now 5001 s"},
        StoredCase{"higherThanInForce", PropertyList(172800), X,
                   "TolvixUpdateChecker: check interval now 172800 s"},
        StoredCase{"sameAsInForce", PropertyList(X), X, nullptr},
        StoredCase{"halfASecondAbove", PropertyList(X + 0.5), X, nullptr},
        StoredCase{"halfASecondBelow", PropertyList(X - 0.5), X, nullptr},
        StoredCase{"sixTenthsAbove", PropertyList(X + 0.6), X,
                   "TolvixUpdateChecker: check interval now 86401 s"},
        StoredCase{"sixTenthsBelow", PropertyList(X - 0.6), X,
                   "TolvixUpdateChecker: check interval now 86399 s"},
        StoredCase{"hugeInteger", PropertyList(std::int64_t{1} << 62), X,
                   "TolvixUpdateChecker: check interval now 4611686018427387904 s"},
        // No upper bound: the engine keeps a schedulable interval of its own.
        StoredCase{"infinity", PropertyList(Infinity), X,
                   "TolvixUpdateChecker: check interval now inf s"},
        // Equal values are no change, even where their difference is NaN.
        StoredCase{"infinityWithInfinityInForce", PropertyList(Infinity), Infinity, nullptr},
        StoredCase{"negativeInfinity", PropertyList(-Infinity), X, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A UID (a reference inside a keyed archive) in a binary preferences file is
// no number, whatever its value: {"updates.checkInterval": UID 7200}.
TEST_F(IntervalTest, ABinaryUidIsNoNumber) {
    start();
    std::string bytes = "bplist00";
    bytes += "\xD1\x01\x02"; // offset 8: a dictionary of one pair
    bytes += "\x5F\x10\x15"
             "updates.checkInterval"; // offset 11
    bytes += "\x81\x1C\x20";          // offset 35: UID 0x1C20 (7200)
    bytes += "\x08\x0B\x23";          // the offset table, at 38
    bytes += std::string(6, '\0') + "\x01\x01";
    bytes += std::string(7, '\0') + "\x03"; // three objects
    bytes += std::string(8, '\0');          // the top object is the first
    bytes += std::string(7, '\0') + "\x26"; // where the offset table lies
    writeFile(configDirectory() / (std::string(SharedSuiteName) + ".plist"), bytes);
    announceChange();
    sim.runFor(2h);
    EXPECT_EQ(inForce(), 86400);
    EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(IntervalTest, NothingHappensWithoutAStoredInterval) {
    start();
    announceChange();
    sim.runFor(3h);
    EXPECT_EQ(inForce(), 86400);
    EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(IntervalTest, AnAppliedIntervalBringsTheNextCheckForwardAShortDelayLater) {
    start();
    sim.runFor(5s); // the engine's first check
    ASSERT_EQ(fetcher->fetches.size(), 1u);
    std::move(fetcher->fetches[0].completion)(
        upkeep::FetchResult{std::string(R"({"items": []})"), std::nullopt});
    sim.runFor(3h); // the next one is due a day after the first
    ASSERT_EQ(fetcher->fetches.size(), 1u);

    setPreference(CheckIntervalKey, 7200);
    announceChange();
    // The notification's work runs on the main queue, not inside the delivery.
    EXPECT_EQ(inForce(), 86400);
    sim.runFor(0s);
    EXPECT_EQ(inForce(), 7200);
    // The last check lies more than the new interval back: the next comes now,
    // after the engine's short delay, not a day after the first.
    sim.runFor(2s);
    EXPECT_EQ(fetcher->fetches.size(), 2u);
}

TEST_F(IntervalTest, TwoNotificationsInARowApplyOnceAndThenFindItInForce) {
    start();
    setPreference(CheckIntervalKey, 7200);
    announceChange();
    announceChange();
    sim.runFor(1s);
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: check interval now 7200 s"));
}

TEST_F(IntervalTest, ANotificationWithObjectAndUserInfoDoesTheSame) {
    start();
    setPreference(CheckIntervalKey, 7200);
    int object = 0;
    sim.darwin().postNotification(CheckIntervalChangedNotification, &object, &object);
    sim.runFor(1s);
    EXPECT_EQ(inForce(), 7200);
}

TEST_F(IntervalTest, AValueStoredWithoutTheNotificationIsAppliedAtTheNextHourlyTick) {
    start();
    setPreference(CheckIntervalKey, 7200);
    sim.runFor(3599s);
    EXPECT_EQ(inForce(), 86400);
    sim.runFor(1s + 600s); // the tick may come up to its tolerance late
    EXPECT_EQ(inForce(), 7200);
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: check interval now 7200 s"));
}

TEST_F(IntervalTest, WithoutAnEngineTheSuiteIsNeverOpened) {
    auto host = hostInfo();
    host["CFBundleIdentifier"] = "com.example.other";
    layOut(host);
    setPreference(CheckIntervalKey, 7200);
    launch();
    sim.runFor(3h);
    EXPECT_EQ(sim.preferencesDirectoryRequests(), 0);
}

} // namespace
} // namespace tolvix::testing
