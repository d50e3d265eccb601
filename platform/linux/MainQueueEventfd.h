// The main queue on the sd-event loop: work posted from any thread waits in a
// map ordered by deadline (equal deadlines in posting order); an eventfd wakes
// the loop when a post needs an earlier wake-up than the one armed, and one
// time source is armed for the earliest deadline.
//
// Ownership: owned by the Linux environment; its sources live on the loop
// given to the constructor, which must outlive it. Work not run by the time
// it goes is released unrun.
//
// Thread-safety: post() from any thread; everything else on the loop's thread.
#pragma once

#include "platform/Callback.h"
#include "platform/Dispatch.h"
#include "platform/UniqueFd.h"
#include "platform/linux/SdEventPointers.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace platform::linux_backend {

class MainQueueEventfd {
  public:
    // Ends the process with a message when the kernel refuses an eventfd or
    // the loop its sources: nothing can run without them.
    explicit MainQueueEventfd(sd_event* loop);
    ~MainQueueEventfd();
    MainQueueEventfd(const MainQueueEventfd&) = delete;
    MainQueueEventfd& operator=(const MainQueueEventfd&) = delete;

    void post(dispatch::Time deadline, OnceClosure work);
    // Releases every piece of work unrun.
    void discardWork();

  private:
    using Key = std::pair<dispatch::Time, std::uint64_t>; // deadline, posting order

    static int onWake(sd_event_source*, int fd, std::uint32_t, void* userdata);
    static int onDeadline(sd_event_source*, std::uint64_t, void* userdata);
    void runDue();
    void rearm();

    UniqueFd wakeFd_;
    SdEventSourcePtr wakeSource_;
    SdEventSourcePtr timeSource_;
    std::mutex mutex_;
    std::map<Key, OnceClosure> items_;
    std::uint64_t nextSequence_ = 0;
    dispatch::Time armedFor_ = dispatch::Time::max();
};

} // namespace platform::linux_backend
