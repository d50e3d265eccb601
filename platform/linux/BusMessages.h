// What the messages the checker receives on the session bus carry, read with
// their types checked: the notification service's signals and its answer to
// Notify, the bus's answer to GetNameOwner, and the Darwin-notify Post
// signal. Anyone on the bus can send a signal, so each reader takes exactly
// the signature it expects and nothing else.
//
// Thread-safety: pure reads of one message; any thread.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::linux_backend {

// ActionInvoked and ActivationToken ("us"): a notification id and a text.
struct IdAndText {
    std::uint32_t id = 0;
    std::string text;
};
std::optional<IdAndText> readIdAndText(sd_bus_message* message);

// NotificationClosed ("uu"): the id of the closed notification.
std::optional<std::uint32_t> readClosedId(sd_bus_message* message);

// The answer to Notify: the new id ("u"), or what was wrong with the answer.
struct NotifyReply {
    std::optional<std::uint32_t> id;
    std::string problem; // "unexpected reply to Notify: want u, got ..." when no id
};
NotifyReply readNotifyReply(sd_bus_message* message);

// One string ("s"): the answer to GetNameOwner, the name in a Post signal.
std::optional<std::string> readString(sd_bus_message* message);

} // namespace platform::linux_backend
