#include "platform/linux/LinuxEnvironment.h"

#include "platform/linux/FileWatchInotify.h"
#include "platform/linux/LinuxServices.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-event.h>
#include <unistd.h>
#include <utility>

namespace platform::linux_backend {

namespace {

// The platform's smallest timer interval; a repeating timer of 0 would spin.
constexpr std::uint64_t MinimumIntervalUsec = 100;

dispatch::Time monotonicNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// sd-event counts in microseconds; a deadline is rounded up so that work never
// runs before it, and an accuracy is at least 1 µs (0 would mean 250 ms).
std::uint64_t deadlineUsec(dispatch::Time deadline) {
    auto ns = deadline.count();
    return ns <= 0 ? 0 : static_cast<std::uint64_t>((ns + 999) / 1000);
}
std::uint64_t accuracyUsec(dispatch::Time tolerance) {
    auto us = tolerance.count() / 1000;
    return us < 1 ? 1 : static_cast<std::uint64_t>(us);
}

// Writes all of `text` to a descriptor with as few writes as it takes (one,
// for a line that fits in a pipe's atomic size).
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fatal(const char* what, int error) {
    std::string line =
        std::string("LinuxEnvironment: ") + what + ": " + std::strerror(error) + "\n";
    writeAll(STDERR_FILENO, line);
    std::abort();
}

// The running executable, read once. The kernel marks an executable that
// is gone since it started with " (deleted)".
std::optional<std::filesystem::path> runningExecutable() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    struct stat st {};
    if (buffer.ends_with(deleted) && ::lstat(buffer.c_str(), &st) != 0)
        buffer.resize(buffer.size() - deleted.size());
    return std::filesystem::path(buffer);
}

// The bundle an executable lies in: "X/Contents/MacOS/exe" gives X; an
// executable elsewhere gives its own directory.
std::filesystem::path bundleDirectoryFor(const std::filesystem::path& executable) {
    std::filesystem::path directory = executable.parent_path();
    std::filesystem::path contents = directory.parent_path();
    if (directory.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path();
    return directory;
}

// Stands in when the session-bus side cannot make a center at all.
class SilentDarwinNotifyCenter final : public DarwinNotifyCenter {
  public:
    void addObserver(const void*, Callback, const std::string&, const void*,
                     NotificationSuspensionBehavior) override {}
    void postNotification(const std::string&) override {}
};

} // namespace

void SdEventRelease::operator()(sd_event* loop) const {
    sd_event_unref(loop);
}
void SdEventRelease::operator()(sd_event_source* source) const {
    sd_event_source_disable_unref(source);
}

// The main queue: work posted from any thread goes into `items` under the
// mutex and the loop is woken through the eventfd; on the loop's thread, due
// work runs in deadline order (equal deadlines in posting order) and one time
// source is armed for the earliest deadline that remains.
struct LinuxEnvironment::MainQueue {
    using Key = std::pair<dispatch::Time, std::uint64_t>; // deadline, posting order

    explicit MainQueue(sd_event* loop) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            fatal("eventfd", errno);
        sd_event_source* source = nullptr;
        int r = sd_event_add_io(loop, &source, wakeFd, EPOLLIN, &onWake, this);
        if (r < 0)
            fatal("sd_event_add_io", -r);
        wakeSource.reset(source);
        sd_event_source_set_description(source, "main-queue-wake");

        // Armed only while work waits; off until the first post.
        r = sd_event_add_time(loop, &source, CLOCK_MONOTONIC, 0, 1, &onDeadline, this);
        if (r < 0)
            fatal("sd_event_add_time", -r);
        timeSource.reset(source);
        sd_event_source_set_description(source, "main-queue-deadline");
        sd_event_source_set_enabled(source, SD_EVENT_OFF);
    }

    ~MainQueue() {
        discardWork();
        wakeSource.reset();
        timeSource.reset();
        ::close(wakeFd);
    }

    // Any thread.
    void post(dispatch::Time deadline, OnceClosure work) {
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            items.emplace(Key{deadline, nextSequence++}, std::move(work));
            // The loop only needs a nudge when this item is due before the
            // deadline the time source is armed for.
            if (deadline < armedFor) {
                armedFor = deadline;
                wake = true;
            }
        }
        if (wake) {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(wakeFd, &one, sizeof one);
            (void)ignored; // a full counter already means "wake up"
        }
    }

    // Work not run by the time the environment goes is released unrun;
    // outside the lock, since releasing a closure may post again.
    void discardWork() {
        std::map<Key, OnceClosure> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(items);
        }
    }

    static int onWake(sd_event_source*, int fd, std::uint32_t, void* userdata) {
        std::uint64_t count;
        ssize_t ignored = ::read(fd, &count, sizeof count);
        (void)ignored;
        static_cast<MainQueue*>(userdata)->runDue();
        return 0;
    }
    static int onDeadline(sd_event_source*, std::uint64_t, void* userdata) {
        static_cast<MainQueue*>(userdata)->runDue();
        return 0;
    }

    // Runs what is due now, in order. Work that becomes due while this runs
    // (posted by the work itself) waits for the next round, so that other
    // sources get their turn.
    void runDue() {
        const dispatch::Time now = monotonicNow();
        std::size_t budget = 0;
        {
            std::lock_guard lock(mutex);
            for (auto it = items.begin(); it != items.end() && it->first.first <= now; ++it)
                ++budget;
        }
        for (; budget > 0; --budget) {
            OnceClosure work;
            {
                std::lock_guard lock(mutex);
                auto first = items.begin();
                if (first == items.end() || first->first.first > now)
                    break;
                work = std::move(first->second);
                items.erase(first);
            }
            std::move(work)();
        }
        rearm();
    }

    // Loop thread only: arms the time source for the earliest deadline.
    void rearm() {
        std::lock_guard lock(mutex);
        if (items.empty()) {
            armedFor = dispatch::Time::max();
            sd_event_source_set_enabled(timeSource.get(), SD_EVENT_OFF);
            return;
        }
        armedFor = items.begin()->first.first;
        sd_event_source_set_time(timeSource.get(), deadlineUsec(armedFor));
        sd_event_source_set_enabled(timeSource.get(), SD_EVENT_ONESHOT);
    }

    int wakeFd = -1;
    SdEventSourcePtr wakeSource;
    SdEventSourcePtr timeSource;
    std::mutex mutex;
    std::map<Key, OnceClosure> items;
    std::uint64_t nextSequence = 0;
    dispatch::Time armedFor = dispatch::Time::max();
};

// Timers.

SdEventTimer::SdEventTimer(sd_event* loop, dispatch::Time interval, bool repeats,
                           RepeatingClosure tick)
    : intervalUsec_(std::max(MinimumIntervalUsec, deadlineUsec(interval))), repeats_(repeats),
      tick_(std::move(tick)) {
    sd_event_source* source = nullptr;
    int r = sd_event_add_time(loop, &source, CLOCK_MONOTONIC,
                              deadlineUsec(monotonicNow()) + intervalUsec_, 1, &onTime, this);
    if (r < 0) {
        platform::log("LinuxEnvironment: cannot schedule a timer: %@",
                      std::string(std::strerror(-r)));
        return;
    }
    source_.reset(source);
    sd_event_source_set_description(source, "timer");
    sd_event_source_set_enabled(source, repeats_ ? SD_EVENT_ON : SD_EVENT_ONESHOT);
}

SdEventTimer::~SdEventTimer() = default;

void SdEventTimer::setTolerance(dispatch::Time tolerance) {
    if (source_)
        sd_event_source_set_time_accuracy(source_.get(), accuracyUsec(tolerance));
}

std::uint64_t SdEventTimer::accuracyMicroseconds() const {
    std::uint64_t usec = 0;
    if (source_)
        sd_event_source_get_time_accuracy(source_.get(), &usec);
    return usec;
}

int SdEventTimer::onTime(sd_event_source* source, std::uint64_t scheduled, void* userdata) {
    auto* timer = static_cast<SdEventTimer*>(userdata);
    if (timer->repeats_) {
        // The next tick keeps to the schedule; ticks missed while the loop
        // was busy are skipped, not made up in a burst.
        std::uint64_t next = scheduled + timer->intervalUsec_;
        std::uint64_t now = deadlineUsec(monotonicNow());
        if (next <= now)
            next += ((now - next) / timer->intervalUsec_ + 1) * timer->intervalUsec_;
        sd_event_source_set_time(source, next);
    }
    // The tick may destroy the timer: it runs on a copy, and nothing of the
    // timer is touched afterwards.
    auto tick = timer->tick_;
    tick();
    return 0;
}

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
    if (int r = sd_event_new(&loop); r < 0)
        fatal("sd_event_new", -r);
    loop_.reset(loop);
    queue_ = std::make_unique<MainQueue>(loop);

    // The main bundle's location is taken now and kept: an installer renames
    // or deletes the folder the program runs from, and the program must still
    // know where it came from.
    std::optional<std::filesystem::path> executable = options.executablePath;
    if (executable)
        executable = std::filesystem::absolute(*executable).lexically_normal();
    else
        executable = runningExecutable();
    if (executable) {
        programName_ = executable->filename().string();
        mainBundleURL_ = URL::fileURLWithPath(bundleDirectoryFor(*executable).string());
    } else {
        programName_ = program_invocation_short_name;
    }
    ::openlog(programName_.c_str(), LOG_PID, LOG_USER);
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
    ::closelog();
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
    return std::make_unique<SdEventTimer>(loop_.get(), interval, repeats, std::move(tick));
}

std::unique_ptr<dispatch::FileWatchBackend>
LinuxEnvironment::watchDescriptor(int descriptor, unsigned long mask,
                                  RepeatingCallback<void(unsigned long events)> report) {
    return makeFileWatchInotify(loop_.get(), descriptor, mask, std::move(report));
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
        notificationCenter_ = makeNotificationCenterDBus(sessionBus());
    return notificationCenter_;
}

DarwinNotifyCenter& LinuxEnvironment::darwinNotifyCenter() {
    if (!darwinNotifyCenter_) {
        darwinNotifyCenter_ = makeDarwinNotifyCenterDBus(sessionBus());
        if (!darwinNotifyCenter_)
            darwinNotifyCenter_ = std::make_unique<SilentDarwinNotifyCenter>();
    }
    return *darwinNotifyCenter_;
}

void LinuxEnvironment::openURLs(const std::vector<URL>& urls, const URL& applicationURL,
                                const WorkspaceOpenConfiguration& configuration,
                                Workspace::OpenCompletion completion) {
    openURLsSpawn(loop_.get(), urls, applicationURL, configuration, std::move(completion));
}

std::vector<RunningApplication>
LinuxEnvironment::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    return runningApplicationsProc(bundleIdentifier);
}

void LinuxEnvironment::log(std::string_view line) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    localtime_r(&ts.tv_sec, &local);
    char stamp[64];
    std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + length, sizeof stamp - length, ".%03ld", ts.tv_nsec / 1000000);

    std::string text;
    text.reserve(line.size() + programName_.size() + 64);
    text += stamp;
    text += ' ';
    text += programName_;
    text += '[';
    text += std::to_string(::getpid());
    text += ':';
    text += std::to_string(::gettid());
    text += "] ";
    text += line;
    if (!line.ends_with('\n'))
        text += '\n';
    // One write per line, so that lines from several threads do not mix.
    writeAll(STDERR_FILENO, text);

    std::string message(line);
    ::syslog(LOG_USER | LOG_NOTICE, "%s", message.c_str());
}

void LinuxEnvironment::exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

} // namespace platform::linux_backend
