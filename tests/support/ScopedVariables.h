// Environment variables set or unset for the length of a test, restored to
// what they were when the object goes. Test thread only.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tolvix::testing {

class ScopedVariables {
  public:
    ScopedVariables() = default;
    // Sets each (name, value) as set() does.
    ScopedVariables(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>> variables) {
        for (const auto& [name, value] : variables)
            set(name, value);
    }
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;
    ~ScopedVariables() {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // Sets `name` to `value`, or unsets it with nullopt.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace tolvix::testing
