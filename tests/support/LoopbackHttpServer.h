// A one-connection-at-a-time HTTP/1.0 server on an ephemeral port of
// 127.0.0.1, for tests and benchmarks of the feed transfer. Each request's
// path is handed to `answer`, which returns the whole response (status line,
// headers and body), or nullopt to stall: the connection is then held open
// without a word until the client hangs up or the server stops.
//
// Ownership: the server owns its thread; destruction stops and joins it.
// Thread-safety: `answer` runs on the server's thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tolvix::testing {

class LoopbackHttpServer {
  public:
    using Answer = std::function<std::optional<std::string>(const std::string& path)>;

    explicit LoopbackHttpServer(Answer answer);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::string url(const std::string& path) const;
    int requests() const { return requests_; }

    // A complete HTTP/1.0 response with a Content-Length.
    static std::string reply(int status, const std::string& reason, const std::string& body,
                             const std::string& extraHeaders = "");

  private:
    bool waitReadable(int fd) const;
    void serve();

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace tolvix::testing
