#include "platform/linux/TimerSdEvent.h"

#include "platform/Log.h"
#include "platform/linux/MonotonicClock.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace platform::linux_backend {

namespace {
// The platform's smallest timer interval; a repeating timer of 0 would spin.
constexpr std::uint64_t MinimumIntervalUsec = 100;
} // namespace

TimerSdEvent::TimerSdEvent(sd_event* loop, dispatch::Time interval, bool repeats,
                           RepeatingClosure tick)
    : intervalUsec_(std::max(MinimumIntervalUsec, deadlineUsec(interval))), repeats_(repeats),
      tick_(std::move(tick)) {
    sd_event_source* source = nullptr;
    int r = sd_event_add_time(loop, &source, CLOCK_MONOTONIC,
                              deadlineUsec(monotonicNow()) + intervalUsec_, 1, &onTime, this);
    if (r < 0) {
        platform::log("LinuxEnvironment: cannot schedule a timer: %@",
                      std::string(std::strerror(-r)));
        return;
    }
    source_.reset(source);
    sd_event_source_set_description(source, "timer");
    sd_event_source_set_enabled(source, repeats_ ? SD_EVENT_ON : SD_EVENT_ONESHOT);
}

TimerSdEvent::~TimerSdEvent() = default;

void TimerSdEvent::setTolerance(dispatch::Time tolerance) {
    if (source_)
        sd_event_source_set_time_accuracy(source_.get(), accuracyUsec(tolerance));
}

std::uint64_t TimerSdEvent::accuracyMicroseconds() const {
    std::uint64_t usec = 0;
    if (source_)
        sd_event_source_get_time_accuracy(source_.get(), &usec);
    return usec;
}

int TimerSdEvent::onTime(sd_event_source* source, std::uint64_t scheduled, void* userdata) {
    auto* timer = static_cast<TimerSdEvent*>(userdata);
    if (timer->repeats_) {
        // The next tick keeps to the schedule; ticks missed while the loop
        // was busy are skipped, not made up in a burst.
        std::uint64_t next = scheduled + timer->intervalUsec_;
        std::uint64_t now = deadlineUsec(monotonicNow());
        if (next <= now)
            next += ((now - next) / timer->intervalUsec_ + 1) * timer->intervalUsec_;
        sd_event_source_set_time(source, next);
    }
    // The tick may destroy the timer: it runs on a copy, and nothing of the
    // timer is touched afterwards.
    auto tick = timer->tick_;
    tick();
    return 0;
}

} // namespace platform::linux_backend
