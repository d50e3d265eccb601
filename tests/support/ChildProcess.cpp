/*
 * Starts test children with posix_spawn and pipes their combined standard output and error to a
 * reader thread, which splits the bytes into lines held under mutex_ and wakes waiters through
 * changed_. The exit status comes from reap, which calls waitpid and keeps the result in status_,
 * so a child is waited on once and later calls return that stored value. A second pipe, stopPipe_,
 * lets the destructor end the reader even while some other process still holds the output pipe
 * open. runCommand chains these steps: start, a bounded wait for exit, stop on timeout, then
 * collect the lines.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tolvix::testing {

std::vector<std::string> inheritedEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

// An empty PATH entry means the current folder, as in a shell: "/usr/bin::/bin" tries /usr/bin,
// then ".", then /bin. When nothing executable is found, the bare name comes back unchanged.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return name;
}

// ChildProcess

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment,
                           StandardStreams streams)
    : name_(fs::path(argv.at(0)).filename().string()) {
    int output[2];
    // O_CLOEXEC keeps these descriptors out of any program started later; the dup2 copies onto
    // descriptors 1 and 2 do not carry the flag, so only those reach the child.
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (streams == StandardStreams::BrokenPipe) {
        // The reader goes before the child starts: its first write meets EPIPE.
        ::close(output[0]);
        output[0] = -1;
    }

    // The pointers refer into the by-value parameters, which live until the constructor returns,
    // past the spawn call.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With all three closed, the child's first open or pipe call gets descriptor 0.
    if (streams == StandardStreams::Closed) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addclose(&actions, fd);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Output and error share one write end, so their text interleaves in a single stream of
        // lines.
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    }

    // The child starts with no blocked signals and every signal at its default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and default sets take effect only when these flags are set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn returns an error number instead of setting errno, hence strerror(r) below.
    int r = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    if (r != 0) {
        if (output[0] >= 0)
            ::close(output[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(r));
    }
    if (streams == StandardStreams::Captured) {
        // The reader thread owns this descriptor and closes it when it finishes.
        reader_ = std::thread([this, fd = output[0]] { readLoop(fd); });
    } else {
        if (output[0] >= 0)
            ::close(output[0]);
        // Set so that waitForOutputEnd returns at once for children whose output is not read.
        outputEnded_ = true; // nothing to read
    }
}

ChildProcess::~ChildProcess() {
    // A stored status_ means the child is already reaped and its pid may belong to another
    // process, so only an unreaped child is killed. SIGKILL cannot be caught, so the blocking
    // reap(0) returns.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    // The process is gone; a grandchild may still hold the pipe, so the
    // reader is told to finish rather than waited on for its end of file.
    char stop = 1;
    // The byte only has to wake the reader's poll; its value and the write result are not used.
    [[maybe_unused]] auto written = ::write(stopPipe_[1], &stop, 1);
    if (reader_.joinable())
        reader_.join();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void ChildProcess::readLoop(int fd) {
    // partial_ keeps any unfinished tail. For example, a chunk "a\nb" adds the line "a" and leaves
    // "b"; a later chunk "c\n" then adds "bc".
    auto take = [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        partial_.append(data, size);
        std::size_t newline;
        while ((newline = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
        changed_.notify_all();
    };
    char buffer[4096];
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // Once stopping, only the output pipe is polled, with a zero timeout, so buffered bytes
        // drain without blocking. The loop ends on the first empty poll.
        if (::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!stopping && (fds[1].revents & POLLIN))
            stopping = true; // read what is there, then end
        // POLLHUP and POLLERR also lead to a read, which returns 0 or an error and ends the loop
        // instead of spinning.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                take(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break; // end of file
        }
        if (stopping)
            break;
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Text after the last newline still becomes a final line.
    if (!partial_.empty()) {
        lines_.push_back(partial_);
        partial_.clear();
    }
    outputEnded_ = true;
    changed_.notify_all();
}

bool ChildProcess::waitForOutputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form absorbs spurious wakeups; the return value is outputEnded_ as it stands
    // at the timeout.
    return changed_.wait_for(lock, timeout, [&] { return outputEnded_; });
}

bool ChildProcess::waitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate scans every stored line, so a match read before this call returns true at
    // once.
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        });
    });
}

std::size_t ChildProcess::countLines(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(needle) != std::string::npos;
        }));
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool ChildProcess::reap(int options) {
    if (status_)
        return true;
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid_, &status, options);
    while (r < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child runs, so this returns false and leaves
    // status_ unset.
    if (r != pid_)
        return false;
    // A child ended by SIGKILL (9) is recorded as 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled every 20 ms, so a wait can end up to about 20 ms after the child exits
    // or after the deadline.
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

bool ChildProcess::running() {
    return !reap(WNOHANG);
}

std::optional<int> ChildProcess::stop() {
    if (reap(WNOHANG))
        return status_;
    ::kill(pid_, SIGTERM);
    // The child gets five seconds to exit after SIGTERM before SIGKILL.
    if (!waitForExit(5s)) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    return status_;
}

CommandResult runCommand(std::vector<std::string> argv, std::vector<std::string> environment,
                         std::chrono::milliseconds timeout) {
    ChildProcess process(std::move(argv), std::move(environment));
    CommandResult result;
    result.status = process.waitForExit(timeout);
    if (!result.status)
        process.stop();
    // The two-second bound covers a descendant that keeps the pipe open; the lines may then be
    // incomplete.
    process.waitForOutputEnd(2s);
    result.output = process.lines();
    return result;
}

} // namespace tolvix::testing
