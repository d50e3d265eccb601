// The process-wide slot for the installed environment.
#include "platform/Environment.h"

#include "platform/Foundation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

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

void Environment::releaseScheduledTimers() {
    // Moved out first: destroying a timer's block may invalidate other timers.
    auto timers = std::move(scheduledTimers_);
    scheduledTimers_.clear();
    timers.clear();
}

ScopedEnvironment::ScopedEnvironment(Environment& environment)
    : installed_(environment), previous_(installed.exchange(&environment)) {
}

ScopedEnvironment::~ScopedEnvironment() {
    installed_.releaseScheduledTimers();
    installed.store(previous_);
}

} // namespace platform
