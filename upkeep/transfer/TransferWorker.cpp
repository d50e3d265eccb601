// upkeep-transfer: the engine's transfer worker. Started by the engine for one
// check, it fetches one http or https URL with libcurl under the limits on
// its command line, writes one frame with the outcome to its standard output
// (upkeep/TransferProtocol.h) and exits. It is the only program of the engine
// that links libcurl, so that the TLS stack and everything else libcurl loads
// lives only as long as a transfer.
//
// It sets no-new-privileges before it touches the network. Whatever goes
// wrong, the engine learns it from the frame, or from the frame's absence
// and the exit status: nothing is written anywhere else.
#include "upkeep/TransferProtocol.h"

#include <curl/curl.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Exit statuses besides 0 (a frame was written).
constexpr int ExitUsage = 2;   // not started the way the engine starts it
constexpr int ExitNoFrame = 3; // the frame could not be written
constexpr int ExitNoPrivs = 4; // no-new-privileges could not be set

using upkeep::TransferOutcome;

struct TransferState {
    CURL* handle = nullptr;
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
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
    if (!isSuccessStatus(responseCode(state.handle)))
        return length;
    if (length > state.maxBytes - state.body.size()) {
        state.tooLarge = true;
        return 0; // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    state.body.append(data, length);
    return length;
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

TransferOutcome failed(std::string reason, long status = 0) {
    return {TransferOutcome::Kind::Failed, status, std::move(reason), {}};
}

TransferOutcome transfer(const upkeep::TransferRequest& request) {
    const upkeep::TransferLimits& limits = request.limits;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return failed("libcurl could not be initialised");
    EasyHandle easy;
    if (!easy.get())
        return failed("libcurl could not start a transfer");
    CURL* handle = easy.get();

    TransferState state;
    state.handle = handle;
    state.maxBytes = limits.maxBytes;
    char message[CURL_ERROR_SIZE] = {};

    const std::string scheme = request.url.substr(0, request.url.find(':'));
    const bool https = curl_strequal(scheme.c_str(), "https") != 0;
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leads to a local file, and never from https to plain http.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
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
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    // No signals: name resolution may run on a thread of libcurl's own.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);

    const CURLcode code = curl_easy_perform(handle);

    // An error status says most, even when the transfer of its body failed
    // too (a huge or slow error page).
    const long status = responseCode(handle);
    if (status >= 400)
        return {TransferOutcome::Kind::HTTPStatus, status, {}, {}};
    if (state.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return {TransferOutcome::Kind::TooLarge, status, {}, {}};
    if (code != CURLE_OK)
        return failed(message[0] ? message : curl_easy_strerror(code), status);
    if (!isSuccessStatus(status))
        return {TransferOutcome::Kind::HTTPStatus, status, {}, {}};
    return {TransferOutcome::Kind::Body, status, {}, std::move(state.body)};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else, and so before the network: nothing this process
    // or a program it might be tricked into starting does can gain privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return ExitNoPrivs;
    // The worker ends with the checker that started it: a service manager
    // told to stop only the checker's own process (KillMode=process) would
    // otherwise leave a transfer running for up to its time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);

    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto request = upkeep::parseTransferArguments(arguments);
    if (!request)
        return ExitUsage;
    const TransferOutcome outcome = transfer(*request);
    return writeAll(STDOUT_FILENO, upkeep::encodeTransferFrame(outcome)) ? 0 : ExitNoFrame;
}
