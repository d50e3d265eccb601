#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvix::testing {

LoopbackHttpServer::LoopbackHttpServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port; getsockname below reads back the one it chose.
    address.sin_port = 0;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The thread checks stop_ at least every 50 ms, so join returns soon after.
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackHttpServer::reply(int status, const std::string& reason,
                                      const std::string& body, const std::string& extraHeaders) {
    // For example, reply(200, "OK", "hi", "") yields "HTTP/1.0 200 OK\r\nContent-Length:
    // 2\r\nConnection: close\r\n\r\nhi". Each extra header must end in \r\n.
    return "HTTP/1.0 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "Connection: close\r\n\r\n" + body;
}

bool LoopbackHttpServer::waitReadable(int fd) const {
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

void LoopbackHttpServer::serve() {
    while (waitReadable(listener_)) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Each accepted connection counts, even one whose request never arrives whole.
        ++requests_;
        std::string request;
        char buffer[4096];
        // Reading stops at the end of the headers, at 64 KiB, or when the client closes. Any body
        // is not read.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
               waitReadable(client)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The path is the text between the first two spaces of the request line: "GET /feed
        // HTTP/1.1" gives "/feed". Without two spaces it is empty.
        const auto start = request.find(' ');
        const auto end = request.find(' ', start + 1);
        const std::string path = start == std::string::npos || end == std::string::npos
                                     ? std::string()
                                     : request.substr(start + 1, end - start - 1);
        std::optional<std::string> answer = answer_(path);
        if (!answer) {
            // Holds the connection until the client hangs up or the server stops.
            while (waitReadable(client) && ::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
        } else {
            std::size_t sent = 0;
            while (sent < answer->size() && !stop_) {
                const ssize_t n =
                    ::send(client, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(client);
    }
}

} // namespace tolvix::testing
