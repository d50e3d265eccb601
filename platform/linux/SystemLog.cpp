#include "platform/linux/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace platform::linux_backend {

namespace {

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

} // namespace

SystemLog::SystemLog(std::string programName) : programName_(std::move(programName)) {
    // openlog keeps the pointer: the name lives as long as this object.
    ::openlog(programName_.c_str(), LOG_PID, LOG_USER);
}

SystemLog::~SystemLog() {
    ::closelog();
}

void SystemLog::write(std::string_view line) const {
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

} // namespace platform::linux_backend
