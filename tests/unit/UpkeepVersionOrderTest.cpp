// The order of builds.
#include "upkeep/VersionOrder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Ordered {
    const char* older;
    const char* newer;
};

class VersionOrderTest : public ::testing::TestWithParam<Ordered> {};

TEST_P(VersionOrderTest, OlderComesBeforeNewerBothWays) {
    const auto& c = GetParam();
    EXPECT_LT(upkeep::compareVersions(c.older, c.newer), 0) << c.older << " vs " << c.newer;
    EXPECT_GT(upkeep::compareVersions(c.newer, c.older), 0) << c.newer << " vs " << c.older;
    EXPECT_TRUE(upkeep::isNewerVersion(c.newer, c.older));
    EXPECT_FALSE(upkeep::isNewerVersion(c.older, c.newer));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    ::testing::Values(Ordered{"1.9", "1.10"},         // numbers, not text
                      Ordered{"99", "245"},           // more digits is more
                      Ordered{"1.0", "1.0.1"},        // a prefix is older
                      Ordered{"2.1.1", "2.1.1 Beta"}, // so is a version that another one extends
                      Ordered{"", "0"},               // nothing is older than anything
                      Ordered{"", "source"},          //
                      Ordered{"source", "1"},         // a number beats text in the same place
                      Ordered{"1.6", "1.6hgr5573"},   //
                      Ordered{"1.6.1", "1.6hgr5573"}, // "." before "h"
                      Ordered{"1.6hgr5573", "1.7"},   //
                      Ordered{"1.6hgr5573", "1.6hgr5574"},
                      Ordered{"1.0a", "1.0b"}, // text compared byte by byte
                      Ordered{"1.0B", "1.0a"}, // upper case sorts first
                      Ordered{"18446744073709551615", "18446744073709551616"}, // beyond 64 bits
                      Ordered{"99999999999999999999999999", "100000000000000000000000000"},
                      Ordered{"2.0", "10.0"}));

struct Same {
    const char* a;
    const char* b;
};

class VersionSameTest : public ::testing::TestWithParam<Same> {};

TEST_P(VersionSameTest, CompareEqual) {
    EXPECT_EQ(upkeep::compareVersions(GetParam().a, GetParam().b), 0);
    EXPECT_EQ(upkeep::compareVersions(GetParam().b, GetParam().a), 0);
    EXPECT_FALSE(upkeep::isNewerVersion(GetParam().a, GetParam().b));
}

INSTANTIATE_TEST_SUITE_P(Table, VersionSameTest,
                         ::testing::Values(Same{"", ""}, Same{"245", "245"},
                                           Same{"1.01", "1.1"}, // leading zeros do not count
                                           Same{"007", "7"}, Same{"0", "000"},
                                           Same{"2.1.1 Beta", "2.1.1 Beta"}));

TEST(VersionOrder, BytesAboveASCIICompareAsUnsigned) {
    // "é" (0xC3 0xA9) sorts after every ASCII letter, whatever the sign of char.
    EXPECT_LT(upkeep::compareVersions("1z", "1\xc3\xa9"), 0);
}

} // namespace
