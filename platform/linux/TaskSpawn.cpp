// Tasks on Linux: the program started with posix_spawn, its standard output a
// pipe that an sd-event io source reads, its end seen by an sd-event child
// source, and a time source that kills it at the time limit.
//
// The child source owns the process: releasing the source (when the task is
// destroyed before the process has ended) kills the process with SIGKILL and
// reaps it, so no process outlives its task and no zombie is left. The
// termination is handed to the main queue, never run inside a loop callback,
// through a shared slot that the task empties when it goes.
#include "platform/linux/LinuxServices.h"
#include "platform/linux/PosixSpawn.h"
#include "platform/linux/SdEventPointers.h"

#include "platform/Environment.h"
#include "platform/UniqueFd.h"

#include <systemd/sd-event.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::linux_backend {

namespace {

class TaskSpawn final : public Task {
  public:
    // nullopt when the process runs and the loop watches it.
    std::optional<Error> start(sd_event* loop, const Configuration& configuration,
                               TerminationHandler handler);

  private:
    static int onOutput(sd_event_source*, int, std::uint32_t, void* userdata);
    static int onExit(sd_event_source*, const siginfo_t* info, void* userdata);
    static int onTimeLimit(sd_event_source*, std::uint64_t, void* userdata);

    // Reads what the pipe holds now; turns the output source off at its end.
    void readOutput();
    void killFor(TaskTermination::Reason reason);
    void stopWatching();

    // Declared first, so that it is closed after the sources that watch it.
    UniqueFd output_;
    std::size_t outputLimit_ = 0;
    std::string collected_;
    bool outputEnded_ = false;
    std::optional<TaskTermination::Reason> killedFor_;
    // Emptied by the posted termination, or dropped with the task.
    std::shared_ptr<TerminationHandler> handler_;
    SdEventSourcePtr outputSource_;
    SdEventSourcePtr timeSource_;
    // Released first: releasing it kills and reaps a process that still runs.
    SdEventSourcePtr childSource_;
};

std::optional<Error> TaskSpawn::start(sd_event* loop, const Configuration& configuration,
                                      TerminationHandler handler) {
    const std::string& path = configuration.executableURL.path();
    const auto failure = [&path](int error) {
        return Error::posix(error, "cannot start " + path + ": " + std::strerror(error));
    };
    if (!configuration.executableURL.isFileURL() || path.empty())
        return failure(ENOENT);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return failure(errno);
    output_.reset(ends[0]);
    UniqueFd input(ends[1]);
    // The child's end must lie above standard error: it is put in place with
    // dup2, which keeps close-on-exec when a descriptor is put onto itself.
    if (input.get() <= STDERR_FILENO) {
        int moved = ::fcntl(input.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return failure(errno);
        input.reset(moved);
    }
    if (::fcntl(output_.get(), F_SETFL, O_NONBLOCK) != 0)
        return failure(errno);

    std::vector<std::string> arguments{path};
    arguments.insert(arguments.end(), configuration.arguments.begin(),
                     configuration.arguments.end());
    pid_t pid = 0;
    const int spawned =
        spawnProgram(path, arguments,
                     SpawnOptions{.standardOutput = input.get(), .standardErrorToNull = true}, pid);
    input.reset();
    if (spawned != 0)
        return failure(spawned);

    sd_event_source* source = nullptr;
    int r = sd_event_add_child(loop, &source, pid, WEXITED, &onExit, this);
    if (r < 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error::posix(-r, "cannot watch " + path + ": " + std::strerror(-r));
    }
    childSource_.reset(source);
    sd_event_source_set_description(source, "task-exit");
    sd_event_source_set_child_process_own(source, 1);

    r = sd_event_add_io(loop, &source, output_.get(), EPOLLIN, &onOutput, this);
    if (r < 0)
        return Error::posix(-r, "cannot read " + path + ": " + std::strerror(-r));
    outputSource_.reset(source);
    sd_event_source_set_description(source, "task-output");

    const auto limit =
        std::chrono::duration_cast<std::chrono::microseconds>(configuration.timeLimit);
    r = sd_event_add_time_relative(
        loop, &source, CLOCK_MONOTONIC,
        static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 1)), 1000, &onTimeLimit,
        this);
    if (r < 0)
        return Error::posix(-r, "cannot time " + path + ": " + std::strerror(-r));
    timeSource_.reset(source);
    sd_event_source_set_description(source, "task-time-limit");

    outputLimit_ = configuration.outputLimit;
    handler_ = std::make_shared<TerminationHandler>(std::move(handler));
    return std::nullopt;
}

int TaskSpawn::onOutput(sd_event_source*, int, std::uint32_t, void* userdata) {
    static_cast<TaskSpawn*>(userdata)->readOutput();
    return 0;
}

int TaskSpawn::onTimeLimit(sd_event_source*, std::uint64_t, void* userdata) {
    static_cast<TaskSpawn*>(userdata)->killFor(TaskTermination::Reason::TimeLimit);
    return 0;
}

int TaskSpawn::onExit(sd_event_source*, const siginfo_t* info, void* userdata) {
    auto& task = *static_cast<TaskSpawn*>(userdata);
    // What it wrote before it ended is all in the pipe by now. A descendant
    // that still holds the pipe open is not waited for.
    if (!task.killedFor_ && !task.outputEnded_)
        task.readOutput();

    TaskTermination termination;
    if (task.killedFor_) {
        termination.reason = *task.killedFor_;
        termination.status = SIGKILL;
    } else if (info->si_code == CLD_EXITED) {
        termination.reason = TaskTermination::Reason::Exit;
        termination.status = info->si_status;
    } else {
        termination.reason = TaskTermination::Reason::UncaughtSignal;
        termination.status = info->si_status;
    }
    termination.output = std::move(task.collected_);
    task.stopWatching();

    env().post(env().now(), [slot = std::weak_ptr<TerminationHandler>(task.handler_),
                             termination = std::move(termination)]() mutable {
        auto handler = slot.lock();
        if (!handler || !*handler)
            return;
        // Taken out first: the handler may destroy the task, and the slot with it.
        TerminationHandler run = std::move(*handler);
        std::move(run)(std::move(termination));
    });
    return 0;
}

void TaskSpawn::readOutput() {
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (static_cast<std::size_t>(n) > outputLimit_ - collected_.size()) {
                killFor(TaskTermination::Reason::OutputLimit);
                return;
            }
            collected_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The end of the output (or a read error: nothing more will come).
        outputEnded_ = true;
        sd_event_source_set_enabled(outputSource_.get(), SD_EVENT_OFF);
        return;
    }
}

void TaskSpawn::killFor(TaskTermination::Reason reason) {
    if (killedFor_)
        return;
    killedFor_ = reason;
    collected_.clear();
    sd_event_source_send_child_signal(childSource_.get(), SIGKILL, nullptr, 0);
    stopWatching();
}

void TaskSpawn::stopWatching() {
    sd_event_source_set_enabled(outputSource_.get(), SD_EVENT_OFF);
    sd_event_source_set_enabled(timeSource_.get(), SD_EVENT_OFF);
}

} // namespace

std::unique_ptr<Task> launchTaskSpawn(sd_event* loop, const Task::Configuration& configuration,
                                      Task::TerminationHandler terminationHandler,
                                      std::optional<Error>& error) {
    auto task = std::make_unique<TaskSpawn>();
    if (auto failure = task->start(loop, configuration, std::move(terminationHandler))) {
        error = std::move(failure);
        return nullptr;
    }
    return task;
}

} // namespace platform::linux_backend
