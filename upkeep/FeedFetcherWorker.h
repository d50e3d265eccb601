// The engine's fetcher. File URLs are read here, through the bounded file
// reader: regular files only, without blocking, within the size cap. Every
// other URL is handed to the transfer worker (upkeep/transfer/), a program
// started for that one fetch with the URL and the limits on its command line;
// it answers with one frame on a pipe that the main loop reads
// (TransferProtocol.h) and exits. So libcurl and its TLS stack never load in
// this process, and no thread runs in it.
//
// Every failure is one error in ErrorDomain whose text names the URL: those
// of the transfer (an HTTP status other than 2xx, a feed over the cap, a
// connection or transfer that fails or takes too long) and those of the worker
// itself (missing, ended by a signal, an answer that is no frame or is over
// the cap, still running a little past the total time-out).
//
// Ownership: the fetcher owns its workers. Destroying it kills and reaps the
// workers still running and drops their completions uncalled.
// Thread-safety: main thread only.
#pragma once

#include "platform/Foundation.h"
#include "platform/Task.h"
#include "upkeep/FeedFetcher.h"
#include "upkeep/TransferProtocol.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

namespace upkeep {

class FeedFetcherWorker final : public FeedFetcher {
  public:
    // The worker's place in the bundle it ships in.
    static constexpr const char* WorkerPath = "Contents/Helpers/upkeep-transfer";
    static platform::URL workerURLInBundle(const platform::Bundle& bundle);
    // How long past the total time-out a worker may run before it is killed:
    // it needs a moment to start and to write its answer.
    static constexpr std::chrono::seconds WorkerGrace{2};

    explicit FeedFetcherWorker(platform::URL workerURL, TransferLimits limits = {});
    ~FeedFetcherWorker() override;
    FeedFetcherWorker(const FeedFetcherWorker&) = delete;
    FeedFetcherWorker& operator=(const FeedFetcherWorker&) = delete;

    void fetch(const platform::URL& url, Completion completion) override;

  private:
    struct Worker {
        std::unique_ptr<platform::Task> task;
        Completion completion;
    };

    void readFile(const platform::URL& url, Completion completion);
    void startWorker(const platform::URL& url, Completion completion);
    // Runs `completion` with `result` on the main queue, unless this fetcher
    // is gone by then.
    void completeLater(Completion completion, FetchResult result);

    platform::URL workerURL_;
    TransferLimits limits_;
    std::map<std::uint64_t, Worker> workers_;
    std::uint64_t nextWorker_ = 0;
    // Outlived by nothing posted for a file read: a read whose fetcher is gone
    // drops its completion.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace upkeep
