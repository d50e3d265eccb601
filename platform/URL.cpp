// File URLs as paths, other URLs as their text, and the path operations.
#include "platform/URL.h"

#include "platform/HexDigit.h"

#include <cctype>
#include <string>

namespace platform {

namespace {

std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isSchemeCharacter(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u))
        return true;
    return !first && (std::isdigit(u) || c == '+' || c == '.' || c == '-');
}

// The length of the scheme at the start of `text` (up to the ':'), or 0.
std::size_t schemeLength(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':')
            return i;
        if (!isSchemeCharacter(text[i], i == 0))
            return 0;
    }
    return 0;
}

// Decodes %XX sequences; a '%' not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Escapes everything but the characters a URL path may hold as they are.
std::string percentEscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = std::isalnum(u) ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
        if (plain && u < 0x80) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

// The path of a "file:" URL's text after the scheme; nullopt when it names
// another host.
std::optional<std::string> filePathOf(std::string_view rest) {
    if (auto end = rest.find_first_of("?#"); end != std::string_view::npos)
        rest = rest.substr(0, end);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost")
            return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return percentDecode(rest);
}

} // namespace

URL URL::fileURLWithPath(std::string_view path) {
    return URL(true, stripTrailingSlashes(std::string(path)));
}

std::optional<URL> URL::URLWithString(std::string_view text) {
    const std::size_t length = schemeLength(text);
    if (length == 0)
        return std::nullopt;
    std::string scheme(text.substr(0, length));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "file") {
        auto path = filePathOf(text.substr(length + 1));
        if (!path || path->empty())
            return std::nullopt;
        return fileURLWithPath(*path);
    }
    return URL(false, std::string(text));
}

std::string URL::absoluteString() const {
    if (!isFile_)
        return path_;
    if (path_.starts_with('/'))
        return "file://" + percentEscapePath(path_);
    return "file:" + percentEscapePath(path_);
}

std::string URL::scheme() const {
    if (isFile_)
        return "file";
    std::string scheme = path_.substr(0, schemeLength(path_));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

URL URL::URLByDeletingLastPathComponent() const {
    if (!isFile_) {
        // Keep everything up to and including the last slash before the last
        // component; an opaque URL ("scheme:thing") has no path to shorten.
        std::string text = path_;
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        const auto slash = text.rfind('/');
        if (slash == std::string::npos || slash < schemeLength(text))
            return *this;
        return URL(false, text.substr(0, slash + 1));
    }
    const std::string last = lastPathComponent();
    // Going up from the root, "." or ".." adds a "..": the result names the
    // parent even though no component can be removed.
    if (path_ == "/" || last == "." || last == "..")
        return URL(true, path_ == "/" ? "/.." : path_ + "/..");
    if (path_.empty())
        return URL(true, "..");
    const auto slash = path_.rfind('/');
    if (slash == std::string::npos)
        return URL(true, ".");
    std::string parent = path_.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    if (parent.empty())
        return URL(true, "/");
    return URL(true, std::move(parent));
}

URL URL::URLByAppendingPathComponent(std::string_view component) const {
    while (component.starts_with('/'))
        component.remove_prefix(1);
    if (component.empty())
        return *this;
    std::string joined = path_;
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += component;
    if (!isFile_)
        return URL(false, std::move(joined));
    return URL(true, stripTrailingSlashes(std::move(joined)));
}

std::string URL::lastPathComponent() const {
    std::string text = path_;
    if (!isFile_)
        text = text.substr(schemeLength(text) + 1);
    if (text == "/")
        return "/";
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace platform
