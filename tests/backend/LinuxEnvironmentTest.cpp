// The Linux environment's log line, preferences location and exit.
#include "platform/linux/LinuxEnvironment.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ScopedVariables.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::linux_backend::LinuxEnvironment;
using tolvix::testing::ScopedVariables;

// Both log tests pass an executable whose last name is "Tolvix Updates", because parseLogLine
// matches that name literally in the line.
std::unique_ptr<LinuxEnvironment> environmentFor(const char* executable) {
    return LinuxEnvironment::create({.executablePath = fs::path(executable)});
}

// Sends standard error to a file while it lives.
class StderrCapture {
  public:
    // The file is opened with O_APPEND so that writes from several threads each land at its end;
    // the original standard error is kept with dup before dup2 replaces descriptor 2, and the new
    // descriptor can then be closed because descriptor 2 holds its own copy.
    StderrCapture() : file_(directory_.path() / "stderr") {
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Restoring here puts standard error back even when a test fails before calling lines().
    ~StderrCapture() { restore(); }
    // Restores first, so nothing more is written into the file while it is read and later test
    // output goes to the real standard error; getline drops each newline and also keeps a last
    // line that has none.
    std::vector<std::string> lines() {
        restore();
        std::vector<std::string> result;
        std::istringstream in(tolvix::testing::readFile(file_));
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

  private:
    // Runs twice, from lines() and from the destructor; setting saved_ to -1 makes the second call
    // do nothing.
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    tolvix::testing::TemporaryDirectory directory_;
    fs::path file_;
    int saved_ = -1;
};

// A line in the platform log's style: "2026-12-12 13:45:01.123 Tolvix Updates[PID:TID] text".
struct LogLine {
    std::string pid, tid, text;
};
// %n is not counted in sscanf's result, so 9 means every number matched, and consumed stays -1
// unless the whole literal up to the trailing space matched. %2d also accepts one digit, so the
// positions pin the widths: "2026-12-12 13:45:01" is 19 characters, which puts '.' at index 19,
// three digits at 20 to 22 and a space at 23. The year check rejects "0026", since to_string(26)
// is "26".
std::optional<LogLine> parseLogLine(const std::string& line) {
    int year, month, day, hour, minute, second, millisecond, pid, tid, consumed = -1;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d Tolvix Updates[%d:%d] %n", &year,
                    &month, &day, &hour, &minute, &second, &millisecond, &pid, &tid,
                    &consumed) != 9 ||
        consumed < 0 || line.compare(0, 4, std::to_string(year)) != 0 || line[19] != '.' ||
        line[23] != ' ')
        return std::nullopt;
    return LogLine{std::to_string(pid), std::to_string(tid), line.substr(consumed)};
}

TEST(LinuxEnvironmentLogTest, WritesOneLineInThePlatformStyleWithoutReadingFormats) {
    auto environment = environmentFor("/x/Tolvix Updates.app/Contents/MacOS/Tolvix Updates");
    StderrCapture capture;
    // Printf-style and other format markers must come out verbatim; formatting them would read
    // arguments that were never passed.
    environment->log("TolvixUpdateChecker: 100% sure: %s %@ %n");
    environment->log("ends in a newline\n");
    auto lines = capture.lines();
    // Two lines, not three: a message that already ends in a newline gets no second one.
    ASSERT_EQ(lines.size(), 2u);
    auto first = parseLogLine(lines[0]);
    ASSERT_TRUE(first) << lines[0];
    EXPECT_EQ(first->pid, std::to_string(::getpid()));
    EXPECT_EQ(first->tid, std::to_string(::gettid()));
    EXPECT_EQ(first->text, "TolvixUpdateChecker: 100% sure: %s %@ %n");
    auto second = parseLogLine(lines[1]);
    ASSERT_TRUE(second) << lines[1];
    EXPECT_EQ(second->text, "ends in a newline");
}

TEST(LinuxEnvironmentLogTest, LinesFromSeveralThreadsDoNotMix) {
    auto environment = environmentFor("/x/Tolvix Updates");
    // 1200 lines of 200 characters each; a write split by another thread's write would change the
    // count or break a line's parse.
    constexpr int Threads = 4, LinesPerThread = 300;
    const std::string payload(200, 'x');
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < LinesPerThread; ++i)
                environment->log("thread " + std::to_string(t) + " " + payload);
        });
    for (auto& thread : threads)
        thread.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * LinesPerThread));
    for (const auto& line : lines) {
        auto parsed = parseLogLine(line);
        ASSERT_TRUE(parsed) << line;
        ASSERT_TRUE(parsed->text.ends_with(" " + payload)) << line;
    }
}

// XDG_CONFIG_HOME counts only when set, non-empty and absolute; otherwise HOME must be absolute
// and gives HOME/.config; otherwise there is no directory. One environment serves every case, so
// the variables are read at each call.
TEST(LinuxEnvironmentPreferencesTest, XdgConfigHomeThenHomeReadAtEachCall) {
    struct Case {
        std::optional<std::string> xdg; // nullopt: unset
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", fs::path("/cfg")},
        {"relative/cfg", "/home/u", fs::path("/home/u/.config")},
        {"", "/home/u", fs::path("/home/u/.config")},
        {std::nullopt, "/home/u", fs::path("/home/u/.config")},
        {std::nullopt, "relative", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    auto environment = environmentFor("/x/exe");
    ScopedVariables variables;
    for (const Case& c : cases) {
        variables.set("XDG_CONFIG_HOME", c.xdg);
        variables.set("HOME", c.home);
        EXPECT_EQ(environment->preferencesDirectory(), c.expected)
            << "XDG_CONFIG_HOME=" << c.xdg.value_or("(unset)")
            << " HOME=" << c.home.value_or("(unset)");
    }
}

TEST(LinuxEnvironmentExitDeathTest, ExitEndsTheProcessWithTheStatus) {
    // The statement runs in a child process, which must exit with status 75; the empty pattern
    // accepts any standard error output.
    EXPECT_EXIT(
        {
            auto environment = environmentFor("/x/exe");
            environment->exit(75);
        },
        ::testing::ExitedWithCode(75), "");
}

} // namespace
