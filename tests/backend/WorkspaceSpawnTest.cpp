// Opening a URL with an application bundle: the bundle's executable is
// started without a shell, detached, with the URL as its one argument, and is
// reaped; every failure reaches the completion, which always runs later.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::RunningApplication;
using platform::URL;
using platform::linux_backend::openURLsSpawn;
using tolvix::testing::pollUntil;
using tolvix::testing::processExists;

const URL CheckURL = *URL::URLWithString("tolvix-updates:check");

struct Outcome {
    bool called = false;
    std::optional<RunningApplication> application;
    std::optional<Error> error;
};

class WorkspaceSpawnTest : public tolvix::testing::LinuxLoopTest {
  protected:
    WorkspaceSpawnTest() {
        if (const char* old = std::getenv("TOLVIX_HOST_RECORD"))
            oldRecord = old;
        ::setenv("TOLVIX_HOST_RECORD", record.c_str(), 1);
    }
    ~WorkspaceSpawnTest() override {
        if (oldRecord)
            ::setenv("TOLVIX_HOST_RECORD", oldRecord->c_str(), 1);
        else
            ::unsetenv("TOLVIX_HOST_RECORD");
    }

    // A bundle at `bundle` with `info` and, unless `executable` is empty, a
    // copy of `program` at Contents/MacOS/<executable>.
    static void makeBundle(const fs::path& bundle, const platform::PropertyList::Dictionary& info,
                           const std::string& executable = "Tolvix",
                           const fs::path& program = TOLVIX_SAMPLE_HOST) {
        fs::create_directories(bundle / "Contents" / "MacOS");
        tolvix::testing::writePlist(bundle / "Contents" / "Info.plist", info);
        if (!executable.empty())
            fs::copy_file(program, bundle / "Contents" / "MacOS" / executable);
    }

    // Opens the check URL with `bundle`; records whether the completion ran
    // inside the call (it must not).
    void open(const fs::path& bundle, Outcome& outcome, bool& synchronous) {
        openURLsSpawn(
            environment->loop(), {CheckURL}, URL::fileURLWithPath(bundle.string()),
            platform::WorkspaceOpenConfiguration{},
            [&outcome](std::optional<RunningApplication> application, std::optional<Error> error) {
                outcome = {true, std::move(application), std::move(error)};
            });
        synchronous = outcome.called;
    }

    tolvix::testing::TemporaryDirectory directory;
    std::string record = (directory.path() / "record.txt").string();
    std::optional<std::string> oldRecord;
};

TEST_F(WorkspaceSpawnTest, StartsTheExecutableWithTheURLAsItsOneArgumentAndReapsIt) {
    // Nothing in the path may be read by a shell.
    fs::path bundle =
        directory.path() / "Apps with 'single' \"double\" $HOME `id`; x" / "Tolvix.app";
    makeBundle(bundle, tolvix::testing::hostInfo());
    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(runLoop([&] {
        open(bundle, outcome, synchronous);
        pollUntil(
            [&] {
                return outcome.called && (!outcome.application ||
                                          !processExists(outcome.application->processIdentifier));
            },
            [&] { stop(); });
    }));
    EXPECT_FALSE(synchronous);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.application);
    EXPECT_GT(outcome.application->processIdentifier, 0);
    EXPECT_EQ(outcome.application->bundleIdentifier, "com.brevant.merrowlantern");
    EXPECT_EQ(outcome.application->bundleURL, URL::fileURLWithPath(bundle.string()));
    EXPECT_EQ(outcome.application->executableURL,
              URL::fileURLWithPath((bundle / "Contents" / "MacOS" / "Tolvix").string()));
    // The process is gone from /proc: it exited and was reaped, no zombie.
    EXPECT_EQ(tolvix::testing::readFile(record), "tolvix-updates:check\n");
}

TEST_F(WorkspaceSpawnTest, TheProgramStartsDetachedWithNothingOfOursButTheStandardStreams) {
    fs::path bundle = directory.path() / "Probe.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    tolvix::testing::writePlist(
        bundle / "Contents" / "Info.plist",
        platform::PropertyList::Dictionary{{"CFBundleExecutable", "probe"}});
    // Reports its blocked signals, its standard input, whether it leads a
    // session of its own, and which descriptors it has.
    fs::path probe = bundle / "Contents" / "MacOS" / "probe";
    tolvix::testing::writeFile(probe,
                               "#!/bin/sh\n"
                               "exec 9>\"$TOLVIX_HOST_RECORD\"\n"
                               "grep '^SigBlk' /proc/$$/status >&9\n"
                               "readlink /proc/$$/fd/0 >&9\n"
                               "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader >&9\n"
                               "ls /proc/$$/fd | sort -n | tr '\\n' ' ' >&9\n");
    fs::permissions(probe, fs::perms::owner_all);
    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(runLoop([&] {
        open(bundle, outcome, synchronous);
        pollUntil(
            [&] {
                return outcome.called && (!outcome.application ||
                                          !processExists(outcome.application->processIdentifier));
            },
            [&] { stop(); });
    }));
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    std::string report = tolvix::testing::readFile(record);
    EXPECT_EQ(report.rfind("SigBlk:\t0000000000000000\n/dev/null\nleader\n0 1 2 ", 0), 0u)
        << report;
    // Beyond the standard three, only the probe's own record (9) and the
    // shell's hold on its script (10 or above) may be open.
    std::istringstream descriptors(report.substr(report.rfind('\n') + 1));
    for (int fd; descriptors >> fd;)
        EXPECT_TRUE(fd <= 2 || fd >= 9) << "descriptor " << fd << " leaked into the program";
}

TEST_F(WorkspaceSpawnTest, EveryFailureReachesTheCompletionLater) {
    const fs::path root = directory.path();
    auto info = [](std::optional<platform::PropertyList> executable) {
        platform::PropertyList::Dictionary dictionary{
            {"CFBundleIdentifier", "com.brevant.merrowlantern"}};
        if (executable)
            dictionary.emplace("CFBundleExecutable", *executable);
        return dictionary;
    };
    makeBundle(root / "NoExecutableKey.app", info(std::nullopt), "");
    makeBundle(root / "WrongType.app", info(platform::PropertyList(7)), "");
    // A name leading out of Contents/MacOS to a program that would run.
    makeBundle(root / "Escapes.app", info(platform::PropertyList("../Tolvix")), "");
    fs::copy_file(TOLVIX_SAMPLE_HOST, root / "Escapes.app" / "Contents" / "Tolvix");
    makeBundle(root / "Missing.app", info(platform::PropertyList("Tolvix")), "");
    makeBundle(root / "NotExecutable.app", info(platform::PropertyList("Tolvix")));
    fs::permissions(root / "NotExecutable.app" / "Contents" / "MacOS" / "Tolvix",
                    fs::perms::owner_read | fs::perms::owner_write);

    auto path = [&](const char* name) { return (root / name).string(); };
    struct Case {
        std::string bundle;
        std::string description;
    };
    const std::vector<Case> cases = {
        {path("Nothing.app"), "no application at " + path("Nothing.app")},
        {path("NoExecutableKey.app"), "the application at " + path("NoExecutableKey.app") +
                                          " names no executable (CFBundleExecutable)"},
        {path("WrongType.app"), "the application at " + path("WrongType.app") +
                                    " names no executable (CFBundleExecutable)"},
        {path("Escapes.app"),
         "the application at " + path("Escapes.app") + " names no executable (CFBundleExecutable)"},
        {path("Missing.app"), "could not start " + path("Missing.app") +
                                  "/Contents/MacOS/Tolvix: No such file or directory"},
        {path("NotExecutable.app"), "could not start " + path("NotExecutable.app") +
                                        "/Contents/MacOS/Tolvix: Permission denied"},
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<bool> synchronous(cases.size(), true);
    ASSERT_TRUE(runLoop([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            bool inside = true;
            open(cases[i].bundle, outcomes[i], inside);
            synchronous[i] = inside;
        }
        pollUntil(
            [&] {
                for (const Outcome& outcome : outcomes)
                    if (!outcome.called)
                        return false;
                return true;
            },
            [&] { stop(); });
    }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].bundle);
        EXPECT_FALSE(synchronous[i]);
        EXPECT_FALSE(outcomes[i].application);
        ASSERT_TRUE(outcomes[i].error);
        EXPECT_EQ(outcomes[i].error->localizedDescription(), cases[i].description);
    }
    EXPECT_FALSE(fs::exists(record)) << "a program was started";
}

} // namespace
