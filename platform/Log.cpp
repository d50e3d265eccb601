// Expansion of checked log formats, and handing the line to the environment.
#include "platform/Log.h"

#include "platform/Environment.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

namespace {

std::string formatNumber(double value) {
    char buffer[512]; // "%.0f" of the largest double needs 309 digits
    int length = std::snprintf(buffer, sizeof buffer, "%.0f", value);
    // snprintf returns a negative length only on an encoding error, and the number then prints as
    // nothing.
    if (length < 0)
        return std::string();
    // The returned length is what the full text would need, so it is clamped to what the buffer
    // holds before its terminating zero.
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

void appendHexEscape(std::string& line, const char* prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    line += prefix;
    // Writes the most significant digit first: value 0x1b with two digits takes shifts 4 then 0
    // and writes "1b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        line += hex[(value >> shift) & 0xF];
}

} // namespace

void appendEscapingControlCharacters(std::string& line, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Printable ASCII is copied as it is, without decoding.
        if (byte >= 0x20 && byte < 0x7F) {
            line += static_cast<char>(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) { // C0 or DEL
            if (byte == '\n')
                line += "\\n";
            else if (byte == '\r')
                line += "\\r";
            else if (byte == '\t')
                line += "\\t";
            else
                appendHexEscape(line, "\\x", byte, 2);
            ++i;
            continue;
        }
        utf8proc_int32_t codePoint = 0;
        // Decodes one code point from the remaining bytes; the result is its length in bytes, or
        // not positive when those bytes are not valid UTF-8.
        const utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                             static_cast<utf8proc_ssize_t>(text.size() - i), &codePoint);
        if (length <= 0) {
            // Not UTF-8: the byte alone, so that the line stays valid UTF-8.
            appendHexEscape(line, "\\x", byte, 2);
            ++i;
        } else if (codePoint <= 0x9F) { // C1
            appendHexEscape(line, "\\u", static_cast<unsigned>(codePoint), 4);
            i += static_cast<std::size_t>(length);
        } else {
            line.append(text.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        }
    }
}

// Follows the same walk as checkFormat, taking one argument per %@ or %.0f in order; once the
// arguments run out, a conversion prints nothing.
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
        // %% is tested first, so "%%@" prints "%@" and takes no argument.
        if (rest.starts_with("%%")) {
            line += '%';
            i += 1;
        } else if (rest.starts_with("%@")) {
            if (next < args.size()) {
                const auto& arg = args[next++];
                // A number under %@ prints as a whole number, and a text under %.0f is escaped,
                // rather than either one being dropped.
                if (const auto* text = std::get_if<std::string_view>(&arg))
                    appendEscapingControlCharacters(line, *text);
                else
                    line += formatNumber(std::get<double>(arg));
            }
            // Steps onto the '@', and the loop's ++i then moves past it.
            i += 1;
        } else if (rest.starts_with("%.0f")) {
            if (next < args.size()) {
                const auto& arg = args[next++];
                if (const auto* number = std::get_if<double>(&arg))
                    line += formatNumber(*number);
                else
                    appendEscapingControlCharacters(line, std::get<std::string_view>(arg));
            }
            // Steps over ".0f".
            i += 3;
        } else {
            // Formats are checked at compile time; an unchecked one prints as is.
            line += c;
        }
    }
    return line;
}

void writeLogLine(std::string_view line) {
    // The environment is looked up at each call, so lines go to whichever one ScopedEnvironment
    // has installed, and the call aborts when none is installed.
    env().log(line);
}

} // namespace platform
