// A simulated environment for deterministic tests.
//
// The virtual clock and the main queue are one object: work runs in deadline
// order, equal deadlines in posting order, and only inside runFor(), which
// advances the clock through every deadline up to its end, at once. There is
// no "run until idle": a repeating timer would never let it end.
//
// The test plays the world: it triggers file events, answers (or withholds)
// notification-center and workspace completions, sets the running
// applications, posts Darwin notifications and reads the recorded log lines.
// No child process is ever started: launching a task fails with an error
// (tests of the engine install fetchers of their own).
// exit() ends the simulated process by throwing SimulatedExit; runFor()
// catches it, records the status and runs nothing more afterwards. Code that
// a test calls directly may let SimulatedExit through to the test.
//
// Bundles, property lists and preferences are the real common code, read from
// real (temporary) directories.
//
// Thread-safety: single-threaded; everything runs on the test's thread, and
// post() from another thread is not supported.
#pragma once

#include "platform/Environment.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

struct SimulatedExit {
    int status;
};

class SimulatedNotificationCenter final : public UserNotificationCenter {
  public:
    struct AuthorizationRequest {
        std::uint64_t options;
        AuthorizationCompletion completion; // empty once answered
    };
    struct AddRequest {
        NotificationRequest request;
        AddCompletion completion; // empty once answered
    };

    void requestAuthorizationWithOptions(std::uint64_t options,
                                         AuthorizationCompletion completion) override;
    void addNotificationRequest(NotificationRequest request, AddCompletion completion) override;

    std::vector<AuthorizationRequest>& authorizationRequests() { return authorizationRequests_; }
    std::vector<AddRequest>& addRequests() { return addRequests_; }

    // Answers authorization request `index` (default: the oldest unanswered).
    void answerAuthorization(bool granted, std::optional<Error> error = std::nullopt);
    void answerAuthorization(std::size_t index, bool granted, std::optional<Error> error);
    // Answers add request `index` (default: the oldest unanswered).
    void answerAdd(std::optional<Error> error = std::nullopt);
    void answerAdd(std::size_t index, std::optional<Error> error);

    // Hands a response to the delegate, as a click would. Returns how many
    // times the delegate called the completion before returning.
    int deliverResponse(const NotificationResponse& response);
    // Asks the delegate how to present `notification`; returns the options it
    // answered with, or nullopt when it did not call the completion before returning.
    std::optional<std::uint64_t> deliverWillPresent(const Notification& notification);

  private:
    std::vector<AuthorizationRequest> authorizationRequests_;
    std::vector<AddRequest> addRequests_;
};

class SimulatedDarwinNotifyCenter final : public DarwinNotifyCenter {
  public:
    struct Observer {
        const void* observer;
        Callback callback;
        std::string name;
        const void* object;
        NotificationSuspensionBehavior behavior;
    };
    void addObserver(const void* observer, Callback callback, const std::string& name,
                     const void* object, NotificationSuspensionBehavior behavior) override;
    // Calls every observer registered for `name`, at once.
    void postNotification(const std::string& name) override;
    // The same, handing `object` and `userInfo` to the callbacks.
    void postNotification(const std::string& name, const void* object, const void* userInfo);
    const std::vector<Observer>& observers() const { return observers_; }

  private:
    std::vector<Observer> observers_;
};

class SimulatedEnvironment final : public Environment {
  public:
    struct TimerRecord {
        dispatch::Time interval;
        bool repeats;
        dispatch::Time tolerance;
        bool active; // false once its backend is destroyed
    };
    struct OpenRequest {
        std::vector<URL> urls;
        URL applicationURL;
        WorkspaceOpenConfiguration configuration;
        Workspace::OpenCompletion completion; // empty once answered
    };

    SimulatedEnvironment();
    ~SimulatedEnvironment() override;

    // Clock and queue.
    // Runs all work due within `duration` from now, in order, advancing the
    // clock to each deadline and finally to now + duration. Work that is posted
    // while running runs too when it falls due inside the window. Stops at once
    // when the simulated process exits.
    void runFor(std::chrono::nanoseconds duration);
    std::size_t pendingWork() const;
    // How many pieces of work the queue has run so far: its wake-ups.
    std::size_t workRun() const { return workRun_; }
    std::optional<int> exitStatus() const { return exitStatus_; }

    // Main bundle and preferences.
    void setMainBundleURL(const URL& url); // the bundle is read at its first use
    void setPreferencesDirectory(std::optional<std::filesystem::path> directory);
    // How often the preferences directory was asked for (once per suite open).
    int preferencesDirectoryRequests() const { return preferencesRequests_; }

    // Timers and file watches.
    std::vector<TimerRecord> timers() const;
    // The descriptors watched now, with their masks.
    std::map<int, unsigned long> fileWatches() const;
    // Reports `events` (vnode flags) on every active watch of `descriptor`,
    // limited to the watch's mask, by running the watch's report at once.
    void triggerFileEvent(int descriptor, unsigned long events);
    // The same on every active watch.
    void triggerFileEventOnAllWatches(unsigned long events);

    // The world outside.
    SimulatedNotificationCenter& notifications() { return *center_; }
    SimulatedDarwinNotifyCenter& darwin() { return darwin_; }
    void setRunningApplications(std::vector<RunningApplication> apps);
    int runningApplicationQueries() const { return runningQueries_; }
    std::vector<OpenRequest>& openRequests() { return openRequests_; }
    const std::vector<std::string>& logLines() const { return log_; }
    void clearLog() { log_.clear(); }

    // Environment. runMainLoop() cannot block here: it queues `firstWork` for
    // now and returns, and the test drives the loop with runFor().
    void runMainLoop(OnceClosure firstWork) override;
    dispatch::Time now() override { return now_; }
    void post(dispatch::Time deadline, OnceClosure work) override;
    std::unique_ptr<TimerBackend> scheduleTimer(dispatch::Time interval, bool repeats,
                                                RepeatingClosure tick) override;
    std::unique_ptr<dispatch::FileWatchBackend>
    watchDescriptor(int descriptor, unsigned long mask,
                    RepeatingCallback<void(unsigned long)> report) override;
    // A real descriptor (of /dev/null) when something lies at `path`, so that
    // descriptors stay distinct; -1 like a failed open when nothing does.
    int openForEvents(const std::string& path) override;
    std::shared_ptr<Bundle> mainBundle() override;
    std::optional<std::filesystem::path> preferencesDirectory() override;
    std::shared_ptr<UserNotificationCenter> notificationCenter() override { return center_; }
    void openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                  const WorkspaceOpenConfiguration& configuration,
                  Workspace::OpenCompletion completion) override;
    std::vector<RunningApplication>
    runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) override;
    DarwinNotifyCenter& darwinNotifyCenter() override { return darwin_; }
    std::unique_ptr<Task> launchTask(const Task::Configuration& configuration,
                                     Task::TerminationHandler terminationHandler,
                                     std::optional<Error>& error) override;
    void log(std::string_view line) override;
    [[noreturn]] void exit(int status) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    dispatch::Time now_{std::chrono::hours(1)};
    std::optional<int> exitStatus_;
    std::size_t workRun_ = 0;
    std::optional<URL> mainBundleURL_;
    std::shared_ptr<Bundle> mainBundle_;
    std::optional<std::filesystem::path> preferencesDirectory_;
    int preferencesRequests_ = 0;
    std::shared_ptr<SimulatedNotificationCenter> center_;
    SimulatedDarwinNotifyCenter darwin_;
    std::vector<RunningApplication> running_;
    int runningQueries_ = 0;
    std::vector<OpenRequest> openRequests_;
    std::vector<std::string> log_;
};

} // namespace platform::sim
