/*
 * Records a timestamp for each close of one file that was opened without write access, as a way to
 * count reads. It watches the file's parent folder with inotify and matches events by file name,
 * so the file itself need not exist while watching. collect() drains pending events into reads_;
 * count(), waitFor() and waitForBurstFrom() call it and decide from those times.
 */
#include "tests/e2e/FileReads.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvix::e2e {

FileReads::FileReads(const std::filesystem::path& file) : name_(file.filename().string()) {
    // Non-blocking, so the read loop in collect() ends when the queue is empty instead of
    // blocking.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
    if (::inotify_add_watch(fd_, file.parent_path().c_str(), IN_CLOSE_NOWRITE) < 0) {
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("inotify_add_watch " + file.parent_path().string() + ": " +
                                 std::strerror(error));
    }
}

FileReads::~FileReads() {
    ::close(fd_);
}

void FileReads::collect(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    // A negative timeout is clamped to 0, which only checks for pending events; with none, it
    // returns without reading.
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(timeout.count(), 0))) <= 0)
        return;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length <= 0)
            return;
        // All events from one read share one timestamp.
        const auto now = Clock::now();
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The folder's own closes come without a name.
            if (event->len > 0 && name_ == event->name)
                reads_.push_back(now);
            // Events vary in length: a fixed header followed by len bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::size_t FileReads::count() {
    collect(std::chrono::milliseconds(0));
    return reads_.size();
}

bool FileReads::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    collect(std::chrono::milliseconds(0));
    while (reads_.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        // Waits only for the time left, recomputed on each round.
        collect(left);
    }
    return true;
}

bool FileReads::waitForBurstFrom(Clock::time_point from, std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        collect(std::chrono::milliseconds(0));
        const auto now = Clock::now();
        // Succeeds once the latest read is at or after from and quiet has passed with no newer
        // read: with quiet 200 ms and a last read at t, it returns at t+200 ms or later.
        if (!reads_.empty() && reads_.back() >= from && now - reads_.back() >= quiet)
            return true;
        if (now >= deadline)
            return false;
        // Waits at most quiet, so the quiet test is checked again soon after the last read.
        collect(
            std::min(quiet, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
}

} // namespace tolvix::e2e
