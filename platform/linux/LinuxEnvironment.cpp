#include "platform/linux/LinuxEnvironment.h"

#include "platform/UniqueFd.h"
#include "platform/linux/ExecutableBundle.h"
#include "platform/linux/FileWatchInotify.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/MainQueueEventfd.h"
#include "platform/linux/MonotonicClock.h"
#include "platform/linux/SystemLog.h"
#include "platform/linux/TimerSdEvent.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace platform::linux_backend {

// The environment.

std::unique_ptr<LinuxEnvironment> LinuxEnvironment::create(Options options) {
    return std::unique_ptr<LinuxEnvironment>(new LinuxEnvironment(std::move(options)));
}

LinuxEnvironment::LinuxEnvironment(Options options) : mainBundleURL_(URL::fileURLWithPath("/")) {
    sigset_t sigchld, previous;
    sigemptyset(&sigchld);
    sigaddset(&sigchld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &sigchld, &previous);
    restoreSigchld_ = !sigismember(&previous, SIGCHLD);

    sd_event* loop = nullptr;
    if (int r = sd_event_new(&loop); r < 0) {
        std::fprintf(stderr, "LinuxEnvironment: sd_event_new: %s\n", std::strerror(-r));
        std::abort();
    }
    loop_.reset(loop);
    queue_ = std::make_unique<MainQueueEventfd>(loop);

    // The main bundle's location is taken now and kept: an installer renames
    // or deletes the folder the program runs from, and the program must still
    // know where it came from, by the path it was started from.
    std::optional<std::filesystem::path> executable = options.executablePath;
    if (executable)
        executable = std::filesystem::absolute(*executable).lexically_normal();
    else
        executable = startedExecutable();
    std::string programName = program_invocation_short_name;
    if (executable) {
        programName = executable->filename().string();
        mainBundleURL_ = URL::fileURLWithPath(bundleDirectoryFor(*executable).string());
    }
    log_ = std::make_unique<SystemLog>(std::move(programName));
    activation_ = std::make_shared<ActivationContext>();
}

LinuxEnvironment::~LinuxEnvironment() {
    // Pending work may hold objects that use the bus: release it first.
    queue_->discardWork();
    darwinNotifyCenter_.reset();
    notificationCenter_.reset();
    bus_.reset();
    mainBundle_.reset();
    queue_.reset();
    loop_.reset();
    log_.reset();
    if (restoreSigchld_) {
        sigset_t sigchld;
        sigemptyset(&sigchld);
        sigaddset(&sigchld, SIGCHLD);
        pthread_sigmask(SIG_UNBLOCK, &sigchld, nullptr);
    }
}

void LinuxEnvironment::stop(int code) {
    sd_event_exit(loop_.get(), code);
}

void LinuxEnvironment::runMainLoop(OnceClosure firstWork) {
    post(now(), std::move(firstWork));
    if (int r = sd_event_loop(loop_.get()); r < 0)
        platform::log("LinuxEnvironment: the event loop failed: %@",
                      std::string(std::strerror(-r)));
}

dispatch::Time LinuxEnvironment::now() {
    return monotonicNow();
}

void LinuxEnvironment::post(dispatch::Time deadline, OnceClosure work) {
    queue_->post(deadline, std::move(work));
}

std::unique_ptr<TimerBackend> LinuxEnvironment::scheduleTimer(dispatch::Time interval, bool repeats,
                                                              RepeatingClosure tick) {
    return std::make_unique<TimerSdEvent>(loop_.get(), interval, repeats, std::move(tick));
}

std::unique_ptr<dispatch::FileWatchBackend>
LinuxEnvironment::watchDescriptor(int descriptor, unsigned long mask,
                                  RepeatingCallback<void(unsigned long events)> report) {
    return makeFileWatchInotify(loop_.get(), descriptor, mask, std::move(report));
}

// Linux has no event-only open; O_PATH asks for no read access, which is the
// nearest thing, and inotify can still watch the descriptor's file. But
// inotify needs read permission, which O_PATH does not: a file it cannot
// watch counts as one that cannot be opened (the platform's event-only open
// fails there too), so that the caller goes its "no watch" way with nothing
// logged and no descriptor kept. The trial watch asks exactly what the file
// watch will ask.
int LinuxEnvironment::openForEvents(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!file)
        return -1;
    UniqueFd probe(::inotify_init1(IN_CLOEXEC));
    const std::string target = "/proc/self/fd/" + std::to_string(file.get());
    if (!probe || ::inotify_add_watch(probe.get(), target.c_str(), IN_ATTRIB) < 0)
        return -1; // errno says why
    return file.release();
}

std::shared_ptr<Bundle> LinuxEnvironment::mainBundle() {
    if (!mainBundle_) {
        mainBundle_ = Bundle::bundleWithURL(mainBundleURL_);
        // The folder may be gone by now; the location stays what it was.
        if (!mainBundle_)
            mainBundle_ = std::make_shared<Bundle>(mainBundleURL_, PropertyList::Dictionary{});
    }
    return mainBundle_;
}

std::optional<std::filesystem::path> LinuxEnvironment::preferencesDirectory() {
    // Relative values are ignored, as the XDG base-directory rules ask: they
    // would depend on the working directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

const std::shared_ptr<SessionBus>& LinuxEnvironment::sessionBus() {
    if (!bus_)
        bus_ = SessionBus::open(loop_.get());
    return bus_;
}

std::shared_ptr<UserNotificationCenter> LinuxEnvironment::notificationCenter() {
    if (!notificationCenter_)
        notificationCenter_ = makeNotificationCenterDBus(sessionBus(), activation_);
    return notificationCenter_;
}

DarwinNotifyCenter& LinuxEnvironment::darwinNotifyCenter() {
    if (!darwinNotifyCenter_)
        darwinNotifyCenter_ = makeDarwinNotifyCenterDBus(sessionBus());
    return *darwinNotifyCenter_;
}

void LinuxEnvironment::openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                                const WorkspaceOpenConfiguration& configuration,
                                Workspace::OpenCompletion completion) {
    openURLsSpawn(loop_.get(), sessionBus(), urls, applicationURL, configuration,
                  std::move(completion), activation_);
}

std::unique_ptr<Task> LinuxEnvironment::launchTask(const Task::Configuration& configuration,
                                                   Task::TerminationHandler terminationHandler,
                                                   std::optional<Error>& error) {
    return launchTaskSpawn(loop_.get(), configuration, std::move(terminationHandler), error);
}

std::vector<RunningApplication>
LinuxEnvironment::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    return runningApplicationsProc(bundleIdentifier);
}

void LinuxEnvironment::log(std::string_view line) {
    log_->write(line);
}

void LinuxEnvironment::exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

} // namespace platform::linux_backend
