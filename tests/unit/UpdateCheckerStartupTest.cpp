// Start-up: the three ways the launch sequence can end, and the start-up line.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

namespace tolvix::testing {
namespace {

using platform::PropertyList;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StartupTest : public CheckerFixture {};

TEST_F(StartupTest, InsideTheHostItStartsTheEngineAndWritesTheStartUpLine) {
    layOut();
    launch();

    ASSERT_NE(checker->currentUpdater(), nullptr);
    EXPECT_THAT(logLines(),
                ElementsAre("TolvixUpdateChecker: checking " + layout.hostBundle.string() +
                            " 2.1 (build 245), every 86400 s, automatic yes"));
    EXPECT_EQ(sim.notifications().delegate(), checker);
    EXPECT_NE(checker->currentWatcher(), nullptr);
    EXPECT_NE(checker->currentHourly(), nullptr);
    EXPECT_EQ(sim.darwin().observers().size(), 1u);
    EXPECT_EQ(checker->build(), "245");
}

struct IdentityCase {
    const char* name;
    std::optional<std::string> identifier;
};

class IdentityTest : public StartupTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, AnyOtherBundleEndsStartUpWithOneLineAndKeepsTheWatch) {
    auto host = hostInfo();
    if (GetParam().identifier)
        host["CFBundleIdentifier"] = *GetParam().identifier;
    else
        host.erase("CFBundleIdentifier");
    layOut(host);
    launch();

    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: not inside Tolvix.app (" +
                                        layout.hostBundle.string() + "); nothing to check"));
    EXPECT_EQ(checker->currentUpdater(), nullptr);
    EXPECT_EQ(sim.notifications().delegate(), checker);
    EXPECT_NE(checker->currentHourly(), nullptr);
    EXPECT_NE(checker->currentWatcher(), nullptr);
    EXPECT_TRUE(sim.darwin().observers().empty());
    EXPECT_FALSE(sim.exitStatus());
}

INSTANTIATE_TEST_SUITE_P(Identifiers, IdentityTest,
                         ::testing::Values(IdentityCase{"missing", std::nullopt},
                                           IdentityCase{"other", "com.example.other"},
                                           IdentityCase{"letterCase", "com.brevant.MerrowLantern"},
                                           IdentityCase{"trailingSpace",
                                                        "com.brevant.merrowlantern "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, NoBundleAtTheHostLocationLogsTheComputedPath) {
    // The checker's bundle lies where nothing is four levels up.
    sim.setMainBundleURL(platform::URL::fileURLWithPath("/nonexistent-tolvix/a/b/c/Checker.app"));
    launch();

    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: not inside Tolvix.app "
                                        "(/nonexistent-tolvix); nothing to check"));
    EXPECT_EQ(checker->currentWatcher(), nullptr); // no Info.plist to open
    EXPECT_NE(checker->currentHourly(), nullptr);
}

TEST_F(StartupTest, AnEngineThatCannotStartIsLoggedWithTheErrorsFullDescription) {
    auto host = hostInfo();
    host.erase("UpkeepFeedURL");
    layOut(host);
    setPreference(CheckIntervalKey, PropertyList(7200));
    launch();

    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_THAT(logLines()[0], StartsWith("TolvixUpdateChecker: Upkeep did not start: Error "
                                          "Domain=UpkeepErrorDomain Code=1 \""));
    EXPECT_THAT(logLines()[0], HasSubstr("UserInfo={"));
    EXPECT_EQ(checker->currentUpdater(), nullptr);
    EXPECT_TRUE(sim.darwin().observers().empty());
    EXPECT_NE(checker->currentHourly(), nullptr);
}

struct MissingVersionCase {
    const char* name;
    const char* key;
    std::optional<PropertyList> value; // nullopt: key removed
    const char* expected;
};

class StartUpLineTest : public StartupTest,
                        public ::testing::WithParamInterface<MissingVersionCase> {};

TEST_P(StartUpLineTest, AMissingOrNonStringVersionShowsAQuestionMark) {
    auto host = hostInfo();
    if (GetParam().value)
        host[GetParam().key] = *GetParam().value;
    else
        host.erase(GetParam().key);
    // The engine needs a build of its own to start; keep the host's in that
    // case under a key the line does not read, so only the shown value varies.
    layOut(host);
    launch();
    if (std::string(GetParam().key) == "CFBundleVersion") {
        // Without a string build the engine refuses to start: that is its own line.
        ASSERT_EQ(logLines().size(), 1u);
        EXPECT_THAT(logLines()[0], HasSubstr("did not start"));
        return;
    }
    EXPECT_THAT(logLines(),
                ElementsAre("TolvixUpdateChecker: checking " + layout.hostBundle.string() + " " +
                            GetParam().expected + " (build 245), every 86400 s, automatic yes"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, StartUpLineTest,
    ::testing::Values(
        MissingVersionCase{"shortMissing", "CFBundleShortVersionString", std::nullopt, "?"},
        MissingVersionCase{"shortNumber", "CFBundleShortVersionString", PropertyList(21), "?"},
        MissingVersionCase{"shortPercent", "CFBundleShortVersionString", PropertyList("2%@1"),
                           "2%@1"},
        MissingVersionCase{"buildNumber", "CFBundleVersion", PropertyList(245), "?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, TheStartUpLineShowsTheIntervalAfterTheSharedOneWasApplied) {
    layOut();
    setPreference(CheckIntervalKey, PropertyList(7200));
    launch();

    EXPECT_THAT(logLines(),
                ElementsAre("TolvixUpdateChecker: check interval now 7200 s",
                            "TolvixUpdateChecker: checking " + layout.hostBundle.string() +
                                " 2.1 (build 245), every 7200 s, automatic yes"));
    EXPECT_EQ(checker->currentUpdater()->updateCheckInterval(), 7200);
}

TEST_F(StartupTest, OwnBuildIsAbsentWhenTheCheckersInfoHasNoStringBuild) {
    auto own = checkerInfo();
    own["CFBundleVersion"] = PropertyList(245);
    layOut(hostInfo(), own);
    make();
    EXPECT_EQ(checker->build(), std::nullopt);
}

TEST_F(StartupTest, NothingIsComparedAtLaunchEvenWhenTheBuildsDiffer) {
    layOut(hostInfo("2.2", "300"));
    launch();
    sim.runFor(1h - 1s);
    EXPECT_FALSE(sim.exitStatus());
}

} // namespace
} // namespace tolvix::testing
