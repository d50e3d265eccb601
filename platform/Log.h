// The system log, called once per event in the platform log's style.
//
// The format is checked at compile time against the arguments: "%@" takes one
// text (anything convertible to std::string_view), "%.0f" one number printed
// with no decimals, "%%" prints a percent sign; any other conversion does not
// compile. Arguments are never part of the format, so percent signs in them
// print unchanged. Control characters in a text argument are escaped ("\n",
// "\t", "\r", "\x1b", "\u0085"), as are bytes that are not UTF-8 ("\xff"): one
// event is one line, and nothing a file or a feed holds can forge another line
// or drive the terminal that reads the log.
//
// Thread-safety: may be called from any thread; each call writes one line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace platform {

namespace log_detail {

enum class Conversion { Text, Number };

template <typename T>
consteval Conversion conversionFor() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_arithmetic_v<U> && !std::is_same_v<U, bool>)
        return Conversion::Number;
    else {
        static_assert(std::is_convertible_v<const T&, std::string_view>,
                      "a log argument must be a text or a number");
        return Conversion::Text;
    }
}

// Walks the format and fails to compile (by throwing in a constant
// expression) when the conversions do not match `expected`.
consteval void checkFormat(std::string_view format, std::span<const Conversion> expected) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        std::string_view rest = format.substr(i);
        if (rest.starts_with("%%")) {
            ++i;
        } else if (rest.starts_with("%@")) {
            if (next >= expected.size() || expected[next] != Conversion::Text)
                throw "log format: %@ needs a text argument";
            ++next;
            ++i;
        } else if (rest.starts_with("%.0f")) {
            if (next >= expected.size() || expected[next] != Conversion::Number)
                throw "log format: %.0f needs a number argument";
            ++next;
            i += 3;
        } else {
            throw "log format: only %@, %.0f and %% are supported";
        }
    }
    if (next != expected.size())
        throw "log format: more arguments than conversions";
}

using Argument = std::variant<std::string_view, double>;

template <typename T>
Argument toArgument(const T& value) {
    if constexpr (conversionFor<T>() == Conversion::Number)
        return static_cast<double>(value);
    else
        return std::string_view(value);
}

} // namespace log_detail

template <typename... Args>
class LogFormat {
  public:
    template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval LogFormat(const S& format) : text_(format) { // NOLINT: implicit by design
        constexpr log_detail::Conversion expected[sizeof...(Args) + 1] = {
            log_detail::conversionFor<Args>()..., log_detail::Conversion::Text};
        log_detail::checkFormat(text_, std::span(expected, sizeof...(Args)));
    }
    std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

// Appends `text` with C0 controls, DEL, C1 controls (U+0080..U+009F) and bytes
// that are not UTF-8 escaped as described above; everything else as it is.
void appendEscapingControlCharacters(std::string& line, std::string_view text);

// Expands a checked format; exposed for tests and for the backends.
std::string formatLogLine(std::string_view format, std::span<const log_detail::Argument> args);

// Hands one finished line to the installed environment's log.
void writeLogLine(std::string_view line);

template <typename... Args>
void log(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const log_detail::Argument converted[sizeof...(Args) + 1] = {log_detail::toArgument(args)...,
                                                                 std::string_view()};
    writeLogLine(formatLogLine(format.text(), std::span(converted, sizeof...(Args))));
}

} // namespace platform
