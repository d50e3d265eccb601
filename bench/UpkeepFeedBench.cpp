// How long the engine takes to read a large feed and choose the item to offer.
#include "tests/support/LoopbackHttpServer.h"
#include "upkeep/Feed.h"
#include "upkeep/FeedFetcherCurl.h"
#include "upkeep/VersionOrder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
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
// on loopback: the transfer through libcurl, parsing and choosing. Also
// reports the process's peak resident memory afterwards.
void CheckAgainstLoopbackFeed1000(benchmark::State& state) {
    const std::string feed = feedWithItems(1000);
    tolvix::testing::LoopbackHttpServer server([&](const std::string&) {
        return tolvix::testing::LoopbackHttpServer::reply(200, "OK", feed);
    });
    const auto url = *platform::URL::URLWithString(server.url("/feed.json"));
    const std::atomic<bool> cancel{false};
    for (auto _ : state) {
        upkeep::FetchResult result = upkeep::transferFeed(url, upkeep::TransferLimits{}, cancel);
        if (!result.body) {
            state.SkipWithError("the loopback transfer failed");
            break;
        }
        auto parsed = upkeep::parseFeed(*result.body, url.absoluteString());
        benchmark::DoNotOptimize(upkeep::newestItemNewerThan(parsed.items, "5.0.0"));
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
