// The shared application, running-application lookup and the workspace, all
// handed to the installed environment.
#include "platform/AppKit.h"

#include "platform/Environment.h"

namespace platform {

// A function-local static, so one Application exists per process, made on the first call.
Application& Application::sharedApplication() {
    static Application application;
    return application;
}

void Application::run() {
    // The launch step is handed to the environment's loop as its first work, and a missing
    // delegate is simply skipped.
    env().runMainLoop([this] {
        if (delegate_)
            delegate_->applicationDidFinishLaunching();
    });
}

std::vector<RunningApplication>
RunningApplication::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    return env().runningApplicationsWithBundleIdentifier(bundleIdentifier);
}

Workspace& Workspace::sharedWorkspace() {
    static Workspace workspace;
    return workspace;
}

void Workspace::openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                         const WorkspaceOpenConfiguration& configuration,
                         OpenCompletion completion) {
    // The completion is moved on to the environment, which decides when it runs.
    env().openURLs(urls, applicationURL, configuration, std::move(completion));
}

} // namespace platform
