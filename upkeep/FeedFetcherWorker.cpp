/*
 * Fetches feeds without loading libcurl here: file URLs are read in process with the bounded
 * reader, every other URL goes to a helper program launched per fetch. File reads and launch
 * failures finish through completeLater, which posts to the main queue and checks the alive_
 * token; a launched helper's termination handler takes its record out of workers_ by id and runs
 * the completion directly. workerResult turns the termination and the decoded frame into one
 * FetchResult.
 */
#include "upkeep/FeedFetcherWorker.h"

#include "platform/Dispatch.h"
#include "upkeep/Updater.h"

#include <cstring>
#include <string>
#include <utility>

namespace upkeep {

namespace {

platform::Error feedError(ErrorCode code, std::string description) {
    return platform::Error::withDescription(ErrorDomain, code, std::move(description));
}

FetchResult failure(ErrorCode code, std::string description) {
    return {std::nullopt, feedError(code, std::move(description))};
}

// "The feed at URL could not be read: <reason>."
FetchResult unreadable(const std::string& url, std::string reason) {
    // Ensures the message ends in exactly one period whatever the reason's own wording.
    if (!reason.ends_with('.'))
        reason += '.';
    return failure(ErrorFeedTransfer, "The feed at " + url + " could not be read: " + reason);
}

FetchResult tooLarge(const std::string& url, std::size_t maxBytes) {
    const std::string size = maxBytes % (1024 * 1024) == 0
                                 ? std::to_string(maxBytes / (1024 * 1024)) + " MiB"
                                 : std::to_string(maxBytes) + " bytes";
    return failure(ErrorFeedTooLarge, "The feed at " + url + " is larger than " + size + ".");
}

// Text from the worker goes into log lines: printable ASCII only.
std::string printable(std::string text) {
    // Whether char is signed or not, bytes from 0x80 up are replaced too: they read below 0x20
    // when signed, above 0x7e when not.
    for (char& c : text)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return text;
}

FetchResult fileResult(const std::string& url, platform::FileContents contents,
                       std::size_t maxBytes) {
    switch (contents.failure) {
    case platform::FileReadFailure::None:
        return {std::move(contents.bytes), std::nullopt};
    case platform::FileReadFailure::NotRegularFile:
        return failure(ErrorFeedTransfer, "The feed at " + url + " is not a regular file.");
    case platform::FileReadFailure::TooLarge:
        return tooLarge(url, maxBytes);
    case platform::FileReadFailure::CannotOpen:
    case platform::FileReadFailure::ReadError:
        break;
    }
    // CannotOpen and ReadError end here, described by strerror of the saved errno.
    return unreadable(url, std::strerror(contents.error));
}

FetchResult workerResult(const std::string& url, platform::TaskTermination termination,
                         const TransferLimits& limits) {
    using Reason = platform::TaskTermination::Reason;
    switch (termination.reason) {
    case Reason::OutputLimit:
        return unreadable(url, "the transfer worker answered with more than a feed may hold");
    case Reason::TimeLimit:
        // totalTimeout is in milliseconds and so is the sum with WorkerGrace: with the defaults,
        // (30,000 + 2,000) / 1000 reads "32 s".
        return unreadable(
            url, "the transfer worker was still running " +
                     std::to_string((limits.totalTimeout + FeedFetcherWorker::WorkerGrace).count() /
                                    1000) +
                     " s after it started");
    case Reason::UncaughtSignal:
        return unreadable(url, "the transfer worker was ended by signal " +
                                   std::to_string(termination.status) + " (" +
                                   ::strsignal(termination.status) + ")");
    case Reason::Exit:
        break;
    }
    // Output is decoded only after a clean exit; a nonzero status is reported without reading what
    // the helper wrote.
    if (termination.status != 0)
        return unreadable(url, "the transfer worker exited with status " +
                                   std::to_string(termination.status) + " without an answer");
    // Refused unless the output is exactly one frame whose body is within maxBytes.
    auto outcome = decodeTransferFrame(termination.output, limits.maxBytes);
    if (!outcome)
        return unreadable(url, "the transfer worker gave no valid answer");

    switch (outcome->kind) {
    case TransferOutcome::Kind::Body:
        return {std::move(outcome->body), std::nullopt};
    case TransferOutcome::Kind::HTTPStatus:
        return failure(ErrorFeedHTTPStatus, "The feed could not be read: HTTP status " +
                                                std::to_string(outcome->status) + " from " + url +
                                                ".");
    case TransferOutcome::Kind::TooLarge:
        return tooLarge(url, limits.maxBytes);
    case TransferOutcome::Kind::Failed:
        break;
    }
    // The helper's reason goes into the error text, so it is made printable first.
    return unreadable(url, printable(std::move(outcome->reason)));
}

} // namespace

platform::URL FeedFetcherWorker::workerURLInBundle(const platform::Bundle& bundle) {
    return platform::URL::fileURLWithPath(bundle.bundlePath() + "/" + WorkerPath);
}

FeedFetcherWorker::FeedFetcherWorker(platform::URL workerURL, TransferLimits limits)
    : workerURL_(std::move(workerURL)), limits_(limits) {
}

FeedFetcherWorker::~FeedFetcherWorker() = default;

void FeedFetcherWorker::fetch(const platform::URL& url, Completion completion) {
    if (url.isFileURL())
        readFile(url, std::move(completion));
    else
        startWorker(url, std::move(completion));
}

// The read runs now, on the calling thread, yet the completion still arrives later on the main
// queue, never inside fetch.
void FeedFetcherWorker::readFile(const platform::URL& url, Completion completion) {
    completeLater(std::move(completion),
                  fileResult(url.absoluteString(),
                             platform::readFileContents(url.path(), limits_.maxBytes),
                             limits_.maxBytes));
}

void FeedFetcherWorker::completeLater(Completion completion, FetchResult result) {
    // Only a weak reference is captured: once the fetcher is destroyed alive_ has no owner left,
    // lock fails and the completion is dropped uncalled.
    platform::dispatch::mainQueue().async([alive = std::weak_ptr<bool>(alive_),
                                           completion = std::move(completion),
                                           result = std::move(result)]() mutable {
        if (alive.lock())
            std::move(completion)(std::move(result));
    });
}

void FeedFetcherWorker::startWorker(const platform::URL& url, Completion completion) {
    const std::string text = url.absoluteString();
    const platform::Task::Configuration configuration{
        .executableURL = workerURL_,
        .arguments = transferArguments(text, limits_),
        .outputLimit = maxTransferFrameBytes(limits_.maxBytes),
        .timeLimit = limits_.totalTimeout + WorkerGrace,
    };

    // Ids only grow, so a handler finding no record for its id does nothing.
    const std::uint64_t id = nextWorker_++;
    std::optional<platform::Error> error;
    // The handler runs only while its task lives, and the task only while
    // this fetcher does: `this` is safe in it.
    auto task = platform::Task::launchedTaskWithConfiguration(
        configuration,
        [this, id, text](platform::TaskTermination termination) {
            // extract removes the record before the completion runs, so it runs at most once.
            auto worker = workers_.extract(id);
            if (worker.empty())
                return;
            FetchResult result = workerResult(text, std::move(termination), limits_);
            std::move(worker.mapped().completion)(std::move(result));
        },
        error);
    // A launch failure also completes later, keeping the completion out of fetch; an error without
    // description leaves the parentheses empty.
    if (!task) {
        completeLater(std::move(completion),
                      unreadable(text, "the transfer worker did not start (" +
                                           (error ? error->localizedDescription() : "") + ")"));
        return;
    }
    workers_.emplace(id, Worker{std::move(task), std::move(completion)});
}

} // namespace upkeep
