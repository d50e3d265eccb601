// Reading the feed and choosing the item to offer.
#include "upkeep/Feed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

// The URL parseFeed is told the body came from; every error message must name it.
const std::string URL = "https://updates.example.test/tolvix.json";

// Fields other than items, and item fields other than version and build, are ignored; version
// becomes displayVersionString and build becomes versionString, in feed order.
TEST(FeedParse, ReadsItemsInOrderIgnoringOtherFields) {
    const auto result = upkeep::parseFeed(R"({
        "title": "Tolvix",
        "items": [
            {"version": "2.2", "build": "250", "notes": "faster"},
            {"version": "2.1", "build": "245", "size": 12}
        ]})",
                                          URL);
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].displayVersionString, "2.2");
    EXPECT_EQ(result.items[0].versionString, "250");
    EXPECT_EQ(result.items[1].versionString, "245");
}

TEST(FeedParse, AnEmptyListIsAFeedWithoutItems) {
    const auto result = upkeep::parseFeed(R"({"items": []})", URL);
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.items.empty());
}

TEST(FeedParse, KeepsTextAsWritten) {
    const auto result =
        upkeep::parseFeed(R"({"items":[{"version":"2.2 \u00e9 %@ %d","build":"2\u00345"}]})", URL);
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.items[0].displayVersionString, "2.2 \xc3\xa9 %@ %d");
    EXPECT_EQ(result.items[0].versionString, "245");
}

// At the limits: 256 bytes, and characters next to the control ranges.
TEST(FeedParse, KeepsTextUpToTheLimits) {
    // A build of exactly MaxItemTextBytes bytes is kept. The version holds ~, the last byte before
    // DEL, U+00A0 and U+00FF just past the C1 range, and U+2028, a line separator that is still
    // accepted.
    const std::string longest(upkeep::MaxItemTextBytes, '9');
    const auto result = upkeep::parseFeed(
        R"({"items":[{"version":"~ \u00a0 \u00ff \u2028","build":")" + longest + R"("}]})", URL);
    ASSERT_FALSE(result.error) << result.error->localizedDescription();
    EXPECT_EQ(result.items[0].displayVersionString, "~ \xc2\xa0 \xc3\xbf \xe2\x80\xa8");
    EXPECT_EQ(result.items[0].versionString, longest);
}

struct Broken {
    const char* name;
    std::string feed;
    // A substring the error text must contain.
    const char* mentions;
};

// Lets gtest print a row by its name instead of its feed, which can be a megabyte long.
void PrintTo(const Broken& c, std::ostream* os) {
    *os << c.name;
}

class FeedParseBrokenTest : public ::testing::TestWithParam<Broken> {};

TEST_P(FeedParseBrokenTest, IsAParseErrorNamingTheURL) {
    const auto& c = GetParam();
    const auto result = upkeep::parseFeed(c.feed, URL);
    // ASSERT because the lines below dereference the error.
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(result.error->domain(), upkeep::ErrorDomain);
    EXPECT_EQ(result.error->code(), upkeep::ErrorFeedParse);
    const std::string text = result.error->localizedDescription();
    EXPECT_NE(text.find("The feed at " + URL), std::string::npos) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    // It goes into one log line: short, printable, valid UTF-8 whatever the feed held.
    EXPECT_LT(text.size(), 400u);
    // Every byte must be printable ASCII, so even valid UTF-8 from the feed may not appear raw in
    // the message.
    for (const char c : text)
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(static_cast<unsigned char>(c));
}

// Positions count from one: the < of <rss> at offset 0 is reported as byte 1. A long unterminated
// string is quoted only in part, ending in ..., which keeps the text under 400 bytes. Items count
// from zero, so the second is item 1. 257 bytes is one over the limit accepted above.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FeedParseBrokenTest,
    ::testing::Values(
        Broken{"Empty", "", "is not valid JSON: "},
        Broken{"Truncated", R"({"items": [{"version": "2.2")", "is not valid JSON: "},
        Broken{"Garbage", "<rss>", "(byte 1)"},
        Broken{"TrailingGarbage", R"({"items": []} x)", "is not valid JSON: "},
        Broken{"InvalidUTF8", "{\"items\": [{\"version\": \"\xff\", \"build\": \"1\"}]}",
               "is not valid JSON: "},
        Broken{"ControlCharacter", "{\"items\": [{\"version\": \"a\nb\", \"build\": \"1\"}]}",
               "is not valid JSON: "},
        Broken{"LongBadString", "{\"items\": \"" + std::string(100000, 'a'), "..."},
        Broken{"TopLevelArray", R"([{"version": "2.2", "build": "250"}])", "is not a JSON object"},
        Broken{"TopLevelString", R"("items")", "is not a JSON object"},
        Broken{"NoItems", R"({"entries": []})", "has no \"items\" array"},
        Broken{"ItemsNotArray", R"({"items": {"version": "2.2", "build": "250"}})",
               "has no \"items\" array"},
        Broken{"ItemNotObject", R"({"items": ["250"]})",
               "has an item without string \"version\" and \"build\" (item 0)"},
        Broken{"NoBuild", R"({"items": [{"version": "2.2"}]})", "(item 0)"},
        Broken{"NoVersion", R"({"items": [{"build": "250"}]})", "(item 0)"},
        Broken{"NumericBuild", R"({"items": [{"version": "2.2", "build": 250}]})", "(item 0)"},
        Broken{"NullVersion", R"({"items": [{"version": null, "build": "250"}]})", "(item 0)"},
        Broken{"SecondItemBroken",
               R"({"items": [{"version": "2.2", "build": "250"}, {"version": "2.3"}]})",
               "(item 1)"},
        // Text that would break a log line, cut a notification title or drive
        // a terminal: C0, DEL and C1 control characters, or far too much of it.
        Broken{"NewlineInVersion",
               R"({"items": [{"version": "2.2\nTolvixUpdateChecker: FORGED", "build": "250"}]})",
               "has an item whose \"version\" holds a control character (item 0)."},
        Broken{"EscapeInVersion", R"({"items": [{"version": "\u001b[2J", "build": "250"}]})",
               "\"version\" holds a control character (item 0)"},
        Broken{"NulInBuild", R"({"items": [{"version": "2.2", "build": "250\u0000x"}]})",
               "\"build\" holds a control character (item 0)"},
        Broken{"DelInBuild", R"({"items": [{"version": "2.2", "build": "25\u007f0"}]})",
               "\"build\" holds a control character (item 0)"},
        Broken{
            "C1InVersion",
            R"({"items": [{"version": "2.1", "build": "1"}, {"version": "2.2\u009b", "build": "2"}]})",
            "\"version\" holds a control character (item 1)"},
        Broken{"NextLineInBuild", R"({"items": [{"version": "2.2", "build": "250\u0085"}]})",
               "\"build\" holds a control character (item 0)"},
        Broken{"LongVersion",
               R"({"items": [{"version": ")" + std::string(257, '9') + R"(", "build": "250"}]})",
               "\"version\" is longer than 256 bytes (item 0)"},
        Broken{"LongBuild",
               R"({"items": [{"version": "2.2", "build": ")" + std::string(1 << 20, '9') +
                   R"("}]})",
               "\"build\" is longer than 256 bytes (item 0)"}),
    [](const auto& info) { return info.param.name; });

// 200000 opening brackets that never close: any error is accepted, as long as parseFeed returns.
TEST(FeedParse, DeepNestingIsHandledWithoutExhaustingTheStack) {
    const std::string deep = "{\"items\": [" + std::string(200000, '[') + "]}";
    const auto result = upkeep::parseFeed(deep, URL);
    EXPECT_TRUE(result.error);
}

// Builds one item per build with display version v followed by the build, e.g. 250 gives {v250,
// 250}.
std::vector<upkeep::UpdateItem> items(std::initializer_list<const char*> builds) {
    std::vector<upkeep::UpdateItem> list;
    for (const char* build : builds)
        list.push_back({std::string("v") + build, build});
    return list;
}

// Builds compare as numbers, not text: 1000 wins though "1000" sorts before "250" as a string, and
// 99 is below 245.
TEST(FeedChoose, TakesTheNewestBuildNewerThanTheHost) {
    const auto chosen = upkeep::newestItemNewerThan(items({"246", "1000", "99", "250"}), "245");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->versionString, "1000");
    EXPECT_EQ(chosen->displayVersionString, "v1000");
}

TEST(FeedChoose, NothingNewerIsNothing) {
    // An equal build, 245, is not newer; 244, 99 and the empty build are older; an empty list
    // gives nothing.
    EXPECT_FALSE(upkeep::newestItemNewerThan(items({"245", "244", "99", ""}), "245"));
    EXPECT_FALSE(upkeep::newestItemNewerThan({}, "245"));
}

// Of equal builds the earlier item in the feed is kept.
TEST(FeedChoose, TheFirstOfEqualBuildsWins) {
    const std::vector<upkeep::UpdateItem> list = {{"first", "250"}, {"second", "250"}};
    EXPECT_EQ(upkeep::newestItemNewerThan(list, "245")->displayVersionString, "first");
}

TEST(FeedChoose, AHostWithAnEmptyBuildTakesAnyRealBuild) {
    // With an empty host build, 1 is newer and the empty item build is not.
    EXPECT_EQ(upkeep::newestItemNewerThan(items({"1", ""}), "")->versionString, "1");
}

// The fuzzer's seeds: "valid-*" ones parse to items, "broken-*" ones to an error.
TEST(FeedCorpus, SeedsParseAsTheirNamesSay) {
    // TOLVIX_FUZZ_CORPUS_DIR is a macro naming the corpus directory; feed seeds are in its feed
    // subdirectory.
    const auto corpus = std::filesystem::path(TOLVIX_FUZZ_CORPUS_DIR) / "feed";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // The URL only appears in error text.
        const auto result = upkeep::parseFeed(bytes.str(), "file:///seed");
        const std::string name = entry.path().filename().string();
        // Seeds with any other name are still parsed and counted, but their result is not judged.
        if (name.starts_with("valid-")) {
            EXPECT_FALSE(result.error) << name << ": " << result.error->localizedDescription();
        } else if (name.starts_with("broken-")) {
            EXPECT_TRUE(result.error) << name;
        }
        ++seeds;
    }
    // Guards against an empty corpus, where the loop would check nothing.
    EXPECT_GT(seeds, 0);
}

} // namespace
