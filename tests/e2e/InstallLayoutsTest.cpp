// Hosts installed the ways Linux installs them: a replacement is still seen,
// and the checker still leaves with status 75 for the new build.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

namespace tolvix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;

// Versions side by side, the one in use behind a link: the checker is started
// through "current", which an update points at the next version before the
// old one is removed. The checker must read the host through "current", not
// through the old version's folder, which is gone.
TEST(InstallLayoutsTest, VersionedInstallBehindALinkEndsTheCheckerWhenTheLinkMovesOn) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness({.applicationsFolder = "Applications/v245"});
    const fs::path applications = harness.root() / "Applications";
    fs::create_directory_symlink("v245", applications / "current");
    const fs::path current = applications / "current" / harness.hostBundle().filename();
    ChildProcess& checker = harness.startChecker(
        {.executable = current / fs::relative(harness.checkerExecutable(), harness.hostBundle())});
    ASSERT_TRUE(checker.waitForLine("TolvixUpdateChecker: checking ", LongWait))
        << harness.transcript();
    EXPECT_EQ(checker.countLines("TolvixUpdateChecker: checking " + current.string() + " 2.1"), 1u)
        << harness.transcript();

    const fs::path next = applications / "v246" / "Tolvix.app";
    fs::copy(applications / "v245", applications / "v246",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::writePlist(next / "Contents" / "Info.plist",
                        PropertyList(harness.defaultHostInfo("246")));
    testing::writePlist(next / fs::relative(harness.checkerInfoPlist(), harness.hostBundle()),
                        PropertyList(ProgramHarness::defaultCheckerInfo("246")));
    fs::create_directory_symlink("v246", applications / "current.new");
    fs::rename(applications / "current.new", applications / "current");
    fs::remove_all(applications / "v245");

    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
}

// A package manager keeps a backup link to the old file while it renames the
// new one into place: the old file loses a name but not its last one.
TEST(InstallLayoutsTest, InfoPlistWithABackupLinkReplacedEndsTheChecker) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();

    fs::path backup = harness.hostInfoPlist();
    backup += ".backup";
    fs::create_hard_link(harness.hostInfoPlist(), backup);
    fs::path staged = harness.hostInfoPlist();
    staged += ".new";
    testing::writePlist(staged, PropertyList(harness.defaultHostInfo("246")));
    fs::rename(staged, harness.hostInfoPlist());

    EXPECT_EQ(checker.waitForExit(ExitWait), ReplacedStatus) << harness.transcript();
    EXPECT_TRUE(checker.waitForLine(replacedLine("246", "245"), 5s)) << harness.transcript();
}

} // namespace
} // namespace tolvix::e2e
