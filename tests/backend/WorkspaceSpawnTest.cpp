// Opening a URL with an application bundle: the bundle's executable is
// started without a shell, detached, with the URL as its one argument, and is
// reaped; every failure reaches the completion, which always runs later.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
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

    // Opens on the loop and runs it until the completion has come and the
    // started program (if any) has ended; false when the loop timed out.
    bool openAndWaitForTheHostToEnd(const fs::path& bundle, Outcome& outcome, bool& synchronous) {
        return runLoop([&] {
            open(bundle, outcome, synchronous);
            pollUntil(
                [&] {
                    return outcome.called &&
                           (!outcome.application ||
                            !processExists(outcome.application->processIdentifier));
                },
                [&] { stop(); });
        });
    }

    tolvix::testing::TemporaryDirectory directory;
    std::string record = (directory.path() / "record.txt").string();
    std::optional<std::string> oldRecord;
};

TEST_F(WorkspaceSpawnTest, StartsTheExecutableWithTheURLAsItsOneArgumentAndReapsIt) {
    // Nothing in the path may be read by a shell.
    fs::path bundle =
        directory.path() / "Apps with 'single' \"double\" $HOME `id`; x" / "Tolvix.app";
    // Not the real host's identifier: a running copy of it would make every
    // checker on the machine (other test tiers included) refuse its checks.
    auto info = tolvix::testing::hostInfo();
    info["CFBundleIdentifier"] = "com.example.tolvix-test.spawned";
    makeBundle(bundle, info);
    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(openAndWaitForTheHostToEnd(bundle, outcome, synchronous));
    EXPECT_FALSE(synchronous);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.application);
    EXPECT_GT(outcome.application->processIdentifier, 0);
    EXPECT_EQ(outcome.application->bundleIdentifier, "com.example.tolvix-test.spawned");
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
    // Perl, not a shell: a shell resets the signal mask as it starts and
    // would hide an inherited one. The probe reports its blocked signals,
    // whether SIGUSR1 is ignored, its standard input, whether it leads a
    // session of its own, and whether descriptor 50 is open.
    fs::path probe = bundle / "Contents" / "MacOS" / "probe";
    tolvix::testing::writeFile(
        probe,
        "#!/usr/bin/perl\n"
        "open(my $out, '>', $ENV{TOLVIX_HOST_RECORD}) or die;\n"
        "open(my $st, '<', '/proc/self/status') or die;\n"
        "my %s = map { /^(\\w+):\\s*(\\S*)/ ? ($1, $2) : () } <$st>;\n"
        "print $out \"blocked=$s{SigBlk}\\n\";\n"
        "print $out 'usr1=', (hex($s{SigIgn}) & (1 << 9)) ? 'ignored' : 'default', \"\\n\";\n"
        "print $out 'stdin=', readlink('/proc/self/fd/0'), \"\\n\";\n"
        "open(my $stat, '<', '/proc/self/stat') or die;\n"
        "print $out 'leader=', ((split ' ', <$stat>)[5] == $$ ? 'yes' : 'no'), \"\\n\";\n"
        "print $out 'fd50=', (-e '/proc/self/fd/50' ? 'open' : 'closed'), \"\\n\";\n");
    fs::permissions(probe, fs::perms::owner_all);

    // What the program must not inherit: a descriptor without close-on-exec,
    // an ignored signal, and the loop's blocked SIGCHLD (already blocked).
    int leaked = ::dup2(STDERR_FILENO, 50);
    ASSERT_EQ(leaked, 50);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);

    Outcome outcome;
    bool synchronous = true;
    ASSERT_TRUE(openAndWaitForTheHostToEnd(bundle, outcome, synchronous));
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(tolvix::testing::readFile(record), "blocked=0000000000000000\n"
                                                 "usr1=default\n"
                                                 "stdin=/dev/null\n"
                                                 "leader=yes\n"
                                                 "fd50=closed\n");
}

TEST_F(WorkspaceSpawnTest, EveryFailureReachesTheCompletionLater) {
    const fs::path root = directory.path();
    auto info = [](std::optional<platform::PropertyList> executable) {
        platform::PropertyList::Dictionary dictionary{
            {"CFBundleIdentifier", "com.example.tolvix-test.spawned"}};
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
