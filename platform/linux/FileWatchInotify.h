// A watch on the file behind a descriptor, by inotify on its inode, reported
// as the platform's vnode events. Made by LinuxEnvironment::watchDescriptor.
//
// It follows the inode, not the path: a file that later takes the old path is
// not watched. Mapping: a write is Write; a rename of the file is Rename; the
// file losing a name (unlinked, or another file renamed over it), whatever
// names it keeps, is Delete: once per name lost, and not again when the
// kernel drops the inode later; an unmount is Revoke. Other changes (chmod,
// touch, a new hard link) report nothing. Names lost are seen as a fall of
// the link count when the event is handled: a link added and one removed
// before then cancel out.
//
// Ownership: the returned watch owns its inotify source on `loop`; destroying
// it stops the reports. The descriptor stays the caller's.
//
// Thread-safety: make, use and destroy on the loop's thread; reports run there.
#pragma once

#include "platform/Callback.h"
#include "platform/Dispatch.h"

#include <cstdint>
#include <memory>

typedef struct sd_event sd_event;

namespace platform::linux_backend {

// Which vnode events one inotify event stands for. `linksBefore` is the
// file's link count before the event, `linksAfter` after it (fstat of the
// descriptor); -1 when unknown.
unsigned long vnodeEventsForInotify(std::uint32_t inotifyMask, long linksBefore, long linksAfter);

// nullptr when the kernel refuses the watch (a bad descriptor, no watches
// left); nothing is logged.
std::unique_ptr<dispatch::FileWatchBackend>
makeFileWatchInotify(sd_event* loop, int descriptor, unsigned long mask,
                     RepeatingCallback<void(unsigned long events)> report);

} // namespace platform::linux_backend
