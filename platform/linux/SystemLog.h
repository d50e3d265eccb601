// The log on Linux: each line goes to standard error in the platform log's
// style ("<date> <program>[<pid>:<tid>] <text>") and to syslog.
//
// Ownership: the Linux environment owns one for its lifetime; it opens the
// connection to syslog on construction and closes it on destruction.
// Thread-safety: write() from any thread; each call writes one line whole.
#pragma once

#include <string>
#include <string_view>

namespace platform::linux_backend {

class SystemLog {
  public:
    explicit SystemLog(std::string programName);
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    void write(std::string_view line) const;

  private:
    std::string programName_;
};

} // namespace platform::linux_backend
