// The road of one replacement: when the host on disk becomes another build,
// the checker says so and leaves with status 75 a few seconds after the file
// event; the same build, or a host Info.plist it cannot read, never ends it.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

namespace tolvix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;

// The comparison comes five seconds after the event; nothing may be quicker.
constexpr Seconds NotBefore{4.5};

Seconds since(Clock::time_point start) {
    return Clock::now() - start;
}

// Starts the checker in a fresh harness and waits for its start-up line.
#define START_CHECKER(harness, checker)                                                            \
    ChildProcess& checker = harness.startChecker();                                                \
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript()

TEST(ReplacementTest, BundleReplacedTheInstallersWayEndsTheChecker) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    const auto deleted = harness.replaceHostBundleLikeAnInstaller("246");

    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_GE(since(deleted), NotBefore);
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: the app is now build"), 1u);
}

// Ways the host Info.plist comes to name another build.
struct ReplaceCase {
    const char* name;
    std::function<void(ProgramHarness&)> replace;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

const ReplaceCase replaceCases[] = {
    {"RewrittenInPlace", [](ProgramHarness& h) { h.writeHostInfo(h.defaultHostInfo("246")); }},
    {"NewFileRenamedOverIt",
     [](ProgramHarness& h) {
         fs::path staged = h.hostInfoPlist().parent_path() / "Info.plist.new";
         testing::writePlist(staged, PropertyList(h.defaultHostInfo("246")));
         fs::rename(staged, h.hostInfoPlist());
     }},
    {"RewrittenAsBinary",
     [](ProgramHarness& h) {
         testing::writePlist(h.hostInfoPlist(), PropertyList(h.defaultHostInfo("246")), true);
     }},
    {"BuildRemoved",
     [](ProgramHarness& h) {
         auto info = h.defaultHostInfo();
         info.erase("CFBundleVersion");
         h.writeHostInfo(info);
     }},
};

class ReplaceInfoPlistTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceInfoPlistTest, AnotherBuildEndsTheCheckerAfterTheEvent) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    const auto changed = Clock::now();
    GetParam().replace(harness);

    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_GE(since(changed), NotBefore);
    const std::string hostBuild = GetParam().name == std::string("BuildRemoved") ? "?" : "246";
    EXPECT_TRUE(checker.waitForLine(replacedLine(hostBuild, "245"), 5s)) << harness.transcript();
}

INSTANTIATE_TEST_SUITE_P(E2E, ReplaceInfoPlistTest, ::testing::ValuesIn(replaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplacementTest, SameBuildRewrittenKeepsTheCheckerRunning) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    harness.writeHostInfo(harness.defaultHostInfo("245"));
    std::this_thread::sleep_for(8s); // the comparison comes after five
    ASSERT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("the app is now build"), 0u) << harness.transcript();

    // The watch is still there: another build now ends it.
    harness.writeHostInfo(harness.defaultHostInfo("246"));
    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
}

TEST(ReplacementTest, InfoPlistDeletedThenRestoredEndsTheCheckerAfterTheRestore) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    fs::remove(harness.hostInfoPlist());
    // Long enough for the first read (five seconds on) to fail and a retry
    // (ten seconds after that) to be waiting.
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("the app is now build"), 0u) << harness.transcript();

    harness.writeHostInfo(harness.defaultHostInfo("246"));
    EXPECT_EQ(checker.waitForExit(LongWait), ReplacedStatus) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
}

TEST(ReplacementTest, OwnBuildDifferingFromTheHostsEndsItOnlyAtTheFirstEvent) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    harness.writeCheckerInfo(ProgramHarness::defaultCheckerInfo("244"));
    START_CHECKER(harness, checker);
    std::this_thread::sleep_for(QuietWait);
    ASSERT_TRUE(checker.running()) << "it compared at launch\n" << harness.transcript();

    const auto touched = Clock::now();
    testing::writeFile(harness.hostInfoPlist(), testing::readFile(harness.hostInfoPlist()));
    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_GE(since(touched), NotBefore);
    EXPECT_TRUE(checker.waitForLine(replacedLine("245", "244"), 5s)) << harness.transcript();
}

// A host Info.plist the checker cannot read while it runs: it keeps trying,
// quietly, and a good file naming another build still ends it.
struct DamageCase {
    const char* name;
    std::function<void(ProgramHarness&)> damage;
    bool needsPermissions = false; // meaningless as root
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

void damageInPlace(ProgramHarness& h, std::string_view contents) {
    testing::writeFile(h.hostInfoPlist(), contents);
}

const DamageCase damageCases[] = {
    {"Garbage",
     [](ProgramHarness& h) { damageInPlace(h, std::string_view("\0\xff garbage <plist>", 18)); }},
    {"Empty", [](ProgramHarness& h) { damageInPlace(h, ""); }},
    {"AnArray",
     [](ProgramHarness& h) {
         testing::writePlist(h.hostInfoPlist(), PropertyList(PropertyList::Array{"246"}));
     }},
    {"TruncatedMidWrite",
     [](ProgramHarness& h) {
         std::string whole = platform::PropertyListSerialization::dataWithPropertyList(
             PropertyList(h.defaultHostInfo("246")));
         damageInPlace(h, whole.substr(0, whole.size() * 2 / 3));
     }},
    {"ADirectory",
     [](ProgramHarness& h) {
         fs::remove(h.hostInfoPlist());
         fs::create_directory(h.hostInfoPlist());
     }},
    {"ADanglingLink",
     [](ProgramHarness& h) {
         fs::remove(h.hostInfoPlist());
         fs::create_symlink(h.root() / "nowhere.plist", h.hostInfoPlist());
     }},
    {"UnreadableForPermissions",
     [](ProgramHarness& h) {
         fs::remove(h.hostInfoPlist());
         h.writeHostInfo(h.defaultHostInfo("246"));
         fs::permissions(h.hostInfoPlist(), fs::perms::none);
     },
     true},
};

class DamagedInfoPlistTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInfoPlistTest, DamagedInfoPlistIsRetriedQuietly) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    if (GetParam().needsPermissions && ::geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads a file whatever its permissions";
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    GetParam().damage(harness);
    std::this_thread::sleep_for(8s); // the read five seconds on has failed
    ASSERT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("the app is now build"), 0u) << harness.transcript();

    // Repaired with another build: the pending retry (or the new file's own
    // event) finds it.
    std::error_code ignored; // a link has no permissions of its own
    fs::permissions(harness.hostInfoPlist(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add | fs::perm_options::nofollow, ignored);
    fs::remove_all(harness.hostInfoPlist());
    harness.writeHostInfo(harness.defaultHostInfo("246"));
    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
}

INSTANTIATE_TEST_SUITE_P(E2E, DamagedInfoPlistTest, ::testing::ValuesIn(damageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostProcessResourceTest, OpenDescriptorsStayConstant) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess* service = harness.startNotificationService({"--click-after", "200"});
    ASSERT_TRUE(service);
    START_CHECKER(harness, checker);
    // Settle first: the bus connection, the watch and the first check with
    // its notification, the click and the host it starts.
    ASSERT_TRUE(checker.waitForLine("TolvixUpdateChecker: announced 2.2 (build 246)", LongWait))
        << harness.transcript();
    const auto deadline = Clock::now() + LongWait;
    while (harness.hostRecord().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(harness.hostRecord().size(), 1u) << harness.transcript();
    std::this_thread::sleep_for(1s);
    const std::vector<std::string> before = openDescriptors(checker.pid());
    ASSERT_FALSE(before.empty());

    // 1,000 file events, each followed by a comparison, and interval changes
    // announced over the bus in between.
    const std::string sameBuild = testing::readFile(harness.hostInfoPlist());
    constexpr int IntervalChanges = 10;
    for (int i = 0; i < 1000; ++i) {
        testing::writeFile(harness.hostInfoPlist(), sameBuild);
        if (i % 100 == 0) {
            harness.writePreferences({{"updates.checkInterval", (i / 100) % 2 ? 3600 : 7200}});
            ASSERT_TRUE(harness.postCheckIntervalChanged());
            // Each change is applied before the next is stored.
            const std::size_t expected = static_cast<std::size_t>(i / 100 + 1);
            const auto applied = Clock::now() + LongWait;
            while (checker.countLines("check interval now") < expected && Clock::now() < applied)
                std::this_thread::sleep_for(20ms);
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_EQ(checker.countLines("check interval now"), static_cast<std::size_t>(IntervalChanges))
        << harness.transcript();
    std::this_thread::sleep_for(8s); // every comparison has run
    ASSERT_TRUE(checker.running()) << harness.transcript();

    const std::vector<std::string> after = openDescriptors(checker.pid());
    auto describe = [](const std::vector<std::string>& fds) {
        std::string text;
        for (const auto& fd : fds)
            text += "  " + fd + "\n";
        return text;
    };
    EXPECT_EQ(after.size(), before.size()) << "before:\n"
                                           << describe(before) << "after:\n"
                                           << describe(after);
}

} // namespace
} // namespace tolvix::e2e
