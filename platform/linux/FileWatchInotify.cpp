#include "platform/linux/FileWatchInotify.h"

#include "platform/Log.h"
#include "platform/linux/LinuxEnvironment.h"

#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-event.h>

namespace platform::linux_backend {

namespace {

// Everything that can stand for one of the four reported events. IN_ATTRIB
// is needed because an unlink while our descriptor is open, or a file renamed
// over ours, only changes the link count: IN_DELETE_SELF comes when the last
// descriptor closes, and ours stays open.
constexpr std::uint32_t WatchedEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

class FileWatchInotify final : public dispatch::FileWatchBackend {
  public:
    FileWatchInotify(int descriptor, unsigned long mask,
                     RepeatingCallback<void(unsigned long)> report)
        : descriptor_(descriptor), mask_(mask), report_(std::move(report)) {}

    int start(sd_event* loop) {
        sd_event_source* source = nullptr;
        int r = sd_event_add_inotify_fd(loop, &source, descriptor_, WatchedEvents, &onEvent, this);
        if (r < 0)
            return r;
        source_.reset(source);
        sd_event_source_set_description(source, "file-watch");
        return 0;
    }

  private:
    static int onEvent(sd_event_source*, const struct inotify_event* event, void* userdata) {
        static_cast<FileWatchInotify*>(userdata)->handle(event->mask);
        return 0;
    }

    void handle(std::uint32_t inotifyMask) {
        long links = -1;
        if (inotifyMask & (IN_ATTRIB | IN_Q_OVERFLOW)) {
            struct stat st {};
            if (fstat(descriptor_, &st) == 0)
                links = static_cast<long>(st.st_nlink);
        }
        unsigned long events = vnodeEventsForInotify(inotifyMask, links);
        // The file is deleted once; the IN_DELETE_SELF that follows when the
        // last descriptor closes, or further link-count changes, are not news.
        if (deleteReported_)
            events &= ~static_cast<unsigned long>(dispatch::VnodeDelete);
        events &= mask_;
        if (events == 0)
            return;
        if (events & dispatch::VnodeDelete)
            deleteReported_ = true;
        // The report may destroy this watch; it runs on a copy so that its
        // captures live until it returns, and nothing of `this` is used after.
        auto report = report_;
        report(events);
    }

    int descriptor_;
    unsigned long mask_;
    RepeatingCallback<void(unsigned long)> report_;
    SdEventSourcePtr source_;
    bool deleteReported_ = false;
};

} // namespace

unsigned long vnodeEventsForInotify(std::uint32_t inotifyMask, long linkCount) {
    unsigned long events = 0;
    if (inotifyMask & IN_MODIFY)
        events |= dispatch::VnodeWrite;
    if (inotifyMask & IN_MOVE_SELF)
        events |= dispatch::VnodeRename;
    if (inotifyMask & IN_DELETE_SELF)
        events |= dispatch::VnodeDelete;
    if ((inotifyMask & IN_ATTRIB) && linkCount == 0)
        events |= dispatch::VnodeDelete;
    if (inotifyMask & IN_UNMOUNT)
        events |= dispatch::VnodeRevoke;
    // The kernel dropped events: say that the file may have changed, and
    // whether it lost its last name, rather than stay silent.
    if (inotifyMask & IN_Q_OVERFLOW) {
        events |= dispatch::VnodeWrite;
        if (linkCount == 0)
            events |= dispatch::VnodeDelete;
    }
    return events;
}

std::unique_ptr<dispatch::FileWatchBackend>
makeFileWatchInotify(sd_event* loop, int descriptor, unsigned long mask,
                     RepeatingCallback<void(unsigned long events)> report) {
    auto watch = std::make_unique<FileWatchInotify>(descriptor, mask, std::move(report));
    if (int r = watch->start(loop); r < 0) {
        log("FileWatchInotify: cannot watch descriptor %@: %@", std::to_string(descriptor),
            std::string(std::strerror(-r)));
        return nullptr;
    }
    return watch;
}

} // namespace platform::linux_backend
