// The check gate: every check is refused while the host application runs.
#include "tests/unit/CheckerFixture.h"

namespace tolvix::testing {
namespace {

using platform::RunningApplication;

// host() builds a running application with the host's bundle identifier. Its path can differ, and
// as the tests show, the gate matches by identifier alone.
class CheckGateTest : public CheckerFixture {
  protected:
    void SetUp() override {
        layOut();
        launch();
        sim.clearLog();
    }
    static RunningApplication host(pid_t pid, std::string path = "/Applications/Tolvix.app") {
        return RunningApplication{pid, std::string(HostBundleIdentifier),
                                  platform::URL::fileURLWithPath(path), std::nullopt};
    }
    // The gate ignores which updater asks, so any one will do.
    upkeep::Updater& anyUpdater() { return *checker->currentUpdater(); }
};

// With nothing running, every kind is allowed, even an out-of-range value such as -42, and an
// error already in the out-parameter is left untouched.
TEST_F(CheckGateTest, AllowsEveryKindOfCheckWhileTheHostIsNotRunning) {
    for (auto kind : {upkeep::CheckKind::Scheduled, upkeep::CheckKind::UserInitiated,
                      static_cast<upkeep::CheckKind>(-42)}) {
        std::optional<platform::Error> error = platform::Error("Earlier", 9);
        EXPECT_TRUE(checker->mayPerformCheck(anyUpdater(), kind, &error));
        EXPECT_EQ(error, platform::Error("Earlier", 9)); // left as it was
    }
}

// One copy or two, under any path, and for either kind, the refusal carries the same domain, code,
// description and a one-entry userInfo, and nothing is logged.
TEST_F(CheckGateTest, RefusesWithTheSameErrorForOneOrSeveralRunningCopies) {
    const std::vector<std::vector<RunningApplication>> runningSets = {
        {host(100)},
        {host(100), host(200, "/elsewhere/Other Name.app")},
    };
    for (const auto& running : runningSets) {
        sim.setRunningApplications(running);
        for (auto kind : {upkeep::CheckKind::Scheduled, upkeep::CheckKind::UserInitiated}) {
            std::optional<platform::Error> error;
            EXPECT_FALSE(checker->mayPerformCheck(anyUpdater(), kind, &error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), "TolvixUpdateChecker");
            EXPECT_EQ(error->code(), 1);
            EXPECT_EQ(error->localizedDescription(), "Tolvix is open and checks for itself.");
            EXPECT_EQ(error->userInfo().size(), 1u);
        }
    }
    EXPECT_TRUE(logLines().empty());
}

// A null error pointer is accepted; the refusal is then only the false result.
TEST_F(CheckGateTest, ARefusalWithoutAPlaceForTheErrorIsJustFalse) {
    sim.setRunningApplications({host(100)});
    EXPECT_FALSE(checker->mayPerformCheck(anyUpdater(), upkeep::CheckKind::Scheduled, nullptr));
    EXPECT_TRUE(logLines().empty());
}

// Each call queries the running applications anew (two queries for two calls), so the host
// quitting lets the next check through.
TEST_F(CheckGateTest, AsksAfreshEachTimeSoAQuitHostAllowsTheNextCheck) {
    sim.setRunningApplications({host(100)});
    EXPECT_FALSE(checker->mayPerformCheck(anyUpdater(), upkeep::CheckKind::Scheduled, nullptr));
    sim.setRunningApplications({});
    EXPECT_TRUE(checker->mayPerformCheck(anyUpdater(), upkeep::CheckKind::Scheduled, nullptr));
    EXPECT_EQ(sim.runningApplicationQueries(), 2);
}

// An updater built separately, not the checker's own, gets the same answers.
TEST_F(CheckGateTest, TheAskingUpdaterDoesNotMatter) {
    // Another updater object than the one the checker holds.
    upkeep::Updater other(
        platform::Bundle::bundleWithURL(platform::URL::fileURLWithPath(layout.hostBundle.string())),
        nullptr, {}, {});
    sim.setRunningApplications({host(1)});
    EXPECT_FALSE(checker->mayPerformCheck(other, upkeep::CheckKind::Scheduled, nullptr));
    sim.setRunningApplications({});
    EXPECT_TRUE(checker->mayPerformCheck(other, upkeep::CheckKind::Scheduled, nullptr));
}

} // namespace
} // namespace tolvix::testing
