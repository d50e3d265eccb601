// The pieces of the Linux environment that speak to the session bus and to
// other processes, made by LinuxEnvironment and used only through it.
//
// Thread-safety: main thread only (the loop's thread).
#pragma once

#include "platform/AppKit.h"
#include "platform/DarwinNotify.h"
#include "platform/Error.h"
#include "platform/Task.h"
#include "platform/UserNotifications.h"
#include "platform/linux/SdBusPointers.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct sd_event sd_event;

namespace platform::linux_backend {

// The user's session bus attached to `loop`; holds the connection and the
// error that explains why there is none (no address, no socket).
class SessionBus {
  public:
    static std::shared_ptr<SessionBus> open(sd_event* loop);
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    sd_bus* bus() const { return bus_.get(); } // nullptr when not connected
    const std::optional<Error>& error() const { return error_; }

  private:
    SessionBus() = default;
    BusPtr bus_;
    std::optional<Error> error_;
};

// The activation token of the notification click being handled, when the
// notification service sent one: the notification center holds it here while
// it hands the click to its delegate, and the workspace gives it to the
// program it starts with a configuration that activates, so that the desktop
// brings that program to the front. Shared by the two; main thread only.
struct ActivationContext {
    std::optional<std::string> token;
};

// Notifications through org.freedesktop.Notifications on the session bus.
std::shared_ptr<UserNotificationCenter>
makeNotificationCenterDBus(std::shared_ptr<SessionBus> bus,
                           std::shared_ptr<ActivationContext> activation = nullptr);

// Darwin notifications as a broadcast signal on the session bus.
std::unique_ptr<DarwinNotifyCenter> makeDarwinNotifyCenterDBus(std::shared_ptr<SessionBus> bus);

// Running applications found by a scan of /proc.
std::vector<RunningApplication> runningApplicationsProc(std::string_view bundleIdentifier);

// Starts the application bundle's executable with the URLs as its arguments,
// detached, without a shell; with a configuration that activates, gives it
// the token `activation` holds. The completion runs later on the main queue
// and does not wait for the session bus. `loop` is used to reap the child;
// `bus` (may be null or unconnected) to move it into a scope of its own.
void openURLsSpawn(sd_event* loop, const std::shared_ptr<SessionBus>& bus,
                   const std::vector<URL>& urls, const URL& applicationURL,
                   const WorkspaceOpenConfiguration& configuration,
                   Workspace::OpenCompletion completion,
                   std::shared_ptr<const ActivationContext> activation = nullptr);

// Starts a task whose output and end `loop` watches (posix_spawn, sd-event).
std::unique_ptr<Task> launchTaskSpawn(sd_event* loop, const Task::Configuration& configuration,
                                      Task::TerminationHandler terminationHandler,
                                      std::optional<Error>& error);

} // namespace platform::linux_backend
