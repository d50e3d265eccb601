// The simulated environment: a virtual clock with one queue ordered by
// (deadline, posting order), timers and file watches that tests drive, and
// recorders for everything that leaves the process.
//
// Timer and watch backends share only small state objects with the
// environment, so that destroying a backend (even after the environment is
// gone, or from inside its own tick or report) is always safe.
#include "platform/sim/SimulatedEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace platform::sim {

namespace {

using Key = std::pair<dispatch::Time, std::uint64_t>; // deadline, posting order
using Queue = std::map<Key, OnceClosure>;

// Shared by three holders: the environment's timers list (strongly), the backend (strongly) and
// each queued tick (weakly). The list keeps every state for as long as the environment lives, so
// timers() still reports a timer whose backend is gone, then with record.active false.
struct TimerState {
    SimulatedEnvironment::TimerRecord record;
    RepeatingClosure tick;
    // The queue key of the pending tick, kept so that the backend's destructor can erase it; empty
    // while the tick runs and after the backend is destroyed.
    std::optional<Key> queued; // the next tick in the queue
};

// Held by the environment's watches list and by the backend. The backend's destructor turns it
// inactive and drops the report; the list entry stays until the next watchDescriptor call prunes
// it.
struct WatchState {
    int descriptor;
    unsigned long mask;
    RepeatingCallback<void(unsigned long)> report;
    bool active = true;
};

class SimulatedTimerBackend final : public TimerBackend {
  public:
    SimulatedTimerBackend(std::shared_ptr<TimerState> state, std::weak_ptr<Queue> queue)
        : state_(std::move(state)), queue_(std::move(queue)) {}
    // Clearing the tick releases whatever the closure captured even though the state lives on in
    // the timers list. The queue is only locked, never owned, so a backend that outlives the
    // environment erases nothing.
    ~SimulatedTimerBackend() override {
        state_->record.active = false;
        state_->tick = nullptr;
        if (auto queue = queue_.lock(); queue && state_->queued)
            queue->erase(*state_->queued);
        state_->queued.reset();
    }
    void setTolerance(dispatch::Time tolerance) override { state_->record.tolerance = tolerance; }

  private:
    std::shared_ptr<TimerState> state_;
    // Weak because the environment, and its queue with it, may be destroyed before the backend.
    std::weak_ptr<Queue> queue_;
};

class SimulatedWatchBackend final : public dispatch::FileWatchBackend {
  public:
    explicit SimulatedWatchBackend(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
    ~SimulatedWatchBackend() override {
        state_->active = false;
        state_->report = nullptr;
    }

  private:
    std::shared_ptr<WatchState> state_;
};

} // namespace

// The queue sits behind a shared_ptr only so timer backends can watch it weakly. nextSequence
// breaks ties between equal deadlines: two posts for deadline 5 get keys (5,0) and (5,1) and run
// in posting order.
struct SimulatedEnvironment::Impl {
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::uint64_t nextSequence = 0;
    bool running = false;
    std::vector<std::shared_ptr<TimerState>> timers;
    std::vector<std::shared_ptr<WatchState>> watches;

    Key enqueue(dispatch::Time deadline, OnceClosure work) {
        Key key{deadline, nextSequence++};
        queue->emplace(key, std::move(work));
        return key;
    }

    // Queues the next tick of `state`, one interval after `from`.
    void scheduleTick(SimulatedEnvironment& environment, const std::shared_ptr<TimerState>& state,
                      dispatch::Time from) {
        // The tick holds the state weakly and checks record.active, so a tick whose backend has
        // gone does nothing even if it is still queued.
        std::weak_ptr<TimerState> weak = state;
        state->queued = enqueue(from + state->record.interval, [&environment, weak] {
            auto state = weak.lock();
            if (!state || !state->record.active)
                return;
            state->queued.reset();
            // The next tick is queued before this one runs. If the tick destroys its backend, the
            // destructor then finds the new key in `queued` and erases it. Because now() equals
            // this tick's deadline, interval 10 gives ticks at 10, 20, 30 with no drift.
            if (state->record.repeats)
                environment.impl_->scheduleTick(environment, state, environment.now());
            // A copy: the tick may destroy the timer's backend, which drops the original.
            RepeatingClosure tick = state->tick;
            if (tick)
                tick();
        });
    }
};

SimulatedEnvironment::SimulatedEnvironment()
    : impl_(std::make_unique<Impl>()), center_(std::make_shared<SimulatedNotificationCenter>()) {
}

SimulatedEnvironment::~SimulatedEnvironment() {
    // Completions the test never answered end with the simulated process. They
    // often hold their requester, which holds the center: a cycle that would
    // otherwise outlive the test.
    center_->authorizationRequests().clear();
    // Clearing these drops the completions, and with them the captures that would keep the cycle
    // alive.
    center_->addRequests().clear();
    openRequests_.clear();
    // Queued work may own objects whose destruction posts more work; empty the
    // queue step by step so that nothing is added to a map being destroyed.
    while (!impl_->queue->empty()) {
        // The pending work is moved out and the live queue emptied before destruction. Anything
        // the destroyed closures post lands in the empty queue, and the loop clears it on its next
        // round until nothing more is posted.
        Queue pending = std::move(*impl_->queue);
        impl_->queue->clear();
        pending.clear();
    }
}

// ---------------------------------------------------------------------------
// Clock and queue

void SimulatedEnvironment::runFor(std::chrono::nanoseconds duration) {
    // Once exit() has been called, the clock and the queue stand still.
    if (exitStatus_)
        return;
    if (impl_->running)
        throw std::logic_error("SimulatedEnvironment::runFor called from work it runs");
    impl_->running = true;
    // A negative duration counts as zero, so the clock never goes backwards.
    const dispatch::Time end = now_ + std::max(duration, std::chrono::nanoseconds(0));
    try {
        Queue& queue = *impl_->queue;
        // Work posted while the loop runs is picked up in the same call if its deadline is at or
        // before `end`, including work posted for now.
        while (!queue.empty() && queue.begin()->first.first <= end) {
            // The node is taken out before it runs, so work that posts to or erases from the queue
            // never touches the closure being called.
            auto node = queue.extract(queue.begin());
            // Work posted with a deadline already past runs at the current time rather than moving
            // the clock back.
            now_ = std::max(now_, node.key().first);
            ++workRun_;
            std::move(node.mapped())();
        }
    } catch (const SimulatedExit& exited) {
        // now_ stays at the time of the work that exited; it is not moved on to `end`.
        exitStatus_ = exited.status;
        impl_->running = false;
        return;
    } catch (...) {
        impl_->running = false;
        throw;
    }
    impl_->running = false;
    // The clock reaches `end` even when the queue ran dry earlier. For example, from 0 a
    // runFor(10ms) with work at 3ms runs it at 3ms and ends at 10ms.
    now_ = end;
}

// Queued timer ticks count as work too, so a live repeating timer always keeps this at least 1.
std::size_t SimulatedEnvironment::pendingWork() const {
    return impl_->queue->size();
}

void SimulatedEnvironment::runMainLoop(OnceClosure firstWork) {
    // The loop cannot block here: the first work is queued for now, and the
    // test drives the loop with runFor().
    post(now_, std::move(firstWork));
}

void SimulatedEnvironment::post(dispatch::Time deadline, OnceClosure work) {
    impl_->enqueue(deadline, std::move(work));
}

std::unique_ptr<TimerBackend>
SimulatedEnvironment::scheduleTimer(dispatch::Time interval, bool repeats, RepeatingClosure tick) {
    // A zero interval would repeat at one instant forever.
    interval = std::max(interval, dispatch::Time(1));
    auto state = std::make_shared<TimerState>();
    state->record = TimerRecord{interval, repeats, dispatch::Time(0), true};
    state->tick = std::move(tick);
    // Never removed from this list, so records of destroyed timers remain visible to tests.
    impl_->timers.push_back(state);
    // The first tick falls one interval after the current simulated time.
    impl_->scheduleTick(*this, state, now_);
    return std::make_unique<SimulatedTimerBackend>(state, impl_->queue);
}

std::vector<SimulatedEnvironment::TimerRecord> SimulatedEnvironment::timers() const {
    std::vector<TimerRecord> records;
    for (const auto& state : impl_->timers)
        records.push_back(state->record);
    return records;
}

// ---------------------------------------------------------------------------
// File watches

int SimulatedEnvironment::openForEvents(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    // A missing path fails as -1. Otherwise the caller gets a real descriptor it can close, but
    // events on it come only from triggerFileEvent.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::unique_ptr<dispatch::FileWatchBackend>
SimulatedEnvironment::watchDescriptor(int descriptor, unsigned long mask,
                                      RepeatingCallback<void(unsigned long)> report) {
    auto state = std::make_shared<WatchState>(WatchState{descriptor, mask, std::move(report)});
    // Watches ended since the last call are pruned here.
    std::erase_if(impl_->watches, [](const auto& watch) { return !watch->active; });
    impl_->watches.push_back(state);
    return std::make_unique<SimulatedWatchBackend>(state);
}

std::map<int, unsigned long> SimulatedEnvironment::fileWatches() const {
    std::map<int, unsigned long> watches;
    // Masks of several watches on one descriptor are combined: masks 0x1 and 0x4 on descriptor 7
    // give {7: 0x5}.
    for (const auto& watch : impl_->watches)
        if (watch->active)
            watches[watch->descriptor] |= watch->mask;
    return watches;
}

namespace {
// Runs the reports of `watches` (a snapshot: a report may add or end watches).
void reportTo(const std::vector<std::shared_ptr<WatchState>>& watches, unsigned long events) {
    for (const auto& watch : watches) {
        // Each watch receives only the bits of its own mask, and a watch with none of them is not
        // called.
        const unsigned long reported = events & watch->mask;
        if (!watch->active || reported == 0)
            continue;
        auto report = watch->report; // the report may end its own watch
        if (report)
            report(reported);
    }
}
} // namespace

void SimulatedEnvironment::triggerFileEvent(int descriptor, unsigned long events) {
    // A snapshot: a watch added by a report is not reported this time, and one ended by a report
    // is skipped by the active check.
    std::vector<std::shared_ptr<WatchState>> matching;
    for (const auto& watch : impl_->watches)
        if (watch->active && watch->descriptor == descriptor)
            matching.push_back(watch);
    reportTo(matching, events);
}

void SimulatedEnvironment::triggerFileEventOnAllWatches(unsigned long events) {
    // Copied for the same reason as the snapshot in triggerFileEvent.
    reportTo(std::vector(impl_->watches), events);
}

// ---------------------------------------------------------------------------
// Bundles and preferences

void SimulatedEnvironment::setMainBundleURL(const URL& url) {
    mainBundleURL_ = url;
    // Dropping the cached bundle makes the next mainBundle() load from the new location.
    mainBundle_.reset();
}

std::shared_ptr<Bundle> SimulatedEnvironment::mainBundle() {
    if (!mainBundle_) {
        // Without a location set, the program lies in no bundle at all.
        const URL url = mainBundleURL_.value_or(URL::fileURLWithPath("/nonexistent/Simulated.app"));
        mainBundle_ = Bundle::bundleWithURL(url);
        // When no bundle can be loaded, an empty-info bundle at that URL stands in, so callers
        // always get a bundle.
        if (!mainBundle_)
            mainBundle_ = std::make_shared<Bundle>(url, PropertyList::Dictionary{});
    }
    return mainBundle_;
}

void SimulatedEnvironment::setPreferencesDirectory(std::optional<std::filesystem::path> directory) {
    preferencesDirectory_ = std::move(directory);
}

std::optional<std::filesystem::path> SimulatedEnvironment::preferencesDirectory() {
    // Counted so tests can see how often the preferences location was asked for.
    ++preferencesRequests_;
    return preferencesDirectory_;
}

// ---------------------------------------------------------------------------
// The world outside

void SimulatedEnvironment::openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                                    const WorkspaceOpenConfiguration& configuration,
                                    Workspace::OpenCompletion completion) {
    // The completion waits here until the test answers it or the environment is destroyed.
    openRequests_.push_back(
        OpenRequest{urls, applicationURL, configuration, std::move(completion)});
}

void SimulatedEnvironment::setRunningApplications(std::vector<RunningApplication> apps) {
    running_ = std::move(apps);
}

std::vector<RunningApplication>
SimulatedEnvironment::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    ++runningQueries_;
    std::vector<RunningApplication> found;
    // An application without a bundle identifier never matches.
    for (const auto& app : running_)
        if (app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier)
            found.push_back(app);
    return found;
}

std::unique_ptr<Task> SimulatedEnvironment::launchTask(const Task::Configuration& configuration,
                                                       Task::TerminationHandler,
                                                       std::optional<Error>& error) {
    // Every launch fails, and the termination handler is dropped without being called.
    error = Error::posix(ENOEXEC, "cannot start " + configuration.executableURL.path() +
                                      ": no process is started in the simulated environment");
    return nullptr;
}

void SimulatedEnvironment::log(std::string_view line) {
    log_.emplace_back(line);
}

void SimulatedEnvironment::exit(int status) {
    exitStatus_ = status;
    // Throwing unwinds the running work out of runFor, which records the status and stops. Outside
    // runFor the exception reaches the caller.
    throw SimulatedExit{status};
}

// ---------------------------------------------------------------------------
// Notification center

void SimulatedNotificationCenter::requestAuthorizationWithOptions(
    std::uint64_t options, AuthorizationCompletion completion) {
    authorizationRequests_.push_back(AuthorizationRequest{options, std::move(completion)});
}

void SimulatedNotificationCenter::addNotificationRequest(NotificationRequest request,
                                                         AddCompletion completion) {
    addRequests_.push_back(AddRequest{std::move(request), std::move(completion)});
}

namespace {
template <typename Requests>
std::size_t oldestUnanswered(const Requests& requests, const char* what) {
    // The oldest request whose completion has not been taken out; throws when every request has
    // been answered.
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].completion)
            return i;
    throw std::logic_error(std::string("no unanswered ") + what + " request");
}

template <typename Requests>
auto takeCompletion(Requests& requests, std::size_t index, const char* what) {
    if (index >= requests.size() || !requests[index].completion)
        throw std::logic_error(std::string("no unanswered ") + what + " request at that index");
    // Taken out first: the completion may add requests, moving the vector.
    return std::move(requests[index].completion);
}
} // namespace

void SimulatedNotificationCenter::answerAuthorization(bool granted, std::optional<Error> error) {
    answerAuthorization(oldestUnanswered(authorizationRequests_, "authorization"), granted,
                        std::move(error));
}

void SimulatedNotificationCenter::answerAuthorization(std::size_t index, bool granted,
                                                      std::optional<Error> error) {
    auto completion = takeCompletion(authorizationRequests_, index, "authorization");
    std::move(completion)(granted, std::move(error));
}

void SimulatedNotificationCenter::answerAdd(std::optional<Error> error) {
    answerAdd(oldestUnanswered(addRequests_, "add"), std::move(error));
}

void SimulatedNotificationCenter::answerAdd(std::size_t index, std::optional<Error> error) {
    auto completion = takeCompletion(addRequests_, index, "add");
    std::move(completion)(std::move(error));
}

// Returns how many times the delegate called its completion during this call, or 0 without a
// delegate. The counter is shared so that a completion called later still writes to live memory.
int SimulatedNotificationCenter::deliverResponse(const NotificationResponse& response) {
    auto delegate = this->delegate();
    if (!delegate)
        return 0;
    auto calls = std::make_shared<int>(0);
    delegate->didReceiveNotificationResponse(*this, response, [calls] { ++*calls; });
    return *calls;
}

std::optional<std::uint64_t>
SimulatedNotificationCenter::deliverWillPresent(const Notification& notification) {
    auto delegate = this->delegate();
    if (!delegate)
        return std::nullopt;
    auto answer = std::make_shared<std::optional<std::uint64_t>>();
    delegate->willPresentNotification(*this, notification,
                                      [answer](std::uint64_t options) { *answer = options; });
    // Stays nullopt unless the delegate answers within this call.
    return *answer;
}

// ---------------------------------------------------------------------------
// Darwin notify center

void SimulatedDarwinNotifyCenter::addObserver(const void* observer, Callback callback,
                                              const std::string& name, const void* object,
                                              NotificationSuspensionBehavior behavior) {
    observers_.push_back(Observer{observer, callback, name, object, behavior});
}

void SimulatedDarwinNotifyCenter::postNotification(const std::string& name) {
    postNotification(name, nullptr, nullptr);
}

void SimulatedDarwinNotifyCenter::postNotification(const std::string& name, const void* object,
                                                   const void* userInfo) {
    // A snapshot: an observer may register more observers while it runs.
    const std::vector<Observer> observers = observers_;
    // Observers are matched on name alone; the posted object plays no part in the match.
    for (const auto& entry : observers)
        if (entry.name == name && entry.callback)
            entry.callback(this, const_cast<void*>(entry.observer), name, object, userInfo);
}

} // namespace platform::sim
