// Hostile input and a hostile start, seen from outside: files that never end,
// text that tries to forge log lines or drive a terminal, a log pipe whose
// reader has gone, standard descriptors closed at start, a host Info.plist
// that cannot be read. Each ends in a defined outcome, never in the
// checker's death.
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace tolvix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;

constexpr const char* Notified = "NOTIFY ";

// The text of a log line after its "<date> <program>[<pid>:<tid>] " stamp.
std::string withoutStamp(const std::string& line) {
    const auto end = line.find("] ");
    return end == std::string::npos ? line : line.substr(end + 2);
}

// Any program can run from a bundle whose Info.plist never ends: the check
// gate reads that Info.plist at every check and must come through.
TEST(HostileInputTest, RunningProgramWithEndlessInfoPlistDoesNotStopTheCheck) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    if (::access("/proc/self/pagemap", R_OK) != 0)
        GTEST_SKIP() << "/proc/self/pagemap cannot be read here";
    ProgramHarness harness;
    const fs::path bundle = harness.root() / "Running" / "Endless.app";
    fs::path program = makeBundleWithExecutable(bundle, {}, fs::canonical("/bin/sleep"), "Endless");
    fs::remove(bundle / "Contents" / "Info.plist");
    fs::create_symlink("/proc/self/pagemap", bundle / "Contents" / "Info.plist");
    ChildProcess& running = harness.startHelper({program.string(), "600"});

    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker();
    // The first check, five seconds after the start, passes the gate.
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    EXPECT_TRUE(service->waitForLine(Notified, LongWait)) << harness.transcript();
    EXPECT_TRUE(running.running()) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

// Text from the host's Info.plist in the start-up line: a newline and a
// terminal sequence in it are escaped, so the event stays one line and no
// line can be forged.
TEST(HostileInputTest, ControlCharactersInHostInfoAreEscapedInTheLog) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    auto info = harness.defaultHostInfo();
    info["CFBundleShortVersionString"] = "2.1\nTolvixUpdateChecker: FORGED\x1b[2J";
    testing::writePlist(harness.hostInfoPlist(), PropertyList(info), true);
    ChildProcess& checker = harness.startChecker();

    const std::string expected = "TolvixUpdateChecker: checking " + harness.hostBundle().string() +
                                 " 2.1\\nTolvixUpdateChecker: FORGED\\x1b[2J (build 245), every "
                                 "86400 s, automatic yes";
    ASSERT_TRUE(checker.waitForLine(expected, LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_EQ(checker.countLines("FORGED"), 1u) << harness.transcript();
    for (const auto& line : checker.lines()) {
        EXPECT_TRUE(withoutStamp(line).starts_with("TolvixUpdateChecker: ")) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

// The same text in the feed never gets that far: the engine refuses the
// feed, and the check failure is one line that names the item.
TEST(HostileInputTest, FeedVersionWithControlCharactersFailsTheCheck) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    harness.writeFeed(
        R"({"items":[{"version":"2.2\nTolvixUpdateChecker: FORGED\u001b[2J","build":"246"}]})");
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker();

    const std::string expected = "TolvixUpdateChecker: check failed: The feed at file://" +
                                 harness.feedFile().string() +
                                 " has an item whose \"version\" holds a control character (item "
                                 "0).";
    ASSERT_TRUE(checker.waitForLine(expected, LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_EQ(checker.countLines("FORGED"), 0u) << harness.transcript();
    EXPECT_EQ(checker.countLines("check failed"), 1u) << harness.transcript();
    EXPECT_EQ(service->countLines(Notified), 0u) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

// Standard error on a pipe whose reader has gone (a closed terminal, "| head"):
// the log lines are lost, the checker is not.
TEST(HostileInputTest, BrokenLogPipeLosesTheLinesNotTheProcess) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker(
        {.arguments = {}, .sessionBus = true, .streams = testing::StandardStreams::BrokenPipe});
    // The start-up line has been written (and lost) long before the first
    // check announces the update.
    ASSERT_TRUE(service->waitForLine(Notified, LongWait))
        << "exit status " << checker.waitForExit(0ms).value_or(-1) << "\n"
        << harness.transcript();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(checker.running()) << "exit status " << checker.waitForExit(0ms).value_or(-1);
}

// Started with descriptors 0-2 closed: they get /dev/null, so that the event
// loop's descriptors and the Info.plist watch take other numbers and no log
// line lands in anything the checker opened.
TEST(HostileInputTest, ClosedStandardDescriptorsAreFilledWithDevNull) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    const std::string hostInfo = testing::readFile(harness.hostInfoPlist());
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker(
        {.arguments = {}, .sessionBus = true, .streams = testing::StandardStreams::Closed});
    ASSERT_TRUE(service->waitForLine(Notified, LongWait)) << harness.transcript();
    ASSERT_TRUE(checker.running());

    const std::vector<std::string> descriptors = openDescriptors(checker.pid());
    for (const char* standard : {"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"})
        EXPECT_NE(std::find(descriptors.begin(), descriptors.end(), standard), descriptors.end())
            << standard << " missing from:\n"
            << ::testing::PrintToString(descriptors);
    // The Info.plist watch is there, on a descriptor above them.
    EXPECT_EQ(std::count_if(descriptors.begin(), descriptors.end(),
                            [&](const std::string& descriptor) {
                                return descriptor.ends_with(" -> " +
                                                            harness.hostInfoPlist().string()) &&
                                       std::stoi(descriptor) > 2;
                            }),
              1)
        << ::testing::PrintToString(descriptors);
    EXPECT_EQ(testing::readFile(harness.hostInfoPlist()), hostInfo);
}

// As root, file permissions bind only a process without the capabilities
// that override them: the checker then runs under setpriv without them. An
// empty launcher when no such help is needed; nullopt when none can be had.
std::optional<std::vector<std::string>> launcherBoundByFilePermissions(const fs::path& unreadable) {
    if (::geteuid() != 0)
        return std::vector<std::string>{};
    const std::string setpriv = findProgram("setpriv");
    if (::access(setpriv.c_str(), X_OK) != 0)
        return std::nullopt;
    std::vector<std::string> launcher = {setpriv, "--inh-caps=-dac_override,-dac_read_search",
                                         "--bounding-set=-dac_override,-dac_read_search"};
    // Prove it here: cat must be refused the file.
    std::vector<std::string> probe = launcher;
    probe.push_back(findProgram("cat"));
    probe.push_back(unreadable.string());
    const CommandResult result = runCommand(probe, testing::inheritedEnvironment());
    if (result.status == 0 || !result.status)
        return std::nullopt;
    return launcher;
}

// A host Info.plist without read permission can be neither read nor watched:
// it is passed over without a word, without a watch and without a descriptor
// kept for it, as a missing one is.
TEST(HostileInputTest, UnreadableHostInfoPlistIsPassedOverWithoutAWatch) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    fs::permissions(harness.hostInfoPlist(), fs::perms::none);
    const auto launcher = launcherBoundByFilePermissions(harness.hostInfoPlist());
    if (!launcher)
        GTEST_SKIP() << "running as root without a way (setpriv) to give up the capabilities "
                        "that read a file whatever its permissions";
    ChildProcess& checker = harness.startChecker({.arguments = {}, .launcher = *launcher});

    ASSERT_TRUE(checker.waitForLine(notInsideLine(harness), LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    ASSERT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.lines().size(), 1u) << harness.transcript();
    for (const auto& line : checker.lines())
        EXPECT_TRUE(withoutStamp(line).starts_with("TolvixUpdateChecker: ")) << line;
    for (const auto& descriptor : openDescriptors(checker.pid()))
        EXPECT_EQ(descriptor.find("Info.plist"), std::string::npos) << descriptor;
}

} // namespace
} // namespace tolvix::e2e
