// The Darwin notify center comes from the installed environment.
#include "platform/DarwinNotify.h"

#include "platform/Environment.h"

namespace platform {

DarwinNotifyCenter* NotificationCenterGetDarwinNotifyCenter() {
    return &env().darwinNotifyCenter();
}

} // namespace platform
