// How long the engine takes to read a large feed and choose the item to offer.
#include "upkeep/Feed.h"
#include "upkeep/VersionOrder.h"

#include <benchmark/benchmark.h>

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
