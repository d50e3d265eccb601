// The one interface through which the platform layer reaches what is
// process-wide: the main run loop and its clock, the main bundle's location,
// the notification center, the workspace, running applications, Darwin
// notifications, short-lived child processes (tasks), the log and exit.
//
// Exactly one environment is installed at a time: the Linux one in main, a
// simulated one in unit tests. The installer owns it and keeps it alive while
// it is installed. Everything that only reads files (bundles, property lists,
// preferences) is common code and calls the environment only for locations.
//
// Thread-safety: post() may be called from any thread; everything else is
// called on the main thread.
#pragma once

#include "platform/AppKit.h"
#include "platform/Callback.h"
#include "platform/DarwinNotify.h"
#include "platform/Dispatch.h"
#include "platform/Foundation.h"
#include "platform/Task.h"
#include "platform/UserNotifications.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A timer registered with the run loop; destroying it stops the ticks.
class TimerBackend {
  public:
    virtual ~TimerBackend() = default;
    virtual void setTolerance(dispatch::Time tolerance) = 0;
};

class Environment {
  public:
    virtual ~Environment() = default;

    // Run loop and main queue.
    virtual void runMainLoop(OnceClosure firstWork) = 0;
    virtual dispatch::Time now() = 0;
    // Runs `work` on the main thread once `deadline` has passed; from any thread.
    virtual void post(dispatch::Time deadline, OnceClosure work) = 0;
    // Calls `tick` on the main thread every `interval`, first one interval from now.
    virtual std::unique_ptr<TimerBackend> scheduleTimer(dispatch::Time interval, bool repeats,
                                                        RepeatingClosure tick) = 0;
    // Reports events of the file behind `descriptor`, as vnode event flags
    // limited to `mask`, on the main thread.
    virtual std::unique_ptr<dispatch::FileWatchBackend>
    watchDescriptor(int descriptor, unsigned long mask,
                    RepeatingCallback<void(unsigned long events)> report) = 0;
    // Opens `path` only to watch it for events (no data is read through it):
    // a close-on-exec descriptor, or a negative number on failure, which
    // includes a file that this environment could not watch.
    virtual int openForEvents(const std::string& path) = 0;

    // Bundles and preferences.
    virtual std::shared_ptr<Bundle> mainBundle() = 0;
    // Where preference suites live; nullopt when there is no such place.
    virtual std::optional<std::filesystem::path> preferencesDirectory() = 0;

    // Notifications, workspace, running applications.
    virtual std::shared_ptr<UserNotificationCenter> notificationCenter() = 0;
    virtual void openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                          const WorkspaceOpenConfiguration& configuration,
                          Workspace::OpenCompletion completion) = 0;
    virtual std::vector<RunningApplication>
    runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) = 0;
    virtual DarwinNotifyCenter& darwinNotifyCenter() = 0;

    // Child processes (Task.h); nullptr with `error` set when it cannot start.
    virtual std::unique_ptr<Task> launchTask(const Task::Configuration& configuration,
                                             Task::TerminationHandler terminationHandler,
                                             std::optional<Error>& error) = 0;

    // Log and process end.
    virtual void log(std::string_view line) = 0;
    [[noreturn]] virtual void exit(int status) = 0;

    // The timers scheduled on this environment's run loop: the run loop holds
    // each one until it is invalidated, as the platform's run loop does, so
    // that whoever made a timer may let go of it without stopping it.
    void holdTimer(std::shared_ptr<Timer> timer) { scheduledTimers_.insert(std::move(timer)); }
    void releaseTimer(const std::shared_ptr<Timer>& timer) { scheduledTimers_.erase(timer); }
    // Lets go of every timer; called while the environment is still
    // installed, so that whatever their blocks own can reach it while going.
    void releaseScheduledTimers();

  private:
    std::set<std::shared_ptr<Timer>> scheduledTimers_;
};

// The installed environment; aborts with a message when none is installed.
Environment& env();

// Installs an environment for the lifetime of this object, and puts back the
// one it replaced (if any) when it goes, after releasing the timers of its own.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(Environment& environment);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    Environment& installed_;
    Environment* previous_;
};

} // namespace platform
