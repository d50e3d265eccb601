// A real notification daemon for the end-to-end cases: dunst, as packaged by
// Debian, so that what the checker sends is judged by a program we did not
// write. It runs on a virtual X server (Xvfb) of its own, on a display the
// server picks itself, and on the case's private session bus, with a
// configuration of the test's own: no notification ever times out or is
// merged with an equal one, and every notification dunst displays is written
// to a record by a rule script, with the id dunst gave it.
//
// The daemon and the X server are stopped by their process ids when the
// object goes (or, for dunst alone, by stop()); a case that cannot start them
// skips with the reason start() gives.
//
// Used from the test's thread only.
#pragma once

#include "tests/e2e/ProgramHarness.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tolvix::e2e {

// One notification as dunst holds it.
struct DunstNotification {
    std::int64_t id = 0;
    std::string app;
    std::string summary;
    std::string body;

    bool operator==(const DunstNotification&) const = default;
};
void PrintTo(const DunstNotification& notification, std::ostream* os);

class DunstDaemon {
  public:
    // Uses the harness's temporary folder and environment; the harness must
    // outlive it.
    explicit DunstDaemon(const ProgramHarness& harness);
    // Stops dunst, then the X server.
    ~DunstDaemon();
    DunstDaemon(const DunstDaemon&) = delete;
    DunstDaemon& operator=(const DunstDaemon&) = delete;

    // Starts the X server (the first time) and a new dunst, and waits until
    // dunst answers on the bus. nullopt once it does; otherwise one line
    // saying why it could not be started.
    std::optional<std::string> start();
    // Stops dunst (SIGTERM, by its process id); the X server stays for the
    // next start().
    void stop();

    // dunstctl with `arguments`, on the case's bus.
    CommandResult control(std::vector<std::string> arguments) const;
    // "dunstctl count <which>" (displayed, waiting or history); nullopt when
    // the answer is not a number.
    std::optional<int> count(const std::string& which) const;
    // The notifications in the history of the running dunst, newest first
    // ("dunstctl history"); a notification enters it once it is closed.
    std::vector<DunstNotification> history() const;
    // Every notification the running dunst has displayed so far, in order, as
    // its rule script recorded them. A notification that replaces another is
    // displayed, and so recorded, again under the same id.
    std::vector<DunstNotification> displayed() const;

    // Everything dunst and the X server printed, for failure messages.
    std::string transcript() const;

  private:
    std::optional<std::string> startXServer();
    std::filesystem::path recordFile() const;

    const ProgramHarness& harness_;
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> xServer_;
    std::string display_;
    std::unique_ptr<ChildProcess> dunst_;                // the running one
    std::vector<std::unique_ptr<ChildProcess>> stopped_; // kept for their output
    int starts_ = 0;
};

} // namespace tolvix::e2e
