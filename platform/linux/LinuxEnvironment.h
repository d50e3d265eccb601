// The real environment on Linux: one sd-event loop on the main thread carries
// the main queue, timers and file watches; the main bundle is found from the
// path the program was started from; the log goes to standard error and
// syslog; the session bus (notifications, Darwin notifications, the scope of a
// program the workspace starts) is opened on first use.
//
// Ownership: main makes one with create() and keeps it alive for as long as it
// is installed (ScopedEnvironment). The environment owns its loop and every
// source on it; objects it hands out (timers, file watches, tasks) must be
// destroyed before it.
//
// Signals: the constructor blocks SIGCHLD in the calling thread, so that the
// workspace and tasks can reap the programs they start through the loop
// (sd-event child sources need SIGCHLD blocked in every thread). Make the
// environment before starting any other thread: threads inherit the mask. The
// destructor unblocks SIGCHLD again when it was not blocked before.
//
// Thread-safety: post() may be called from any thread, as long as the
// environment outlives the call. Everything else, stop() included, is for the
// thread that runs the loop (the main thread).
#pragma once

#include "platform/Environment.h"

#include "platform/linux/SdEventPointers.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::linux_backend {

struct ActivationContext;
class MainQueueEventfd;
class SessionBus;
class SystemLog;

class LinuxEnvironment final : public Environment {
  public:
    struct Options {
        // The executable the main bundle is found from; by default the path
        // the program was started from (startedExecutable()), read once, at
        // construction.
        std::optional<std::filesystem::path> executablePath;
    };

    // Fails only when the kernel refuses an event loop or an eventfd; the
    // process then ends with a message, since nothing can run without them.
    static std::unique_ptr<LinuxEnvironment> create(Options options = {});
    ~LinuxEnvironment() override;
    LinuxEnvironment(const LinuxEnvironment&) = delete;
    LinuxEnvironment& operator=(const LinuxEnvironment&) = delete;

    // Makes runMainLoop() return once the work in progress has finished. A
    // loop that has ended cannot run again: make a new environment.
    void stop(int code);
    sd_event* loop() const { return loop_.get(); }
    // The location the main bundle was found at, fixed at construction.
    const URL& mainBundleURL() const { return mainBundleURL_; }

    // Environment.
    void runMainLoop(OnceClosure firstWork) override;
    dispatch::Time now() override;
    void post(dispatch::Time deadline, OnceClosure work) override;
    std::unique_ptr<TimerBackend> scheduleTimer(dispatch::Time interval, bool repeats,
                                                RepeatingClosure tick) override;
    std::unique_ptr<dispatch::FileWatchBackend>
    watchDescriptor(int descriptor, unsigned long mask,
                    RepeatingCallback<void(unsigned long events)> report) override;
    int openForEvents(const std::string& path) override;
    std::shared_ptr<Bundle> mainBundle() override;
    std::optional<std::filesystem::path> preferencesDirectory() override;
    std::shared_ptr<UserNotificationCenter> notificationCenter() override;
    void openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                  const WorkspaceOpenConfiguration& configuration,
                  Workspace::OpenCompletion completion) override;
    std::vector<RunningApplication>
    runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) override;
    DarwinNotifyCenter& darwinNotifyCenter() override;
    std::unique_ptr<Task> launchTask(const Task::Configuration& configuration,
                                     Task::TerminationHandler terminationHandler,
                                     std::optional<Error>& error) override;
    void log(std::string_view line) override;
    [[noreturn]] void exit(int status) override;

  private:
    explicit LinuxEnvironment(Options options);
    const std::shared_ptr<SessionBus>& sessionBus();

    // Declared first so that it is released last: every source below lives on it.
    SdEventPtr loop_;
    bool restoreSigchld_ = false;
    std::unique_ptr<MainQueueEventfd> queue_;

    std::unique_ptr<SystemLog> log_;
    URL mainBundleURL_;
    std::shared_ptr<Bundle> mainBundle_;

    std::shared_ptr<SessionBus> bus_;
    std::shared_ptr<ActivationContext> activation_;
    std::shared_ptr<UserNotificationCenter> notificationCenter_;
    std::unique_ptr<DarwinNotifyCenter> darwinNotifyCenter_;
};

} // namespace platform::linux_backend
