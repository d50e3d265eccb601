/*
 * Runs a dbus-daemon child at one fixed address and keeps the output of every daemon across
 * restarts, for failure messages. start() ends any earlier daemon before it launches a new one.
 * kill() moves the ending daemon's lines into transcript_ before dropping it, and transcript()
 * adds the lines of a daemon that still runs.
 */
#include "tests/support/SessionBusDaemon.h"

#include <signal.h>

#include <chrono>

namespace tolvix::testing {

using namespace std::chrono_literals;

SessionBusDaemon::SessionBusDaemon(std::filesystem::path socket)
    : socket_(std::move(socket)), address_("unix:path=" + socket_.string()) {
}

SessionBusDaemon::~SessionBusDaemon() {
    kill();
}

bool SessionBusDaemon::start() {
    // Ending the previous daemon first files its output in transcript_ before daemon_ is replaced.
    kill();
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{findProgram("dbus-daemon"),
                                 std::string("--config-file=") + TOLVIX_SESSION_BUS_CONFIG,
                                 "--address=" + address_, "--nofork", "--print-address"},
        inheritedEnvironment());
    // The address is printed once the daemon listens.
    return daemon_->waitForLine(address_, 10s);
}

void SessionBusDaemon::kill() {
    if (!daemon_)
        return;
    if (daemon_->running())
        ::kill(daemon_->pid(), SIGKILL);
    daemon_->waitForExit(10s);
    // Copied before reset(), so a restart never loses this daemon's output.
    for (const std::string& line : daemon_->lines())
        transcript_ += "  " + line + "\n";
    daemon_.reset();
}

std::string SessionBusDaemon::transcript() const {
    std::string text = "--- dbus-daemon at " + address_ + ":\n" + transcript_;
    if (daemon_)
        for (const std::string& line : daemon_->lines())
            text += "  " + line + "\n";
    return text;
}

} // namespace tolvix::testing
