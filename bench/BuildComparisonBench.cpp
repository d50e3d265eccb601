// One build comparison: parsing the host's Info.plist and comparing its
// build, on a typical Info.plist and on one of 1 MiB.
#include "UpdateChecker/UpdateChecker.h"
#include "platform/PropertyList.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using platform::PropertyList;

// An Info.plist with `paddingEntries` filler keys and one more, NSPaddingTail,
// holding `tail`.
std::string infoPlist(std::size_t paddingEntries, const std::string& tail = "x") {
    PropertyList::Dictionary info{
        {"CFBundleIdentifier", "com.brevant.merrowlantern"},
        {"CFBundleShortVersionString", "2.1"},
        {"CFBundleVersion", "245"},
        {"CFBundleExecutable", "Tolvix"},
        {"LSMinimumSystemVersion", "15.0"},
    };
    for (std::size_t i = 0; i < paddingEntries; ++i)
        info["NSPadding" + std::to_string(i)] = "a value of some length to fill the file up";
    info["NSPaddingTail"] = tail;
    return platform::PropertyListSerialization::dataWithPropertyList(PropertyList(info));
}

void compare(benchmark::State& state, const std::string& bytes) {
    const std::optional<std::string> input = bytes;
    const std::optional<std::string> startedAs = "245";
    for (auto _ : state)
        benchmark::DoNotOptimize(tolvix::compareHostBuild(input, startedAs));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

void BuildComparisonTypical(benchmark::State& state) {
    compare(state, infoPlist(30));
}
BENCHMARK(BuildComparisonTypical);

// Exactly 1 MiB: as many filler keys as fit, then the tail value stretched to
// make up the rest.
void BuildComparisonOneMiB(benchmark::State& state) {
    constexpr std::size_t size = 1u << 20;
    std::size_t entries = 0;
    while (infoPlist(entries + 100).size() < size)
        entries += 100;
    const std::string bytes =
        infoPlist(entries, std::string(size - infoPlist(entries).size() + 1, 'x'));
    if (bytes.size() != size) {
        state.SkipWithError("the Info.plist is not exactly 1 MiB");
        return;
    }
    compare(state, bytes);
}
BENCHMARK(BuildComparisonOneMiB)->Unit(benchmark::kMillisecond);

} // namespace
