// Fetching the bytes of a feed. The engine asks its fetcher for a URL and gets
// the outcome back on the main queue, exactly once; a fetcher destroyed first
// drops the completion uncalled (the engine owns its fetcher, so it is gone
// by then too).
//
// The default fetcher reads file URLs in this process and transfers every
// other URL in a short-lived worker process (FeedFetcherWorker.h). Tests that
// run the engine on the simulated environment install a fetcher of their own
// with setDefaultFactoryForTesting.
//
// Thread-safety: main thread only; the completion runs on the main thread.
#pragma once

#include "platform/Callback.h"
#include "platform/Error.h"
#include "platform/URL.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace upkeep {

struct FetchResult {
    std::optional<std::string> body;      // the bytes, when the transfer succeeded
    std::optional<platform::Error> error; // why it failed, otherwise
};

class FeedFetcher {
  public:
    using Completion = platform::OnceCallback<void(FetchResult)>;
    using Factory = std::function<std::shared_ptr<FeedFetcher>()>;

    virtual ~FeedFetcher() = default;
    virtual void fetch(const platform::URL& url, Completion completion) = 0;

    // The fetcher an Updater made without one uses: the worker fetcher with
    // the worker in the main bundle, unless a test installed a factory of its
    // own (an empty factory restores the default).
    static std::shared_ptr<FeedFetcher> makeDefault();
    static void setDefaultFactoryForTesting(Factory factory);
};

} // namespace upkeep
