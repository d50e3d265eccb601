// The main dispatch queue and file-system event sources.
//
// The main queue runs work on the main thread, in the order of the deadlines,
// equal deadlines in the order of posting. Its clock is monotonic (it is not
// the wall clock and does not jump when the date is changed).
//
// Thread-safety: mainQueue().async and after may be called from any thread;
// sources must be made and used on the main thread and report on it.
#pragma once

#include "platform/Callback.h"

#include <chrono>
#include <memory>

namespace platform::dispatch {

// A point on the dispatch clock, as nanoseconds since an arbitrary start.
using Time = std::chrono::nanoseconds;

Time now();
// `base` plus `delta` seconds.
inline Time time(Time base, double deltaSeconds) {
    return base + std::chrono::duration_cast<Time>(std::chrono::duration<double>(deltaSeconds));
}

class Queue {
  public:
    void async(OnceClosure work);
    void after(Time deadline, OnceClosure work);
};

Queue& mainQueue();

// Events a file-system source reports (the platform's vnode event flags).
enum VnodeEvent : unsigned long {
    VnodeDelete = 0x1,
    VnodeWrite = 0x2,
    VnodeExtend = 0x4,
    VnodeAttrib = 0x8,
    VnodeLink = 0x10,
    VnodeRename = 0x20,
    VnodeRevoke = 0x40,
};

// The environment's side of a file-system source; destroying it stops the reports.
class FileWatchBackend {
  public:
    virtual ~FileWatchBackend() = default;
};

// Reports changes of the file behind a descriptor to the main queue. It
// follows the file itself, not its path: once the file is renamed or deleted,
// a new file at the old path is not watched.
class Source {
  public:
    // A source for `descriptor`, reporting the events in `mask`. Nothing is
    // reported until resume(); the handlers are set before that.
    static std::shared_ptr<Source> makeFileSystemSource(int descriptor, unsigned long mask,
                                                        Queue& queue);
    ~Source();

    void setEventHandler(RepeatingClosure handler);
    void setCancelHandler(OnceClosure handler);
    void resume();
    // Stops reporting and runs the cancel handler once.
    void cancel();
    // The events of the run of the event handler in progress.
    unsigned long data() const { return pending_; }

  private:
    Source(int descriptor, unsigned long mask) : descriptor_(descriptor), mask_(mask) {}
    void report(unsigned long events);

    int descriptor_;
    unsigned long mask_;
    unsigned long pending_ = 0;
    RepeatingClosure eventHandler_;
    OnceClosure cancelHandler_;
    std::unique_ptr<FileWatchBackend> backend_;
    bool cancelled_ = false;
};

} // namespace platform::dispatch
