// The libcurl fetcher: each fetch runs one transfer on a worker thread of its
// own and hands the outcome to the main queue.
//
// Transfers are limited to https, http and file URLs, verify TLS, follow at
// most a few redirects (an https feed only to https), give up after the
// configured time-outs and refuse bodies over the size cap. An HTTP answer
// other than 2xx is an error.
//
// Ownership: the fetcher owns its worker threads. Destroying it cancels the
// transfers in flight and joins every worker; a completion whose transfer was
// cancelled that way is dropped uncalled (on the destroying thread).
// Thread-safety: make, use and destroy on the main thread; only the transfer
// runs on the worker.
#pragma once

#include "upkeep/FeedFetcher.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <thread>

namespace upkeep {

struct TransferLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{30'000};
    // A transfer slower than lowSpeedBytesPerSecond for lowSpeedTime is given up.
    long lowSpeedBytesPerSecond = 1;
    std::chrono::seconds lowSpeedTime{20};
    std::size_t maxBytes = 1024 * 1024;
    long maxRedirects = 5;
};

// One transfer, run on the calling thread: the body, or an error in
// ErrorDomain that names the URL. `cancel` is polled while it runs; a
// cancelled transfer ends early with an error. Used by the fetcher's workers
// and directly by tests.
FetchResult transferFeed(const platform::URL& url, const TransferLimits& limits,
                         const std::atomic<bool>& cancel);

class FeedFetcherCurl final : public FeedFetcher {
  public:
    explicit FeedFetcherCurl(TransferLimits limits = {});
    ~FeedFetcherCurl() override;
    FeedFetcherCurl(const FeedFetcherCurl&) = delete;
    FeedFetcherCurl& operator=(const FeedFetcherCurl&) = delete;

    void fetch(const platform::URL& url, Completion completion) override;

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
        Completion dropped; // a cancelled transfer's completion, released after the join
    };
    void joinFinishedWorkers();

    TransferLimits limits_;
    std::atomic<bool> cancel_{false};
    std::list<Worker> workers_;
};

} // namespace upkeep
