// An error value in the platform's shape: a domain, a code and user info.
//
// localizedDescription() is the user-info entry under LocalizedDescriptionKey
// when there is one, else the platform's generic sentence. description() reads
// like `Error Domain=D Code=N "text" UserInfo={key=value}`.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace platform {

inline constexpr const char* LocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* POSIXErrorDomain = "NSPOSIXErrorDomain";

class Error {
  public:
    using UserInfo = std::map<std::string, std::string>;

    Error(std::string domain, std::int64_t code, UserInfo userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    // An error whose user info holds only a localized description.
    static Error withDescription(std::string domain, std::int64_t code, std::string description) {
        return Error(std::move(domain), code, {{LocalizedDescriptionKey, std::move(description)}});
    }
    // An error of the POSIX domain for errno value `code` with `description`.
    static Error posix(int code, std::string description);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const UserInfo& userInfo() const { return userInfo_; }

    std::string localizedDescription() const;
    std::string description() const;

    bool operator==(const Error&) const = default;

  private:
    std::string domain_;
    std::int64_t code_;
    UserInfo userInfo_;
};

} // namespace platform
