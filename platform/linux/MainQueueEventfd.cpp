#include "platform/linux/MainQueueEventfd.h"

#include "platform/linux/MonotonicClock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::linux_backend {

namespace {

[[noreturn]] void fatal(const char* what, int error) {
    const std::string line =
        std::string("MainQueueEventfd: ") + what + ": " + std::strerror(error) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

} // namespace

MainQueueEventfd::MainQueueEventfd(sd_event* loop)
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wakeFd_)
        fatal("eventfd", errno);
    sd_event_source* source = nullptr;
    int r = sd_event_add_io(loop, &source, wakeFd_.get(), EPOLLIN, &onWake, this);
    if (r < 0)
        fatal("sd_event_add_io", -r);
    wakeSource_.reset(source);
    sd_event_source_set_description(source, "main-queue-wake");

    // Armed only while work waits; off until the first post.
    r = sd_event_add_time(loop, &source, CLOCK_MONOTONIC, 0, 1, &onDeadline, this);
    if (r < 0)
        fatal("sd_event_add_time", -r);
    timeSource_.reset(source);
    sd_event_source_set_description(source, "main-queue-deadline");
    sd_event_source_set_enabled(source, SD_EVENT_OFF);
}

MainQueueEventfd::~MainQueueEventfd() {
    discardWork();
}

void MainQueueEventfd::post(dispatch::Time deadline, OnceClosure work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        items_.emplace(Key{deadline, nextSequence_++}, std::move(work));
        // The loop only needs a nudge when this item is due before the
        // deadline the time source is armed for.
        if (deadline < armedFor_) {
            armedFor_ = deadline;
            wake = true;
        }
    }
    if (wake) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
        (void)ignored; // a full counter already means "wake up"
    }
}

void MainQueueEventfd::discardWork() {
    // Outside the lock, since releasing a closure may post again.
    std::map<Key, OnceClosure> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(items_);
    }
}

int MainQueueEventfd::onWake(sd_event_source*, int fd, std::uint32_t, void* userdata) {
    std::uint64_t count;
    ssize_t ignored = ::read(fd, &count, sizeof count);
    (void)ignored;
    static_cast<MainQueueEventfd*>(userdata)->runDue();
    return 0;
}

int MainQueueEventfd::onDeadline(sd_event_source*, std::uint64_t, void* userdata) {
    static_cast<MainQueueEventfd*>(userdata)->runDue();
    return 0;
}

// Runs what is due now, in order. Work that becomes due while this runs
// (posted by the work itself) waits for the next round, so that other sources
// get their turn.
void MainQueueEventfd::runDue() {
    const dispatch::Time now = monotonicNow();
    std::size_t budget = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end() && it->first.first <= now; ++it)
            ++budget;
    }
    for (; budget > 0; --budget) {
        OnceClosure work;
        {
            std::lock_guard lock(mutex_);
            auto first = items_.begin();
            if (first == items_.end() || first->first.first > now)
                break;
            work = std::move(first->second);
            items_.erase(first);
        }
        std::move(work)();
    }
    rearm();
}

// Arms the time source for the earliest deadline.
void MainQueueEventfd::rearm() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        armedFor_ = dispatch::Time::max();
        sd_event_source_set_enabled(timeSource_.get(), SD_EVENT_OFF);
        return;
    }
    armedFor_ = items_.begin()->first.first;
    sd_event_source_set_time(timeSource_.get(), deadlineUsec(armedFor_));
    sd_event_source_set_enabled(timeSource_.get(), SD_EVENT_ONESHOT);
}

} // namespace platform::linux_backend
