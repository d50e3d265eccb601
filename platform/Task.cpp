/*
 * Launching is handed entirely to the installed environment, which builds the task, takes the
 * termination handler and reports start failures through `error`.
 */
#include "platform/Task.h"

#include "platform/Environment.h"

namespace platform {

std::unique_ptr<Task> Task::launchedTaskWithConfiguration(const Configuration& configuration,
                                                          TerminationHandler terminationHandler,
                                                          std::optional<Error>& error) {
    return env().launchTask(configuration, std::move(terminationHandler), error);
}

} // namespace platform
