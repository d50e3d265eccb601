/*
 * Drives the update engine for the host app from a checker bundle nested inside it, and exits once
 * the host on disk turns into another build. At launch it sets itself as the notification center's
 * delegate and starts watching the host's Info.plist. Only after it has confirmed the host's
 * identifier does it start the engine and bring the check interval in line with the shared
 * preferences. The presentation callbacks answer at once, mostly with dismissals, so the only
 * thing ever shown is one notification for a found build that was not skipped; clicking it opens
 * the host. File events and an hourly timer lead to exitIfReplaced, which compares the build on
 * disk with startedAs, captured at construction.
 */
#include "UpdateChecker/UpdateChecker.h"

#include "platform/System.h"

#include <cmath>
#include <utility>
#include <vector>

using platform::Bundle;
using platform::Error;
using platform::log;
using platform::OnceCallback;
using platform::OnceClosure;
using platform::PropertyList;
using platform::URL;
using platform::UserDefaults;

namespace tolvix {

namespace {

// The checker's own build, from its Info dictionary; absent unless a string.
std::optional<std::string> ownBuild() {
    // Reads the main bundle, which is the checker's own bundle and not the host's. A non-string
    // value gives nullopt, and then only an absent host build compares as the same.
    const PropertyList* value = Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion");
    if (value && value->isString())
        return *value->string();
    return std::nullopt;
}

// Used for log text only: a missing or non-string value becomes "?" instead of breaking the line.
std::string stringOrQuestionMark(const PropertyList* value) {
    return value && value->isString() ? *value->string() : "?";
}

// Derived anew from hostBundleURL on every call, both for the file watch and for each comparison.
URL hostInfoPlistURL() {
    return hostBundleURL().URLByAppendingPathComponent("Contents/Info.plist");
}

} // namespace

URL hostBundleURL() {
    URL url = Bundle::mainBundle()->bundleURL();
    // Each pass drops one component. For Host.app/Contents/X/Y/Checker.app, the passes give Y,
    // then X, then Contents, then Host.app.
    for (int i = 0; i < 4; ++i)
        url = url.URLByDeletingLastPathComponent();
    return url;
}

BuildComparison compareHostBuild(const std::optional<std::string>& infoPlistBytes,
                                 const std::optional<std::string>& startedAs) {
    // An unread file counts as Unreadable, which makes exitIfReplaced retry instead of exit.
    if (!infoPlistBytes)
        return {BuildComparison::Unreadable, std::nullopt};
    auto parsed = platform::PropertyListSerialization::propertyListWithData(*infoPlistBytes);
    // A top-level value that is not a dictionary, or a dictionary with any non-string key, is
    // rejected whole and returns no hostBuild.
    if (!parsed || !parsed->value.isDictionary() || !parsed->hasOnlyStringKeys)
        return {BuildComparison::Unreadable, std::nullopt};

    std::optional<std::string> hostBuild;
    // A CFBundleVersion that is present but not a string leaves hostBuild empty, so it compares
    // like a missing key.
    if (const PropertyList* value = parsed->value.objectForKey("CFBundleVersion");
        value && value->isString())
        hostBuild = *value->string();

    // An absent build equals only another absent build.
    bool same = hostBuild && startedAs ? platform::textEqual(*hostBuild, *startedAs)
                                       : !hostBuild && !startedAs;
    // An absent host build against "245" gives OtherBuild, and absent against absent gives
    // SameBuild. hostBuild is returned in every case, for the exit log.
    return {same ? BuildComparison::SameBuild : BuildComparison::OtherBuild, std::move(hostBuild)};
}

// startedAs is fixed here, so later changes to the bundle on disk cannot change the build that
// comparisons use. updater, watcher and hourly start empty.
UpdateChecker::UpdateChecker()
    : updater(), center(platform::UserNotificationCenter::currentNotificationCenter()), watcher(),
      hourly(), startedAs(ownBuild()) {
}

// Launch

void UpdateChecker::applicationDidFinishLaunching() {
    // Passed as a weak reference, so the center does not keep the checker alive. It is set even
    // when the host check below fails.
    center->setDelegate(weak_from_this());
    // Started before the host is verified, so a checker that never starts an engine still exits
    // when the host's Info.plist shows another build.
    watchForReplacement();

    auto host = Bundle::bundleWithURL(hostBundleURL());
    std::optional<std::string> identifier = host ? host->bundleIdentifier() : std::nullopt;
    // No bundle, no identifier or a different identifier all end launch here with updater null.
    // applyCheckInterval then returns at once, and no interval watch is registered.
    if (!identifier || !platform::textEqual(*identifier, HostBundleIdentifier)) {
        log("TolvixUpdateChecker: not inside Tolvix.app (%@); nothing to check",
            hostBundleURL().path());
        return;
    }

    // The checker goes into the last two arguments as weak references, so the engine does not own
    // it.
    auto started = upkeep::Updater::make(host, host, weak_from_this(), weak_from_this());
    std::optional<Error> error;
    // On failure the engine is dropped with this scope and updater stays null.
    if (!started->startUpdater(error)) {
        log("TolvixUpdateChecker: Upkeep did not start: %@",
            error ? error->description() : std::string("no error was given"));
        return;
    }
    // Stored only after a successful start, because applyCheckInterval takes a non-null updater to
    // mean a running engine.
    updater = std::move(started);

    // The stored interval is applied once now. Later changes come in through the watch below and
    // the hourly timer.
    applyCheckInterval();
    watchCheckInterval();

    // Read after applyCheckInterval, so the log shows the values now in force.
    log("TolvixUpdateChecker: checking %@ %@ (build %@), every %.0f s, automatic %@",
        host->bundlePath(),
        stringOrQuestionMark(host->objectForInfoDictionaryKey("CFBundleShortVersionString")),
        stringOrQuestionMark(host->objectForInfoDictionaryKey("CFBundleVersion")),
        updater->updateCheckInterval(), updater->automaticallyChecksForUpdates() ? "yes" : "no");
}

// Check gate

bool UpdateChecker::mayPerformCheck(upkeep::Updater&, upkeep::CheckKind,
                                    std::optional<Error>* error) {
    // Refuses every kind of check while any process with the host's identifier runs. With none
    // running, the check goes ahead.
    auto running =
        platform::RunningApplication::runningApplicationsWithBundleIdentifier(HostBundleIdentifier);
    if (running.empty())
        return true;
    Error refusal(CheckerErrorDomain, 1,
                  {{platform::LocalizedDescriptionKey, "Tolvix is open and checks for itself."}});
    // error may be null. The refusal is then dropped, and the false return alone stops the check.
    if (error)
        *error = std::move(refusal);
    return false;
}

// Presentation callbacks: everything that takes an answer gets it at once;
// nothing is shown but the notification of a found update.

void UpdateChecker::answerPermissionRequest(const upkeep::PermissionRequest&,
                                            OnceCallback<void(upkeep::PermissionResponse)> reply) {
    // Answered without asking anyone: automatic checks on, system profile off.
    std::move(reply)(
        upkeep::PermissionResponse{.automaticUpdateChecks = true, .sendSystemProfile = false});
}

void UpdateChecker::userCheckStarted(OnceClosure) {
}

void UpdateChecker::updateFound(const upkeep::UpdateItem& item, const upkeep::UserUpdateState&,
                                OnceCallback<void(upkeep::UserUpdateChoice)> reply) {
    std::optional<std::string> skipped;
    // If the suite cannot be opened or the key is missing, nothing counts as skipped and the
    // update is announced.
    if (auto defaults = UserDefaults::initWithSuiteName(SharedSuiteName))
        skipped = defaults->stringForKey(SkippedBuildKey);

    // The skip test uses the build (versionString), not the display version.
    const std::string& build = item.versionString;
    if (skipped && platform::textEqual(*skipped, build)) {
        log("TolvixUpdateChecker: build %@ was skipped in the app; not announced", build);
        std::move(reply)(upkeep::UserUpdateChoiceDismiss);
        return;
    }
    // The display version goes into the title and the build into the identifier. Dismiss is sent
    // whether or not the notification is later posted; it does not wait for authorization.
    notify(item.displayVersionString, item.versionString);
    std::move(reply)(upkeep::UserUpdateChoiceDismiss);
}

void UpdateChecker::releaseNotesArrived(const upkeep::ReleaseNotesData&) {
}

void UpdateChecker::releaseNotesFailed(const Error&) {
}

void UpdateChecker::updateNotFound(const Error&, OnceClosure acknowledgement) {
    // Acknowledged at once so the engine is not left waiting.
    std::move(acknowledgement)();
}

void UpdateChecker::updaterFailed(const Error& error, OnceClosure acknowledgement) {
    // Failures are only logged, then acknowledged at once.
    log("TolvixUpdateChecker: check failed: %@", error.localizedDescription());
    std::move(acknowledgement)();
}

void UpdateChecker::downloadStarted(OnceClosure cancellation) {
    // Runs the cancellation as soon as a download starts, so every download the engine begins is
    // cancelled.
    std::move(cancellation)();
}

void UpdateChecker::downloadSizeKnown(std::uint64_t) {
}

void UpdateChecker::downloadProgressed(std::uint64_t) {
}

void UpdateChecker::extractionStarted() {
}

void UpdateChecker::extractionProgressed(double) {
}

void UpdateChecker::readyToInstall(OnceCallback<void(upkeep::UserUpdateChoice)> reply) {
    // An install offer is always dismissed.
    std::move(reply)(upkeep::UserUpdateChoiceDismiss);
}

void UpdateChecker::installing(bool, OnceClosure) {
}

void UpdateChecker::installedAndRelaunched(bool, OnceClosure acknowledgement) {
    std::move(acknowledgement)();
}

void UpdateChecker::installationDismissed() {
}

// Update notification

void UpdateChecker::notify(std::string version, std::string build) {
    // The completion holds the checker strongly until the center has answered:
    // it reads `center` from it.
    center->requestAuthorizationWithOptions(
        platform::AuthorizationOptionAlert | platform::AuthorizationOptionSound,
        [self = shared_from_this(), version, build](bool granted, std::optional<Error> error) {
            // Without permission nothing is posted. A log line records the version, with the error
            // text when one was given.
            if (!granted) {
                std::string tail = error ? " (" + error->localizedDescription() + ")" : "";
                log("TolvixUpdateChecker: %@ found, but notifications are not allowed%@", version,
                    tail);
                return;
            }
            platform::MutableNotificationContent content;
            content.setTitle("Tolvix " + version + " is available");
            content.setBody("Open this to see what's new and install it.");
            content.setSound(platform::NotificationSound::defaultSound());
            // The identifier is "update-" plus the build, so announcing build 246 again reuses
            // "update-246".
            auto request = platform::NotificationRequest::requestWithIdentifier(
                "update-" + build, std::move(content), nullptr);
            self->center->addNotificationRequest(
                std::move(request), [version, build](std::optional<Error> error) {
                    if (error)
                        log("TolvixUpdateChecker: notification failed: %@",
                            error->localizedDescription());
                    else
                        log("TolvixUpdateChecker: announced %@ (build %@)", version, build);
                });
        });
}

// Notification responses

const URL& UpdateChecker::showUpdateURL() {
    // Built on the first call and returned by reference for every click after that.
    static const URL url = *URL::URLWithString("tolvix-updates:check");
    return url;
}

void UpdateChecker::willPresentNotification(platform::UserNotificationCenter&,
                                            const platform::Notification&,
                                            OnceCallback<void(std::uint64_t)> completionHandler) {
    // Every notification delivered to this delegate is shown as a banner and in the list, with a
    // sound.
    std::move(completionHandler)(platform::PresentationOptionBanner |
                                 platform::PresentationOptionList |
                                 platform::PresentationOptionSound);
}

void UpdateChecker::didReceiveNotificationResponse(platform::UserNotificationCenter&,
                                                   const platform::NotificationResponse&,
                                                   OnceClosure completionHandler) {
    // Any response, whatever its action, opens the same URL with the host bundle and brings it to
    // the front.
    platform::WorkspaceOpenConfiguration configuration;
    configuration.setActivates(true);
    auto& workspace = platform::Workspace::sharedWorkspace();
    std::vector<URL> urls{showUpdateURL()};
    URL host = hostBundleURL();
    // The completion holds no reference to the checker: it only logs.
    workspace.openURLs(urls, host, configuration,
                       [](std::optional<platform::RunningApplication>, std::optional<Error> error) {
                           if (error)
                               log("TolvixUpdateChecker: could not open the app: %@",
                                   error->description());
                       });
    // Completed at once, without waiting for the open to finish.
    std::move(completionHandler)();
}

// Check interval

void UpdateChecker::applyCheckInterval() {
    // The hourly timer calls this even when launch stopped before the engine started.
    if (!updater)
        return;
    auto defaults = UserDefaults::initWithSuiteName(SharedSuiteName);
    if (!defaults)
        return;
    const PropertyList* stored = defaults->objectForKey(CheckIntervalKey);
    // A missing key, an unopened suite or a non-numeric value leaves the interval unchanged.
    if (!stored)
        return;
    std::optional<double> value = stored->numberValue();
    if (!value)
        return;
    double seconds = *value;
    // NaN and values under one hour are ignored: 1800 changes nothing, 3600 is accepted, and
    // infinity passes.
    if (std::isnan(seconds) || seconds < 3600)
        return;
    // Equal values never count as a change: the difference of two infinite
    // intervals is NaN, which no comparison would take for "close enough".
    const double inForce = updater->updateCheckInterval();
    // A gap of half a second or less is no change: 7200.4 against 7200 is skipped, 7201 is
    // applied.
    if (seconds == inForce || std::fabs(seconds - inForce) <= 0.5)
        return;
    updater->setUpdateCheckInterval(seconds);
    // Resetting the cycle after the new interval is set makes the engine schedule with it.
    updater->resetUpdateCycleAfterShortDelay();
    log("TolvixUpdateChecker: check interval now %.0f s", seconds);
}

// Registered only after a successful engine start.
void UpdateChecker::watchCheckInterval() {
    // The registration keeps a plain pointer it does not own: the checker
    // lives until the process ends and the registration is never removed.
    platform::NotificationCenterGetDarwinNotifyCenter()->addObserver(
        this, &UpdateChecker::checkIntervalChanged, CheckIntervalChangedNotification, nullptr,
        platform::NotificationSuspensionBehavior::DeliverImmediately);
}

void UpdateChecker::checkIntervalChanged(platform::DarwinNotifyCenter*, void* observer,
                                         const std::string&, const void*, const void*) {
    // A null observer is ignored.
    if (!observer)
        return;
    // Held strongly until the work has run.
    auto checker = static_cast<UpdateChecker*>(observer)->shared_from_this();
    // Posted to the main queue so applyCheckInterval runs on the main thread, wherever the
    // notification is delivered.
    platform::dispatch::mainQueue().async([checker] { checker->applyCheckInterval(); });
}

// Build comparison and exit

void UpdateChecker::exitIfReplaced() {
    // Reads the host's Info.plist from disk afresh on each call and compares it with the build
    // fixed at construction.
    BuildComparison comparison =
        compareHostBuild(platform::dataWithContentsOfURL(hostInfoPlistURL()), startedAs);
    switch (comparison.outcome) {
    // Unreadable never exits: a file that stays unreadable is retried every ten seconds.
    case BuildComparison::Unreadable: {
        // Try again in ten seconds; each failing call starts its own chain.
        platform::dispatch::mainQueue().after(
            platform::dispatch::time(platform::dispatch::now(), 10.0),
            platform::bindWeak(weak_from_this(), &UpdateChecker::exitIfReplaced));
        return;
    }
    // Nothing is scheduled. The next comparison comes from a file event or the hourly tick.
    case BuildComparison::SameBuild:
        return;
    case BuildComparison::OtherBuild:
        log("TolvixUpdateChecker: the app is now build %@ (this checker is %@); exiting so the "
            "new one starts",
            comparison.hostBuild.value_or("?"), startedAs.value_or("?"));
        // Ends the process with the status from the header.
        platform::sys::exit(ExitStatusReplaced);
    }
}

// Replacement watch

void UpdateChecker::watchForReplacement() {
    // A negative descriptor skips the file watch. watcher stays null, and only the hourly timer
    // notices a replacement.
    int descriptor = platform::sys::openForEvents(hostInfoPlistURL().path().c_str());
    if (descriptor >= 0) {
        namespace dispatch = platform::dispatch;
        auto source =
            dispatch::Source::makeFileSystemSource(descriptor,
                                                   dispatch::VnodeDelete | dispatch::VnodeRename |
                                                       dispatch::VnodeRevoke | dispatch::VnodeWrite,
                                                   dispatch::mainQueue());
        std::weak_ptr<UpdateChecker> weakSelf = weak_from_this();
        // Every event leads to its own comparison five seconds later; the
        // handler submits it without looking whether the checker still exists.
        source->setEventHandler([weakSelf] {
            dispatch::mainQueue().after(
                dispatch::time(dispatch::now(), 5.0),
                platform::bindWeak(weakSelf, &UpdateChecker::exitIfReplaced));
        });
        // The descriptor stays open until the source is cancelled.
        source->setCancelHandler([descriptor] { platform::sys::close(descriptor); });
        source->resume();
        // Held in watcher so the source outlives this function.
        watcher = std::move(source);
    }

    std::weak_ptr<UpdateChecker> weakSelf = weak_from_this();
    // Repeats every hour. Each tick first compares builds, which may end the process, then
    // reapplies the interval.
    hourly =
        platform::Timer::scheduledTimerWithTimeInterval(3600.0, true, [weakSelf](platform::Timer&) {
            if (auto self = weakSelf.lock())
                self->exitIfReplaced();
            // Not reached when exitIfReplaced has exited the process.
            if (auto self = weakSelf.lock())
                self->applyCheckInterval();
        });
    // Lets each tick shift by up to ten minutes.
    hourly->setTolerance(600.0);
}

} // namespace tolvix
