// The process-wide slot for the installed environment.
#include "platform/Environment.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace detail {
// Lets go of the timers the run loop holds (Timer.cpp): they belong to the
// environment's run loop and must not outlive it.
void releaseScheduledTimers();
} // namespace detail

namespace {
std::atomic<Environment*> installed{nullptr};
} // namespace

Environment& env() {
    Environment* environment = installed.load(std::memory_order_acquire);
    if (!environment) {
        std::fputs("tolvix: the platform layer was used with no environment installed\n", stderr);
        std::abort();
    }
    return *environment;
}

void installEnvironment(Environment* environment) {
    if (installed.load(std::memory_order_acquire) == environment)
        return;
    // Timers are released while the environment they run on is still installed,
    // so that whatever their blocks own can still reach it while going away.
    if (installed.load(std::memory_order_acquire))
        detail::releaseScheduledTimers();
    installed.store(environment, std::memory_order_release);
}

} // namespace platform
