// Property-list text in UTF-16 and UTF-32, converted to UTF-8 with iconv.
#include "platform/TextEncoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

namespace platform::detail {

namespace {

// Gives nullopt when iconv cannot open this conversion or meets an invalid or truncated sequence;
// otherwise the text trimmed to exactly what iconv wrote.
std::optional<std::string> convertToUtf8(std::span<const std::uint8_t> bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    // Two output bytes per input byte plus slack is usually enough for UTF-16 or UTF-32 input, so
    // the E2BIG branch below is a fallback.
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    std::size_t inLeft = bytes.size();
    std::size_t used = 0;
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Kept as an offset, since iconv advances outPtr itself and a resize may move the buffer.
        used = out.size() - outLeft;
        if (r != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG) {
            // Doubling moves the buffer; the next pass rebuilds outPtr from `used`.
            out.resize(out.size() * 2);
            continue;
        }
        ok = false; // invalid or incomplete sequence
        break;
    }
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    out.resize(used);
    return out;
}

} // namespace

std::optional<std::string_view> propertyListTextAsUtf8(std::span<const std::uint8_t> b,
                                                       std::string& storage) {
    auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
        return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    const char* encoding = nullptr;
    std::size_t skip = 0;
    const std::string_view asIs(reinterpret_cast<const char*>(b.data()), b.size());
    // A UTF-8 byte-order mark is only dropped; the rest is viewed in place without conversion.
    if (starts({0xEF, 0xBB, 0xBF})) {
        return asIs.substr(3);
    } else if (starts({0x00, 0x00, 0xFE, 0xFF})) {
        encoding = "UTF-32BE", skip = 4;
    } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
        encoding = "UTF-32LE", skip = 4;
    } else if (starts({0xFE, 0xFF})) {
        encoding = "UTF-16BE", skip = 2;
    } else if (starts({0xFF, 0xFE})) {
        encoding = "UTF-16LE", skip = 2;
    } else if (starts({0x00, 0x00, 0x00, '<'})) {
        encoding = "UTF-32BE";
    } else if (starts({'<', 0x00, 0x00, 0x00})) {
        encoding = "UTF-32LE";
    } else if (starts({0x00, '<', 0x00})) {
        encoding = "UTF-16BE";
    } else if (starts({'<', 0x00})) {
        encoding = "UTF-16LE";
    }
    // No recognised pattern: the bytes are taken as UTF-8 unchanged.
    if (!encoding)
        return asIs;
    auto converted = convertToUtf8(b.subspan(skip), encoding);
    if (!converted)
        return std::nullopt;
    // The returned view points into `storage`, so it stays valid only while `storage` is kept
    // unchanged.
    storage = std::move(*converted);
    return std::string_view(storage);
}

} // namespace platform::detail
