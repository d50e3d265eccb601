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
#include "platform/linux/SdEventPointers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct sd_event sd_event;

namespace platform::linux_backend {

// The user's session bus attached to `loop`. The connection may close (the
// bus ended) or may never have been made (no bus yet): then it says so once
// in the log and connects again, at the next call of bus() and on a timer
// meanwhile (after 1 s, doubling up to 30 s), and says once more when it is
// connected. While connected it sets no timer: an idle loop is not woken.
// Calls in flight when the connection closes end with sd-bus's error.
class SessionBus {
  public:
    static std::shared_ptr<SessionBus> open(sd_event* loop);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The connection; when there is none, connects first. nullptr when that
    // fails too, or while a closed connection still fails its calls.
    sd_bus* bus();
    // Why there is no connection (no address, no socket, closed).
    const std::optional<Error>& error() const { return error_; }

    // Runs `connected` after each new connection from now on, for as long as
    // the returned handle is kept: a user adds there again the matches it
    // had on the connection that was lost. Not run for the connection that
    // exists when it is registered.
    using ConnectionWatch = std::shared_ptr<const std::function<void()>>;
    [[nodiscard]] ConnectionWatch watchConnections(std::function<void()> connected);

  private:
    explicit SessionBus(sd_event* loop) : loop_(loop) {}
    bool connect();
    void lost(Error reason);
    void scheduleRetry();
    static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*);
    static int onRetry(sd_event_source*, std::uint64_t, void* userdata);

    sd_event* loop_;
    // Declared before the slot that lives on it.
    BusPtr bus_;
    SlotPtr disconnected_;
    bool closed_ = false; // bus_ has closed and failed its calls
    bool logged_ = false; // the loss has been logged and the return not yet
    std::optional<Error> error_;
    SdEventSourcePtr retry_;
    std::chrono::seconds retryDelay_;
    std::vector<std::weak_ptr<const std::function<void()>>> watchers_;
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
