// Owning pointers for sd-bus objects: destroying one drops our reference; for
// a slot that cancels its callback, and for a connection of our own it
// flushes what is still queued and closes it.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace platform::linux_backend {

struct BusRelease {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusRelease>;

struct SlotRelease {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotRelease>;

struct MessageRelease {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageRelease>;

} // namespace platform::linux_backend
