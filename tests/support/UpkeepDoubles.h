// Stand-ins for the update engine's collaborators, for tests that run the
// engine: a fetcher whose feed never offers anything newer, and a
// presentation interface that records what each check came to.
//
// Header-only: only targets that link upkeep include it. Main thread only,
// like the engine.
#pragma once

#include "platform/Error.h"
#include "upkeep/FeedFetcher.h"
#include "upkeep/Updater.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvix::testing {

// Answers every fetch at once with a feed that offers nothing, and counts them.
class UpToDateFetcher final : public upkeep::FeedFetcher {
  public:
    void fetch(const platform::URL&, Completion completion) override {
        ++fetches;
        std::move(completion)(upkeep::FetchResult{std::string(R"({"items": []})"), std::nullopt});
    }
    int fetches = 0;
};

// Grants automatic checks, records the outcome of every check (found, not
// found, failed) and answers each at once, dismissing an offered update; then
// runs `onReport`. Every other callback only counts in `otherCalls`, dropping
// what it was handed. Tests override the callbacks they want to play
// differently (holding a reply, say).
class RecordingUserDriver : public upkeep::UserDriver {
  public:
    std::vector<upkeep::UpdateItem> found;
    std::vector<platform::Error> notFound;
    std::vector<platform::Error> failed;
    int otherCalls = 0;
    std::function<void()> onReport; // after each recorded outcome, when set

    int reports() const { return static_cast<int>(found.size() + notFound.size() + failed.size()); }

    void answerPermissionRequest(
        const upkeep::PermissionRequest&,
        platform::OnceCallback<void(upkeep::PermissionResponse)> reply) override {
        std::move(reply)(
            upkeep::PermissionResponse{.automaticUpdateChecks = true, .sendSystemProfile = false});
    }
    void updateFound(const upkeep::UpdateItem& item, const upkeep::UserUpdateState&,
                     platform::OnceCallback<void(upkeep::UserUpdateChoice)> reply) override {
        found.push_back(item);
        std::move(reply)(upkeep::UserUpdateChoiceDismiss);
        reported();
    }
    void updateNotFound(const platform::Error& error, platform::OnceClosure ack) override {
        notFound.push_back(error);
        std::move(ack)();
        reported();
    }
    void updaterFailed(const platform::Error& error, platform::OnceClosure ack) override {
        failed.push_back(error);
        std::move(ack)();
        reported();
    }
    void userCheckStarted(platform::OnceClosure) override { ++otherCalls; }
    void releaseNotesArrived(const upkeep::ReleaseNotesData&) override { ++otherCalls; }
    void releaseNotesFailed(const platform::Error&) override { ++otherCalls; }
    void downloadStarted(platform::OnceClosure) override { ++otherCalls; }
    void downloadSizeKnown(std::uint64_t) override { ++otherCalls; }
    void downloadProgressed(std::uint64_t) override { ++otherCalls; }
    void extractionStarted() override { ++otherCalls; }
    void extractionProgressed(double) override { ++otherCalls; }
    void readyToInstall(platform::OnceCallback<void(upkeep::UserUpdateChoice)>) override {
        ++otherCalls;
    }
    void installing(bool, platform::OnceClosure) override { ++otherCalls; }
    void installedAndRelaunched(bool, platform::OnceClosure) override { ++otherCalls; }
    void installationDismissed() override { ++otherCalls; }

  protected:
    void reported() {
        if (onReport)
            onReport();
    }
};

} // namespace tolvix::testing
