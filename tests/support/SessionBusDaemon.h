// A session bus of the test's own: a dbus-daemon listening at a fixed socket
// path, so that a test can end the bus under a running program and start a
// new one at the same address, or start a program before there is any bus.
// It uses the tests' bus configuration (support/session-bus.conf), which
// starts no installed services on demand.
//
// Used from the test's thread only.
#pragma once

#include "tests/support/ChildProcess.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tolvix::testing {

class SessionBusDaemon {
  public:
    // Nothing is started yet; `socket` must not be longer than a socket
    // path may be (about 100 bytes).
    explicit SessionBusDaemon(std::filesystem::path socket);
    // Stops the daemon if it runs.
    ~SessionBusDaemon();
    SessionBusDaemon(const SessionBusDaemon&) = delete;
    SessionBusDaemon& operator=(const SessionBusDaemon&) = delete;

    // "unix:path=<socket>", whether or not a daemon listens there.
    const std::string& address() const { return address_; }
    // Starts a daemon at the address and waits until it listens; false when
    // it did not (the reason is in transcript()).
    bool start();
    // Ends the daemon (SIGKILL, as a bus that dies): every connection to it
    // closes, and the socket file stays behind, refusing connections.
    void kill();
    // What the daemons printed, for failure messages.
    std::string transcript() const;

  private:
    std::filesystem::path socket_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string transcript_;
};

} // namespace tolvix::testing
