/*
 * Runs each fetch as one libcurl transfer on a thread of its own. transferFeed sets up an easy
 * handle from the limits, collects the body through writeBody while progress polls the shared
 * cancel flag, then maps the libcurl code and HTTP status to one FetchResult. The fetcher keeps
 * one Worker record per thread; fetch reaps finished records before adding one, and the destructor
 * raises cancel_ before joining them all, so no thread outlives the members it reads.
 */
#include "upkeep/FeedFetcherCurl.h"

#include "platform/Dispatch.h"
#include "upkeep/Updater.h"

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <utility>

namespace upkeep {

namespace {

// curl_global_init is not thread-safe and must precede any easy handle; call_once lets both the
// constructor and transferFeed call this from any thread.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by the write and progress callbacks of one transfer; it lives on transferFeed's stack for
// the whole curl_easy_perform call.
struct TransferState {
    CURL* handle = nullptr;
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    bool checksStatus = false; // an http or https transfer
    const std::atomic<bool>* cancel = nullptr;
};

long responseCode(CURL* handle) {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

bool isSuccessStatus(long code) {
    return code >= 200 && code < 300;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto& state = *static_cast<TransferState*>(userdata);
    const std::size_t length = size * count;
    // The body of an error answer is not kept; only its status matters.
    if (state.checksStatus && !isSuccessStatus(responseCode(state.handle)))
        return length;
    // body.size() never exceeds maxBytes, so the subtraction cannot wrap. With a 1,048,576-byte
    // cap, 1,048,000 bytes kept and a 1,000-byte chunk, 1,000 > 576 and the transfer is marked too
    // large.
    if (length > state.maxBytes - state.body.size()) {
        state.tooLarge = true;
        return 0; // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    state.body.append(data, length);
    return length;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which transferFeed reports
// as a transfer error.
int progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& state = *static_cast<TransferState*>(userdata);
    return state.cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

platform::Error feedError(ErrorCode code, std::string description) {
    return platform::Error::withDescription(ErrorDomain, code, std::move(description));
}

// 1,048,576 reads "1 MiB"; 1,000,000 is no whole number of MiB and reads "1000000 bytes".
std::string sizeText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

class EasyHandle {
  public:
    EasyHandle() : handle_(curl_easy_init()) {}
    ~EasyHandle() {
        if (handle_)
            curl_easy_cleanup(handle_);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    CURL* get() const { return handle_; }

  private:
    CURL* handle_;
};

} // namespace

FetchResult transferFeed(const platform::URL& url, const TransferLimits& limits,
                         const std::atomic<bool>& cancel) {
    initializeCurlOnce();
    const std::string text = url.absoluteString();
    const std::string scheme = url.scheme();

    EasyHandle easy;
    if (!easy.get())
        return {std::nullopt,
                feedError(ErrorFeedTransfer, "The feed at " + text +
                                                 " could not be read: libcurl could not start a "
                                                 "transfer.")};
    CURL* handle = easy.get();

    TransferState state;
    state.handle = handle;
    state.maxBytes = limits.maxBytes;
    // Only http and https answers carry a status; for file URLs status stays 0 and the status
    // checks below are skipped.
    state.checksStatus = scheme == "http" || scheme == "https";
    state.cancel = &cancel;
    char message[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, text.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // A redirect never leads to a local file, and never from https to plain http.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                     scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connectTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits.lowSpeedTime.count()));
    // Lets libcurl refuse early when the announced size is over the cap; writeBody still enforces
    // the cap when no size is announced.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    // No signals: the transfer runs on a worker thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    // Progress callbacks are off by default; without this the cancel flag would never be polled.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);

    const CURLcode code = curl_easy_perform(handle);

    // An error status says most, even when the transfer of its body failed
    // too (a huge or slow error page).
    const long status = state.checksStatus ? responseCode(handle) : 0;
    const auto statusError = [&] {
        return FetchResult{
            std::nullopt,
            feedError(ErrorFeedHTTPStatus, "The feed could not be read: HTTP status " +
                                               std::to_string(status) + " from " + text + ".")};
    };
    // Checked in order: a 4xx or 5xx status, the size cap, any libcurl failure (cancellation
    // included), then any other non-2xx status that libcurl completed without error.
    if (status >= 400)
        return statusError();
    if (state.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return {std::nullopt,
                feedError(ErrorFeedTooLarge, "The feed at " + text + " is larger than " +
                                                 sizeText(limits.maxBytes) + ".")};
    if (code != CURLE_OK) {
        // libcurl writes a detailed reason into `message` when perform fails; when it stays empty
        // the generic text for the code is used.
        const std::string reason = message[0] ? message : curl_easy_strerror(code);
        return {std::nullopt, feedError(ErrorFeedTransfer, "The feed at " + text +
                                                               " could not be read: " + reason +
                                                               (reason.ends_with('.') ? "" : "."))};
    }
    if (state.checksStatus && !isSuccessStatus(status))
        return statusError();
    return {std::move(state.body), std::nullopt};
}

FeedFetcherCurl::FeedFetcherCurl(TransferLimits limits) : limits_(limits) {
    initializeCurlOnce();
}

// Raising cancel_ makes each running transfer's progress callback abort it, so the joins end soon;
// parked completions are released afterwards, on this thread, when workers_ is destroyed.
FeedFetcherCurl::~FeedFetcherCurl() {
    cancel_.store(true);
    for (auto& worker : workers_)
        worker.thread.join();
}

// A record is reaped only after its thread has stored `finished`, its last step, so join waits at
// most for the lambda to return.
void FeedFetcherCurl::joinFinishedWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished.load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void FeedFetcherCurl::fetch(const platform::URL& url, Completion completion) {
    joinFinishedWorkers();
    // workers_ is a std::list, so this reference, captured by the thread, stays valid while other
    // records are erased or added.
    Worker& worker = workers_.emplace_back();
    // The worker refers to this fetcher only while it runs; the destructor
    // joins it before the members it uses go away.
    worker.thread = std::thread([this, &worker, url, completion = std::move(completion)]() mutable {
        FetchResult result = transferFeed(url, limits_, cancel_);
        // After a cancel the completion is parked in the record rather than posted or destroyed
        // here, so it is released on the owner's thread after the join.
        if (cancel_.load()) {
            worker.dropped = std::move(completion);
        } else {
            platform::dispatch::mainQueue().async(
                [completion = std::move(completion), result = std::move(result)]() mutable {
                    std::move(completion)(std::move(result));
                });
        }
        worker.finished.store(true);
    });
}

} // namespace upkeep
