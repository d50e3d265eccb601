// Starting programs with posix_spawn: the one place the Linux backend starts
// another program, so that every program it starts inherits the same little.
//
// The program is started without a shell (arguments pass exactly as they
// are), with an empty signal mask and every signal at its default (the loop
// blocks SIGCHLD, which a child must not inherit), standard input from
// /dev/null and no descriptor of ours above standard error. Standard output
// and standard error are ours unless the options say otherwise.
//
// A started child must be reaped by the caller.
// Thread-safety: any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::linux_backend {

struct SpawnOptions {
    // In a session of its own (setsid), so that it outlives ours.
    bool newSession = false;
    // A descriptor (above standard error) that becomes the child's standard
    // output; -1 leaves it ours.
    int standardOutput = -1;
    // Standard error to /dev/null instead of ours.
    bool standardErrorToNull = false;
    // The environment, as "NAME=value" entries; nullptr gives ours.
    const std::vector<std::string>* environment = nullptr;
};

// Starts `path` (never looked up in PATH) with `arguments` (argv[0] included).
// Returns 0 with `pid` set, or the errno value (a failed exec included).
int spawnProgram(const std::string& path, const std::vector<std::string>& arguments,
                 const SpawnOptions& options, pid_t& pid);

} // namespace platform::linux_backend
