// Start-up of the built program: inside the sample host it says what it
// checks; anywhere else, or with a host Info.plist it cannot use, it says so
// once and stays alive (its replacement watch keeps running).
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

namespace tolvix::e2e {
namespace {

namespace fs = std::filesystem;
using platform::PropertyList;

TEST(StartupTest, InsideTheHostItLogsWhatItChecks) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 1u) << harness.transcript();
}

TEST(StartupTest, CommandLineArgumentsChangeNothing) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker(
        {.arguments = {"--help", "-v", "tolvix-updates:check", "--no-such-option", "%@ %s"}});
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 1u) << harness.transcript();
    EXPECT_TRUE(harness.hostRecord().empty()) << "the host was opened";
}

// Text in log arguments is printed as it is, never read as a format.
TEST(StartupTest, PercentSignsInThePathAreLoggedAsTheyAre) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness({.applicationsFolder = "100% %@ %s %n %% %.0f"});
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

// What lies (or does not lie) four levels above the checker's bundle, and
// whether the checker is to accept it as its host.
struct HostCase {
    const char* name;
    std::function<void(ProgramHarness&)> arrange;
    bool accepted;
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.name;
}

void writeHostInfoWithout(ProgramHarness& harness, const char* key) {
    auto info = harness.defaultHostInfo();
    info.erase(key);
    harness.writeHostInfo(info);
}

void writeHostIdentifier(ProgramHarness& harness, PropertyList identifier) {
    auto info = harness.defaultHostInfo();
    info["CFBundleIdentifier"] = std::move(identifier);
    harness.writeHostInfo(info);
}

std::string serializedHostInfo(ProgramHarness& harness) {
    return platform::PropertyListSerialization::dataWithPropertyList(
        PropertyList(harness.defaultHostInfo()));
}

const HostCase hostCases[] = {
    {"AnotherIdentifier",
     [](ProgramHarness& h) { writeHostIdentifier(h, "com.brevant.somethingelse"); }, false},
    {"IdentifierDiffersOnlyInCase",
     [](ProgramHarness& h) { writeHostIdentifier(h, "com.brevant.MerrowLantern"); }, false},
    {"IdentifierNotAString", [](ProgramHarness& h) { writeHostIdentifier(h, PropertyList(42)); },
     false},
    {"NoIdentifier", [](ProgramHarness& h) { writeHostInfoWithout(h, "CFBundleIdentifier"); },
     false},
    {"NoInfoPlist", [](ProgramHarness& h) { fs::remove(h.hostInfoPlist()); }, false},
    {"InfoPlistGarbage",
     [](ProgramHarness& h) { testing::writeFile(h.hostInfoPlist(), "\x01\x02not a plist{{<<"); },
     false},
    {"InfoPlistEmpty", [](ProgramHarness& h) { testing::writeFile(h.hostInfoPlist(), ""); }, false},
    {"InfoPlistAnArray",
     [](ProgramHarness& h) {
         testing::writePlist(h.hostInfoPlist(),
                             PropertyList(PropertyList::Array{"com.brevant.merrowlantern"}));
     },
     false},
    {"InfoPlistADirectory",
     [](ProgramHarness& h) {
         fs::remove(h.hostInfoPlist());
         fs::create_directory(h.hostInfoPlist());
     },
     false},
    {"InfoPlistADanglingLink",
     [](ProgramHarness& h) {
         fs::remove(h.hostInfoPlist());
         fs::create_symlink(h.root() / "nowhere.plist", h.hostInfoPlist());
     },
     false},
    {"InfoPlistTruncated",
     [](ProgramHarness& h) {
         std::string whole = serializedHostInfo(h);
         testing::writeFile(h.hostInfoPlist(), whole.substr(0, whole.size() / 2));
     },
     false},
    {"InfoPlistBinary",
     [](ProgramHarness& h) {
         testing::writePlist(h.hostInfoPlist(), PropertyList(h.defaultHostInfo()), true);
     },
     true},
    {"InfoPlistBehindALink",
     [](ProgramHarness& h) {
         testing::writePlist(h.root() / "elsewhere.plist", PropertyList(h.defaultHostInfo()));
         fs::remove(h.hostInfoPlist());
         fs::create_symlink(h.root() / "elsewhere.plist", h.hostInfoPlist());
     },
     true},
};

class StartupHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(StartupHostTest, SaysOnceWhetherItIsInsideTheHostAndStaysAlive) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    GetParam().arrange(harness);
    ChildProcess& checker = harness.startChecker();
    const std::string expected =
        GetParam().accepted ? startUpLine(harness) : notInsideLine(harness);
    ASSERT_TRUE(checker.waitForLine(expected, LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: not inside Tolvix.app"),
              GetParam().accepted ? 0u : 1u)
        << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), GetParam().accepted ? 1u : 0u)
        << harness.transcript();
}

INSTANTIATE_TEST_SUITE_P(E2E, StartupHostTest, ::testing::ValuesIn(hostCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupTest, UnreadableHostInfoPlistIsNotAHost) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads a file whatever its permissions";
    ProgramHarness harness;
    fs::permissions(harness.hostInfoPlist(), fs::perms::none);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(notInsideLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: not inside Tolvix.app"), 1u);
}

// The host names no feed the engine can use: one line with the error's full
// description, no start-up line, and the process stays alive.
struct FeedCase {
    const char* name;
    std::optional<std::string> feedURL; // nullopt: the key is absent
};

void PrintTo(const FeedCase& c, std::ostream* os) {
    *os << c.name;
}

const FeedCase feedCases[] = {
    {"NoFeedURL", std::nullopt},
    {"FeedURLOfAnotherKind", "ftp://updates.invalid/feed.json"},
    {"FeedURLNotAURL", ""},
};

class StartupFeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(StartupFeedTest, EngineThatCannotStartIsLoggedOnce) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    auto info = harness.defaultHostInfo();
    if (GetParam().feedURL)
        info["UpkeepFeedURL"] = *GetParam().feedURL;
    else
        info.erase("UpkeepFeedURL");
    harness.writeHostInfo(info);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(
        checker.waitForLine("TolvixUpdateChecker: Upkeep did not start: Error Domain=", LongWait))
        << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: Upkeep did not start: "), 1u);
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking "), 0u);
}

INSTANTIATE_TEST_SUITE_P(E2E, StartupFeedTest, ::testing::ValuesIn(feedCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tolvix::e2e
