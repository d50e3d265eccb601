// Expansion of checked log formats, and handing the line to the environment.
#include "platform/Log.h"

#include "platform/Environment.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace platform {

namespace {

std::string formatNumber(double value) {
    char buffer[512]; // "%.0f" of the largest double needs 309 digits
    int length = std::snprintf(buffer, sizeof buffer, "%.0f", value);
    if (length < 0)
        return std::string();
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

} // namespace

std::string formatLogLine(std::string_view format, std::span<const log_detail::Argument> args) {
    std::string line;
    line.reserve(format.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            line += c;
            continue;
        }
        const std::string_view rest = format.substr(i);
        if (rest.starts_with("%%")) {
            line += '%';
            i += 1;
        } else if (rest.starts_with("%@")) {
            if (next < args.size()) {
                const auto& arg = args[next++];
                if (const auto* text = std::get_if<std::string_view>(&arg))
                    line += *text;
                else
                    line += formatNumber(std::get<double>(arg));
            }
            i += 1;
        } else if (rest.starts_with("%.0f")) {
            if (next < args.size()) {
                const auto& arg = args[next++];
                if (const auto* number = std::get_if<double>(&arg))
                    line += formatNumber(*number);
                else
                    line += std::get<std::string_view>(arg);
            }
            i += 3;
        } else {
            // Formats are checked at compile time; an unchecked one prints as is.
            line += c;
        }
    }
    return line;
}

void writeLogLine(std::string_view line) {
    env().log(line);
}

} // namespace platform
