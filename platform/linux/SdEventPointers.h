// Owning pointers for sd-event objects: destroying one drops our reference;
// for an event source it also disables it, so its callback never runs again.
#pragma once

#include <systemd/sd-event.h>

#include <memory>

namespace platform::linux_backend {

struct SdEventRelease {
    void operator()(sd_event* loop) const { sd_event_unref(loop); }
    void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using SdEventPtr = std::unique_ptr<sd_event, SdEventRelease>;
using SdEventSourcePtr = std::unique_ptr<sd_event_source, SdEventRelease>;

} // namespace platform::linux_backend
