// A short-lived child process whose standard output the main loop collects:
// for work that must not run in this process (a transfer that needs libraries
// the idle program should never load).
//
// The program is started from its path (never looked up in PATH), without a
// shell, and inherits nothing of ours but its standard output, a pipe that the
// main loop reads: standard input and standard error are /dev/null, no other
// descriptor is passed on, no signal is blocked and every signal is at its
// default. It gets this process's environment variables.
//
// The termination handler runs once, later, on the main queue, after the
// process has ended and been reaped, with what it wrote. A process that writes
// more than the output limit, or is still running when the time limit has
// passed, is killed (SIGKILL) and reaped, and the handler says which limit
// ended it.
//
// Ownership: the caller owns the task. Destroying it before its handler has
// run kills the process, reaps it and drops the handler uncalled.
// Thread-safety: main thread only.
#pragma once

#include "platform/Callback.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/URL.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct TaskTermination {
    enum class Reason {
        Exit,           // it exited; `status` is its exit status
        UncaughtSignal, // a signal ended it; `status` is the signal's number
        OutputLimit,    // it wrote more than the output limit and was killed
        TimeLimit,      // it was still running at the time limit and was killed
    };
    Reason reason = Reason::Exit;
    int status = 0;
    std::string output; // its standard output, at most the output limit
};

class Task {
  public:
    struct Configuration {
        URL executableURL;                  // a file URL
        std::vector<std::string> arguments; // after argv[0], which is the executable's path
        std::size_t outputLimit = 0;
        dispatch::Time timeLimit{0}; // from the launch
    };
    using TerminationHandler = OnceCallback<void(TaskTermination)>;

    // Starts the task; nullptr with `error` set when it cannot be started
    // (no such executable, not executable, no descriptors left, ...).
    static std::unique_ptr<Task>
    launchedTaskWithConfiguration(const Configuration& configuration,
                                  TerminationHandler terminationHandler,
                                  std::optional<Error>& error);

    virtual ~Task() = default;
};

} // namespace platform
