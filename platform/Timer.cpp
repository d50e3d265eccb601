// Timers on the environment's run loop. The environment holds every scheduled
// timer until it is invalidated, as the platform's run loop does.
#include "platform/Environment.h"
#include "platform/Foundation.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Seconds as a dispatch duration, kept within what the clock can hold.
dispatch::Time toDuration(double seconds) {
    constexpr double kLongest = 100.0 * 365 * 24 * 3600; // a century
    if (!(seconds > 0))
        return dispatch::Time(0);
    seconds = std::min(seconds, kLongest);
    return std::chrono::duration_cast<dispatch::Time>(std::chrono::duration<double>(seconds));
}

} // namespace

Timer::Timer(bool repeats, Block block) : repeats_(repeats), block_(std::move(block)) {
}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                             Block block) {
    // Like the platform, a non-positive interval becomes 0.1 milliseconds.
    if (!(interval > 0))
        interval = 0.0001;
    std::shared_ptr<Timer> timer(new Timer(repeats, std::move(block)));
    std::weak_ptr<Timer> weak = timer;
    timer->environment_ = &env();
    timer->backend_ = timer->environment_->scheduleTimer(toDuration(interval), repeats, [weak] {
        // Held for the call: the block may invalidate the timer, which lets
        // the run loop drop it.
        if (auto self = weak.lock())
            self->fire();
    });
    timer->environment_->holdTimer(timer);
    return timer;
}

void Timer::setTolerance(double seconds) {
    if (backend_)
        backend_->setTolerance(toDuration(seconds > 0 ? seconds : 0));
}

void Timer::invalidate() {
    if (!backend_)
        return;
    backend_.reset();
    block_ = nullptr;
    environment_->releaseTimer(shared_from_this());
}

void Timer::fire() {
    if (!backend_)
        return;
    // A copy, so that the block may invalidate the timer (which drops block_).
    Block block = block_;
    if (block)
        block(*this);
    if (!repeats_)
        invalidate();
}

} // namespace platform
