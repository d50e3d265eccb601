// The road of one replacement: when the host on disk becomes another build,
// the checker says so and leaves with status 75 a few seconds after the file
// event; the same build, or a host Info.plist it cannot read, never ends it.
// Here only what the kernel's file events and a real process add; every kind
// of unreadable file and every kind of event is in the unit tier.
#include "tests/e2e/FileReads.h"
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
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
}

INSTANTIATE_TEST_SUITE_P(E2E, ReplaceInfoPlistTest, ::testing::ValuesIn(replaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplacementTest, SameBuildRewrittenKeepsTheCheckerRunning) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    FileReads reads(harness.hostInfoPlist());
    harness.writeHostInfo(harness.defaultHostInfo("245"));
    // The comparison five seconds on reads the file and finds the same build.
    ASSERT_TRUE(reads.waitFor(1, LongWait)) << "no comparison read the file\n"
                                            << harness.transcript();

    // The watch is still there: another build now ends it, and the line
    // names that build, not the one compared before.
    harness.writeHostInfo(harness.defaultHostInfo("246"));
    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
    EXPECT_EQ(checker.countLines("the app is now build"), 1u) << harness.transcript();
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
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::string_view Garbage("\0\xff garbage <plist>", 18);

const DamageCase damageCases[] = {
    // The watched file itself: its own events still reach the checker.
    {"GarbageInPlace", [](ProgramHarness& h) { testing::writeFile(h.hostInfoPlist(), Garbage); }},
    // A new file the watch does not follow: only the retries find it.
    {"DeletedThenGarbage",
     [](ProgramHarness& h) {
         fs::remove(h.hostInfoPlist());
         testing::writeFile(h.hostInfoPlist(), Garbage);
     }},
};

class DamagedInfoPlistTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInfoPlistTest, DamagedInfoPlistIsRetriedQuietly) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    START_CHECKER(harness, checker);
    FileReads reads(harness.hostInfoPlist());
    GetParam().damage(harness);
    // The comparison five seconds on reads the damaged file and fails.
    ASSERT_TRUE(reads.waitFor(1, LongWait)) << "no comparison read the file\n"
                                            << harness.transcript();
    ASSERT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("the app is now build"), 0u) << harness.transcript();

    // Repaired in place with another build: the retry ten seconds on (or the
    // file's own event, where the watch follows it) finds it.
    harness.writeHostInfo(harness.defaultHostInfo("246"));
    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
    EXPECT_EQ(checker.countLines("the app is now build"), 1u) << harness.transcript();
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
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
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
    FileReads reads(harness.hostInfoPlist());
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
    // Every comparison has run once the last writes' comparisons, five seconds
    // after them, have read the file and no read has followed for a second.
    reads.count();
    ASSERT_TRUE(reads.waitForBurstFrom(Clock::now() + 4s, 1s, LongWait))
        << "the last comparisons never read the file\n"
        << harness.transcript();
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
