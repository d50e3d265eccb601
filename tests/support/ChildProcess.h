// Starting other programs from tests: a child process whose standard output
// and standard error are read into lines on a reader thread of its own, and
// short commands run to their end. Every wait is bounded; a child is killed
// and reaped when its object goes, so a failing test leaves nothing behind.
//
// Children start with no blocked signals and every signal at its default,
// whatever the test process has blocked (the Linux loop blocks SIGCHLD).
// Used from the test's thread only (the reader threads are internal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvix::testing {

// The test process's own environment, as "NAME=value" entries.
std::vector<std::string> inheritedEnvironment();
// Looks a program up in PATH, as a shell would; the name itself when absent.
std::string findProgram(const std::string& name);

// What a child's descriptors 0-2 are.
enum class StandardStreams {
    Captured,   // input from /dev/null; output and error both read into lines
    BrokenPipe, // input from /dev/null; output and error a pipe whose reader has gone
    Closed,     // all three closed
};

class ChildProcess {
  public:
    // Starts argv[0] (a path, no search) with exactly `environment` and
    // standard descriptors as `streams` says.
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment,
                 StandardStreams streams = StandardStreams::Captured);
    // Kills the process if it still runs, reaps it and stops the reader.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }

    // Lines are read only from a child started with StandardStreams::Captured.
    // true once a line containing `needle` has been read (earlier lines count).
    bool waitForLine(std::string_view needle, std::chrono::milliseconds timeout);
    // The number of lines read so far that contain `needle`.
    std::size_t countLines(std::string_view needle) const;
    std::vector<std::string> lines() const;
    // true once the output has reached its end (every writer closed it).
    bool waitForOutputEnd(std::chrono::milliseconds timeout);

    // The exit status, or 128 + the signal number when a signal ended it;
    // nullopt when it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();
    // Ends the process (SIGTERM, then SIGKILL after a grace period) and reaps it.
    std::optional<int> stop();

  private:
    void readLoop(int fd);
    bool reap(int options);

    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int stopPipe_[2] = {-1, -1}; // written to end the reader early
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool outputEnded_ = false;
};

// Runs a short command to its end (bounded); its exit status and output.
struct CommandResult {
    std::optional<int> status;
    std::vector<std::string> output;
};
CommandResult runCommand(std::vector<std::string> argv, std::vector<std::string> environment,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace tolvix::testing
