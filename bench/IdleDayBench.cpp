// Wake-ups of the main loop while the checker idles for a simulated day
// inside its host: only the hourly ticks and the engine's checks should run,
// and nothing should poll.
#include "UpdateChecker/UpdateChecker.h"
#include "platform/sim/SimulatedEnvironment.h"
#include "tests/support/Fixtures.h"
#include "tests/support/UpkeepDoubles.h"
#include "upkeep/FeedFetcher.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using tolvix::testing::UpToDateFetcher;

// Each iteration builds a fresh simulated environment and host layout, launches one checker and
// advances simulated time by a day. Only the last iteration's figures reach the counters.
void IdleSimulatedDay(benchmark::State& state) {
    std::size_t wakeUps = 0;
    int fetches = 0;
    for (auto _ : state) {
        auto fetcher = std::make_shared<UpToDateFetcher>();
        // Swaps in a fetcher that counts fetches. The factory is cleared at the end of the
        // iteration so it does not carry over into other benchmarks.
        upkeep::FeedFetcher::setDefaultFactoryForTesting([fetcher] { return fetcher; });
        platform::sim::SimulatedEnvironment sim;
        platform::ScopedEnvironment installed(sim);
        tolvix::testing::TemporaryDirectory tmp;
        auto host = tolvix::testing::hostInfo();
        // Gives the engine an hourly check interval through the host's Info.plist.
        host["UpkeepCheckInterval"] = platform::PropertyList(3600);
        auto layout =
            tolvix::testing::makeHostLayout(tmp.path(), host, tolvix::testing::checkerInfo());
        // Pointing the main bundle at the checker bundle inside the layout lets hostBundleURL
        // reach the layout's host.
        sim.setMainBundleURL(platform::URL::fileURLWithPath(layout.checkerBundle.string()));
        sim.setPreferencesDirectory(tmp.path() / "config");
        // make_shared is needed because launch hands out weak references to the checker.
        auto checker = std::make_shared<tolvix::UpdateChecker>();
        checker->applicationDidFinishLaunching();
        sim.runFor(24h);
        wakeUps = sim.workRun();
        fetches = fetcher->fetches;
        checker.reset();
        upkeep::FeedFetcher::setDefaultFactoryForTesting(nullptr);
    }
    state.counters["wake_ups_per_day"] = static_cast<double>(wakeUps);
    state.counters["checks_per_day"] = fetches;
}
BENCHMARK(IdleSimulatedDay)->Unit(benchmark::kMillisecond);

} // namespace
