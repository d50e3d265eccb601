// The order of builds.
#include "upkeep/VersionOrder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One case in which `older` must sort strictly before `newer`; `name` becomes the test's suffix,
// so each must be unique and usable as a test identifier.
struct Ordered {
    const char* name;
    const char* older;
    const char* newer;
};

class VersionOrderTest : public ::testing::TestWithParam<Ordered> {};

// Both argument orders are checked, so a comparison that is not antisymmetric fails;
// `isNewerVersion(a, b)` must be true exactly when `a` sorts after `b`.
TEST_P(VersionOrderTest, OlderComesBeforeNewerBothWays) {
    const auto& c = GetParam();
    EXPECT_LT(upkeep::compareVersions(c.older, c.newer), 0) << c.older << " vs " << c.newer;
    EXPECT_GT(upkeep::compareVersions(c.newer, c.older), 0) << c.newer << " vs " << c.older;
    EXPECT_TRUE(upkeep::isNewerVersion(c.newer, c.older));
    EXPECT_FALSE(upkeep::isNewerVersion(c.older, c.newer));
}

// Runs of digits compare as numbers: "1.9" sorts before "1.10" because 9 < 10. The two
// `beyond64Bits` cases pass only if such runs are compared without overflowing a 64-bit integer,
// since 18446744073709551616 exceeds its range.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    ::testing::Values(
        Ordered{"numbersNotText", "1.9", "1.10"}, Ordered{"moreDigitsIsMore", "99", "245"},
        Ordered{"aPrefixIsOlder", "1.0", "1.0.1"},
        Ordered{"anExtendedVersionIsNewer", "2.1.1", "2.1.1 Beta"},
        Ordered{"nothingBeforeANumber", "", "0"}, Ordered{"nothingBeforeText", "", "source"},
        Ordered{"aNumberBeatsTextInTheSamePlace", "source", "1"},
        Ordered{"textAfterANumberExtendsIt", "1.6", "1.6hgr5573"},
        Ordered{"dotBeforeLetter", "1.6.1", "1.6hgr5573"},
        Ordered{"aHigherNumberBeforeTheText", "1.6hgr5573", "1.7"},
        Ordered{"numbersAfterText", "1.6hgr5573", "1.6hgr5574"},
        Ordered{"textByteByByte", "1.0a", "1.0b"}, Ordered{"upperCaseFirst", "1.0B", "1.0a"},
        Ordered{"beyond64Bits", "18446744073709551615", "18446744073709551616"},
        Ordered{"beyond64BitsWithMoreDigits", "99999999999999999999999999",
                "100000000000000000000000000"},
        Ordered{"majorNumbers", "2.0", "10.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pair that must compare equal in both argument orders.
struct Same {
    const char* name;
    const char* a;
    const char* b;
};

class VersionSameTest : public ::testing::TestWithParam<Same> {};

// For equal versions, neither side is newer, so `isNewerVersion` must return false.
TEST_P(VersionSameTest, CompareEqual) {
    EXPECT_EQ(upkeep::compareVersions(GetParam().a, GetParam().b), 0);
    EXPECT_EQ(upkeep::compareVersions(GetParam().b, GetParam().a), 0);
    EXPECT_FALSE(upkeep::isNewerVersion(GetParam().a, GetParam().b));
}

// Leading zeros are ignored within a number, so "007" equals "7" and "000" equals "0".
INSTANTIATE_TEST_SUITE_P(Table, VersionSameTest,
                         ::testing::Values(Same{"bothEmpty", "", ""},
                                           Same{"sameText", "245", "245"},
                                           Same{"leadingZerosDoNotCount", "1.01", "1.1"},
                                           Same{"leadingZerosOfAWholeBuild", "007", "7"},
                                           Same{"zeroInAnyLength", "0", "000"},
                                           Same{"sameTextWithASpace", "2.1.1 Beta", "2.1.1 Beta"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VersionOrder, BytesAboveASCIICompareAsUnsigned) {
    // "é" (0xC3 0xA9) sorts after every ASCII letter, whatever the sign of char.
    EXPECT_LT(upkeep::compareVersions("1z", "1\xc3\xa9"), 0);
}

} // namespace
