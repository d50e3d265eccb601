/*
 * Forwards event-watching opens and process exit to the installed environment, and closes
 * descriptors directly with the POSIX call.
 */
#include "platform/System.h"

#include "platform/Environment.h"

#include <cstdlib>
#include <unistd.h>

namespace platform::sys {

int openForEvents(const char* path) {
    return env().openForEvents(path);
}

int close(int descriptor) {
    return ::close(descriptor);
}

void exit(int status) {
    env().exit(status);
    std::abort(); // an environment's exit never returns
}

} // namespace platform::sys
