// The update checker of Tolvix: one object that, while Tolvix is not running,
// drives the update engine against the host bundle it lives in, announces a
// newer build as one user notification, opens Tolvix when that notification
// is clicked, keeps the check interval in line with the one chosen in Tolvix,
// and ends the process with status 75 once Tolvix on disk has been replaced
// by another build.
//
// It answers four interfaces at once: the application delegate, the engine's
// presentation interface (UserDriver) and delegate (the check gate), and the
// notification center's delegate.
//
// Ownership: main holds the one UpdateChecker in a shared_ptr for the life of
// the run loop (make it with std::make_shared: the launch sequence hands out
// weak references to itself). The engine, the notification center, the file
// watch and the hourly timer refer back to it weakly.
//
// Threading: everything runs on the main thread.
#pragma once

#include "platform/AppKit.h"
#include "platform/DarwinNotify.h"
#include "platform/Dispatch.h"
#include "platform/Foundation.h"
#include "platform/UserNotifications.h"
#include "upkeep/Updater.h"

#include <memory>
#include <optional>
#include <string>

namespace tolvix {

// The host application's bundle identifier; it also names the running host
// application for the check gate.
inline constexpr const char* HostBundleIdentifier = "com.brevant.merrowlantern";
// The preferences suite shared with the host application, and its keys.
inline constexpr const char* SharedSuiteName = "R4TM8WXQ2N.com.brevant.merrowlantern";
inline constexpr const char* CheckIntervalKey = "updates.checkInterval";
inline constexpr const char* SkippedBuildKey = "updates.skippedBuild";
// Posted by the host application when the user changed the check interval.
inline constexpr const char* CheckIntervalChangedNotification =
    "R4TM8WXQ2N.com.brevant.merrowlantern.checkIntervalChanged";
// The domain of the check gate's refusal (and the prefix of every log line).
inline constexpr const char* CheckerErrorDomain = "TolvixUpdateChecker";
inline constexpr int ExitStatusReplaced = 75;

// The host bundle: four path components above the checker's own bundle
// (host bundle, Contents, two folders, the checker's bundle). Computed anew
// at every use and never stored.
platform::URL hostBundleURL();

// Compares the host's Info.plist, as read from disk (nullopt when it could not
// be read), with the build the checker started as.
struct BuildComparison {
    enum Outcome {
        Unreadable, // not a property list, or not a dictionary with string keys
        SameBuild,
        OtherBuild,
    };
    Outcome outcome;
    std::optional<std::string> hostBuild; // CFBundleVersion when it is a string
};
BuildComparison compareHostBuild(const std::optional<std::string>& infoPlistBytes,
                                 const std::optional<std::string>& startedAs);

class UpdateChecker final : public platform::ApplicationDelegate,
                            public upkeep::UpdaterDelegate,
                            public upkeep::UserDriver,
                            public platform::UserNotificationCenterDelegate,
                            public std::enable_shared_from_this<UpdateChecker> {
  public:
    UpdateChecker();
    // One checker per process, made by main: it hands out weak references to
    // itself and a plain pointer to the interval-change registration, so it
    // is never copied or moved.
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;
    UpdateChecker(UpdateChecker&&) = delete;
    UpdateChecker& operator=(UpdateChecker&&) = delete;

    // Application delegate.
    void applicationDidFinishLaunching() override;

    // The engine's delegate: the check gate.
    bool mayPerformCheck(upkeep::Updater& updater, upkeep::CheckKind kind,
                         std::optional<platform::Error>* error) override;

    // The engine's presentation interface.
    void answerPermissionRequest(
        const upkeep::PermissionRequest& request,
        platform::OnceCallback<void(upkeep::PermissionResponse)> reply) override;
    void userCheckStarted(platform::OnceClosure cancellation) override;
    void updateFound(const upkeep::UpdateItem& item, const upkeep::UserUpdateState& state,
                     platform::OnceCallback<void(upkeep::UserUpdateChoice)> reply) override;
    void releaseNotesArrived(const upkeep::ReleaseNotesData& notes) override;
    void releaseNotesFailed(const platform::Error& error) override;
    void updateNotFound(const platform::Error& error,
                        platform::OnceClosure acknowledgement) override;
    void updaterFailed(const platform::Error& error,
                       platform::OnceClosure acknowledgement) override;
    void downloadStarted(platform::OnceClosure cancellation) override;
    void downloadSizeKnown(std::uint64_t expectedContentLength) override;
    void downloadProgressed(std::uint64_t lengthReceived) override;
    void extractionStarted() override;
    void extractionProgressed(double progress) override;
    void readyToInstall(platform::OnceCallback<void(upkeep::UserUpdateChoice)> reply) override;
    void installing(bool applicationTerminated,
                    platform::OnceClosure retryTerminatingApplication) override;
    void installedAndRelaunched(bool relaunched, platform::OnceClosure acknowledgement) override;
    void installationDismissed() override;

    // The notification center's delegate.
    void didReceiveNotificationResponse(platform::UserNotificationCenter& center,
                                        const platform::NotificationResponse& response,
                                        platform::OnceClosure completionHandler) override;
    void
    willPresentNotification(platform::UserNotificationCenter& center,
                            const platform::Notification& notification,
                            platform::OnceCallback<void(std::uint64_t)> completionHandler) override;

    // Read-only views for tests.
    const std::shared_ptr<upkeep::Updater>& currentUpdater() const { return updater; }
    const std::shared_ptr<platform::dispatch::Source>& currentWatcher() const { return watcher; }
    const std::shared_ptr<platform::Timer>& currentHourly() const { return hourly; }
    const std::optional<std::string>& build() const { return startedAs; }

  private:
    void watchForReplacement();
    void exitIfReplaced();
    void applyCheckInterval();
    void watchCheckInterval();
    void notify(std::string version, std::string build);
    static const platform::URL& showUpdateURL();
    static void checkIntervalChanged(platform::DarwinNotifyCenter* center, void* observer,
                                     const std::string& name, const void* object,
                                     const void* userInfo);

    std::shared_ptr<upkeep::Updater> updater; // absent until the engine has started
    const std::shared_ptr<platform::UserNotificationCenter> center;
    std::shared_ptr<platform::dispatch::Source> watcher; // absent when Info.plist can't be opened
    std::shared_ptr<platform::Timer> hourly;
    const std::optional<std::string> startedAs; // the checker's own CFBundleVersion
};

} // namespace tolvix
