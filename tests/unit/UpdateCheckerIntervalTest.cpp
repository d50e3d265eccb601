// The check interval chosen in the host application: applied at start-up,
// on the interval-change notification and at every hourly tick.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

#include <cmath>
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
    double inForce; // the engine's interval before
    bool applied;
};

class StoredIntervalTest : public IntervalTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredIntervalTest, OnlyANumberOfAtLeastAnHourThatDiffersByMoreThanHalfASecond) {
    const StoredCase& c = GetParam();
    start();
    checker->currentUpdater()->setUpdateCheckInterval(c.inForce);
    setPreference(CheckIntervalKey, c.stored);
    announceChange();
    sim.runFor(1s);

    double value = c.stored.numberValue().value_or(0);
    if (c.applied) {
        EXPECT_EQ(inForce(), value); // exactly, fraction included
        char line[128];
        std::snprintf(line, sizeof line, "TolvixUpdateChecker: check interval now %.0f s", value);
        EXPECT_THAT(logLines(), ElementsAre(line));
    } else {
        EXPECT_EQ(inForce(), c.inForce);
        EXPECT_THAT(logLines(), IsEmpty());
    }
}

constexpr double X = 86400;
INSTANTIATE_TEST_SUITE_P(
    Table, StoredIntervalTest,
    ::testing::Values(
        StoredCase{"exactlyAnHourBelowALargerOne", PropertyList(3600), X, true},
        StoredCase{"halfASecondBelowAnHour", PropertyList(3599.5), X, false},
        StoredCase{"zero", PropertyList(0), X, false},
        StoredCase{"negative", PropertyList(-7200), X, false},
        StoredCase{"nan", PropertyList(std::numeric_limits<double>::quiet_NaN()), X, false},
        StoredCase{"boolean", PropertyList(true), X, false},
        StoredCase{"numericString", PropertyList("7200"), X, false},
        StoredCase{"date", PropertyList(PropertyList::Date{7200}), X, false},
        StoredCase{"data", PropertyList(PropertyList::Data{1, 2}), X, false},
        StoredCase{"array", PropertyList(PropertyList::Array{7200}), X, false},
        StoredCase{"integer", PropertyList(7200), X, true},
        StoredCase{"real", PropertyList(7200.0), X, true},
        StoredCase{"fraction", PropertyList(5000.7), X, true},
        StoredCase{"higherThanInForce", PropertyList(172800), X, true},
        StoredCase{"sameAsInForce", PropertyList(X), X, false},
        StoredCase{"halfASecondAbove", PropertyList(X + 0.5), X, false},
        StoredCase{"halfASecondBelow", PropertyList(X - 0.5), X, false},
        StoredCase{"sixTenthsAbove", PropertyList(X + 0.6), X, true},
        StoredCase{"sixTenthsBelow", PropertyList(X - 0.6), X, true},
        StoredCase{"hugeInteger", PropertyList(std::int64_t{1} << 62), X, true},
        // No upper bound: the engine keeps a schedulable interval of its own.
        StoredCase{"infinity", PropertyList(std::numeric_limits<double>::infinity()), X, true},
        StoredCase{"negativeInfinity", PropertyList(-std::numeric_limits<double>::infinity()), X,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntervalTest, NothingHappensWithoutAStoredInterval) {
    start();
    announceChange();
    sim.runFor(3h);
    EXPECT_EQ(inForce(), 86400);
    EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(IntervalTest, TheAppliedIntervalAsksTheEngineToReschedule) {
    start();
    setPreference(CheckIntervalKey, 7200);
    announceChange();
    // The notification's work runs on the main queue, not inside the delivery.
    EXPECT_EQ(inForce(), 86400);
    sim.runFor(0s);
    EXPECT_EQ(inForce(), 7200);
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
