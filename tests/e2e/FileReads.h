// Watches a file from outside for being read: every close of the file after a
// read-only open, by any process, is one read. The end-to-end cases use it to
// see the checker's comparisons (each reads the host's Info.plist) and its
// check gate (which reads a running program's Info.plist), which leave no log
// line: they wait for the read that proves the point instead of sleeping.
//
// It watches the file's folder (inotify), so a file deleted and made again
// under the same name is still followed. Bounded waits only; used from the
// test's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvix::e2e {

class FileReads {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FileReads(const std::filesystem::path& file);
    ~FileReads();
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;

    // The reads seen so far.
    std::size_t count();
    // true once `count` reads in all have been seen.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout);
    // true once a read has been seen at or after `from` and none for `quiet`
    // since the last one: a burst of reads that began at `from` has ended.
    // Reads are timed when they are seen, so call it before `from`.
    bool waitForBurstFrom(Clock::time_point from, std::chrono::milliseconds quiet,
                          std::chrono::milliseconds timeout);

  private:
    // Takes in what the kernel has reported, waiting up to `timeout` for it.
    void collect(std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string name_;
    std::vector<Clock::time_point> reads_;
};

} // namespace tolvix::e2e
