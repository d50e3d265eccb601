// Upkeep: the update engine that the checker drives. An Updater is made for a
// host bundle (whose Info.plist names the feed and the current build) and an
// application bundle, with a presentation interface (UserDriver) that it
// reports every step of its cycle to, and a delegate that may refuse checks.
//
// It schedules checks on the main queue, asks the delegate before each check,
// has its fetcher read the feed (a file here, anything else in a short-lived
// worker process) and reports the outcome on the main thread. It downloads and
// installs nothing.
//
// Ownership: the updater holds its user driver and delegate weakly; once they
// are gone it stops reporting. Thread-safety: main thread only; every user
// driver callback and the delegate are called on the main thread.
#pragma once

#include "platform/Callback.h"
#include "platform/Error.h"
#include "platform/Foundation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace upkeep {

// The engine's name, as it appears in messages about it.
inline constexpr const char* EngineName = "Upkeep";
inline constexpr const char* ErrorDomain = "UpkeepErrorDomain";

// Host Info.plist keys the engine reads.
inline constexpr const char* FeedURLKey = "UpkeepFeedURL";
inline constexpr const char* CheckIntervalKey = "UpkeepCheckInterval";
inline constexpr double DefaultCheckInterval = 86400;

enum ErrorCode : std::int64_t {
    ErrorNoFeedURL = 1,
    ErrorInvalidFeedURL = 2,
    ErrorNoHostBuild = 3,
    ErrorFeedTransfer = 10,
    ErrorFeedHTTPStatus = 11,
    ErrorFeedTooLarge = 12,
    ErrorFeedParse = 13,
    ErrorNoUpdateFound = 20, // the error handed to updateNotFound
};

// What a check was started by.
enum class CheckKind : std::int64_t {
    Scheduled = 0,     // an automatic check in the background
    UserInitiated = 1, // a check the user asked for
    ProbingForUpdates = 2,
};

struct UpdateItem {
    std::string displayVersionString; // shown to the user, e.g. "2.1"
    std::string versionString;        // the build, e.g. "245"
};

// Where the cycle stands when an update is offered.
struct UserUpdateState {
    bool userInitiated = false;
};

struct PermissionRequest {};

struct PermissionResponse {
    bool automaticUpdateChecks = false;
    bool sendSystemProfile = false;
};

// The user's answer to an offered update: 0 install, 1 skip this build, 2 dismiss.
using UserUpdateChoice = std::int64_t;
inline constexpr UserUpdateChoice UserUpdateChoiceInstall = 0;
inline constexpr UserUpdateChoice UserUpdateChoiceSkip = 1;
inline constexpr UserUpdateChoice UserUpdateChoiceDismiss = 2;

struct ReleaseNotesData {
    std::string text;
};

class Updater;

// The presentation interface: every step of the cycle, with the replies,
// acknowledgements and cancellations the engine waits for.
class UserDriver {
  public:
    virtual ~UserDriver() = default;

    virtual void
    answerPermissionRequest(const PermissionRequest& request,
                            platform::OnceCallback<void(PermissionResponse)> reply) = 0;
    virtual void userCheckStarted(platform::OnceClosure cancellation) = 0;
    virtual void updateFound(const UpdateItem& item, const UserUpdateState& state,
                             platform::OnceCallback<void(UserUpdateChoice)> reply) = 0;
    virtual void releaseNotesArrived(const ReleaseNotesData& notes) = 0;
    virtual void releaseNotesFailed(const platform::Error& error) = 0;
    virtual void updateNotFound(const platform::Error& error,
                                platform::OnceClosure acknowledgement) = 0;
    virtual void updaterFailed(const platform::Error& error,
                               platform::OnceClosure acknowledgement) = 0;
    virtual void downloadStarted(platform::OnceClosure cancellation) = 0;
    virtual void downloadSizeKnown(std::uint64_t expectedContentLength) = 0;
    virtual void downloadProgressed(std::uint64_t lengthReceived) = 0;
    virtual void extractionStarted() = 0;
    virtual void extractionProgressed(double progress) = 0;
    virtual void readyToInstall(platform::OnceCallback<void(UserUpdateChoice)> reply) = 0;
    virtual void installing(bool applicationTerminated,
                            platform::OnceClosure retryTerminatingApplication) = 0;
    virtual void installedAndRelaunched(bool relaunched, platform::OnceClosure acknowledgement) = 0;
    virtual void installationDismissed() = 0;
};

class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;
    // Asked before every check. On refusal the delegate may store an error
    // through `error` (which may be null); on allowing it leaves it alone.
    virtual bool mayPerformCheck(Updater& updater, CheckKind kind,
                                 std::optional<platform::Error>* error) = 0;
};

class FeedFetcher;

class Updater {
  public:
    using Factory = std::function<std::shared_ptr<Updater>(
        std::shared_ptr<platform::Bundle> hostBundle,
        std::shared_ptr<platform::Bundle> applicationBundle, std::weak_ptr<UserDriver> userDriver,
        std::weak_ptr<UpdaterDelegate> delegate)>;

    // A new updater, not yet started: this class with the default fetcher,
    // unless a test installed a factory of its own (an empty factory restores
    // the default). Tests use it, and the virtual operations below, to hand
    // the checker an engine that reports what they need.
    static std::shared_ptr<Updater> make(std::shared_ptr<platform::Bundle> hostBundle,
                                         std::shared_ptr<platform::Bundle> applicationBundle,
                                         std::weak_ptr<UserDriver> userDriver,
                                         std::weak_ptr<UpdaterDelegate> delegate);
    static void setFactoryForTesting(Factory factory);

    Updater(std::shared_ptr<platform::Bundle> hostBundle,
            std::shared_ptr<platform::Bundle> applicationBundle,
            std::weak_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> delegate);
    // For tests: the same with a fetcher of the test's own.
    Updater(std::shared_ptr<platform::Bundle> hostBundle,
            std::shared_ptr<platform::Bundle> applicationBundle,
            std::weak_ptr<UserDriver> userDriver, std::weak_ptr<UpdaterDelegate> delegate,
            std::shared_ptr<FeedFetcher> fetcher);
    virtual ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Reads the configuration, settles the permission for automatic checks and
    // schedules the first check. false with `error` set when the host bundle
    // names no usable feed or has no build.
    virtual bool startUpdater(std::optional<platform::Error>& error);

    virtual double updateCheckInterval() const;
    virtual void setUpdateCheckInterval(double seconds);
    virtual bool automaticallyChecksForUpdates() const;
    // Recomputes the next check shortly: one interval after the last check
    // made, or at once when none was made or that moment has passed.
    virtual void resetUpdateCycleAfterShortDelay();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace upkeep
