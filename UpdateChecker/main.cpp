// The program entry: installs the Linux environment (the one place above the
// platform layer that names it), then hands the process to the application's
// run loop with the one UpdateChecker as its delegate. It reads no arguments
// and no environment variables.
#include "UpdateChecker/UpdateChecker.h"
#include "platform/AppKit.h"
#include "platform/Environment.h"
#include "platform/linux/LinuxEnvironment.h"
#include "platform/linux/ProcessSetup.h"

#include <memory>

int main() {
    // Before anything opens a descriptor: standard descriptors and SIGPIPE.
    platform::linux_backend::prepareProcess();
    auto environment = platform::linux_backend::LinuxEnvironment::create();
    platform::ScopedEnvironment installed(*environment);

    platform::Application& application = platform::Application::sharedApplication();
    // main's own reference keeps the checker alive while the run loop runs;
    // the application's delegate pointer does not own it.
    auto checker = std::make_shared<tolvix::UpdateChecker>();
    application.setDelegate(checker.get());
    application.run();

    application.setDelegate(nullptr);
    checker.reset();
    return 0;
}
