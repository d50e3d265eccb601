// Equality of texts under Unicode canonical equivalence (utf8proc).
#include "platform/Foundation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextEqual, CanonicalEquivalence) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"245", "245", true},
        {"Beta", "beta", false},
        {"2.1", "2.1 ", false},
        {"", "", true},
        {"", "0", false},
        {"caf\xC3\xA9", "cafe\xCC\x81", true},          // é precomposed vs e + combining acute
        {"\xE2\x84\xAB", "A\xCC\x8A", true},            // Angstrom sign vs A + ring
        {"\xEF\xAC\x81", "fi", false},                  // a ligature is only compatibility-equal
        {"\xFF\xFE", "\xFF\xFE", true},                 // invalid UTF-8, same bytes
        {"caf\xC3\xA9\xFF", "cafe\xCC\x81\xFF", false}, // invalid UTF-8: bytes only
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(platform::textEqual(c.a, c.b), c.equal);
        EXPECT_EQ(platform::textEqual(c.b, c.a), c.equal);
    }
}

} // namespace
