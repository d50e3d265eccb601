// The engine's fetcher on the real loop: http transfers through the transfer
// worker against a small HTTP server that the test runs on 127.0.0.1 (bodies,
// HTTP errors, time-outs, the size cap, redirects), file feeds read in
// process, and the worker's own faults (missing, killed, garbage, too much
// output, stuck), each ending the fetch with one clear error.
#include "upkeep/FeedFetcherWorker.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/UpkeepDoubles.h"
#include "upkeep/Updater.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The single-item feed that /feed.json serves. The tests compare bodies with it byte for byte, and
// the engine test expects its "2.2" and "250" to come back as the offered update.
const std::string Feed = R"({"items":[{"version":"2.2","build":"250"}]})";

// The answers of the test's loopback server; "/stall" answers nothing.
std::optional<std::string> answerFor(const tolvix::testing::LoopbackHttpServer& server,
                                     const std::string& path) {
    using Server = tolvix::testing::LoopbackHttpServer;
    // Sending nothing holds a transfer open. The time-out test and the stalled-worker tests rely
    // on this, so their fetches end only by a limit, a kill or the fetcher's destruction.
    if (path == "/stall")
        return std::nullopt;
    if (path == "/feed.json")
        return Server::reply(200, "OK", Feed);
    if (path == "/malformed.json")
        return Server::reply(200, "OK", "{\"items\": [");
    // Twice the 1 MiB the failure table names. It is announced up front, unlike the next case,
    // which sends the same body with no length.
    if (path == "/big.json")
        return Server::reply(200, "OK", std::string(2 * 1024 * 1024, ' '));
    if (path == "/big-unannounced.json") // no Content-Length: only the count stops it
        return "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + std::string(2 * 1024 * 1024, ' ');
    // 1048576 bytes, exactly on the cap. AcceptsABodyOfExactlyTheCap expects it through, so the
    // cap is inclusive; the file case one byte larger is refused.
    if (path == "/exactly-cap.json")
        return Server::reply(200, "OK", std::string(1024 * 1024, ' '));
    // The Location is this same absolute URL, so following it never ends. The fetch has to stop on
    // its own count and report "redirects".
    if (path == "/loop")
        return Server::reply(302, "Found", "", "Location: " + server.url("/loop") + "\r\n");
    // A relative Location that resolves against the server's URL to /feed.json, so following it
    // yields Feed.
    if (path == "/moved")
        return Server::reply(301, "Moved", "", "Location: /feed.json\r\n");
    // A redirect from http to a file URL. The table expects "could not be read", so a redirect may
    // not carry the transfer into another scheme.
    if (path == "/to-file")
        return Server::reply(302, "Found", "", "Location: file:///etc/hostname\r\n");
    // The 2 MiB body is over the cap, yet the table expects HTTP status 500 rather than
    // ErrorFeedTooLarge. An error status is reported before the size of its body.
    if (path == "/server-error")
        return Server::reply(500, "Internal Server Error", std::string(2 * 1024 * 1024, 'x'));
    // An empty success: AnEmptySuccessfulAnswerIsAnEmptyBody expects an empty body and no error.
    if (path == "/no-content")
        return Server::reply(204, "No Content", "");
    // An answer with no body that the table counts as a failure, with ErrorFeedHTTPStatus and
    // "HTTP status 304".
    if (path == "/not-modified")
        return Server::reply(304, "Not Modified", "");
    // Every other path answers 404, including the "/missing.json" of the failure table and of
    // DeliversEachOutcomeOnTheMainThread.
    return Server::reply(404, "Not Found", "no such feed");
}

// The test's server, answering with answerFor.
class LoopbackServer : public tolvix::testing::LoopbackHttpServer {
  public:
    // The handler reaches the server through `this`, because the "/loop" answer needs server.url
    // to build its absolute Location.
    LoopbackServer()
        : LoopbackHttpServer([this](const std::string& path) { return answerFor(*this, path); }) {}
};

// The processes this test process started whose command name is `name`.
std::vector<pid_t> childrenNamed(const std::string& name) {
    // Lists children of this process, zombies included, because a zombie keeps its /proc entry and
    // parent until it is reaped. An empty result therefore means reaped.
    std::vector<pid_t> found;
    // /proc also holds entries such as "self" and "sys"; only all-digit names are processes.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends between the listing and this read leaves `stat` empty; the check
        // below then skips it.
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The stat line reads "PID (comm) state ppid ...". The name sits between the first '(' and
        // the last ')', so a name that holds spaces or parentheses does not shift the fields.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // Skips ") " to reach the state letter and parent pid. For example, "812 (upkeep-transfer)
        // S 640 ..." gives state "S", parent 640 and name "upkeep-transfer".
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name)
            found.push_back(std::stoi(pid));
    }
    return found;
}

// The value of `key` in /proc/PID/status.
std::string statusField(pid_t pid, const std::string& key) {
    // Status lines read "Key:<tabs or blanks>value"; for "NoNewPrivs:\t1" this returns "1". A
    // missing key or an unreadable file both give "".
    for (const auto& line : tolvix::testing::readLines("/proc/" + std::to_string(pid) + "/status"))
        if (line.starts_with(key + ":")) {
            const auto value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "";
}

// The fixture for the fetcher tests. runLoop drives the real event loop on this thread up to a
// time limit, and stop ends it early.
class FeedFetcherWorkerTest : public tolvix::testing::LinuxLoopTest {
  protected:
    // The limits set here are copied into each fetcher that fetchWith makes. They keep the stalled
    // and failing transfers of these tests short.
    FeedFetcherWorkerTest() {
        // The test speaks to loopback only, never through a proxy.
        ::setenv("NO_PROXY", "*", 1);
        // With both limits at 1 s, the stall test expects the error no earlier than 900 ms and
        // well before 5 s.
        limits.connectTimeout = 1000ms;
        limits.totalTimeout = 1000ms;
    }

    // Dereferences the parse result, so the URLs the server hands out must parse.
    platform::URL url(const std::string& path) const {
        return *platform::URL::URLWithString(server.url(path));
    }

    // One fetch of `text` with `worker`, run on the loop to its end.
    upkeep::FetchResult fetchWith(const std::string& worker, const platform::URL& feed,
                                  Time limit = 10s) {
        // A fresh fetcher for each call, destroyed when the call returns, so no fetch shares a
        // worker or state with another.
        upkeep::FeedFetcherWorker fetcher(platform::URL::fileURLWithPath(worker), limits);
        // Stays empty when the loop reaches `limit` before the completion runs.
        std::optional<upkeep::FetchResult> result;
        // runLoop's result tells whether stop ended it before `limit`; false is reported as a
        // fetch that did not end.
        const bool finished = runLoop(
            [&] {
                // The completion keeps the one outcome and stops the loop, so runLoop returns as
                // soon as it is delivered.
                fetcher.fetch(feed, [&](upkeep::FetchResult outcome) {
                    result = std::move(outcome);
                    stop();
                });
            },
            limit);
        EXPECT_TRUE(finished) << "the fetch did not end";
        // With no outcome the caller gets a default FetchResult, so its checks fail rather than
        // read an empty optional.
        return result.value_or(upkeep::FetchResult{});
    }
    // Fetches through the worker binary built with the project, TOLVIX_TRANSFER_WORKER, with this
    // fixture's 1 s limits.
    upkeep::FetchResult transfer(const std::string& text) {
        const auto feed = platform::URL::URLWithString(text);
        EXPECT_TRUE(feed) << text;
        return fetchWith(TOLVIX_TRANSFER_WORKER, *feed);
    }

    // StalledWorkerTest resets these to the defaults for its 30 s time-out.
    upkeep::TransferLimits limits;
    LoopbackServer server; // made after the environment, as its threads must be
};

TEST_F(FeedFetcherWorkerTest, ReadsTheBodyOfASuccessfulAnswer) {
    const auto result = transfer(server.url("/feed.json"));
    // gtest evaluates the streamed message only when the assertion fails, that is when an error is
    // present, so the dereference is reached only then.
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, Feed);
}

TEST_F(FeedFetcherWorkerTest, FollowsARedirectToTheFeed) {
    const auto result = transfer(server.url("/moved"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, Feed);
}

TEST_F(FeedFetcherWorkerTest, AcceptsABodyOfExactlyTheCap) {
    const auto result = transfer(server.url("/exactly-cap.json"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    // The assertion above ensures an outcome without error, whose body this dereference then
    // reads.
    EXPECT_EQ(result.body->size(), 1024u * 1024u);
}

TEST_F(FeedFetcherWorkerTest, MalformedJSONIsTransferredAsIs) {
    // Judging the content is the parser's business, not the transfer's.
    const auto result = transfer(server.url("/malformed.json"));
    // A body that is not valid JSON still arrives without error and unchanged.
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.body, "{\"items\": [");
}

// One answer of the loopback server that must end the fetch with the given code.
struct FailureCase {
    const char* path;
    upkeep::ErrorCode code;
    const char* mentions; // a part of the description besides the URL
};

// gtest prints this parameter by its path in test output, instead of by the raw bytes of the
// struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.path;
}

class FeedTransferFailureTest : public FeedFetcherWorkerTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// Each case must give no body and an error in upkeep's domain with the expected code. Its
// description must contain both the full URL and the cause.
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

// gtest test names allow only letters, digits and underscores, so everything else is dropped.
// "/big-unannounced.json" becomes "bigunannouncedjson" and "over the cap" becomes "overthecap".
std::string caseName(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

// The two big cases cover both ways of enforcing the cap. For "/big.json" the size is announced up
// front; for "/big-unannounced.json" there is no Content-Length, so only counting the bytes as
// they arrive can stop it.
INSTANTIATE_TEST_SUITE_P(
    Answers, FeedTransferFailureTest,
    ::testing::Values(FailureCase{"/missing.json", upkeep::ErrorFeedHTTPStatus, "HTTP status 404"},
                      FailureCase{"/server-error", upkeep::ErrorFeedHTTPStatus, "HTTP status 500"},
                      FailureCase{"/not-modified", upkeep::ErrorFeedHTTPStatus, "HTTP status 304"},
                      FailureCase{"/big.json", upkeep::ErrorFeedTooLarge, "larger than 1 MiB"},
                      FailureCase{"/big-unannounced.json", upkeep::ErrorFeedTooLarge,
                                  "larger than 1 MiB"},
                      FailureCase{"/loop", upkeep::ErrorFeedTransfer, "redirects"},
                      FailureCase{"/to-file", upkeep::ErrorFeedTransfer, "could not be read"}),
    [](const auto& info) { return caseName(info.param.path); });

TEST_F(FeedFetcherWorkerTest, AnEmptySuccessfulAnswerIsAnEmptyBody) {
    const auto result = transfer(server.url("/no-content"));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, "");
}

// Times the fetch of a path that never answers, so the error must come from the 1 s limits.
TEST_F(FeedFetcherWorkerTest, AStalledServerIsGivenUpAfterTheTimeout) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = transfer(server.url("/stall"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
    const std::string text = result.error->localizedDescription();
    EXPECT_NE(text.find(server.url("/stall")), std::string::npos) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    // The lower bound shows the limit was waited out, not cut short. The upper bound, half the 10
    // s loop limit, shows it was enforced.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

TEST_F(FeedFetcherWorkerTest, NoServerListeningIsATransferError) {
    // A port that was free a moment ago: bound, read, released.
    int port = 0;
    {
        // Binding with port 0 lets the kernel choose a free loopback port, which getsockname then
        // reads back. Closing the socket leaves nothing listening there.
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
    // Connecting to the released port fails, and that surfaces as a transfer error, not an HTTP
    // status.
    const auto result = transfer("http://127.0.0.1:" + std::to_string(port) + "/feed.json");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
}

TEST_F(FeedFetcherWorkerTest, OtherSchemesAreRefused) {
    // Even when handed one, the worker is allowed nothing but http and https.
    const auto result = transfer("ftp://127.0.0.1:1/feed.json");
    // The refusal has the same code as any other failed transfer.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
}

// The worker path does not exist, so any success here proves that file URLs are read in this
// process.
TEST_F(FeedFetcherWorkerTest, ReadsFileURLsWithoutAWorker) {
    tolvix::testing::TemporaryDirectory dir;
    const auto path = dir.path() / "a feed.json"; // a blank, escaped in the URL
    tolvix::testing::writeFile(path, Feed);
    // fileURLWithPath escapes the blank, and the read must unescape it to find the file.
    const auto result =
        fetchWith("/nonexistent/upkeep-transfer", platform::URL::fileURLWithPath(path.string()));
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, Feed);
}

// File feeds that are no feed: each ends the fetch at once with its line.
struct FileCase {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    upkeep::ErrorCode code;
    const char* mentions;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class FeedFileFailureTest : public FeedFetcherWorkerTest,
                            public ::testing::WithParamInterface<FileCase> {};

// The loop may run 5 s, but the check below demands an end within 2 s. A FIFO with no writer,
// /dev/zero or pagemap would block or never end a read that lacks the fetcher's own checks.
TEST_P(FeedFileFailureTest, EndsTheFetchWithItsLine) {
    const auto& c = GetParam();
    tolvix::testing::TemporaryDirectory dir;
    const auto feed = platform::URL::fileURLWithPath(c.make(dir.path()).string());
    const auto started = std::chrono::steady_clock::now();
    const auto result = fetchWith("/nonexistent/upkeep-transfer", feed, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(result.body);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), c.code);
    // The whole description is fixed: "The feed at", the file URL, then the case's own words.
    EXPECT_EQ(result.error->localizedDescription(),
              "The feed at " + feed.absoluteString() + " " + c.mentions);
}

// Four kinds of path are refused before reading as "not a regular file": a missing file (errno
// text), a FIFO, a directory and a device. The pagemap link passes the type check and fails only
// in the read itself.
INSTANTIATE_TEST_SUITE_P(
    Files, FeedFileFailureTest,
    ::testing::Values(FileCase{"missing", [](const fs::path& dir) { return dir / "none.json"; },
                               upkeep::ErrorFeedTransfer,
                               "could not be read: No such file or directory."},
                      FileCase{"over the cap",
                               [](const fs::path& dir) {
                                   // 1048577 bytes, one over the cap that a body of exactly
                                   // 1048576 passes.
                                   tolvix::testing::writeFile(dir / "big.json",
                                                              std::string(1024 * 1024 + 1, ' '));
                                   return dir / "big.json";
                               },
                               upkeep::ErrorFeedTooLarge, "is larger than 1 MiB."},
                      FileCase{"fifo",
                               [](const fs::path& dir) {
                                   ::mkfifo((dir / "feed.json").c_str(), 0600);
                                   return dir / "feed.json";
                               },
                               upkeep::ErrorFeedTransfer, "is not a regular file."},
                      FileCase{"directory",
                               [](const fs::path& dir) {
                                   // A directory named like a feed, refused by type rather than by
                                   // a failing read.
                                   fs::create_directory(dir / "feed.json");
                                   return dir / "feed.json";
                               },
                               upkeep::ErrorFeedTransfer, "is not a regular file."},
                      FileCase{"dev zero", [](const fs::path&) { return fs::path("/dev/zero"); },
                               upkeep::ErrorFeedTransfer, "is not a regular file."},
                      FileCase{"pagemap link",
                               [](const fs::path& dir) {
                                   // A regular file by its type, of size 0, that never ends
                                   // (and refuses reads that are not a multiple of 8 bytes,
                                   // as the bounded reader's last one is).
                                   fs::create_symlink("/proc/self/pagemap", dir / "feed.json");
                                   return dir / "feed.json";
                               },
                               upkeep::ErrorFeedTransfer, "could not be read: Invalid argument."}),
    [](const auto& info) { return caseName(info.param.name); });

// The worker's own faults, played by small scripts in its place.
struct WorkerCase {
    // One fault of the worker, played by a shell script in its place. `mentions` ends the expected
    // description after "could not be read: ".
    const char* name;
    const char* script; // after "#!/bin/sh\n"
    const char* mentions;
};

void PrintTo(const WorkerCase& c, std::ostream* os) {
    *os << c.name;
}

class FeedWorkerFaultTest : public FeedFetcherWorkerTest,
                            public ::testing::WithParamInterface<WorkerCase> {};

// The script is written next to a temporary directory and made executable for its owner only, then
// run as the worker for an ordinary feed URL.
TEST_P(FeedWorkerFaultTest, EndsTheFetchWithOneClearError) {
    const auto& c = GetParam();
    tolvix::testing::TemporaryDirectory dir;
    const fs::path worker = dir.path() / "upkeep-transfer";
    tolvix::testing::writeFile(worker, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(worker, fs::perms::owner_all);
    const auto feed = url("/feed.json");
    const auto started = std::chrono::steady_clock::now();
    const auto result = fetchWith(worker.string(), feed);
    // The "stuck" script sleeps 60 s, so ending within 5 s shows the fetcher bounds the worker's
    // run on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(result.body);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
    EXPECT_EQ(result.error->localizedDescription(),
              "The feed at " + feed.absoluteString() + " could not be read: " + c.mentions);
    // childrenNamed also lists zombies, so an empty list means each ended worker was waited for,
    // not just killed.
    EXPECT_TRUE(childrenNamed("upkeep-transfer").empty()) << "the worker was reaped";
}

// Frames read "upkeep-transfer/1 body STATUS 0 LENGTH\n" followed by LENGTH body bytes. "truncated
// frame" announces 100 bytes but sends the 2 of "{}". "body over the cap in a frame" announces and
// sends 1048577. "exit status" sends a whole 2-byte frame and still fails, since the exit status 7
// is reported instead of the frame.
INSTANTIATE_TEST_SUITE_P(
    Workers, FeedWorkerFaultTest,
    ::testing::Values(
        WorkerCase{"garbage", "echo 'HTTP/1.1 200 OK'",
                   "the transfer worker gave no valid answer."},
        WorkerCase{"truncated frame", "printf 'upkeep-transfer/1 body 200 0 100\\n{}'",
                   "the transfer worker gave no valid answer."},
        WorkerCase{"body over the cap in a frame",
                   "printf 'upkeep-transfer/1 body 200 0 1048577\\n'; head -c 1048577 /dev/zero",
                   "the transfer worker gave no valid answer."},
        WorkerCase{"more output than the cap", "head -c 3000000 /dev/zero",
                   "the transfer worker answered with more than a feed may hold."},
        WorkerCase{"exit status", "printf 'upkeep-transfer/1 body 200 0 2\\n{}'; exit 7",
                   "the transfer worker exited with status 7 without an answer."},
        WorkerCase{"crash", "kill -SEGV $$",
                   "the transfer worker was ended by signal 11 (Segmentation fault)."},
        WorkerCase{"stuck", "exec sleep 60",
                   "the transfer worker was still running 3 s after it started."}),
    [](const auto& info) { return caseName(info.param.name); });

// A worker that cannot be started is reported with its path and the errno text of the failed
// start.
TEST_F(FeedFetcherWorkerTest, AMissingWorkerIsOneClearError) {
    const auto feed = url("/feed.json");
    const auto result = fetchWith("/nonexistent/upkeep-transfer", feed);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedTransfer);
    EXPECT_EQ(result.error->localizedDescription(),
              "The feed at " + feed.absoluteString() +
                  " could not be read: the transfer worker did not start (cannot start "
                  "/nonexistent/upkeep-transfer: No such file or directory).");
}

TEST_F(FeedFetcherWorkerTest, TheWorkerInheritsOnlyItsPipeAndDevNull) {
    // Perl, not a shell: a shell resets the signal mask as it starts and would
    // hide an inherited one. The probe records what it got, then answers.
    tolvix::testing::TemporaryDirectory dir;
    // The probe writes its findings here, since its stdout is the pipe the fetcher reads for the
    // answer.
    const fs::path record = dir.path() / "record.txt";
    const fs::path worker = dir.path() / "upkeep-transfer";
    // Records the SigBlk mask and whether bit 9 of SigIgn, SIGUSR1 (signal 10), is set. It also
    // records where fds 0 to 2 point, with "pipe:[inode]" cut to "pipe", and whether fd 50 exists.
    // It then answers with a complete 2-byte frame.
    tolvix::testing::writeFile(
        worker, "#!/usr/bin/perl\n"
                "open(my $out, '>', '" +
                    record.string() +
                    "') or die;\n"
                    "open(my $st, '<', '/proc/self/status') or die;\n"
                    "my %s = map { /^(\\w+):\\s*(\\S*)/ ? ($1, $2) : () } <$st>;\n"
                    "print $out \"blocked=$s{SigBlk}\\n\";\n"
                    "print $out 'usr1=', (hex($s{SigIgn}) & (1 << 9)) ? 'ignored' : 'default', "
                    "\"\\n\";\n"
                    "for my $fd (0 .. 2) { my $t = readlink(\"/proc/self/fd/$fd\"); "
                    "$t =~ s/:\\[\\d+\\]//; print $out \"fd$fd=$t\\n\"; }\n"
                    "print $out 'fd50=', (-e '/proc/self/fd/50' ? 'open' : 'closed'), \"\\n\";\n"
                    "close($out);\n"
                    "print \"upkeep-transfer/1 body 200 0 2\\n{}\";\n");
    // Owner-only rwx, enough for the fetcher to execute the script.
    fs::permissions(worker, fs::perms::owner_all);

    // What the worker must not inherit: a descriptor without close-on-exec,
    // an ignored signal, and the loop's blocked SIGCHLD (already blocked).
    const int leaked = ::dup2(STDERR_FILENO, 50);
    ASSERT_EQ(leaked, 50);
    // The previous action is kept so SIGUSR1 is restored right after the fetch and later tests see
    // no change.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);
    const auto result = fetchWith(worker.string(), url("/feed.json"));
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);

    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.body, "{}");
    // Expected record: no signal blocked, SIGUSR1 back at default, stdin and stderr on /dev/null,
    // stdout the answer pipe, and fd 50 closed.
    EXPECT_EQ(tolvix::testing::readFile(record), "blocked=0000000000000000\n"
                                                 "usr1=default\n"
                                                 "fd0=/dev/null\n"
                                                 "fd1=pipe\n"
                                                 "fd2=/dev/null\n"
                                                 "fd50=closed\n");
}

// A worker stalled on "/stall" with the real 30 s time-out; `then` runs on the
// loop once it is running, with its pid.
class StalledWorkerTest : public FeedFetcherWorkerTest {
  protected:
    // Default limits, whose 30 s time-out lies far beyond the loop limits used here.
    StalledWorkerTest() { limits = upkeep::TransferLimits{}; }

    // Polls up to 200 times, 10 ms apart, for about 2 s. Because it runs inside a posted task, the
    // loop is blocked while it waits; it returns the first worker found, or -1.
    pid_t waitForWorker() {
        for (int i = 0; i < 200; ++i) {
            auto found = childrenNamed("upkeep-transfer");
            if (!found.empty())
                return found.front();
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

TEST_F(StalledWorkerTest, AWorkerKilledMidTransferEndsTheFetchWithOneClearError) {
    // Uses the fixture's reset limits, so only the kill can end this fetch within the checks
    // below.
    upkeep::FeedFetcherWorker fetcher(platform::URL::fileURLWithPath(TOLVIX_TRANSFER_WORKER),
                                      limits);
    std::optional<upkeep::FetchResult> result;
    std::string noNewPrivileges;
    const auto started = std::chrono::steady_clock::now();
    runLoop(
        [&] {
            fetcher.fetch(url("/stall"), [&](upkeep::FetchResult outcome) {
                result = std::move(outcome);
                stop();
            });
            // 300 ms in, the worker is started and stalled on "/stall". Its NoNewPrivs is read
            // before the SIGKILL.
            platform::env().post(platform::env().now() + 300ms, [&] {
                const pid_t worker = waitForWorker();
                // ASSERT_GT returns from this task only. Without a worker nothing is killed, and
                // the loop runs on to its 10 s limit.
                ASSERT_GT(worker, 0) << "no worker running";
                noNewPrivileges = statusField(worker, "NoNewPrivs");
                ::kill(worker, SIGKILL);
            });
        },
        10s);
    // Far under the 30 s time-out, so the end came from the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // "1" means the worker runs with no_new_privs set.
    EXPECT_EQ(noNewPrivileges, "1");
    ASSERT_TRUE(result && result->error);
    // A kill is described by its signal number and name, just as the SEGV case is.
    EXPECT_EQ(result->error->localizedDescription(),
              "The feed at " + server.url("/stall") +
                  " could not be read: the transfer worker was ended by signal 9 (Killed).");
    EXPECT_TRUE(childrenNamed("upkeep-transfer").empty()) << "the worker was reaped";
}

TEST_F(StalledWorkerTest, DestroyingTheFetcherKillsAndReapsItsWorkerPromptly) {
    auto fetcher = std::make_unique<upkeep::FeedFetcherWorker>(
        platform::URL::fileURLWithPath(TOLVIX_TRANSFER_WORKER), limits);
    // The token lives only inside the completion. `watch` expires once the fetcher has released
    // that completion.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    pid_t worker = -1;
    std::chrono::steady_clock::duration destroyTook{};
    runLoop([&] {
        fetcher->fetch(url("/stall"),
                       [&called, token = std::move(token)](upkeep::FetchResult) { called = true; });
        // Destroys the fetcher while its worker stalls, timing only the destruction.
        platform::env().post(platform::env().now() + 300ms, [&] {
            worker = waitForWorker();
            const auto started = std::chrono::steady_clock::now();
            fetcher.reset();
            destroyTook = std::chrono::steady_clock::now() - started;
            // Anything the worker's end might still have posted would run before this.
            platform::env().post(platform::env().now() + 200ms, [&] { stop(); });
        });
    });
    EXPECT_GT(worker, 0);
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired()) << "the dropped completion is released";
    // Under 3 s, far under the 30 s time-out, so destruction does not wait for the transfer to
    // end.
    EXPECT_LT(destroyTook, 3s);
    // processExists must be false even for a zombie, so the destructor has to reap the worker as
    // well as kill it.
    EXPECT_FALSE(tolvix::testing::processExists(worker)) << "killed and reaped: not even a zombie";
}

TEST_F(FeedFetcherWorkerTest, DeliversEachOutcomeOnTheMainThread) {
    // Built without limits, so the defaults apply.
    upkeep::FeedFetcherWorker fetcher(platform::URL::fileURLWithPath(TOLVIX_TRANSFER_WORKER));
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
    // The first outcome is the feed, the second the 404 of "/missing.json".
    EXPECT_EQ(results[0].body, Feed);
    ASSERT_TRUE(results[1].error);
    EXPECT_EQ(results[1].error->code(), upkeep::ErrorFeedHTTPStatus);
}

// The engine with the worker fetcher on the real loop: a check reads the feed
// over loopback and offers the newer build.
TEST_F(FeedFetcherWorkerTest, TheEngineReadsTheFeedThroughIt) {
    // A throwaway bundle whose Info.plist gives the engine its version and the feed URL.
    tolvix::testing::TemporaryDirectory dir;
    const auto bundle = dir.path() / "Tolvix.app";
    // Build 245 is below the feed's 250, so the check should find that item newer and offer it.
    tolvix::testing::writePlist(
        bundle / "Contents" / "Info.plist",
        platform::PropertyList(platform::PropertyList::Dictionary{
            {"CFBundleVersion", "245"}, {upkeep::FeedURLKey, server.url("/feed.json")}}));
    const auto host =
        platform::Bundle::bundleWithURL(platform::URL::fileURLWithPath(bundle.string()));
    auto driver = std::make_shared<tolvix::testing::RecordingUserDriver>();
    // The engine's first report to the driver ends the loop, whether it found an update or failed.
    driver->onReport = [this] { stop(); };
    upkeep::Updater updater(host, host, driver, {},
                            std::make_shared<upkeep::FeedFetcherWorker>(
                                platform::URL::fileURLWithPath(TOLVIX_TRANSFER_WORKER)));

    const bool reported = runLoop([&] {
        std::optional<platform::Error> error;
        // A failed start returns from this task only. The loop then runs to its limit, and
        // `reported` is false.
        ASSERT_TRUE(updater.startUpdater(error));
        updater.resetUpdateCycleAfterShortDelay(); // the check in a second, not five
    });
    ASSERT_TRUE(reported);
    // failed[0] is read only when the assertion fails, that is when the list is not empty.
    ASSERT_TRUE(driver->failed.empty()) << driver->failed[0].localizedDescription();
    ASSERT_EQ(driver->found.size(), 1u);
    // The feed's "version" becomes the display version and its "build" the version string.
    EXPECT_EQ(driver->found[0].displayVersionString, "2.2");
    EXPECT_EQ(driver->found[0].versionString, "250");
}

} // namespace
