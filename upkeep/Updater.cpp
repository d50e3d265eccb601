#include "upkeep/Updater.h"

#include "platform/Dispatch.h"
#include "platform/URL.h"
#include "upkeep/Feed.h"
#include "upkeep/FeedFetcher.h"

#include <cmath>
#include <utility>

namespace upkeep {

namespace {

constexpr double FirstCheckDelay = 5;                   // seconds after start (or after permission)
constexpr double ResetDelay = 1;                        // seconds before a reset takes effect
constexpr double MinimumInterval = 60;                  // the shortest interval the timer is given
constexpr double MaximumInterval = 10 * 365.25 * 86400; // ten years

// The interval the queue can be given for `seconds`, or `previous` when
// `seconds` says nothing (NaN).
double schedulableInterval(double seconds, double previous) {
    if (std::isnan(seconds))
        return previous;
    if (seconds < MinimumInterval)
        return MinimumInterval;
    if (seconds > MaximumInterval) // also +infinity
        return MaximumInterval;
    return seconds;
}

platform::Error configurationError(ErrorCode code, std::string description) {
    return platform::Error::withDescription(ErrorDomain, code, std::move(description));
}

// The factory a test installed; empty otherwise.
Updater::Factory& testFactory() {
    static Updater::Factory factory;
    return factory;
}

} // namespace

struct Updater::State : std::enable_shared_from_this<Updater::State> {
    // Ends the check in flight when it is destroyed: after the reply or
    // acknowledgement it was handed out with has run, or when whoever held that
    // reply dropped it uncalled. So a check always ends, and ends once.
    class CheckEnd {
      public:
        explicit CheckEnd(std::weak_ptr<State> state) : state_(std::move(state)) {}
        CheckEnd(CheckEnd&& other) noexcept : state_(std::exchange(other.state_, {})) {}
        CheckEnd& operator=(CheckEnd&&) = delete;
        CheckEnd(const CheckEnd&) = delete;
        ~CheckEnd() {
            if (auto state = state_.lock())
                state->checkFinished();
        }

      private:
        std::weak_ptr<State> state_;
    };

    Updater* owner = nullptr; // cleared when the Updater goes; the delegate is handed it
    std::shared_ptr<platform::Bundle> hostBundle;
    std::weak_ptr<UserDriver> userDriver;
    std::weak_ptr<UpdaterDelegate> delegate;
    std::shared_ptr<FeedFetcher> fetcher;

    bool started = false;
    std::optional<platform::URL> feedURL;
    std::string hostBuild;

    double interval = DefaultCheckInterval;      // as last set, reported back as is
    double timerInterval = DefaultCheckInterval; // what the schedule uses
    bool intervalSetByCaller = false;

    bool permissionSettled = false;
    bool automaticChecks = false;

    // Each schedule carries the generation it was made in; a newer schedule
    // (or the end of the updater) makes the older one do nothing.
    std::uint64_t generation = 0;
    bool checkInFlight = false;
    std::optional<platform::dispatch::Time> lastCheckMade;

    void setInterval(double seconds) {
        interval = seconds;
        timerInterval = schedulableInterval(seconds, timerInterval);
    }

    bool readConfiguration(std::optional<platform::Error>& error);
    void askPermission();
    void permissionAnswered(const PermissionResponse& response);

    void scheduleCheckAt(platform::dispatch::Time deadline);
    void scheduleNextCheck();
    void checkIsDue();
    void performCheck();
    void feedArrived(FetchResult result, CheckEnd end);
    void checkFinished();
};

bool Updater::State::readConfiguration(std::optional<platform::Error>& error) {
    if (!hostBundle) {
        error = configurationError(ErrorNoFeedURL, "There is no host bundle to check.");
        return false;
    }
    const std::string where = "The host bundle at " + hostBundle->bundlePath();

    const platform::PropertyList* feed = hostBundle->objectForInfoDictionaryKey(FeedURLKey);
    if (!feed || !feed->isString()) {
        error = configurationError(ErrorNoFeedURL,
                                   where + " names no feed (" + std::string(FeedURLKey) + ").");
        return false;
    }
    const std::string& feedText = *feed->string();
    const auto url = platform::URL::URLWithString(feedText);
    const std::string scheme = url ? url->scheme() : std::string();
    if (!url || (scheme != "https" && scheme != "http" && scheme != "file")) {
        error = configurationError(ErrorInvalidFeedURL, where + " names an unusable feed URL \"" +
                                                            feedText + "\" (" + FeedURLKey +
                                                            "): only https, http and file URLs "
                                                            "are read.");
        return false;
    }

    const platform::PropertyList* build = hostBundle->objectForInfoDictionaryKey("CFBundleVersion");
    if (!build || !build->isString()) {
        error = configurationError(ErrorNoHostBuild, where + " has no build (CFBundleVersion).");
        return false;
    }

    feedURL = *url;
    hostBuild = *build->string();
    if (!intervalSetByCaller) {
        const platform::PropertyList* configured =
            hostBundle->objectForInfoDictionaryKey(CheckIntervalKey);
        setInterval(configured && configured->isNumber() ? *configured->numberValue()
                                                         : DefaultCheckInterval);
    }
    return true;
}

void Updater::State::askPermission() {
    auto driver = userDriver.lock();
    if (!driver)
        return; // nobody to ask: automatic checks stay off
    driver->answerPermissionRequest(
        PermissionRequest{}, platform::bindWeak(weak_from_this(), &State::permissionAnswered));
}

void Updater::State::permissionAnswered(const PermissionResponse& response) {
    if (permissionSettled)
        return;
    permissionSettled = true;
    // The system profile is never sent, whatever the answer says.
    automaticChecks = response.automaticUpdateChecks;
    if (automaticChecks)
        scheduleCheckAt(platform::dispatch::time(platform::dispatch::now(), FirstCheckDelay));
}

void Updater::State::scheduleCheckAt(platform::dispatch::Time deadline) {
    const std::uint64_t scheduled = ++generation;
    platform::dispatch::mainQueue().after(deadline, [weak = weak_from_this(), scheduled] {
        auto state = weak.lock();
        if (!state || state->generation != scheduled)
            return;
        state->checkIsDue();
    });
}

// One interval after the last check made, or at once when none was made or
// that moment has passed.
void Updater::State::scheduleNextCheck() {
    const auto now = platform::dispatch::now();
    auto deadline = now;
    if (lastCheckMade) {
        const auto due = platform::dispatch::time(*lastCheckMade, timerInterval);
        if (due > now)
            deadline = due;
    }
    scheduleCheckAt(deadline);
}

void Updater::State::checkIsDue() {
    // A check in flight schedules the next one when it ends.
    if (!automaticChecks || checkInFlight)
        return;
    if (auto gate = delegate.lock(); gate && owner) {
        std::optional<platform::Error> refusal;
        if (!gate->mayPerformCheck(*owner, CheckKind::Scheduled, &refusal)) {
            // Skipped silently; it does not count as a check made.
            scheduleCheckAt(platform::dispatch::time(platform::dispatch::now(), timerInterval));
            return;
        }
        if (!owner)
            return; // the delegate let go of the updater while it was asked
    }
    performCheck();
}

void Updater::State::performCheck() {
    checkInFlight = true;
    ++generation; // nothing scheduled earlier may start a second check
    fetcher->fetch(*feedURL, [weak = weak_from_this(),
                              end = CheckEnd(weak_from_this())](FetchResult result) mutable {
        if (auto state = weak.lock())
            state->feedArrived(std::move(result), std::move(end));
    });
}

// Reports the outcome of a check to the user driver. `end` goes with the reply
// or acknowledgement handed out, so the check ends once the driver has
// answered (or dropped the answer); with nobody to report to, it ends here.
void Updater::State::feedArrived(FetchResult result, CheckEnd end) {
    const std::string url = feedURL->absoluteString();
    std::optional<platform::Error> failure = std::move(result.error);
    std::optional<UpdateItem> found;
    if (!failure && !result.body)
        failure = platform::Error::withDescription(ErrorDomain, ErrorFeedTransfer,
                                                   "The feed at " + url + " could not be read.");
    if (!failure) {
        FeedParseResult parsed = parseFeed(*result.body, url);
        if (parsed.error)
            failure = std::move(parsed.error);
        else
            found = newestItemNewerThan(parsed.items, hostBuild);
    }

    auto driver = userDriver.lock();
    if (!driver)
        return;
    if (failure) {
        driver->updaterFailed(*failure, [end = std::move(end)] {});
    } else if (found) {
        // Every answer leaves it at that: the engine installs nothing and
        // remembers no skipped build (the host application does that).
        driver->updateFound(*found, UserUpdateState{false},
                            [end = std::move(end)](UserUpdateChoice) {});
    } else {
        driver->updateNotFound(
            platform::Error::withDescription(ErrorDomain, ErrorNoUpdateFound,
                                             "You're up to date: no build newer than " + hostBuild +
                                                 " is available."),
            [end = std::move(end)] {});
    }
}

void Updater::State::checkFinished() {
    if (!checkInFlight)
        return;
    checkInFlight = false;
    lastCheckMade = platform::dispatch::now();
    scheduleNextCheck();
}

std::shared_ptr<Updater> Updater::make(std::shared_ptr<platform::Bundle> hostBundle,
                                       std::shared_ptr<platform::Bundle> applicationBundle,
                                       std::weak_ptr<UserDriver> userDriver,
                                       std::weak_ptr<UpdaterDelegate> delegate) {
    if (testFactory())
        return testFactory()(std::move(hostBundle), std::move(applicationBundle),
                             std::move(userDriver), std::move(delegate));
    return std::make_shared<Updater>(std::move(hostBundle), std::move(applicationBundle),
                                     std::move(userDriver), std::move(delegate));
}

void Updater::setFactoryForTesting(Factory factory) {
    testFactory() = std::move(factory);
}

Updater::Updater(std::shared_ptr<platform::Bundle> hostBundle,
                 std::shared_ptr<platform::Bundle> applicationBundle,
                 std::weak_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> delegate)
    : Updater(std::move(hostBundle), std::move(applicationBundle), std::move(userDriver),
              std::move(delegate), FeedFetcher::makeDefault()) {
}

Updater::Updater(std::shared_ptr<platform::Bundle> hostBundle,
                 std::shared_ptr<platform::Bundle> applicationBundle,
                 std::weak_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> delegate,
                 std::shared_ptr<FeedFetcher> fetcher)
    : state_(std::make_shared<State>()) {
    state_->owner = this;
    state_->hostBundle = std::move(hostBundle);
    // The engine installs nothing, so it never needs the application bundle.
    (void)applicationBundle;
    state_->userDriver = std::move(userDriver);
    state_->delegate = std::move(delegate);
    state_->fetcher = fetcher ? std::move(fetcher) : FeedFetcher::makeDefault();
}

Updater::~Updater() {
    state_->owner = nullptr;
}

bool Updater::startUpdater(std::optional<platform::Error>& error) {
    if (state_->started)
        return true;
    if (!state_->readConfiguration(error))
        return false;
    state_->started = true;
    state_->askPermission();
    return true;
}

double Updater::updateCheckInterval() const {
    return state_->interval;
}

void Updater::setUpdateCheckInterval(double seconds) {
    state_->intervalSetByCaller = true;
    state_->setInterval(seconds);
}

bool Updater::automaticallyChecksForUpdates() const {
    return state_->automaticChecks;
}

void Updater::resetUpdateCycleAfterShortDelay() {
    auto& state = *state_;
    if (!state.started)
        return;
    platform::dispatch::mainQueue().after(
        platform::dispatch::time(platform::dispatch::now(), ResetDelay),
        [weak = state.weak_from_this()] {
            auto state = weak.lock();
            if (!state || !state->automaticChecks || state->checkInFlight)
                return;
            state->scheduleNextCheck();
        });
}

} // namespace upkeep
