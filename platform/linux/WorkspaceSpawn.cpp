// Opening URLs with an application: start the bundle's executable
// (Contents/MacOS/<CFBundleExecutable>) with the URLs as its arguments.
//
// The program is started without a shell, so arguments pass exactly as they
// are; in a session of its own, with default signal dispositions and an empty
// signal mask (the loop blocks SIGCHLD, which it must not inherit), standard
// input from /dev/null and no other descriptor of ours beyond the standard
// three. "Activating" it has no meaning here beyond starting it.
//
// The child is reaped through the loop by a child source that the loop owns
// (floating) and that releases itself once the child has exited, so neither
// zombies nor sources pile up. The completion always runs later, on the main
// queue, never inside the call.
#include "platform/linux/LinuxServices.h"

#include "platform/Environment.h"
#include "platform/Foundation.h"

#include <systemd/sd-event.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace platform::linux_backend {

namespace {

void completeLater(Workspace::OpenCompletion completion, std::optional<RunningApplication> app,
                   std::optional<Error> error) {
    env().post(env().now(), [completion = std::move(completion), app = std::move(app),
                             error = std::move(error)]() mutable {
        std::move(completion)(std::move(app), std::move(error));
    });
}

// A name that stays inside Contents/MacOS: a bundle naming "../x" or an
// absolute path as its executable is not started.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int onChildExited(sd_event_source* source, const siginfo_t*, void*) {
    // The loop holds the only reference (floating); giving it up frees the
    // source once this dispatch is over, after sd-event has reaped the child.
    sd_event_source_set_floating(source, 0);
    return 0;
}

// Reaps `pid` through the loop; falls back to a thread that waits for it when
// the loop cannot watch children (SIGCHLD not blocked).
void reap(sd_event* loop, pid_t pid) {
    sd_event_source* source = nullptr;
    if (loop && sd_event_add_child(loop, &source, pid, WEXITED, onChildExited, nullptr) >= 0) {
        sd_event_source_set_description(source, "spawned-application");
        sd_event_source_set_floating(source, 1);
        sd_event_source_unref(source);
        return;
    }
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

struct SpawnSettings {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSettings() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Starts `path` with `arguments` (argv[0] included); the errno value on failure.
int spawnDetached(const std::string& path, const std::vector<std::string>& arguments, pid_t& pid) {
    SpawnSettings settings;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int r = posix_spawnattr_setflags(
        &settings.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (r == 0)
        r = posix_spawnattr_setsigmask(&settings.attributes, &none);
    if (r == 0)
        r = posix_spawnattr_setsigdefault(&settings.attributes, &all);
    if (r == 0)
        r = posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                             0);
    if (r == 0)
        r = posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    if (r != 0)
        return r;

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv.data(),
                       environ);
}

} // namespace

void openURLsSpawn(sd_event* loop, const std::vector<URL>& urls, const URL& applicationURL,
                   const WorkspaceOpenConfiguration& configuration,
                   Workspace::OpenCompletion completion, std::shared_ptr<const ActivationContext>) {
    // Bringing the program to the front is up to the program and the desktop:
    // starting it is all there is to do here.
    (void)configuration;

    const std::string& bundlePath = applicationURL.path();
    auto bundle = applicationURL.isFileURL() ? Bundle::bundleWithURL(applicationURL) : nullptr;
    if (!bundle) {
        completeLater(std::move(completion), std::nullopt,
                      Error::posix(ENOENT, "no application at " + bundlePath));
        return;
    }
    const PropertyList* name = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
    const std::string* executableName = name ? name->string() : nullptr;
    if (!executableName || !isPlainFileName(*executableName)) {
        completeLater(std::move(completion), std::nullopt,
                      Error::posix(ENOEXEC, "the application at " + bundlePath +
                                                " names no executable (CFBundleExecutable)"));
        return;
    }
    const std::string executable = bundlePath + "/Contents/MacOS/" + *executableName;

    std::vector<std::string> arguments{executable};
    for (const URL& url : urls)
        arguments.push_back(url.absoluteString());

    pid_t pid = 0;
    if (int error = spawnDetached(executable, arguments, pid); error != 0) {
        completeLater(
            std::move(completion), std::nullopt,
            Error::posix(error, "could not start " + executable + ": " + std::strerror(error)));
        return;
    }
    reap(loop, pid);

    RunningApplication application;
    application.processIdentifier = pid;
    application.bundleIdentifier = bundle->bundleIdentifier();
    application.bundleURL = applicationURL;
    application.executableURL = URL::fileURLWithPath(executable);
    completeLater(std::move(completion), std::move(application), std::nullopt);
}

} // namespace platform::linux_backend
