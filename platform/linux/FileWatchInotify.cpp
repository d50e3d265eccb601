#include "platform/linux/FileWatchInotify.h"

#include "platform/linux/ExecutableBundle.h"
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
        links_ = linkCount();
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

    long linkCount() const {
        struct stat st {};
        return fstat(descriptor_, &st) == 0 ? static_cast<long>(st.st_nlink) : -1;
    }

    // Whether the name the descriptor was opened by has been removed: the
    // kernel then marks the descriptor's path " (deleted)", even while other
    // names of the file remain.
    bool openedNameIsGone() const {
        const auto target = readProcLink("/proc/self/fd/" + std::to_string(descriptor_));
        return target && withoutDeletedMark(*target);
    }

    void handle(std::uint32_t inotifyMask) {
        long links = links_;
        if (inotifyMask & (IN_ATTRIB | IN_Q_OVERFLOW))
            links = linkCount();
        else if (inotifyMask & IN_DELETE_SELF)
            links = 0;
        unsigned long events = vnodeEventsForInotify(inotifyMask, links_, links);
        if (links >= 0)
            links_ = links;
        // The kernel merges equal events that wait unread (a new link, then a
        // file renamed over ours), so a lost name can hide behind an
        // unchanged count; the opened name going away is a delete too, once.
        if ((inotifyMask & (IN_ATTRIB | IN_Q_OVERFLOW)) && !nameLossReported_ && openedNameIsGone())
            events |= dispatch::VnodeDelete;
        if (events & dispatch::VnodeDelete)
            nameLossReported_ = nameLossReported_ || openedNameIsGone();
        events &= mask_;
        if (events == 0)
            return;
        // The report may destroy this watch; it runs on a copy so that its
        // captures live until it returns, and nothing of `this` is used after.
        auto report = report_;
        report(events);
    }

    int descriptor_;
    unsigned long mask_;
    RepeatingCallback<void(unsigned long)> report_;
    SdEventSourcePtr source_;
    // The link count last seen, -1 when unknown: a delete is a drop below it.
    long links_ = -1;
    // Whether the loss of the opened name was reported already.
    bool nameLossReported_ = false;
};

} // namespace

unsigned long vnodeEventsForInotify(std::uint32_t inotifyMask, long linksBefore, long linksAfter) {
    // A name lost: the count fell, or is 0 where the earlier one is unknown.
    // A file already at 0 names is not deleted again.
    const bool nameLost =
        linksAfter >= 0 && (linksBefore < 0 ? linksAfter == 0 : linksAfter < linksBefore);
    unsigned long events = 0;
    if (inotifyMask & IN_MODIFY)
        events |= dispatch::VnodeWrite;
    if (inotifyMask & IN_MOVE_SELF)
        events |= dispatch::VnodeRename;
    if ((inotifyMask & IN_DELETE_SELF) && linksBefore != 0)
        events |= dispatch::VnodeDelete;
    if ((inotifyMask & IN_ATTRIB) && nameLost)
        events |= dispatch::VnodeDelete;
    if (inotifyMask & IN_UNMOUNT)
        events |= dispatch::VnodeRevoke;
    // The kernel dropped events: say that the file may have changed, and
    // whether it lost a name, rather than stay silent.
    if (inotifyMask & IN_Q_OVERFLOW) {
        events |= dispatch::VnodeWrite;
        if (nameLost)
            events |= dispatch::VnodeDelete;
    }
    return events;
}

std::unique_ptr<dispatch::FileWatchBackend>
makeFileWatchInotify(sd_event* loop, int descriptor, unsigned long mask,
                     RepeatingCallback<void(unsigned long events)> report) {
    auto watch = std::make_unique<FileWatchInotify>(descriptor, mask, std::move(report));
    // A file that cannot be watched is passed over without a word, like one
    // that cannot be opened (the Linux environment's open for events already
    // refuses files it could not watch; this is what is left: no watches left).
    if (watch->start(loop) < 0)
        return nullptr;
    return watch;
}

} // namespace platform::linux_backend
