// The main queue and file-system sources on top of the installed environment.
#include "platform/Dispatch.h"

#include "platform/Environment.h"

namespace platform::dispatch {

Time now() {
    return env().now();
}

void Queue::async(OnceClosure work) {
    Environment& environment = env();
    environment.post(environment.now(), std::move(work));
}

void Queue::after(Time deadline, OnceClosure work) {
    env().post(deadline, std::move(work));
}

Queue& mainQueue() {
    static Queue queue;
    return queue;
}

std::shared_ptr<Source> Source::makeFileSystemSource(int descriptor, unsigned long mask,
                                                     Queue& queue) {
    (void)queue; // there is only the main queue
    return std::shared_ptr<Source>(new Source(descriptor, mask));
}

Source::~Source() {
    // Dropping the watch without running the cancel handler, as the platform
    // does for a source that is released without being cancelled.
    backend_.reset();
}

void Source::setEventHandler(RepeatingClosure handler) {
    eventHandler_ = std::move(handler);
}

void Source::setCancelHandler(OnceClosure handler) {
    cancelHandler_ = std::move(handler);
}

void Source::resume() {
    if (cancelled_ || backend_)
        return;
    backend_ =
        env().watchDescriptor(descriptor_, mask_, [this](unsigned long events) { report(events); });
}

void Source::cancel() {
    if (cancelled_)
        return;
    cancelled_ = true;
    backend_.reset();
    if (cancelHandler_)
        std::move(cancelHandler_)();
}

void Source::report(unsigned long events) {
    if (cancelled_)
        return;
    pending_ = events;
    // A copy, so that the handler may replace itself or drop the last
    // reference to this source while it runs; nothing here touches `this`
    // after the call.
    RepeatingClosure handler = eventHandler_;
    if (handler)
        handler();
}

} // namespace platform::dispatch
