// The current notification center comes from the installed environment.
#include "platform/UserNotifications.h"

#include "platform/Environment.h"

namespace platform {

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::currentNotificationCenter() {
    return env().notificationCenter();
}

} // namespace platform
