// Text equality under Unicode canonical equivalence, with utf8proc.
#include "platform/Foundation.h"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {

namespace {

// The canonical decomposition (NFD) of `text`; nullopt when it is not valid
// UTF-8 (or too long for utf8proc's signed length).
std::optional<std::string> canonicalDecomposition(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(PTRDIFF_MAX / 8))
        return std::nullopt;
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    if (length < 0) {
        std::free(out);
        return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    std::free(out);
    return result;
}

} // namespace

bool textEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    auto decomposedA = canonicalDecomposition(a);
    auto decomposedB = canonicalDecomposition(b);
    if (!decomposedA || !decomposedB)
        return false; // invalid UTF-8 on either side: only byte equality counts
    return *decomposedA == *decomposedB;
}

} // namespace platform
