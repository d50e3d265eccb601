// System-wide named notifications without payload, between programs of one
// user session. An observer is registered with a plain function and an opaque
// pointer that the center does not own.
//
// Thread-safety: register and post on the main thread; callbacks run on the
// main thread.
#pragma once

#include <string>

namespace platform {

enum class NotificationSuspensionBehavior : long {
    Drop = 1,
    Coalesce = 2,
    Hold = 3,
    DeliverImmediately = 4,
};

class DarwinNotifyCenter {
  public:
    using Callback = void (*)(DarwinNotifyCenter* center, void* observer, const std::string& name,
                              const void* object, const void* userInfo);

    virtual ~DarwinNotifyCenter() = default;
    // Registers `callback` for `name`; never removed here. Reports nothing on
    // failure (no session bus): the callback then simply never runs.
    virtual void addObserver(const void* observer, Callback callback, const std::string& name,
                             const void* object, NotificationSuspensionBehavior behavior) = 0;
    // Posts `name` to every observer in the session, this program included.
    virtual void postNotification(const std::string& name) = 0;
};

// The session's center (from the installed environment).
DarwinNotifyCenter* NotificationCenterGetDarwinNotifyCenter();

} // namespace platform
