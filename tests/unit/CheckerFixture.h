// A checker inside a host bundle laid out in a temporary directory, on the
// simulated environment, with a feed fetcher that the test answers.
#pragma once

#include "UpdateChecker/UpdateChecker.h"
#include "platform/sim/SimulatedEnvironment.h"
#include "tests/support/Fixtures.h"
#include "upkeep/FeedFetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolvix::testing {

using namespace std::chrono_literals;

// Records every fetch; the test answers them (or not).
class FakeFeedFetcher final : public upkeep::FeedFetcher {
  public:
    struct Fetch {
        platform::URL url;
        Completion completion;
    };
    void fetch(const platform::URL& url, Completion completion) override {
        fetches.push_back(Fetch{url, std::move(completion)});
    }
    std::vector<Fetch> fetches;
};

class CheckerFixture : public ::testing::Test {
  protected:
    CheckerFixture() {
        upkeep::FeedFetcher::setDefaultFactoryForTesting([this] { return fetcher; });
        sim.setPreferencesDirectory(configDirectory());
    }
    ~CheckerFixture() override {
        checker.reset();
        upkeep::FeedFetcher::setDefaultFactoryForTesting(nullptr);
    }

    std::filesystem::path configDirectory() const { return tmp.path() / "config"; }

    // Lays out Tolvix.app with the checker inside and points the main bundle
    // at the checker's bundle.
    HostLayout layOut(const platform::PropertyList::Dictionary& host = hostInfo(),
                      const platform::PropertyList::Dictionary& checkerInfoPlist = checkerInfo()) {
        layout = makeHostLayout(tmp.path(), host, checkerInfoPlist);
        sim.setMainBundleURL(platform::URL::fileURLWithPath(layout.checkerBundle.string()));
        return layout;
    }

    std::shared_ptr<UpdateChecker> make() {
        checker = std::make_shared<UpdateChecker>();
        return checker;
    }
    std::shared_ptr<UpdateChecker> launch() {
        make();
        checker->applicationDidFinishLaunching();
        return checker;
    }

    // Writes one value into the shared preferences file (keeping the others).
    void setPreference(const std::string& key, platform::PropertyList value) {
        preferences[key] = std::move(value);
        writePlist(configDirectory() / (std::string(SharedSuiteName) + ".plist"),
                   platform::PropertyList(preferences));
    }

    void writeHostInfo(const platform::PropertyList::Dictionary& host) {
        writePlist(layout.hostInfoPlist, platform::PropertyList(host));
    }

    // The descriptor of the file watch, for triggering events on it.
    int watchedDescriptor() const {
        auto watches = sim.fileWatches();
        return watches.empty() ? -1 : watches.begin()->first;
    }
    void fileEvent(unsigned long events = platform::dispatch::VnodeWrite) {
        sim.triggerFileEventOnAllWatches(events);
    }

    const std::vector<std::string>& logLines() const { return sim.logLines(); }

    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed{sim};
    TemporaryDirectory tmp;
    HostLayout layout;
    platform::PropertyList::Dictionary preferences;
    std::shared_ptr<FakeFeedFetcher> fetcher = std::make_shared<FakeFeedFetcher>();
    std::shared_ptr<UpdateChecker> checker;
};

} // namespace tolvix::testing
