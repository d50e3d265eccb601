// The libcurl feed transfer against a small HTTP server that the test runs on
// 127.0.0.1, and against files: bodies, HTTP errors, time-outs, the size cap,
// redirects and cancellation.
#include "upkeep/FeedFetcherCurl.h"

#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LoopbackHttpServer.h"
#include "upkeep/Updater.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The body served for /feed.json and read from the feed files. Tests compare results with it byte
// for byte, and the engine test expects its one item to arrive as version 2.2, build 250.
const std::string Feed = R"({"items":[{"version":"2.2","build":"250"}]})";

// The answers of the test's loopback server; "/stall" answers nothing.
std::optional<std::string> answerFor(const tolvix::testing::LoopbackHttpServer& server,
                                     const std::string& path) {
    using Server = tolvix::testing::LoopbackHttpServer;
    // A path with no answer keeps the connection waiting. Both the time-out test and the
    // cancellation test rely on this, so only the limits or the cancel flag can end those
    // transfers.
    if (path == "/stall")
        return std::nullopt;
    if (path == "/feed.json")
        return Server::reply(200, "OK", Feed);
    if (path == "/malformed.json")
        return Server::reply(200, "OK", "{\"items\": [");
    // Two MiB, twice the 1 MiB size that the failure cases expect the error text to name.
    if (path == "/big.json")
        return Server::reply(200, "OK", std::string(2 * 1024 * 1024, ' '));
    if (path == "/big-unannounced.json") // no Content-Length: only the count stops it
        return "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + std::string(2 * 1024 * 1024, ' ');
    // 1048576 bytes, exactly the cap. AcceptsABodyOfExactlyTheCap expects this to succeed, so only
    // a body larger than the cap fails.
    if (path == "/exactly-cap.json")
        return Server::reply(200, "OK", std::string(1024 * 1024, ' '));
    // Redirects to itself, so following it never reaches a body; the failure case expects a
    // transfer error that mentions redirects.
    if (path == "/loop")
        return Server::reply(302, "Found", "", "Location: " + server.url("/loop") + "\r\n");
    // A relative Location, resolved against the server. FollowsARedirectToTheFeed expects it to
    // end at the feed body.
    if (path == "/moved")
        return Server::reply(301, "Moved", "", "Location: /feed.json\r\n");
    // A redirect from http to a file URL. The failure case expects a transfer error even though
    // file URLs handed in directly are read.
    if (path == "/to-file")
        return Server::reply(302, "Found", "", "Location: file:///etc/hostname\r\n");
    // An error status with a 2 MiB body. The expected code is ErrorFeedHTTPStatus, not
    // ErrorFeedTooLarge, so the status decides before the size does.
    if (path == "/server-error")
        return Server::reply(500, "Internal Server Error", std::string(2 * 1024 * 1024, 'x'));
    // 204 counts as success: the transfer yields an empty body, not an error.
    if (path == "/no-content")
        return Server::reply(204, "No Content", "");
    // 304 is listed among the failures, with an HTTP status error naming 304.
    if (path == "/not-modified")
        return Server::reply(304, "Not Modified", "");
    // Any other path ends here, including /missing.json, which the tests use for the 404 case.
    return Server::reply(404, "Not Found", "no such feed");
}

// The test's server, answering with answerFor.
class LoopbackServer : public tolvix::testing::LoopbackHttpServer {
  public:
    // The handler captures this so that /loop can build its Location from the running server's own
    // URL. It is only called once requests arrive, after construction has finished.
    LoopbackServer()
        : LoopbackHttpServer([this](const std::string& path) { return answerFor(*this, path); }) {}
};

// Calls transferFeed directly on the test thread, without a loop, so each result is ready as soon
// as transfer returns.
class FeedTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test speaks to loopback only, never through a proxy.
        ::setenv("NO_PROXY", "*", 1);
        // One second for both limits keeps the /stall cases short.
        // AStalledServerIsGivenUpAfterTheTimeout checks the elapsed time against this value.
        limits.connectTimeout = 1000ms;
        limits.totalTimeout = 1000ms;
    }

    // Every call shares the fixture's limits and cancel flag, so a test can change either before
    // calling.
    upkeep::FetchResult transfer(const std::string& text) {
        const auto url = platform::URL::URLWithString(text);
        EXPECT_TRUE(url) << text;
        return upkeep::transferFeed(*url, limits, cancel);
    }

    LoopbackServer server;
    upkeep::TransferLimits limits;
    // Atomic because ACancelledTransferEndsEarly sets it from another thread while the transfer
    // runs on this one.
    std::atomic<bool> cancel{false};
};

TEST_F(FeedTransferTest, ReadsTheBodyOfASuccessfulAnswer) {
    const auto result = transfer(server.url("/feed.json"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, Feed);
}

TEST_F(FeedTransferTest, FollowsARedirectToTheFeed) {
    const auto result = transfer(server.url("/moved"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, Feed);
}

TEST_F(FeedTransferTest, AcceptsABodyOfExactlyTheCap) {
    const auto result = transfer(server.url("/exactly-cap.json"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body->size(), 1024u * 1024u);
}

TEST_F(FeedTransferTest, MalformedJSONIsTransferredAsIs) {
    // Judging the content is the parser's business, not the transfer's.
    const auto result = transfer(server.url("/malformed.json"));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.body, "{\"items\": [");
}

struct FailureCase {
    const char* path;
    upkeep::ErrorCode code;
    const char* mentions; // a part of the description besides the URL
};

// Found by gtest through argument-dependent lookup, so failure messages show the path instead of
// the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.path;
}

class FeedTransferFailureTest : public FeedTransferTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// The description must name both the URL and the cause. For example, /server-error must give
// ErrorFeedHTTPStatus and text containing both its URL and "HTTP status 500".
TEST_P(FeedTransferFailureTest, FailsWithAnErrorNamingURLAndCause) {
    const auto& c = GetParam();
    const std::string url = server.url(c.path);
    const auto result = transfer(url);
    EXPECT_FALSE(result.body);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain(), upkeep::ErrorDomain);
    EXPECT_EQ(result.error->code(), c.code);
    const std::string text = result.error->localizedDescription();
    EXPECT_NE(text.find(url), std::string::npos) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FeedTransferFailureTest,
    ::testing::Values(FailureCase{"/missing.json", upkeep::ErrorFeedHTTPStatus, "HTTP status 404"},
                      FailureCase{"/server-error", upkeep::ErrorFeedHTTPStatus, "HTTP status 500"},
                      FailureCase{"/not-modified", upkeep::ErrorFeedHTTPStatus, "HTTP status 304"},
                      FailureCase{"/big.json", upkeep::ErrorFeedTooLarge, "larger than 1 MiB"},
                      FailureCase{"/big-unannounced.json", upkeep::ErrorFeedTooLarge,
                                  "larger than 1 MiB"},
                      FailureCase{"/loop", upkeep::ErrorFeedTransfer, "redirects"},
                      FailureCase{"/to-file", upkeep::ErrorFeedTransfer, "could not be read"},
                      FailureCase{"/stall", upkeep::ErrorFeedTransfer, "timed out"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character is
        // dropped; "/big-unannounced.json" becomes "bigunannouncedjson".
        std::string name;
        for (const char* p = info.param.path; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name;
    });

TEST_F(FeedTransferTest, AnEmptySuccessfulAnswerIsAnEmptyBody) {
    const auto result = transfer(server.url("/no-content"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, "");
}

// With the 1 s total time-out, the lower bound of 900 ms shows the transfer waited rather than
// failing at once. The upper bound of 5 s shows it did give up.
TEST_F(FeedTransferTest, AStalledServerIsGivenUpAfterTheTimeout) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = transfer(server.url("/stall"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.error);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

// Binding to port 0 lets the kernel pick a free loopback port. getsockname reads which port it
// was, and closing the socket leaves nothing listening there.
TEST_F(FeedTransferTest, NoServerListeningIsATransferError) {
    // A port that was free a moment ago: bound, read, released.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::close(fd);
    }
    const auto result = transfer("http://127.0.0.1:" + std::to_string(port) + "/feed.json");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
}

// The time-out is raised to 30 s so that only the flag, set after 200 ms, can end the transfer
// within the 5 s bound.
TEST_F(FeedTransferTest, ACancelledTransferEndsEarly) {
    limits.totalTimeout = 30s;
    std::thread canceller([this] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = transfer(server.url("/stall"));
    canceller.join();
    EXPECT_TRUE(result.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(FeedTransferTest, OtherSchemesAreRefused) {
    // Even when handed one, libcurl is allowed nothing but http, https and file.
    const auto result = transfer("ftp://127.0.0.1:1/feed.json");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
}

// Uses transferFeed directly because the file URL is built from a path rather than parsed from
// text.
TEST_F(FeedTransferTest, ReadsFileURLs) {
    tolvix::testing::TemporaryDirectory dir;
    const auto path = dir.path() / "a feed.json"; // a blank, escaped in the URL
    tolvix::testing::writeFile(path, Feed);
    const auto result =
        upkeep::transferFeed(platform::URL::fileURLWithPath(path.string()), limits, cancel);
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, Feed);
}

// The missing file gives a transfer error. The 2 MiB file gives ErrorFeedTooLarge, so the 1 MiB
// cap applies to files as well as to HTTP.
TEST_F(FeedTransferTest, FileURLFailures) {
    tolvix::testing::TemporaryDirectory dir;
    const auto missing = upkeep::transferFeed(
        platform::URL::fileURLWithPath((dir.path() / "none.json").string()), limits, cancel);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code(), upkeep::ErrorFeedTransfer);

    const auto big = dir.path() / "big.json";
    tolvix::testing::writeFile(big, std::string(2 * 1024 * 1024, ' '));
    const auto tooLarge =
        upkeep::transferFeed(platform::URL::fileURLWithPath(big.string()), limits, cancel);
    ASSERT_TRUE(tooLarge.error);
    EXPECT_EQ(tooLarge.error->code(), upkeep::ErrorFeedTooLarge);
}

// The fetcher itself: the transfer on a worker thread, the outcome on the loop.
class FeedFetcherCurlTest : public tolvix::testing::LinuxLoopTest {
  protected:
    // Set in the constructor because this fixture does not derive from FeedTransferTest and so
    // does not run its SetUp.
    FeedFetcherCurlTest() { ::setenv("NO_PROXY", "*", 1); }
    platform::URL url(const std::string& path) const {
        return *platform::URL::URLWithString(server.url(path));
    }
    LoopbackServer server; // made after the environment, as its threads must be
};

// The second fetch starts from inside the first completion on the same fetcher. Both completions
// check that they run on the thread that started the loop.
TEST_F(FeedFetcherCurlTest, DeliversEachOutcomeOnTheMainThread) {
    upkeep::FeedFetcherCurl fetcher;
    const auto mainThread = std::this_thread::get_id();
    std::vector<upkeep::FetchResult> results;
    const bool finished = runLoop([&] {
        fetcher.fetch(url("/feed.json"), [&](upkeep::FetchResult first) {
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            results.push_back(std::move(first));
            // A second fetch after the first has ended reuses nothing of it.
            fetcher.fetch(url("/missing.json"), [&](upkeep::FetchResult second) {
                EXPECT_EQ(std::this_thread::get_id(), mainThread);
                results.push_back(std::move(second));
                stop();
            });
        });
    });
    ASSERT_TRUE(finished);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].body, Feed);
    ASSERT_TRUE(results[1].error);
    EXPECT_EQ(results[1].error->code(), upkeep::ErrorFeedHTTPStatus);
}

// The completion owns token, so watch expiring proves the dropped completion was destroyed, not
// merely never called. The fetcher is destroyed 300 ms into a /stall transfer, and its destructor
// must return within 3 s although the time-out is 30 s.
TEST_F(FeedFetcherCurlTest, DestroyingTheFetcherCancelsItsTransferPromptly) {
    auto fetcher = std::make_unique<upkeep::FeedFetcherCurl>(); // the real 30 s time-out
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    std::chrono::steady_clock::duration destroyTook{};
    runLoop([&] {
        fetcher->fetch(url("/stall"),
                       [&called, token = std::move(token)](upkeep::FetchResult) { called = true; });
        platform::env().post(platform::env().now() + 300ms, [&] {
            const auto started = std::chrono::steady_clock::now();
            fetcher.reset();
            destroyTook = std::chrono::steady_clock::now() - started;
            // Anything the worker might still have posted would run before this.
            platform::env().post(platform::env().now() + 200ms, [&] { stop(); });
        });
    });
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired()) << "the dropped completion is released";
    EXPECT_LT(destroyTook, 3s);
}

// The engine with its default fetcher on the real loop: a check reads the
// feed over loopback and offers the newer build.
class OfferRecorder final : public upkeep::UserDriver {
  public:
    platform::OnceClosure onReport;
    std::vector<upkeep::UpdateItem> found;
    std::vector<platform::Error> failed;

    void answerPermissionRequest(
        const upkeep::PermissionRequest&,
        platform::OnceCallback<void(upkeep::PermissionResponse)> reply) override {
        // Answered synchronously, so the engine goes on to the check without waiting.
        std::move(reply)(upkeep::PermissionResponse{true, false});
    }
    void updateFound(const upkeep::UpdateItem& item, const upkeep::UserUpdateState&,
                     platform::OnceCallback<void(upkeep::UserUpdateChoice)> reply) override {
        found.push_back(item);
        // The offer is dismissed, so the engine installs nothing; the test only needs the item.
        std::move(reply)(upkeep::UserUpdateChoiceDismiss);
        std::move(onReport)();
    }
    void updaterFailed(const platform::Error& error, platform::OnceClosure ack) override {
        failed.push_back(error);
        std::move(ack)();
        std::move(onReport)();
    }
    void updateNotFound(const platform::Error&, platform::OnceClosure ack) override {
        std::move(ack)();
        std::move(onReport)();
    }
    void userCheckStarted(platform::OnceClosure) override {}
    void releaseNotesArrived(const upkeep::ReleaseNotesData&) override {}
    void releaseNotesFailed(const platform::Error&) override {}
    void downloadStarted(platform::OnceClosure) override {}
    void downloadSizeKnown(std::uint64_t) override {}
    void downloadProgressed(std::uint64_t) override {}
    void extractionStarted() override {}
    void extractionProgressed(double) override {}
    void readyToInstall(platform::OnceCallback<void(upkeep::UserUpdateChoice)>) override {}
    void installing(bool, platform::OnceClosure) override {}
    void installedAndRelaunched(bool, platform::OnceClosure) override {}
    void installationDismissed() override {}
};

// The bundle's CFBundleVersion is 245 and the feed offers build 250, so the check should find one
// newer item. The feed URL in Info.plist points at the loopback server.
TEST_F(FeedFetcherCurlTest, TheEngineReadsTheFeedThroughIt) {
    tolvix::testing::TemporaryDirectory dir;
    const auto bundle = dir.path() / "Tolvix.app";
    tolvix::testing::writePlist(
        bundle / "Contents" / "Info.plist",
        platform::PropertyList(platform::PropertyList::Dictionary{
            {"CFBundleVersion", "245"}, {upkeep::FeedURLKey, server.url("/feed.json")}}));
    const auto host =
        platform::Bundle::bundleWithURL(platform::URL::fileURLWithPath(bundle.string()));
    auto driver = std::make_shared<OfferRecorder>();
    driver->onReport = [this] { stop(); };
    // The same bundle serves as both the host and the bundle being updated.
    upkeep::Updater updater(host, host, driver, {});

    const bool reported = runLoop([&] {
        std::optional<platform::Error> error;
        ASSERT_TRUE(updater.startUpdater(error));
        updater.resetUpdateCycleAfterShortDelay(); // the check in a second, not five
    });
    ASSERT_TRUE(reported);
    ASSERT_TRUE(driver->failed.empty()) << driver->failed[0].localizedDescription();
    ASSERT_EQ(driver->found.size(), 1u);
    EXPECT_EQ(driver->found[0].displayVersionString, "2.2");
    EXPECT_EQ(driver->found[0].versionString, "250");
}

} // namespace
