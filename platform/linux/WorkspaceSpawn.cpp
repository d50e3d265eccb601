// Opening URLs with an application: start the bundle's executable
// (Contents/MacOS/<CFBundleExecutable>) with the URLs as its arguments.
//
// The program is started without a shell, so arguments pass exactly as they
// are; in a session of its own, with default signal dispositions and an empty
// signal mask (the loop blocks SIGCHLD, which it must not inherit), standard
// input from /dev/null and no other descriptor of ours beyond the standard
// three; with our environment, except for the activation variables.
//
// Activating it means handing it the desktop's activation token of the click
// being handled, in XDG_ACTIVATION_TOKEN (Wayland) and DESKTOP_STARTUP_ID
// (X11), so that the desktop brings its window to the front. A token that we
// inherited ourselves belongs to our own start, long past: the program never
// gets it.
//
// Once started, the program is moved into a transient systemd scope of its
// own (see requestScope). The child is reaped through the loop by a child
// source that the loop owns (floating) and that releases itself once the
// child has exited, so neither zombies nor sources pile up. The completion
// always runs later, on the main queue, never inside the call.
#include "platform/linux/LinuxServices.h"
#include "platform/linux/PosixSpawn.h"

#include "platform/Environment.h"
#include "platform/Foundation.h"
#include "platform/Log.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// Reaps `pid` through the loop (which blocks SIGCHLD for this). Should the
// loop refuse the source, the child stays a zombie once it exits, until we
// exit: worth a line, not worth failing an open that worked.
void reap(sd_event* loop, pid_t pid, const std::string& executable) {
    sd_event_source* source = nullptr;
    if (int r = sd_event_add_child(loop, &source, pid, WEXITED, onChildExited, nullptr); r < 0) {
        platform::log("LinuxEnvironment: cannot watch %@ (pid %.0f) to reap it: %@", executable,
                      pid, std::string(std::strerror(-r)));
        return;
    }
    sd_event_source_set_description(source, "spawned-application");
    sd_event_source_set_floating(source, 1);
    sd_event_source_unref(source);
}

// The variables that carry the desktop's activation token.
constexpr std::string_view ActivationVariables[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};

// Our environment for the program: all of it but the activation variables,
// which name `token` when there is one and are left out otherwise.
std::vector<std::string> childEnvironment(const std::optional<std::string>& token) {
    auto isActivationVariable = [](std::string_view entry) {
        for (std::string_view name : ActivationVariables)
            if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
                return true;
        return false;
    };
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry)
        if (!isActivationVariable(*entry))
            result.emplace_back(*entry);
    if (token)
        for (std::string_view name : ActivationVariables)
            result.push_back(std::string(name) + "=" + *token);
    return result;
}

int ignoreReply(sd_bus_message*, void*, sd_bus_error*) {
    return 0;
}

// Asks the user's service manager to move the started program into a scope
// of its own, out of our control group: when we run as a service and exit,
// the manager ends what is left in the service's group, and the program the
// user has just opened must not go with us. The answer is not waited for:
// without a manager (no session bus, none on it, a refusal) the program
// simply stays in our group, as it always did, and nothing is said.
void requestScope(sd_bus* bus, pid_t pid, const std::string& description) {
    if (!bus)
        return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(
            bus, &raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
            "org.freedesktop.systemd1.Manager", "StartTransientUnit") < 0)
        return;
    MessagePtr message(raw);
    const std::string unit = "app-tolvix-" + std::to_string(pid) + ".scope";
    if (sd_bus_message_append(raw, "ssa(sv)a(sa(sv))", unit.c_str(), "fail", 3u, "PIDs", "au", 1u,
                              static_cast<std::uint32_t>(pid), "Description", "s",
                              description.c_str(), "CollectMode", "s", "inactive-or-failed",
                              0u) < 0)
        return;
    // The slot floats: it belongs to the connection and ends with it.
    sd_bus_call_async(bus, nullptr, raw, ignoreReply, nullptr, 0);
}

} // namespace

void openURLsSpawn(sd_event* loop, const std::shared_ptr<SessionBus>& bus,
                   const std::vector<URL>& urls, const URL& applicationURL,
                   const WorkspaceOpenConfiguration& configuration,
                   Workspace::OpenCompletion completion,
                   std::shared_ptr<const ActivationContext> activation) {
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

    // An empty token is none: the variables would name no token.
    std::optional<std::string> token;
    if (configuration.activates && activation && activation->token && !activation->token->empty())
        token = activation->token;

    pid_t pid = 0;
    const std::vector<std::string> environment = childEnvironment(token);
    if (int error =
            spawnProgram(executable, arguments,
                         SpawnOptions{.newSession = true, .environment = &environment}, pid);
        error != 0) {
        completeLater(
            std::move(completion), std::nullopt,
            Error::posix(error, "could not start " + executable + ": " + std::strerror(error)));
        return;
    }
    reap(loop, pid, executable);
    // Named after the executable, which the Info.plist gives as text: the
    // bundle's path need not be valid UTF-8, as every text on the bus must.
    requestScope(bus ? bus->bus() : nullptr, pid, *executableName);

    RunningApplication application;
    application.processIdentifier = pid;
    application.bundleIdentifier = bundle->bundleIdentifier();
    application.bundleURL = applicationURL;
    application.executableURL = URL::fileURLWithPath(executable);
    completeLater(std::move(completion), std::move(application), std::nullopt);
}

} // namespace platform::linux_backend
