// Start-up: the three ways the launch sequence can end, and the start-up line.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <type_traits>

namespace tolvix::testing {
namespace {

using platform::PropertyList;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StartupTest : public CheckerFixture {};

// One checker per process, made by main: it hands out references to itself,
// so a copy or a moved-from shell would leave them pointing at the wrong one.
static_assert(!std::is_copy_constructible_v<UpdateChecker>);
static_assert(!std::is_copy_assignable_v<UpdateChecker>);
static_assert(!std::is_move_constructible_v<UpdateChecker>);
static_assert(!std::is_move_assignable_v<UpdateChecker>);

// With the default layout the host is accepted and launch ends fully running: one log line, the
// engine, the checker as notification delegate, the Info.plist watch, the hourly timer, one Darwin
// observer, and the checker's own build read as 245.
TEST_F(StartupTest, InsideTheHostItStartsTheEngineAndWritesTheStartUpLine) {
    layOut();
    launch();

    // An ASSERT, not an EXPECT: without an engine the rest of the start-up state is not worth
    // checking.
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

// What lies at the host's Info.plist: another identifier, or a file that
// cannot be read as one. Only the host's own identifier, read from a property
// list in any form, makes it the host.
struct HostCase {
    const char* name;
    // Changes the laid-out host after layOut and before launch.
    void (*arrange)(const HostLayout& layout);
    // True when the bundle must be taken as the host and the engine started; false when start-up
    // must end with the not-inside line.
    bool accepted;
    bool needsPermissions = false; // meaningless as root
};

// Writes the host's Info.plist as the default host info with CFBundleIdentifier set to the given
// value or, for nullopt, removed; any property-list type is accepted, so a number can stand where
// the string belongs.
void writeIdentifier(const HostLayout& layout, std::optional<PropertyList> identifier) {
    auto host = hostInfo();
    if (identifier)
        host["CFBundleIdentifier"] = *identifier;
    else
        host.erase("CFBundleIdentifier");
    writePlist(layout.hostInfoPlist, PropertyList(host));
}

// The default host info as a serialized property list, so a row can write a prefix of a valid
// file.
std::string serializedHostInfo() {
    return platform::PropertyListSerialization::dataWithPropertyList(PropertyList(hostInfo()));
}

// Identifier comparison is exact: a change of letter case or one trailing space is refused. Only
// the last two rows are accepted, showing that a binary property list and a file reached through a
// symbolic link are both read.
const HostCase hostCases[] = {
    {"identifierMissing", [](const HostLayout& l) { writeIdentifier(l, std::nullopt); }, false},
    {"otherIdentifier", [](const HostLayout& l) { writeIdentifier(l, "com.example.other"); },
     false},
    {"identifierInOtherLetterCase",
     [](const HostLayout& l) { writeIdentifier(l, "com.brevant.MerrowLantern"); }, false},
    {"identifierWithTrailingSpace",
     [](const HostLayout& l) { writeIdentifier(l, "com.brevant.merrowlantern "); }, false},
    {"identifierANumber", [](const HostLayout& l) { writeIdentifier(l, PropertyList(42)); }, false},
    {"noInfoPlist", [](const HostLayout& l) { std::filesystem::remove(l.hostInfoPlist); }, false},
    {"infoPlistGarbage",
     [](const HostLayout& l) { writeFile(l.hostInfoPlist, "\x01\x02not a plist{{<<"); }, false},
    {"infoPlistEmpty", [](const HostLayout& l) { writeFile(l.hostInfoPlist, ""); }, false},
    {"infoPlistAnArray",
     [](const HostLayout& l) {
         // A valid property list holding exactly the host's identifier, but as an array: only
         // CFBundleIdentifier in a dictionary counts.
         writePlist(l.hostInfoPlist, PropertyList(PropertyList::Array{HostBundleIdentifier}));
     },
     false},
    {"infoPlistTruncated",
     [](const HostLayout& l) {
         // Keeps the first half of a valid serialization, e.g. 300 of 600 bytes: a file that
         // starts correctly and stops mid-document.
         const std::string whole = serializedHostInfo();
         writeFile(l.hostInfoPlist, whole.substr(0, whole.size() / 2));
     },
     false},
    {"infoPlistADirectory",
     [](const HostLayout& l) {
         // A directory at the Info.plist path exists but is not a regular file, so the watcher
         // expectation at the end of the test is skipped for this row.
         std::filesystem::remove(l.hostInfoPlist);
         std::filesystem::create_directory(l.hostInfoPlist);
     },
     false},
    {"infoPlistADanglingLink",
     [](const HostLayout& l) {
         // Unlike noInfoPlist, a path entry exists here: a symbolic link whose target was never
         // written.
         std::filesystem::remove(l.hostInfoPlist);
         std::filesystem::create_symlink(l.hostBundle / "nowhere.plist", l.hostInfoPlist);
     },
     false},
    {"infoPlistUnreadable",
     [](const HostLayout& l) {
         // Clears every permission bit; a process running as root still reads the file, hence
         // needsPermissions on this row.
         std::filesystem::permissions(l.hostInfoPlist, std::filesystem::perms::none);
     },
     false, true},
    {"infoPlistBinary",
     [](const HostLayout& l) { writePlist(l.hostInfoPlist, PropertyList(hostInfo()), true); },
     true},
    {"infoPlistBehindALink",
     [](const HostLayout& l) {
         // The real file is written elsewhere in the bundle directory and Info.plist becomes a
         // link to it; the identifier is read through the link.
         writePlist(l.hostBundle / "elsewhere.plist", PropertyList(hostInfo()));
         std::filesystem::remove(l.hostInfoPlist);
         std::filesystem::create_symlink(l.hostBundle / "elsewhere.plist", l.hostInfoPlist);
     },
     true},
};

class IdentityTest : public StartupTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(IdentityTest, OnlyTheHostStartsTheEngineAndAnyOtherBundleEndsStartUpWithOneLine) {
    // geteuid gives the effective user; 0 is root, for which permission bits do not block reads.
    if (GetParam().needsPermissions && ::geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads a file whatever its permissions";
    layOut();
    GetParam().arrange(layout);
    launch();

    // These hold for every row, accepted or not: the checker stays the notification delegate,
    // keeps its hourly timer and sets no exit status.
    EXPECT_EQ(sim.notifications().delegate(), checker);
    EXPECT_NE(checker->currentHourly(), nullptr);
    EXPECT_FALSE(sim.exitStatus());
    if (GetParam().accepted) {
        EXPECT_NE(checker->currentUpdater(), nullptr);
        EXPECT_THAT(logLines(),
                    ElementsAre("TolvixUpdateChecker: checking " + layout.hostBundle.string() +
                                " 2.1 (build 245), every 86400 s, automatic yes"));
        return;
    }
    // The refusal line names the bundle path that was examined, whatever was wrong with its
    // Info.plist.
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: not inside Tolvix.app (" +
                                        layout.hostBundle.string() + "); nothing to check"));
    EXPECT_EQ(checker->currentUpdater(), nullptr);
    EXPECT_TRUE(sim.darwin().observers().empty());
    // The replacement watch is kept on whatever file lies there.
    if (std::filesystem::is_regular_file(layout.hostInfoPlist)) {
        // For a missing file, a directory or a dangling link nothing is expected of the watcher
        // either way.
        EXPECT_NE(checker->currentWatcher(), nullptr);
    }
}

// Each instance is named after its row's name field instead of an index.
INSTANTIATE_TEST_SUITE_P(Hosts, IdentityTest, ::testing::ValuesIn(hostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The host path is found by going up four levels from the checker's bundle: Checker.app, c, b, a,
// leaving /nonexistent-tolvix, which the log line shows. layOut is not called, since no bundle is
// wanted there.
TEST_F(StartupTest, NoBundleAtTheHostLocationLogsTheComputedPath) {
    // The checker's bundle lies where nothing is four levels up.
    sim.setMainBundleURL(platform::URL::fileURLWithPath("/nonexistent-tolvix/a/b/c/Checker.app"));
    launch();

    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: not inside Tolvix.app "
                                        "(/nonexistent-tolvix); nothing to check"));
    EXPECT_EQ(checker->currentWatcher(), nullptr); // no Info.plist to open
    EXPECT_NE(checker->currentHourly(), nullptr);
}

// Removing UpkeepFeedURL makes the engine's start fail. The 7200 s preference is set, yet only one
// line is logged: the shared-interval line is not written when the engine fails to start, unlike
// the test further down.
TEST_F(StartupTest, AnEngineThatCannotStartIsLoggedWithTheErrorsFullDescription) {
    auto host = hostInfo();
    host.erase("UpkeepFeedURL");
    layOut(host);
    setPreference(CheckIntervalKey, PropertyList(7200));
    launch();

    ASSERT_EQ(logLines().size(), 1u);
    // The line carries the error's full description, with domain, code, quoted text and the
    // UserInfo dictionary, not just its localized text.
    EXPECT_THAT(logLines()[0], StartsWith("TolvixUpdateChecker: Upkeep did not start: Error "
                                          "Domain=UpkeepErrorDomain Code=1 \""));
    EXPECT_THAT(logLines()[0], HasSubstr("UserInfo={"));
    EXPECT_EQ(checker->currentUpdater(), nullptr);
    EXPECT_TRUE(sim.darwin().observers().empty());
    EXPECT_NE(checker->currentHourly(), nullptr);
}

// An engine that starts whatever the host holds, even without a build, and
// reports the interval and the automatic-checks flag it was given: the
// start-up line must show what the engine reports.
class ReportingEngine final : public upkeep::Updater {
  public:
    ReportingEngine(std::shared_ptr<platform::Bundle> host, double interval, bool automatic)
        : Updater(host, host, {}, {}), interval_(interval), automatic_(automatic) {}
    // Succeeds without the base's checks, so rows with a missing or non-string build still reach
    // the start-up line; setting the interval here makes it the value the engine reports.
    bool startUpdater(std::optional<platform::Error>&) override {
        setUpdateCheckInterval(interval_);
        return true;
    }
    bool automaticallyChecksForUpdates() const override { return automatic_; }

  private:
    double interval_;
    bool automatic_;
};

struct LineCase {
    const char* name;
    const char* key;                   // the host Info key the row changes; nullptr: none
    std::optional<PropertyList> value; // nullopt: the key removed
    double interval;                   // as the engine reports it
    bool automatic;                    // likewise
    const char* expected;              // the line after the host's path
};

class StartUpLineTest : public StartupTest, public ::testing::WithParamInterface<LineCase> {
  protected:
    // Clears the test factory after each row, so later tests build the real engine instead of a
    // ReportingEngine.
    ~StartUpLineTest() override { upkeep::Updater::setFactoryForTesting(nullptr); }
};

TEST_P(StartUpLineTest, ShowsTheHostsVersionsAndWhatTheEngineReports) {
    const LineCase& c = GetParam();
    auto host = hostInfo();
    // A key with a value replaces the entry, a key with nullopt removes it, and a null key leaves
    // the default host info.
    if (c.key && c.value)
        host[c.key] = *c.value;
    else if (c.key)
        host.erase(c.key);
    layOut(host);
    // The factory ignores its last three arguments and builds a ReportingEngine from the row's
    // interval and flag; it captures the row by reference.
    upkeep::Updater::setFactoryForTesting(
        [&c](std::shared_ptr<platform::Bundle> bundle, auto, auto, auto) {
            return std::make_shared<ReportingEngine>(std::move(bundle), c.interval, c.automatic);
        });
    launch();

    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: checking " +
                                        layout.hostBundle.string() + c.expected));
}

constexpr const char* ShortVersion = "CFBundleShortVersionString";
constexpr const char* Build = "CFBundleVersion";
// Worked rows: 5400.6 s is printed as 5401, rounded rather than cut; a missing or non-string short
// version or build prints as ?; percent signs in the short version are printed as written.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartUpLineTest,
    ::testing::Values(LineCase{"asShipped", nullptr, std::nullopt, 86400, true,
                               " 2.1 (build 245), every 86400 s, automatic yes"},
                      LineCase{"automaticChecksOff", nullptr, std::nullopt, 86400, false,
                               " 2.1 (build 245), every 86400 s, automatic no"},
                      LineCase{"intervalWithAFraction", nullptr, std::nullopt, 5400.6, true,
                               " 2.1 (build 245), every 5401 s, automatic yes"},
                      LineCase{"shortVersionMissing", ShortVersion, std::nullopt, 86400, true,
                               " ? (build 245), every 86400 s, automatic yes"},
                      LineCase{"shortVersionANumber", ShortVersion, PropertyList(21), 86400, true,
                               " ? (build 245), every 86400 s, automatic yes"},
                      LineCase{"shortVersionWithPercentSigns", ShortVersion,
                               PropertyList("2%@1 %s"), 86400, true,
                               " 2%@1 %s (build 245), every 86400 s, automatic yes"},
                      LineCase{"buildMissing", Build, std::nullopt, 86400, true,
                               " 2.1 (build ?), every 86400 s, automatic yes"},
                      LineCase{"buildANumber", Build, PropertyList(245), 7200, false,
                               " 2.1 (build ?), every 7200 s, automatic no"}),
    [](const auto& info) { return std::string(info.param.name); });

// The shared preference of 7200 s is applied during launch and logged first; the start-up line
// then reports 7200, not the host's 86400, and the engine keeps that interval.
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

// make alone, without launch, is enough for build() to be read; a numeric CFBundleVersion gives
// nullopt rather than its digits.
TEST_F(StartupTest, OwnBuildIsAbsentWhenTheCheckersInfoHasNoStringBuild) {
    auto own = checkerInfo();
    own["CFBundleVersion"] = PropertyList(245);
    layOut(hostInfo(), own);
    make();
    EXPECT_EQ(checker->build(), std::nullopt);
}

// The host is laid out as version 2.2, build 300; launch alone must not compare it with the
// checker's build or end the process. The run stops one second short of an hour.
TEST_F(StartupTest, NothingIsComparedAtLaunchEvenWhenTheBuildsDiffer) {
    layOut(hostInfo("2.2", "300"));
    launch();
    sim.runFor(1h - 1s);
    EXPECT_FALSE(sim.exitStatus());
}

} // namespace
} // namespace tolvix::testing
