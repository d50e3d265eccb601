// The application object with its run loop, running applications, and the
// workspace that opens URLs with an application.
//
// Thread-safety: Application is main-thread only. Running-application lookup
// and the workspace may be called from any thread; the workspace's completion
// runs on the main thread.
#pragma once

#include "platform/Callback.h"
#include "platform/Error.h"
#include "platform/URL.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    // Called once on the main thread, after run() has begun.
    virtual void applicationDidFinishLaunching() = 0;
};

class Application {
  public:
    static Application& sharedApplication();
    // The application does not own its delegate.
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }
    // Runs the main run loop; calls the delegate's launch callback first
    // thing. Returns only when the environment's loop ends.
    void run();

  private:
    ApplicationDelegate* delegate_ = nullptr;
};

// A running application found by its bundle identifier.
struct RunningApplication {
    pid_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<URL> bundleURL;
    std::optional<URL> executableURL;

    // Every running application whose bundle carries `bundleIdentifier`
    // (compared exactly). Processes that cannot be inspected are passed over.
    static std::vector<RunningApplication>
    runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier);
};

struct WorkspaceOpenConfiguration {
    bool activates = true;
    void setActivates(bool value) { activates = value; }
};

class Workspace {
  public:
    using OpenCompletion =
        OnceCallback<void(std::optional<RunningApplication>, std::optional<Error>)>;

    static Workspace& sharedWorkspace();
    // Opens `urls` with the application bundle at `applicationURL` and calls
    // `completion` once with the started application or an error.
    void openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                  const WorkspaceOpenConfiguration& configuration, OpenCompletion completion);
};

} // namespace platform
