// The feed read the way the shipped bundle reads it: an http feed through the
// transfer worker in the checker's bundle, while the checker itself stays one
// thread with no transfer library mapped; and the faults that must end a
// check with one line while the checker goes on (no worker in the bundle, a
// file feed that is no regular file).
#include "tests/e2e/ProgramHarness.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tolvix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves the harness's feed text at /feed.json.
class FeedServer : public testing::LoopbackHttpServer {
  public:
    FeedServer()
        : LoopbackHttpServer([](const std::string& path) -> std::optional<std::string> {
              if (path != "/feed.json")
                  return reply(404, "Not Found", "");
              return reply(200, "OK", R"({"items":[{"version":"2.2","build":"246"}]})");
          }) {
        // The checker and its worker speak to loopback only, never through a proxy.
        ::setenv("NO_PROXY", "*", 1);
    }
};

void useFeed(ProgramHarness& harness, const std::string& url) {
    auto info = harness.defaultHostInfo();
    info["UpkeepFeedURL"] = url;
    harness.writeHostInfo(info);
}

// What a process has: its threads, the shared objects it maps whose name
// holds one of `libraries`, and its children.
struct ProcessShape {
    std::size_t threads = 0;
    std::vector<std::string> mapped;
    std::string children;
};

ProcessShape shapeOf(pid_t pid, const std::vector<std::string>& libraries) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessShape shape;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator(proc / "task"))
        ++shape.threads;
    std::ifstream maps(proc / "maps");
    for (std::string line; std::getline(maps, line);)
        for (const auto& library : libraries)
            if (line.find(library) != std::string::npos)
                shape.mapped.push_back(line);
    std::ifstream children(proc / "task" / std::to_string(pid) / "children");
    std::getline(children, shape.children);
    return shape;
}

const std::vector<std::string> TransferLibraries = {"libcurl", "libssl", "libcrypto", "libnghttp2",
                                                    "libgnutls"};

TEST(FeedWorkerTest, IdleCheckerIsOneThreadWithNoTransferLibraryAndTheWorkerReadsTheFeed) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    FeedServer server;
    ProgramHarness harness;
    useFeed(harness, server.url("/feed.json"));
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();

    const ProcessShape idle = shapeOf(checker.pid(), TransferLibraries);
    EXPECT_EQ(idle.threads, 1u);
    EXPECT_TRUE(idle.mapped.empty()) << idle.mapped.front();

    // The first check goes through the worker in the bundle, and leaves
    // nothing behind: no worker, no thread, no library.
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    ASSERT_TRUE(service->waitForLine("NOTIFY ", LongWait)) << harness.transcript();
    EXPECT_EQ(server.requests(), 1);
    std::this_thread::sleep_for(500ms);
    const ProcessShape after = shapeOf(checker.pid(), TransferLibraries);
    EXPECT_EQ(after.threads, 1u);
    EXPECT_TRUE(after.mapped.empty()) << after.mapped.front();
    EXPECT_EQ(after.children, "") << "the worker was reaped";
}

TEST(FeedWorkerTest, MissingWorkerIsOneLineAndTheCheckerGoesOn) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    FeedServer server;
    ProgramHarness harness;
    useFeed(harness, server.url("/feed.json"));
    fs::remove(harness.transferWorker());
    ChildProcess& checker = harness.startChecker();

    const std::string failed =
        "TolvixUpdateChecker: check failed: The feed at " + server.url("/feed.json") +
        " could not be read: the transfer worker did not start (cannot start " +
        harness.transferWorker().string() + ": No such file or directory).";
    ASSERT_TRUE(checker.waitForLine(failed, LongWait)) << harness.transcript();
    EXPECT_EQ(server.requests(), 0);
    // Still there and still listening.
    harness.writePreferences({{"updates.checkInterval", 7200}});
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    EXPECT_TRUE(checker.waitForLine("TolvixUpdateChecker: check interval now 7200 s", LongWait))
        << harness.transcript();
    EXPECT_EQ(checker.countLines("check failed"), 1u) << harness.transcript();
}

TEST(FeedWorkerTest, FileFeedThatIsNoRegularFileIsOneLineAndTheCheckerGoesOn) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    // A named pipe that nobody writes: opening it for reading would wait forever.
    fs::remove(harness.feedFile());
    ASSERT_EQ(::mkfifo(harness.feedFile().c_str(), 0600), 0);
    ChildProcess& checker = harness.startChecker();

    const std::string failed = "TolvixUpdateChecker: check failed: The feed at file://" +
                               harness.feedFile().string() + " is not a regular file.";
    ASSERT_TRUE(checker.waitForLine(failed, LongWait)) << harness.transcript();
    harness.writePreferences({{"updates.checkInterval", 7200}});
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    EXPECT_TRUE(checker.waitForLine("TolvixUpdateChecker: check interval now 7200 s", LongWait))
        << harness.transcript();
}

} // namespace
} // namespace tolvix::e2e
