#include "platform/Dispatch.h"
#include "platform/Environment.h"

#include <cstdlib>

namespace platform::sys {

void exit(int status) {
    env().exit(status);
    std::abort(); // an environment's exit never returns
}

} // namespace platform::sys
