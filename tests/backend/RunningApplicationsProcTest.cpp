// Running applications from /proc: real processes started from copies of a
// real executable laid out in bundles.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::RunningApplication;
using platform::linux_backend::runningApplicationsProc;
using tolvix::testing::ChildProcess;

// Not the real host's identifier: a running copy of it would make every
// checker on the machine (other test tiers included) refuse its checks.
const std::string HostIdentifier = "com.example.tolvix-test.host." + std::to_string(::getpid());
// Seen on no other process of the machine, tests running in parallel included.
const std::string OtherIdentifier = "com.example.tolvix-test.other." + std::to_string(::getpid());

class RunningApplicationsProcTest : public ::testing::Test {
  protected:
    // A bundle at `bundle` whose executable is a copy of sleep.
    static fs::path makeBundle(const fs::path& bundle, const platform::PropertyList& info) {
        fs::path executable = bundle / "Contents" / "MacOS" / "Tolvix";
        fs::create_directories(executable.parent_path());
        fs::copy_file("/bin/sleep", executable);
        tolvix::testing::writePlist(bundle / "Contents" / "Info.plist", info);
        return executable;
    }
    static platform::PropertyList identifiedAs(const std::string& identifier) {
        return platform::PropertyList::Dictionary{{"CFBundleIdentifier", identifier},
                                                  {"CFBundleExecutable", "Tolvix"}};
    }
    ChildProcess& start(const fs::path& executable) {
        children.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{executable.string(), "30"},
                                           tolvix::testing::inheritedEnvironment()));
        EXPECT_GT(children.back()->pid(), 0);
        return *children.back();
    }
    static std::map<pid_t, RunningApplication>
    byPid(const std::vector<RunningApplication>& applications) {
        std::map<pid_t, RunningApplication> result;
        for (const RunningApplication& application : applications)
            result.emplace(application.processIdentifier, application);
        return result;
    }
    static std::vector<pid_t> pids(const std::vector<RunningApplication>& applications) {
        std::vector<pid_t> result;
        for (const auto& application : applications)
            result.push_back(application.processIdentifier);
        std::sort(result.begin(), result.end());
        return result;
    }

    tolvix::testing::TemporaryDirectory directory;
    std::vector<std::unique_ptr<ChildProcess>> children; // stopped and reaped first
};

TEST_F(RunningApplicationsProcTest, FindsEveryProcessOfTheBundleWithThatIdentifierOnly) {
    fs::path host = directory.path() / "Applications" / "Tolvix.app";
    fs::path hostExecutable = makeBundle(host, identifiedAs(HostIdentifier));
    fs::path other = directory.path() / "Other.app";
    fs::path otherExecutable = makeBundle(other, identifiedAs(OtherIdentifier));
    // Not a bundle layout, although the Info.plist beside it names the host.
    fs::path loose = directory.path() / "Loose.app" / "Tolvix";
    fs::create_directories(loose.parent_path());
    fs::copy_file("/bin/sleep", loose);
    tolvix::testing::writePlist(loose.parent_path() / "Contents" / "Info.plist",
                                identifiedAs(HostIdentifier));

    pid_t first = start(hostExecutable).pid();
    pid_t second = start(hostExecutable).pid();
    pid_t unrelated = start(otherExecutable).pid();
    pid_t loosePid = start(loose).pid();

    // Other programs of the machine may run from bundles of their own: only
    // the processes started here are looked at.
    auto found = byPid(runningApplicationsProc(HostIdentifier));
    for (pid_t pid : {first, second}) {
        ASSERT_TRUE(found.count(pid)) << pid;
        const RunningApplication& application = found.at(pid);
        EXPECT_EQ(application.bundleIdentifier, HostIdentifier);
        EXPECT_EQ(application.bundleURL, platform::URL::fileURLWithPath(host.string()));
        EXPECT_EQ(application.executableURL,
                  platform::URL::fileURLWithPath(hostExecutable.string()));
    }
    EXPECT_FALSE(found.count(unrelated));
    EXPECT_FALSE(found.count(loosePid));
    EXPECT_EQ(pids(runningApplicationsProc(OtherIdentifier)), std::vector<pid_t>{unrelated});
    // The identifier is compared exactly.
    EXPECT_TRUE(runningApplicationsProc("com.example.tolvix-test").empty());
    std::string upperCase = OtherIdentifier;
    for (char& c : upperCase)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(runningApplicationsProc(upperCase).empty());
}

TEST_F(RunningApplicationsProcTest, AnExecutableDeletedAfterTheStartStillCounts) {
    fs::path host = directory.path() / "Tolvix.app";
    fs::path executable = makeBundle(host, identifiedAs(OtherIdentifier));
    pid_t pid = start(executable).pid();
    fs::remove(executable);

    auto found = runningApplicationsProc(OtherIdentifier);
    ASSERT_EQ(pids(found), std::vector<pid_t>{pid});
    EXPECT_EQ(found[0].executableURL, platform::URL::fileURLWithPath(executable.string()));
    EXPECT_EQ(found[0].bundleURL, platform::URL::fileURLWithPath(host.string()));
}

// Linux packages often make the bundle's executable a link to a binary
// elsewhere: the process's executable then lies in no bundle, and the path
// it was started by (its first argument) finds it. A bundle is known by its
// layout and Info.plist, whatever its folder is called.
TEST_F(RunningApplicationsProcTest, FoundByThePathItWasStartedByAndWithoutTheSuffix) {
    fs::path linked = directory.path() / "Linked.app";
    fs::path link = linked / "Contents" / "MacOS" / "Tolvix";
    fs::create_directories(link.parent_path());
    fs::create_symlink("/bin/sleep", link);
    tolvix::testing::writePlist(linked / "Contents" / "Info.plist", identifiedAs(OtherIdentifier));
    fs::path unsuffixed = directory.path() / "tolvix";
    fs::path unsuffixedExecutable = makeBundle(unsuffixed, identifiedAs(OtherIdentifier));

    pid_t linkedPid = start(link).pid();
    pid_t unsuffixedPid = start(unsuffixedExecutable).pid();

    auto found = byPid(runningApplicationsProc(OtherIdentifier));
    ASSERT_EQ(found.size(), 2u);
    ASSERT_TRUE(found.count(linkedPid) && found.count(unsuffixedPid));
    EXPECT_EQ(found.at(linkedPid).bundleURL, platform::URL::fileURLWithPath(linked.string()));
    EXPECT_EQ(found.at(linkedPid).executableURL, platform::URL::fileURLWithPath(link.string()));
    EXPECT_EQ(found.at(unsuffixedPid).bundleURL,
              platform::URL::fileURLWithPath(unsuffixed.string()));
}

TEST_F(RunningApplicationsProcTest, BundlesWithoutAUsableIdentifierAreNotCounted) {
    struct Case {
        const char* name;
        std::optional<std::string> infoPlist; // nullopt: no Info.plist at all
    };
    const Case cases[] = {
        {"no Info.plist", std::nullopt},
        {"garbage", std::string("\xef\xbb\xbf") + "not a property list" + std::string(1, '\0')},
        {"identifier of the wrong type",
         platform::PropertyListSerialization::dataWithPropertyList(
             platform::PropertyList::Dictionary{{"CFBundleIdentifier", 42}})},
        {"a top-level array", platform::PropertyListSerialization::dataWithPropertyList(
                                  platform::PropertyList::Array{OtherIdentifier})},
    };
    int index = 0;
    for (const Case& c : cases) {
        fs::path bundle = directory.path() / std::to_string(index++) / "Tolvix.app";
        fs::path executable = bundle / "Contents" / "MacOS" / "Tolvix";
        fs::create_directories(executable.parent_path());
        fs::copy_file("/bin/sleep", executable);
        if (c.infoPlist)
            tolvix::testing::writeFile(bundle / "Contents" / "Info.plist", *c.infoPlist);
        start(executable);
    }
    EXPECT_TRUE(runningApplicationsProc(OtherIdentifier).empty());
}

} // namespace
