// How long the engine takes to read a large feed and choose the item to offer.
#include "platform/linux/LinuxEnvironment.h"
#include "tests/support/LoopbackHttpServer.h"
#include "upkeep/Feed.h"
#include "upkeep/FeedFetcherWorker.h"
#include "upkeep/VersionOrder.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

namespace {

// A feed of `count` items with builds "1.0.0" ... in shuffled order, none of
// them far from the others, as a long-lived product's feed would look.
std::string feedWithItems(int count) {
    std::string feed = R"({"title": "Tolvix", "items": [)";
    for (int i = 0; i < count; ++i) {
        const int n = (i * 7919) % count; // a fixed shuffle
        const std::string build = std::to_string(n / 100) + "." + std::to_string(n / 10 % 10) +
                                  "." + std::to_string(n % 10);
        if (i)
            feed += ",";
        feed += R"({"version": ")" + build + R"(", "build": ")" + build +
                R"(", "notes": "https://updates.example.test/notes/)" + build + R"(.html"})";
    }
    return feed + "]}";
}

void ParseAndChoose1000(benchmark::State& state) {
    const std::string feed = feedWithItems(1000);
    for (auto _ : state) {
        auto parsed = upkeep::parseFeed(feed, "https://updates.example.test/feed.json");
        auto chosen = upkeep::newestItemNewerThan(parsed.items, "5.0.0");
        benchmark::DoNotOptimize(chosen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
    state.counters["feed_bytes"] = static_cast<double>(feed.size());
}
BENCHMARK(ParseAndChoose1000);

// One whole check as the engine makes it, against a feed of 1,000 items served
// on loopback, on the real loop: starting the transfer worker, the transfer,
// parsing and choosing. Also reports the peak resident memory of this process
// (the worker's is its own).
void CheckAgainstLoopbackFeed1000(benchmark::State& state) {
    const std::string feed = feedWithItems(1000);
    // The loop watches its children with SIGCHLD blocked, in every thread:
    // blocked before the server's thread starts, and for good.
    sigset_t sigchld;
    sigemptyset(&sigchld);
    sigaddset(&sigchld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &sigchld, nullptr);
    tolvix::testing::LoopbackHttpServer server([&](const std::string&) {
        return tolvix::testing::LoopbackHttpServer::reply(200, "OK", feed);
    });
    const auto url = *platform::URL::URLWithString(server.url("/feed.json"));
    for (auto _ : state) {
        // An ended loop cannot run again: one environment per check.
        state.PauseTiming();
        auto environment = platform::linux_backend::LinuxEnvironment::create();
        platform::ScopedEnvironment installed(*environment);
        upkeep::FeedFetcherWorker fetcher(platform::URL::fileURLWithPath(TOLVIX_TRANSFER_WORKER));
        bool chosen = false;
        state.ResumeTiming();
        environment->runMainLoop([&] {
            fetcher.fetch(url, [&](upkeep::FetchResult result) {
                if (result.body) {
                    auto parsed = upkeep::parseFeed(*result.body, url.absoluteString());
                    benchmark::DoNotOptimize(upkeep::newestItemNewerThan(parsed.items, "5.0.0"));
                    chosen = true;
                }
                environment->stop(0);
            });
        });
        if (!chosen) {
            state.SkipWithError("the loopback check failed");
            break;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["feed_bytes"] = static_cast<double>(feed.size());
    state.counters["peak_rss_kB"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(CheckAgainstLoopbackFeed1000)->Unit(benchmark::kMillisecond);

void ChooseOnly1000(benchmark::State& state) {
    const auto parsed = upkeep::parseFeed(feedWithItems(1000), "https://x.test/f.json");
    for (auto _ : state) {
        auto chosen = upkeep::newestItemNewerThan(parsed.items, "5.0.0");
        benchmark::DoNotOptimize(chosen);
    }
}
BENCHMARK(ChooseOnly1000);

void CompareTypicalBuilds(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(upkeep::compareVersions("2.1.1 Beta 3", "2.1.10"));
}
BENCHMARK(CompareTypicalBuilds);

} // namespace
