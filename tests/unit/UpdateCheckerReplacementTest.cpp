// The build comparison and the replacement watch: when the host on disk names
// another build, the checker logs both builds and exits with status 75.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace tolvix::testing {
namespace {

using platform::PropertyList;
using platform::PropertyListSerialization::dataWithPropertyList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The pure comparison, over the bytes of the host's Info.plist.
struct ComparisonCase {
    const char* name;
    // nullopt means a file that could not be read at all; an empty string means a file that was
    // read but held no bytes.
    std::optional<std::string> bytes;
    // The checker's own build; nullopt when its Info.plist has none.
    std::optional<std::string> startedAs;
    BuildComparison::Outcome outcome;
    // The host build as read, present only when CFBundleVersion is a string.
    std::optional<std::string> hostBuild;
};

// Builds a host Info.plist with a fixed identifier and the given CFBundleVersion, which may be a
// non-string to test type handling.
std::string infoWithBuild(PropertyList build) {
    return dataWithPropertyList(PropertyList(PropertyList::Dictionary{
        {"CFBundleIdentifier", "com.brevant.merrowlantern"}, {"CFBundleVersion", build}}));
}
// A readable dictionary that has no CFBundleVersion key.
std::string infoWithout() {
    return dataWithPropertyList(PropertyList(PropertyList::Dictionary{{"CFBundleName", "Tolvix"}}));
}

// {"CFBundleVersion": "245\0x"} as a binary property list, the build an ASCII
// string holding U+0000 (our writer stops at U+0000, so it is spelled out).
std::string binaryInfoWithBuildHoldingNul() {
    // Each appended piece's length fixes where the next begins. The offsets noted in the comments,
    // and the offset table and trailer built from them, must match those lengths, so changing any
    // key or value text means recomputing every later offset.
    std::string out = "bplist00";
    out += "\xD1\x01\x02"; // offset 8: a dictionary of one pair
    out += "\x5F\x10\x0F"
           "CFBundleVersion"; // offset 11
    // Passing the length 6 keeps the embedded NUL and the byte after it; constructing from the
    // bare literal would stop at the NUL.
    out += std::string("\x55"
                       "245\0x",
                       6);                    // offset 29
    out += "\x08\x0B\x1D";                    // the offset table, at 35
    out += std::string(6, '\0') + "\x01\x01"; // offsets and references: one byte
    out += std::string(7, '\0') + "\x03";     // three objects
    out += std::string(8, '\0');              // the top object is the first
    out += std::string(7, '\0') + "\x23";     // where the offset table lies
    return out;
}

class ComparisonTest : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(ComparisonTest, ComparesTheHostsBuildAsText) {
    const auto& c = GetParam();
    // compareHostBuild takes raw bytes plus the own build and returns both the outcome and the
    // host build it read, so the table checks the two separately.
    BuildComparison result = compareHostBuild(c.bytes, c.startedAs);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.hostBuild, c.hostBuild);
}

using O = BuildComparison;
// The comparison is exact text up to canonical equivalence. Case, a trailing space and a leading
// zero all differ, but a precomposed é equals e followed by a combining accent. A missing or
// non-string host build counts as absent: absent against absent is SameBuild, and absent against
// present is OtherBuild. An embedded NUL is kept, not cut. Missing bytes, an empty file, garbage,
// a non-dictionary top level or truncation all give Unreadable.
INSTANTIATE_TEST_SUITE_P(
    Table, ComparisonTest,
    ::testing::Values(
        ComparisonCase{"equal", infoWithBuild("245"), "245", O::SameBuild, "245"},
        ComparisonCase{"higher", infoWithBuild("246"), "245", O::OtherBuild, "246"},
        ComparisonCase{"lower", infoWithBuild("244"), "245", O::OtherBuild, "244"},
        ComparisonCase{"letterCase", infoWithBuild("245A"), "245a", O::OtherBuild, "245A"},
        ComparisonCase{"trailingSpace", infoWithBuild("245 "), "245", O::OtherBuild, "245 "},
        ComparisonCase{"noNumericOrdering", infoWithBuild("0245"), "245", O::OtherBuild, "0245"},
        ComparisonCase{"canonicallyEquivalent", infoWithBuild("caf\u00e9"), "cafe\u0301",
                       O::SameBuild, "caf\u00e9"},
        ComparisonCase{"hostBuildMissing", infoWithout(), "245", O::OtherBuild, std::nullopt},
        ComparisonCase{"hostBuildANumber", infoWithBuild(PropertyList(245)), "245", O::OtherBuild,
                       std::nullopt},
        ComparisonCase{"bothAbsent", infoWithout(), std::nullopt, O::SameBuild, std::nullopt},
        ComparisonCase{"numberAndOwnAbsent", infoWithBuild(PropertyList(245)), std::nullopt,
                       O::SameBuild, std::nullopt},
        ComparisonCase{"ownAbsent", infoWithBuild("245"), std::nullopt, O::OtherBuild, "245"},
        ComparisonCase{"emptyDictionary", dataWithPropertyList(PropertyList()), "245",
                       O::OtherBuild, std::nullopt},
        ComparisonCase{
            "binary",
            dataWithPropertyList(PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "245"}}),
                                 platform::PropertyListSerialization::Format::Binary),
            "245", O::SameBuild, "245"},
        ComparisonCase{"binaryBuildHoldingNul", binaryInfoWithBuildHoldingNul(), "245",
                       O::OtherBuild, std::string("245\0x", 5)},
        ComparisonCase{"unreadable", std::nullopt, "245", O::Unreadable, std::nullopt},
        ComparisonCase{"emptyFile", std::string(), "245", O::Unreadable, std::nullopt},
        ComparisonCase{"garbage", std::string("\x00\xff garbage", 10), "245", O::Unreadable,
                       std::nullopt},
        ComparisonCase{"topLevelArray",
                       dataWithPropertyList(PropertyList(PropertyList::Array{"245"})), "245",
                       O::Unreadable, std::nullopt},
        ComparisonCase{"truncated", infoWithBuild("245").substr(0, 120), "245", O::Unreadable,
                       std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixture for the replacement watch. replaceHost rewrites only the host's Info.plist and raises no
// file event, so each test decides when the watch hears of the change through fileEvent or a tick.
class ReplacementTest : public CheckerFixture {
  protected:
    void start(std::string hostBuild = "245", std::string ownBuild = "245") {
        // The host display version is fixed at 2.1. Both builds default to 245, so comparisons
        // find the same build unless a test says otherwise.
        layOut(hostInfo("2.1", hostBuild), checkerInfo(ownBuild));
        launch();
        sim.clearLog();
    }
    // The same, with a host that names no feed, so that the engine does not
    // start and the main queue holds only the checker's own work.
    void startWithoutEngine() {
        auto host = hostInfo();
        host.erase("UpkeepFeedURL");
        layOut(host, checkerInfo());
        launch();
        sim.clearLog();
    }
    // The display version 2.2 never reaches the exit line; only the build does.
    void replaceHost(std::string build) { writeHostInfo(hostInfo("2.2", build)); }
    // The host's build comes first in the exit line, then the checker's own.
    static std::string exitLine(const std::string& host, const std::string& own) {
        return "TolvixUpdateChecker: the app is now build " + host + " (this checker is " + own +
               "); exiting so the new one starts";
    }
};

// What each kind of file event on the host's Info.plist leads to.
struct EventCase {
    const char* name;
    // A bitmask of vnode flags; one event may combine several of them.
    unsigned long events;
    // Whether the event leads to a comparison at all.
    bool compares;
};

class FileEventTest : public ReplacementTest, public ::testing::WithParamInterface<EventCase> {};

// The host becomes build 246 before the event. At 4999 ms nothing has happened; at exactly 5000 ms
// a comparing event exits with 75 and logs 246 against 245.
TEST_P(FileEventTest, ADeleteRenameRevokeOrWriteLeadsToAComparisonFiveSecondsLater) {
    start();
    replaceHost("246");
    fileEvent(GetParam().events);
    sim.runFor(4999ms);
    EXPECT_FALSE(sim.exitStatus());
    sim.runFor(1ms);
    if (GetParam().compares) {
        EXPECT_EQ(sim.exitStatus(), 75);
        EXPECT_THAT(logLines(), ElementsAre(exitLine("246", "245")));
    } else {
        // For events that do not compare, another minute shows that no comparison and no log line
        // was merely delayed.
        sim.runFor(1min);
        EXPECT_FALSE(sim.exitStatus());
        EXPECT_THAT(logLines(), IsEmpty());
    }
}

namespace dispatch = platform::dispatch;
// Delete, write, rename and revoke compare, alone or combined. Attribute, extend and link changes
// do not.
INSTANTIATE_TEST_SUITE_P(Events, FileEventTest,
                         ::testing::Values(EventCase{"delete", dispatch::VnodeDelete, true},
                                           EventCase{"write", dispatch::VnodeWrite, true},
                                           EventCase{"rename", dispatch::VnodeRename, true},
                                           EventCase{"revoke", dispatch::VnodeRevoke, true},
                                           EventCase{"renameAndWrite",
                                                     dispatch::VnodeRename | dispatch::VnodeWrite,
                                                     true},
                                           EventCase{"attributes", dispatch::VnodeAttrib, false},
                                           EventCase{"extend", dispatch::VnodeExtend, false},
                                           EventCase{"link", dispatch::VnodeLink, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Timeline: start at 0. The first tick at 1 h, within a 10 min tolerance, sees build 245. The host
// changes at 1 h 10 min, and nothing happens up to one second before 2 h. By 2 h 10 min the second
// tick has compared and exited.
TEST_F(ReplacementTest, TheHourlyTickComparesAnHourAfterStartAndEveryHourAfterThat) {
    start();
    sim.runFor(1h + 10min); // the first tick found the same build
    EXPECT_FALSE(sim.exitStatus());
    replaceHost("300"); // no event reaches the watch
    sim.runFor(2h - (1h + 10min) - 1s);
    EXPECT_FALSE(sim.exitStatus());
    sim.runFor(1s + 10min); // the second tick, at most its tolerance late
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_THAT(logLines(), ElementsAre(exitLine("300", "245")));
}

TEST_F(ReplacementTest, BothInfoPlistsReplacedTogetherEndTheProcess) {
    // An installer brings the new host with the new checker inside it; this
    // checker is still the old build, whatever its Info.plist now says.
    start();
    replaceHost("246");
    // The checker's Info.plist now also says 246, yet the exit line still shows 245: the own build
    // compared is the one read at start.
    writePlist(layout.checkerInfoPlist, PropertyList(checkerInfo("246")));
    fileEvent(platform::dispatch::VnodeDelete);
    sim.runFor(5s);
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_THAT(logLines(), ElementsAre(exitLine("246", "245")));
}

TEST_F(ReplacementTest, AWriteThatKeepsTheBuildChangesNothing) {
    startWithoutEngine();
    // Queued work is recorded before the write, so any timer left by the comparison would show as
    // a difference.
    std::size_t idle = sim.pendingWork();
    writeHostInfo(hostInfo("2.1", "245"));
    fileEvent();
    sim.runFor(1min);
    EXPECT_FALSE(sim.exitStatus());
    EXPECT_THAT(logLines(), IsEmpty());
    EXPECT_EQ(sim.pendingWork(), idle); // no retry left behind
}

// Timeline: the first event at 0 s is due at 5 s. The host is replaced and a second event comes at
// 3 s, due at 8 s. At 5 s the first comparison already reads build 300 and exits.
TEST_F(ReplacementTest, EachEventHasItsOwnComparisonWithoutDebouncing) {
    start();
    fileEvent(); // same build at its comparison
    sim.runFor(3s);
    replaceHost("300");
    fileEvent(); // its comparison comes five seconds after it, not after a quiet period
    sim.runFor(2s);
    // The first comparison (at 5 s) already reads the new build.
    EXPECT_EQ(sim.exitStatus(), 75);
}

// The interval preference changes before the tick, but the tick compares first. Finding build 300,
// it exits, and no "check interval now" line appears.
TEST_F(ReplacementTest, TheHourlyTickComparesFirstAndDoesNotApplyTheIntervalWhenItExits) {
    start();
    setPreference(CheckIntervalKey, 7200);
    replaceHost("300");
    sim.runFor(3600s + 600s);
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_THAT(logLines(), ElementsAre(exitLine("300", "245")));
}

// Same set-up with an unchanged host: the tick finds the same build, then applies the new interval
// and logs it.
TEST_F(ReplacementTest, TheHourlyTickAppliesTheIntervalAfterASameBuildComparison) {
    start();
    setPreference(CheckIntervalKey, 7200);
    sim.runFor(3600s + 600s);
    EXPECT_FALSE(sim.exitStatus());
    EXPECT_THAT(logLines(), ElementsAre("TolvixUpdateChecker: check interval now 7200 s"));
}

// Builds 244 and 245 differ from the start, yet nothing compares before the first event or tick.
// There is no exit after 30 minutes; the event's comparison 5 s later exits.
TEST_F(ReplacementTest, AnOwnBuildOtherThanTheHostsExitsOnlyAtTheFirstComparison) {
    start("245", "244");
    sim.runFor(30min);
    EXPECT_FALSE(sim.exitStatus());
    fileEvent();
    sim.runFor(5s);
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_THAT(logLines(), ElementsAre(exitLine("245", "244")));
}

// A build that is absent, or not a string, is shown as "?" in the exit line.
struct AbsentBuildCase {
    const char* name;
    std::optional<PropertyList> hostBuild; // nullopt: no key
    // nullopt means the checker's own Info.plist has no build.
    std::optional<PropertyList> ownBuild;
    const char* line;
};

class AbsentBuildTest : public ReplacementTest,
                        public ::testing::WithParamInterface<AbsentBuildCase> {};

// The checker starts with only the case's own build. The host is then rewritten with only the
// case's host build, and one event triggers a comparison. Every case exits, because an absent or
// non-string build differs from a present string.
TEST_P(AbsentBuildTest, AbsentBuildsShowAQuestionMark) {
    const AbsentBuildCase& c = GetParam();
    auto own = checkerInfo();
    own.erase("CFBundleVersion");
    if (c.ownBuild)
        own["CFBundleVersion"] = *c.ownBuild;
    layOut(hostInfo(), own);
    launch();
    sim.clearLog();
    auto host = hostInfo();
    host.erase("CFBundleVersion");
    if (c.hostBuild)
        host["CFBundleVersion"] = *c.hostBuild;
    writeHostInfo(host);
    fileEvent();
    sim.runFor(5s);
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_THAT(logLines(), ElementsAre(c.line));
}

// Here a number 245 is not the text "245". It is shown as "?" and treated as absent, while a
// present string on the other side makes the builds differ.
INSTANTIATE_TEST_SUITE_P(
    Builds, AbsentBuildTest,
    ::testing::Values(AbsentBuildCase{"ownAbsent", PropertyList("245"), std::nullopt,
                                      "TolvixUpdateChecker: the app is now build 245 (this "
                                      "checker is ?); exiting so the new one starts"},
                      AbsentBuildCase{"hostAbsent", std::nullopt, PropertyList("245"),
                                      "TolvixUpdateChecker: the app is now build ? (this "
                                      "checker is 245); exiting so the new one starts"},
                      AbsentBuildCase{"hostANumber", PropertyList(245), PropertyList("245"),
                                      "TolvixUpdateChecker: the app is now build ? (this "
                                      "checker is 245); exiting so the new one starts"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host Info.plist that cannot be read when the comparison comes: no line,
// no exit, one retry every ten seconds until a readable file names a build.
struct UnreadableCase {
    const char* name;
    // Called on the host Info.plist path to leave it in a state that cannot be read as a
    // dictionary.
    void (*damage)(const std::filesystem::path& infoPlist);
    bool needsPermissions = false; // meaningless as root
};

class UnreadableInfoPlistTest : public ReplacementTest,
                                public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableInfoPlistTest, IsReadAgainEveryTenSecondsQuietlyUntilItIsRepaired) {
    // A file with no permissions stays readable to an effective user id of 0, so that case is
    // skipped there.
    if (GetParam().needsPermissions && ::geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads a file whatever its permissions";
    startWithoutEngine();
    // Baseline before the damage; one waiting retry adds exactly one to it.
    const std::size_t idle = sim.pendingWork();
    GetParam().damage(layout.hostInfoPlist);
    fileEvent(platform::dispatch::VnodeDelete);
    // The comparison at 5 s fails; retries at 15, 25 and 35 s fail quietly, and the one due at 45
    // s waits.
    sim.runFor(5s + 30s);
    EXPECT_FALSE(sim.exitStatus());
    EXPECT_THAT(logLines(), IsEmpty());
    EXPECT_EQ(sim.pendingWork(), idle + 1); // one retry waits

    // remove_all also clears the directory and link damage before a regular file is written back.
    std::filesystem::remove_all(layout.hostInfoPlist);
    replaceHost("300");
    sim.runFor(9s);
    EXPECT_FALSE(sim.exitStatus());
    // The read at 45 s, ten seconds after the last, finds build 300 and exits.
    sim.runFor(1s); // the chain's next read
    EXPECT_EQ(sim.exitStatus(), 75);
    EXPECT_THAT(logLines(), ElementsAre(exitLine("300", "245")));
}

namespace fs = std::filesystem;
// Each damage leaves a path that fails to read as a dictionary: removed, non-plist bytes, empty, a
// top-level array, two-thirds of a valid file, a directory, a link to nothing, or a file without
// permissions.
INSTANTIATE_TEST_SUITE_P(
    Damage, UnreadableInfoPlistTest,
    ::testing::Values(
        UnreadableCase{"missing", [](const fs::path& p) { fs::remove(p); }},
        UnreadableCase{"garbage",
                       [](const fs::path& p) {
                           // The explicit length keeps the leading NUL in the bytes written.
                           writeFile(p, std::string_view("\0\xff garbage <plist>", 18));
                       }},
        UnreadableCase{"empty", [](const fs::path& p) { writeFile(p, ""); }},
        UnreadableCase{
            "topLevelArray",
            [](const fs::path& p) { writePlist(p, PropertyList(PropertyList::Array{"300"})); }},
        UnreadableCase{"truncatedMidWrite",
                       [](const fs::path& p) {
                           const std::string whole =
                               dataWithPropertyList(PropertyList(hostInfo("2.2", "300")));
                           // Integer arithmetic gives two-thirds of the serialized size, rounded
                           // down, which cuts the plist off in mid-structure.
                           writeFile(p, whole.substr(0, whole.size() * 2 / 3));
                       }},
        UnreadableCase{"aDirectory",
                       [](const fs::path& p) {
                           fs::remove(p);
                           // A directory at the file's path, so reading it as a file fails.
                           fs::create_directory(p);
                       }},
        UnreadableCase{"aDanglingLink",
                       [](const fs::path& p) {
                           fs::remove(p);
                           // The link's target in the same directory is never created.
                           fs::create_symlink(p.parent_path() / "nowhere.plist", p);
                       }},
        UnreadableCase{"unreadableForPermissions",
                       [](const fs::path& p) { fs::permissions(p, fs::perms::none); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two failing triggers 5 s apart leave idle+1, then idle+2 waiting. A minute later it is still
// idle+2, because each chain reschedules only itself. Within 10 s of the file becoming a
// same-build dictionary, each chain reads once and stops: the queue returns to idle, with no exit.
TEST_F(ReplacementTest, EveryFailingTriggerStartsAChainOfItsOwn) {
    startWithoutEngine();
    // A top-level array counts as unreadable, so every comparison fails and retries.
    writeFile(layout.hostInfoPlist, "<plist><array/></plist>");
    std::size_t idle = sim.pendingWork();
    fileEvent();
    sim.runFor(5s);
    EXPECT_EQ(sim.pendingWork(), idle + 1);
    fileEvent();
    sim.runFor(5s);
    EXPECT_EQ(sim.pendingWork(), idle + 2);
    sim.runFor(1min);
    EXPECT_EQ(sim.pendingWork(), idle + 2); // chains neither merge nor multiply by themselves

    // Once the file is a dictionary with the same build, each chain reads it once and ends.
    writeHostInfo(hostInfo("2.1", "245"));
    sim.runFor(10s);
    EXPECT_EQ(sim.pendingWork(), idle);
    EXPECT_FALSE(sim.exitStatus());
}

// A chain that began while the checker existed still runs after the test drops it. Yet the host's
// change to 300 leads to no exit.
TEST_F(ReplacementTest, ARetryFindsNothingToDoOnceTheCheckerIsGone) {
    start();
    std::filesystem::remove(layout.hostInfoPlist);
    fileEvent();
    sim.runFor(5s);
    checker.reset();
    replaceHost("300");
    sim.runFor(1min);
    EXPECT_FALSE(sim.exitStatus());
}

// Only empty directories lie above the checker bundle, so there is no host Info.plist and no file
// watch. The hourly tick's comparison then fails and leaves one retry waiting.
TEST_F(ReplacementTest, WithoutAnInfoPlistThereIsNoWatchAndTheHourlyTickStartsAChain) {
    sim.setMainBundleURL(platform::URL::fileURLWithPath(
        (tmp.path() / "loose" / "a" / "b" / "c" / "Checker.app").string()));
    std::filesystem::create_directories(tmp.path() / "loose" / "a" / "b" / "c" / "Checker.app");
    launch();
    // Running zero time flushes the work queued at launch, so the watch would exist by now if one
    // were made.
    sim.runFor(0s);
    EXPECT_TRUE(sim.fileWatches().empty());
    std::size_t idle = sim.pendingWork();
    sim.runFor(3600s + 600s);
    EXPECT_EQ(sim.pendingWork(), idle + 1);
    EXPECT_FALSE(sim.exitStatus());
}

} // namespace
} // namespace tolvix::testing
