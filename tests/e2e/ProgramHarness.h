// The end-to-end harness: runs the built checker the way a user's machine
// would, inside a real bundle layout in a temporary folder of its own, and
// reads only what a user or the host application sees: log lines, what a test
// notification service receives, the host executable's recorded arguments and
// the exit status.
//
// ProgramHarness owns the temporary folder and every process it starts; its
// destructor kills and reaps them all and removes the folder, so a test that
// fails half-way leaves nothing behind.
//
// Every wait is bounded. It is used from the test's thread only
// (the reader threads are internal).
#pragma once

#include "platform/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fixtures.h"
#include "tests/support/SessionBusDaemon.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvix::e2e {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Generous bounds: the suite must not be flaky on a slow or loaded machine.
inline constexpr std::chrono::seconds LongWait{20};
// How long "nothing happens" is watched for.
inline constexpr std::chrono::seconds QuietWait{3};
// The checker's exit status once the host is another build, and how long that
// exit may take: five seconds after the event, a ten-second retry, a slow machine.
inline constexpr int ReplacedStatus = 75;
inline constexpr auto ExitWait = LongWait + std::chrono::seconds(10);

// Processes and commands come from the shared test support.
using testing::ChildProcess;
using testing::CommandResult;
using testing::findProgram;
using testing::runCommand;

struct HarnessOptions {
    // The folder, under the temporary one, that holds Tolvix.app; tests put
    // spaces, quotes and dollar signs in it.
    std::string applicationsFolder = "Applications";
};

// What the checker is started with.
struct CheckerOptions {
    std::vector<std::string> arguments = {};
    // false: no session bus at all (no address, an empty runtime folder).
    bool sessionBus = true;
    // The path it is started by, when not the layout's own (e.g. through a link).
    std::optional<std::filesystem::path> executable = {};
    // What descriptors 0-2 are; lines are read only when Captured.
    testing::StandardStreams streams = testing::StandardStreams::Captured;
    // A program (with its arguments) that runs the checker in its own place
    // by exec, e.g. setpriv; the checker's path and arguments follow them.
    std::vector<std::string> launcher = {};
};

class ProgramHarness {
  public:
    // Lays out, in a fresh temporary folder:
    //   <applicationsFolder>/Tolvix.app/Contents/Info.plist      (defaultHostInfo())
    //   <applicationsFolder>/Tolvix.app/Contents/MacOS/Tolvix     (the sample host)
    //   .../Contents/Library/LoginItems/Tolvix Updates.app/Contents/Info.plist (build 245)
    //   .../Contents/Library/LoginItems/Tolvix Updates.app/Contents/MacOS/Tolvix Updates
    //   .../Contents/Library/LoginItems/Tolvix Updates.app/Contents/Helpers/upkeep-transfer
    //   feed.json offering 2.2 (build 246), home/, config/ (XDG_CONFIG_HOME)
    explicit ProgramHarness(HarnessOptions options = {});
    ~ProgramHarness();
    ProgramHarness(const ProgramHarness&) = delete;
    ProgramHarness& operator=(const ProgramHarness&) = delete;

    // Paths, without symbolic links (the checker sees them that way).
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path hostBundle() const;
    std::filesystem::path hostInfoPlist() const;
    std::filesystem::path checkerBundle() const;
    std::filesystem::path checkerInfoPlist() const;
    std::filesystem::path checkerExecutable() const;
    // The engine's transfer worker inside the checker's bundle.
    std::filesystem::path transferWorker() const;
    std::filesystem::path feedFile() const { return root_ / "feed.json"; }
    std::filesystem::path preferencesFile() const;
    std::filesystem::path hostRecordFile() const { return root_ / "host-record.txt"; }
    std::filesystem::path hostEnvironmentRecordFile() const {
        return root_ / "host-environment.txt";
    }

    // The sample host's Info dictionary, naming this harness's feed.
    platform::PropertyList::Dictionary defaultHostInfo(std::string build = "245") const;
    static platform::PropertyList::Dictionary defaultCheckerInfo(std::string build = "245");

    // Rewrites the file in place (same inode): the watch sees a write.
    void writeHostInfo(const platform::PropertyList::Dictionary& info);
    void writeCheckerInfo(const platform::PropertyList::Dictionary& info);
    void writeFeed(std::string_view json);
    // Writes the shared preferences file whole (a new file renamed into place).
    void writePreferences(const platform::PropertyList::Dictionary& values);
    // Replaces the host bundle by a copy naming `newBuild`, the way an
    // installer does: old bundle renamed away, new one renamed into place, old
    // one deleted. Returns the moment just before the delete.
    Clock::time_point replaceHostBundleLikeAnInstaller(const std::string& newBuild);

    // Starts the test notification service with `options` and waits until it
    // owns its name on the bus. Fails the test (returns null) when it does not.
    ChildProcess* startNotificationService(std::vector<std::string> options = {});
    ChildProcess* notificationService() { return service_.get(); }

    // A session bus of the case's own, at a fixed address in the temporary
    // folder, not yet started: from now on every child started (the checker,
    // the notification service, dbus-send) is given its address instead of
    // the case's bus. For cases that end the bus under a running checker and
    // start another at the same address, or start it only after the checker.
    testing::SessionBusDaemon& useOwnSessionBus();

    // Starts the checker's copy inside the layout, with `variables` set in its
    // environment on top of the harness's own.
    ChildProcess& startChecker(CheckerOptions options = {},
                               const std::map<std::string, std::string>& variables = {});
    ChildProcess& checker() { return *checker_; }

    // Starts another program the test wants running (killed at the end).
    ChildProcess& startHelper(std::vector<std::string> argv);

    // Posts the interval-change signal with dbus-send; true when it was sent.
    bool postCheckIntervalChanged();

    // The lines the host executable recorded, one per start: its arguments,
    // and the activation variables it was given.
    std::vector<std::string> hostRecord() const;
    std::vector<std::string> hostEnvironmentRecord() const;
    // Everything seen so far, for failure messages.
    std::string transcript() const;
    // The environment every child gets: this process's, with HOME,
    // XDG_CONFIG_HOME, TOLVIX_HOST_RECORD and TOLVIX_HOST_ENVIRONMENT_RECORD
    // pointing into the temporary folder, and `variables` on top.
    std::vector<std::string>
    environment(bool sessionBus = true,
                const std::map<std::string, std::string>& variables = {}) const;

  private:
    testing::TemporaryDirectory directory_;
    std::filesystem::path root_;
    std::filesystem::path applications_;
    std::unique_ptr<testing::SessionBusDaemon> ownBus_;
    std::unique_ptr<ChildProcess> service_;
    std::unique_ptr<ChildProcess> checker_;
    std::vector<std::unique_ptr<ChildProcess>> helpers_;
};

// Lays out another bundle, e.g. a running host made from a real executable:
// writes `bundle`/Contents/Info.plist and copies `executable` to
// `bundle`/Contents/MacOS/<name>; returns the copy's path.
std::filesystem::path makeBundleWithExecutable(const std::filesystem::path& bundle,
                                               const platform::PropertyList::Dictionary& info,
                                               const std::filesystem::path& executable,
                                               const std::string& name);

// The log lines the tests look for, as the checker writes them.
std::string startUpLine(const ProgramHarness& harness, const std::string& interval = "86400");
std::string notInsideLine(const ProgramHarness& harness);
std::string replacedLine(const std::string& hostBuild, const std::string& ownBuild);
// The announcement of the harness's feed (2.2, build 246).
inline constexpr const char* Announced = "TolvixUpdateChecker: announced 2.2 (build 246)";

// Appends "--- <title> (pid N):" and the process's output lines, indented.
void appendOutput(std::ostream& out, const std::string& title, const ChildProcess& process);

// Waits, in short steps, for something outside a process's output, e.g. a
// file to fill; true once `condition` holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = LongWait) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The open descriptors of a process, each as "<fd> -> <target>".
std::vector<std::string> openDescriptors(pid_t pid);

} // namespace tolvix::e2e

// ctest runs every case under a session bus of its own (dbus-run-session);
// run by hand without one, the cases skip rather than reach a desktop's bus.
#define TOLVIX_REQUIRE_PRIVATE_BUS()                                                               \
    do {                                                                                           \
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {                                            \
            GTEST_SKIP() << "no session bus: run through ctest, which gives each case its own";    \
        }                                                                                          \
    } while (false)
