// The dispatch clock on Linux (CLOCK_MONOTONIC) and its conversion to the
// microseconds that sd-event counts in.
#pragma once

#include "platform/Dispatch.h"

#include <cstdint>
#include <ctime>

namespace platform::linux_backend {

inline dispatch::Time monotonicNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A deadline in microseconds, rounded up so that work never runs before it.
inline std::uint64_t deadlineUsec(dispatch::Time deadline) {
    auto ns = deadline.count();
    return ns <= 0 ? 0 : static_cast<std::uint64_t>((ns + 999) / 1000);
}

// An accuracy in microseconds: at least 1, since 0 means sd-event's default of 250 ms.
inline std::uint64_t accuracyUsec(dispatch::Time tolerance) {
    auto us = tolerance.count() / 1000;
    return us < 1 ? 1 : static_cast<std::uint64_t>(us);
}

} // namespace platform::linux_backend
