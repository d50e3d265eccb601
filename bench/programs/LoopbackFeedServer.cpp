// Serves one feed file over HTTP on 127.0.0.1 for the probe (bench/probe):
// prints "LISTENING <url>" once it listens and "REQUEST <path>" the moment each
// request has arrived, before answering it, so that a reader stamping the
// lines sees when the checker's transfer worker asked. It runs until SIGTERM
// or SIGINT.
//
// Usage: tolvix_loopback_feed_server FEED-FILE
#include "tests/support/Fixtures.h"
#include "tests/support/LoopbackHttpServer.h"

#include <signal.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FEED-FILE\n", argv[0]);
        return 2;
    }
    // Blocked before the server's thread starts, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string feed = tolvix::testing::readFile(argv[1]);
    tolvix::testing::LoopbackHttpServer server([&feed](const std::string& path) {
        std::printf("REQUEST %s\n", path.c_str());
        std::fflush(stdout);
        return tolvix::testing::LoopbackHttpServer::reply(200, "OK", feed);
    });
    std::printf("LISTENING %s\n", server.url("/feed.json").c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
