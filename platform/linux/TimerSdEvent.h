// A repeating or one-shot timer as an sd-event time source. Its tolerance
// becomes the source's accuracy, so the loop may fire it that much late and
// combine wake-ups.
//
// Ownership: owned by the platform Timer that asked the environment for it;
// destroying it stops the ticks. The loop must outlive it.
// Thread-safety: the loop's thread only.
#pragma once

#include "platform/Environment.h"
#include "platform/linux/SdEventPointers.h"

#include <cstdint>

namespace platform::linux_backend {

class TimerSdEvent final : public TimerBackend {
  public:
    TimerSdEvent(sd_event* loop, dispatch::Time interval, bool repeats, RepeatingClosure tick);
    ~TimerSdEvent() override;
    void setTolerance(dispatch::Time tolerance) override;
    // The time source's accuracy in microseconds (how late it may fire); for tests.
    std::uint64_t accuracyMicroseconds() const;

  private:
    static int onTime(sd_event_source* source, std::uint64_t usec, void* userdata);

    SdEventSourcePtr source_;
    std::uint64_t intervalUsec_;
    bool repeats_;
    RepeatingClosure tick_;
};

} // namespace platform::linux_backend
