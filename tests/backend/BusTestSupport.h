// Helpers for the backend tests that talk to the session bus and start other
// programs: running a program to its end, the test notification service, and
// waiting on the loop. Processes are the shared test support's ChildProcess.
//
// Bus names are looked up with dbus-send, so that the tests need no bus
// library of their own. Everything here runs on the test's main thread.
#pragma once

#include "platform/Environment.h"
#include "platform/UserNotifications.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvix::testing {

// Runs `argv` to its end with the test's own environment; its exit status,
// or -1 when it did not start or end in time.
inline int runProgram(const std::vector<std::string>& argv) {
    return runCommand(argv, inheritedEnvironment()).status.value_or(-1);
}

inline bool busNameHasOwner(const std::string& name) {
    CommandResult answer = runCommand({"/usr/bin/dbus-send", "--session", "--print-reply",
                                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                                      inheritedEnvironment());
    for (const std::string& line : answer.output)
        if (line.find("boolean true") != std::string::npos)
            return true;
    return false;
}

// Waits (blocking, before or between loop runs) until `name` is owned or not.
inline bool waitForBusName(const std::string& name, bool owned,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (busNameHasOwner(name) == owned)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline bool processExists(pid_t pid) {
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The test notification service on the test's session bus, logging to a file.
class NotificationService {
  public:
    NotificationService(const std::string& logPath, std::vector<std::string> options = {})
        : logPath_(logPath),
          process_(arguments(logPath, std::move(options)), inheritedEnvironment()) {
        ready_ = process_.pid() > 0 && waitForBusName(Name, true);
    }
    ~NotificationService() {
        process_.stop();
        waitForBusName(Name, false);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return process_.pid(); }
    // Stops the service (SIGTERM); its exit status.
    int stop() { return process_.stop().value_or(-1); }
    std::vector<std::string> lines() const { return readLines(logPath_); }

    static constexpr const char* Name = "org.freedesktop.Notifications";

  private:
    static std::vector<std::string> arguments(const std::string& logPath,
                                              std::vector<std::string> options) {
        std::vector<std::string> argv{TOLVIX_NOTIFICATION_SERVICE, "--log", logPath};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    std::string logPath_;
    ChildProcess process_;
    bool ready_ = false;
};

inline constexpr const char* UpdateBody = "Open this to see what's new and install it.";

// The request the checker makes for an update notification.
inline platform::NotificationRequest
updateRequest(const std::string& build, const std::string& version = "2.1", bool sound = true) {
    platform::MutableNotificationContent content;
    content.setTitle("Tolvix " + version + " is available");
    content.setBody(UpdateBody);
    if (sound)
        content.setSound(platform::NotificationSound::defaultSound());
    return platform::NotificationRequest::requestWithIdentifier("update-" + build, content,
                                                                nullptr);
}

// Runs `then` on the main queue once `condition` holds, checking every 10 ms.
inline void pollUntil(std::function<bool()> condition, std::function<void()> then) {
    if (condition()) {
        then();
        return;
    }
    auto& environment = platform::env();
    environment.post(environment.now() + std::chrono::milliseconds(10),
                     [condition = std::move(condition), then = std::move(then)]() mutable {
                         pollUntil(std::move(condition), std::move(then));
                     });
}

// Runs `then` on the main queue after `delay`.
inline void after(std::chrono::milliseconds delay, std::function<void()> then) {
    auto& environment = platform::env();
    environment.post(environment.now() + delay, [then = std::move(then)] { then(); });
}

} // namespace tolvix::testing
