/*
 * Parses the old-style text form into a PropertyList by recursive descent over one shared
 * position, `pos_`, which every Reader method advances past what it consumed. readValue looks at
 * the first significant character and hands off to the dictionary, array, data or string reader,
 * and each of those consumes its own closing delimiter. The nesting depth is passed down
 * explicitly and checked only in readValue. Both public functions build a fresh Reader, because
 * its position is not reset between calls.
 */
#include "platform/PropertyListOpenStep.h"
#include "platform/HexDigit.h"

#include <cstdint>
#include <string>
#include <utility>

namespace platform::detail {

namespace {

// The characters allowed in an unquoted string; any other character ends one, and a value must
// start with one of these or with a quote.
bool isUnquotedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Picks 1 to 4 UTF-8 bytes by the code point's range; for example, 0xE9 becomes 0xC3 (0xC0 | 3)
// then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A recursive-descent reader over the whole text. Every method returns false
// (or nullopt) at the first error; the caller then gives up.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<PropertyList> readDocument() {
        auto value = readValue(0);
        if (!value || !skipSpace() || pos_ != text_.size())
            return std::nullopt;
        return value;
    }

    // Whether the first thing after white space and comments opens a
    // dictionary or an array.
    bool startsWithContainer() {
        // This moves `pos_`, so it is meant for a Reader that nothing else will use.
        return skipSpace() && !atEnd() && (peek() == '{' || peek() == '(');
    }

  private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Skips white space and comments. False on an unterminated /* comment.
    bool skipSpace() {
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                auto end = text_.find('\n', pos_ + 2);
                // A // comment with no newline after it runs to the end of the text.
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos)
                    return false;
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    std::optional<PropertyList> readValue(int depth) {
        // The root is read at depth 0, so with the limit of 512 a container at depth 511 may still
        // open, but any value inside it is refused.
        if (depth >= kOpenStepMaximumDepth || !skipSpace() || atEnd())
            return std::nullopt;
        char c = peek();
        if (c == '{')
            return readDictionary(depth);
        if (c == '(')
            return readArray(depth);
        if (c == '<')
            return readData();
        // Numbers and words such as YES reach this branch too and become strings.
        if (c == '"' || c == '\'' || isUnquotedChar(c)) {
            auto s = readString();
            if (!s)
                return std::nullopt;
            return PropertyList(std::move(*s));
        }
        return std::nullopt;
    }

    std::optional<PropertyList> readDictionary(int depth) {
        ++pos_; // '{'
        PropertyList::Dictionary dict;
        for (;;) {
            if (!skipSpace() || atEnd())
                return std::nullopt;
            if (peek() == '}') {
                ++pos_;
                return PropertyList(std::move(dict));
            }
            char c = peek();
            // A container in key position fails here rather than being read as a value.
            if (c != '"' && c != '\'' && !isUnquotedChar(c))
                return std::nullopt; // keys are strings
            auto key = readString();
            if (!key || !skipSpace() || atEnd() || peek() != '=')
                return std::nullopt;
            ++pos_;
            auto value = readValue(depth + 1);
            if (!value || !skipSpace() || atEnd() || peek() != ';')
                return std::nullopt;
            ++pos_;
            // A duplicate key replaces the earlier value, so the last one wins.
            dict.insert_or_assign(std::move(*key), std::move(*value));
        }
    }

    std::optional<PropertyList> readArray(int depth) {
        ++pos_; // '('
        PropertyList::Array array;
        for (;;) {
            if (!skipSpace() || atEnd())
                return std::nullopt;
            if (peek() == ')') {
                ++pos_;
                return PropertyList(std::move(array));
            }
            auto value = readValue(depth + 1);
            if (!value || !skipSpace() || atEnd())
                return std::nullopt;
            array.push_back(std::move(*value));
            // A comma after the last element is accepted: "(a, b,)" loops back, sees ')' and
            // returns; "(a b)" fails at the check below.
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ')') {
                return std::nullopt;
            }
        }
    }

    std::optional<PropertyList> readData() {
        ++pos_; // '<'
        PropertyList::Data data;
        // `high` holds the first digit of a pending pair, or -1; because skipSpace runs before
        // each digit, "<4 1>" still yields the single byte 0x41.
        int high = -1;
        for (;;) {
            if (!skipSpace() || atEnd())
                return std::nullopt;
            char c = peek();
            ++pos_;
            if (c == '>')
                break;
            int v = hexDigitValue(c);
            // Any character for which hexDigitValue is negative, including a quote or another '<',
            // ends the parse.
            if (v < 0)
                return std::nullopt;
            if (high < 0) {
                high = v;
            } else {
                data.push_back(static_cast<std::uint8_t>(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0)
            return std::nullopt; // odd number of hex digits
        return PropertyList(std::move(data));
    }

    std::optional<std::string> readString() {
        char c = peek();
        if (c != '"' && c != '\'') {
            // Callers check the first character first, so this run always holds at least one
            // character.
            std::size_t start = pos_;
            while (!atEnd() && isUnquotedChar(peek()))
                ++pos_;
            return std::string(text_.substr(start, pos_ - start));
        }
        const char quote = c;
        ++pos_;
        std::string out;
        // A \U high surrogate waiting for its low half; anything else that comes next emits U+FFFD
        // in its place.
        std::uint32_t pendingHighSurrogate = 0;
        auto flushSurrogate = [&] {
            if (pendingHighSurrogate) {
                appendUtf8(out, 0xFFFD);
                pendingHighSurrogate = 0;
            }
        };
        while (!atEnd()) {
            c = peek();
            ++pos_;
            if (c == quote) {
                flushSurrogate();
                return out;
            }
            if (c != '\\') {
                flushSurrogate();
                // Bytes are copied unchanged, so multi-byte UTF-8 in the text passes through
                // whole.
                out += c;
                continue;
            }
            if (atEnd())
                return std::nullopt;
            char e = peek();
            ++pos_;
            if (e == 'U') {
                std::uint32_t cp = 0;
                int digits = 0;
                // Takes one to four hex digits, stopping at the first non-hex one: "\U41g" yields
                // U+0041 followed by 'g'.
                while (digits < 4 && !atEnd() && hexDigitValue(peek()) >= 0) {
                    cp = cp * 16 + static_cast<std::uint32_t>(hexDigitValue(peek()));
                    ++pos_;
                    ++digits;
                }
                if (digits == 0)
                    return std::nullopt;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    flushSurrogate();
                    pendingHighSurrogate = cp;
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    if (pendingHighSurrogate) {
                        // Example: \UD83D\UDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        appendUtf8(out, 0x10000 + ((pendingHighSurrogate - 0xD800) << 10) +
                                            (cp - 0xDC00));
                        pendingHighSurrogate = 0;
                    } else {
                        // A low surrogate with no high surrogate before it becomes U+FFFD.
                        appendUtf8(out, 0xFFFD);
                    }
                } else {
                    flushSurrogate();
                    appendUtf8(out, cp);
                }
                continue;
            }
            // Every escape other than \U ends any pending high surrogate.
            flushSurrogate();
            if (e >= '0' && e <= '7') {
                // Up to three octal digits; values above 127 are taken as
                // Latin-1 code points.
                std::uint32_t value = static_cast<std::uint32_t>(e - '0');
                // Example: "\101" gives 65 ('A'), and "\377" gives 255, which is appended as the
                // two UTF-8 bytes of U+00FF.
                for (int i = 0; i < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++i) {
                    value = value * 8 + static_cast<std::uint32_t>(peek() - '0');
                    ++pos_;
                }
                appendUtf8(out, value);
                continue;
            }
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'v':
                out += '\v';
                break;
            default:
                out += e;
                break; // \" \' \\ and any other character stand for themselves
            }
        }
        // The text ended before the closing quote; a backslash as the very last character already
        // failed above.
        return std::nullopt; // unterminated
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

std::optional<PropertyList> parseOpenStepPropertyList(std::string_view text) {
    return Reader(text).readDocument();
}

bool looksLikeOpenStepPropertyList(std::string_view text) {
    Reader reader(text);
    return reader.startsWithContainer();
}

} // namespace platform::detail
