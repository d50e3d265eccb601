// Helpers for the backend tests that talk to the session bus and start other
// programs: running a program to its end, a child process that is stopped and
// reaped when it goes, the test notification service, and waiting on the loop.
//
// Bus names are looked up with dbus-send, so that the tests need no bus
// library of their own. Everything here runs on the test's main thread.
#pragma once

#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvix::testing {

// Starts `argv` (no shell), with standard output into `stdoutFd` when given.
inline pid_t spawnProgram(const std::vector<std::string>& argv, int stdoutFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    // The test runs with SIGCHLD blocked (the loop reaps through it); the
    // programs it starts must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

// Runs `argv` to its end; its exit status, or -1 when it did not start or exit.
inline int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
    int pipeFds[2] = {-1, -1};
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = spawnProgram(argv, output ? pipeFds[1] : -1);
    if (output) {
        ::close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

inline bool busNameHasOwner(const std::string& name) {
    std::string output;
    runProgram({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
               &output);
    return output.find("boolean true") != std::string::npos;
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

// A started program, stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
  public:
    // `stdoutFd`: where its standard output goes (default: ours).
    explicit ChildProcess(const std::vector<std::string>& argv, int stdoutFd = -1)
        : pid_(spawnProgram(argv, stdoutFd)) {}
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Stops the program if it still runs and reaps it; its exit status, or -1.
    int stop() {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return status_;
    }

  private:
    pid_t pid_;
    int status_ = -1;
};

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
        : logPath_(logPath), devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
          process_(arguments(logPath, std::move(options)), devNull_) {
        ready_ = process_.pid() > 0 && waitForBusName(Name, true);
    }
    ~NotificationService() {
        process_.stop();
        waitForBusName(Name, false);
        if (devNull_ >= 0)
            ::close(devNull_);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return process_.pid(); }
    // Stops the service (SIGTERM); its exit status.
    int stop() { return process_.stop(); }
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
    int devNull_; // the service's standard output: the tests read its log file
    ChildProcess process_;
    bool ready_ = false;
};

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
