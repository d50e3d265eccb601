// Reading files: whole files, bundles and their Info dictionaries, and the
// shared preferences suite, on real temporary directories.
#include "platform/sim/SimulatedEnvironment.h"

#include "platform/Foundation.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using platform::URL;
using platform::UserDefaults;
using tolvix::testing::writeFile;
using tolvix::testing::writePlist;

URL fileURL(const fs::path& path) {
    return URL::fileURLWithPath(path.string());
}

class PlatformFilesTest : public ::testing::Test {
  protected:
    PlatformFilesTest() { sim.setPreferencesDirectory(tmp.path() / "prefs"); }

    fs::path suiteFile(const std::string& suite) const {
        return tmp.path() / "prefs" / (suite + ".plist");
    }

    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed{sim};
    tolvix::testing::TemporaryDirectory tmp;
};

TEST_F(PlatformFilesTest, DataWithContentsOfURL) {
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "missing")), std::nullopt);
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path())), std::nullopt); // a directory
    EXPECT_EQ(platform::dataWithContentsOfURL(*URL::URLWithString("https://example.org/x")),
              std::nullopt);

    writeFile(tmp.path() / "empty", "");
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "empty")), std::string());

    // Larger than any one read, with every byte value in it.
    std::string big(8 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 256);
    writeFile(tmp.path() / "big", big);
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "big")), big);

    // A FIFO in place of a file must neither block nor be read.
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "fifo")), std::nullopt);
}

TEST_F(PlatformFilesTest, BundleReadsItsInfoDictionaryOnce) {
    const fs::path deep = tmp.path() / "Deep.app";
    writePlist(deep / "Contents" / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", "com.example.deep"},
                                                     {"CFBundleVersion", "12"}}));
    auto bundle = platform::Bundle::bundleWithURL(fileURL(deep));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.deep");
    EXPECT_EQ(bundle->bundlePath(), deep.string());
    ASSERT_TRUE(bundle->objectForInfoDictionaryKey("CFBundleVersion"));
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("CFBundleVersion"), PropertyList("12"));
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);

    // Later changes on disk do not reach a bundle already made.
    writePlist(deep / "Contents" / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "13"}}), true);
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("CFBundleVersion"), PropertyList("12"));
    EXPECT_EQ(*platform::Bundle::bundleWithURL(fileURL(deep))
                   ->objectForInfoDictionaryKey("CFBundleVersion"),
              PropertyList("13"));

    const fs::path flat = tmp.path() / "Flat.app";
    writePlist(flat / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", "com.example.flat"}}));
    EXPECT_EQ(platform::Bundle::bundleWithURL(fileURL(flat))->bundleIdentifier(),
              "com.example.flat");
}

TEST_F(PlatformFilesTest, BundleWithBadOrMissingInfoPlist) {
    EXPECT_EQ(platform::Bundle::bundleWithURL(fileURL(tmp.path() / "Missing.app")), nullptr);
    writeFile(tmp.path() / "File.app", "not a directory");
    EXPECT_EQ(platform::Bundle::bundleWithURL(fileURL(tmp.path() / "File.app")), nullptr);

    struct Case {
        const char* name;
        std::string contents;
    };
    const std::vector<Case> cases = {
        {"NoInfo.app", ""},
        {"Garbage.app", "\x01\x02 not a property list"},
        {"Array.app", platform::PropertyListSerialization::dataWithPropertyList(
                          PropertyList(PropertyList::Array{"a"}))},
    };
    for (const auto& c : cases) {
        const fs::path path = tmp.path() / c.name;
        fs::create_directories(path / "Contents");
        if (!c.contents.empty())
            writeFile(path / "Contents" / "Info.plist", c.contents);
        auto bundle = platform::Bundle::bundleWithURL(fileURL(path));
        ASSERT_TRUE(bundle) << c.name;
        EXPECT_TRUE(bundle->infoDictionary().empty()) << c.name;
        EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt) << c.name;
    }

    // An identifier that is not a string is no identifier.
    writePlist(tmp.path() / "Number.app" / "Contents" / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", 42}}));
    EXPECT_EQ(
        platform::Bundle::bundleWithURL(fileURL(tmp.path() / "Number.app"))->bundleIdentifier(),
        std::nullopt);
}

TEST_F(PlatformFilesTest, MainBundleComesFromTheEnvironment) {
    const fs::path path = tmp.path() / "Main.app";
    writePlist(path / "Contents" / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "245"}}));
    sim.setMainBundleURL(fileURL(path));
    auto main = platform::Bundle::mainBundle();
    EXPECT_EQ(main, platform::Bundle::mainBundle());
    EXPECT_EQ(*main->objectForInfoDictionaryKey("CFBundleVersion"), PropertyList("245"));

    sim.setMainBundleURL(fileURL(tmp.path() / "Gone.app"));
    EXPECT_EQ(platform::Bundle::mainBundle()->bundlePath(), (tmp.path() / "Gone.app").string());
    EXPECT_TRUE(platform::Bundle::mainBundle()->infoDictionary().empty());
}

struct StringCase {
    const char* key;
    PropertyList value;
    std::optional<std::string> expected;
};

TEST_F(PlatformFilesTest, StringForKeyByValueType) {
    const std::vector<StringCase> cases = {
        {"text", "R4TM8WXQ2N", "R4TM8WXQ2N"},
        {"emptyText", "", ""},
        {"integer", 3600, "3600"},
        {"negative", -7, "-7"},
        {"largest", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {"wholeReal", 3600.0, "3600"},
        {"fraction", 0.1, "0.1"},
        {"negativeReal", -2.5, "-2.5"},
        {"hugeReal", 1e300, "1e+300"},
        {"boolean", true, std::nullopt},
        {"date", PropertyList::Date{1.0}, std::nullopt},
        {"data", PropertyList::Data{'2', '4', '5'}, std::nullopt},
        {"array", PropertyList::Array{"245"}, std::nullopt},
        {"dictionary", PropertyList::Dictionary{{"a", "b"}}, std::nullopt},
    };
    PropertyList::Dictionary values;
    for (const auto& c : cases)
        values[c.key] = c.value;
    writePlist(suiteFile("suite"), PropertyList(values));

    auto defaults = UserDefaults::initWithSuiteName("suite");
    ASSERT_TRUE(defaults);
    for (const auto& c : cases) {
        EXPECT_EQ(defaults->stringForKey(c.key), c.expected) << c.key;
        ASSERT_TRUE(defaults->objectForKey(c.key)) << c.key;
        EXPECT_EQ(*defaults->objectForKey(c.key), c.value) << c.key;
    }
    EXPECT_EQ(defaults->stringForKey("missing"), std::nullopt);
    EXPECT_EQ(defaults->objectForKey("missing"), nullptr);
}

TEST_F(PlatformFilesTest, SuiteNamesThatCannotOpen) {
    for (const char* name : {"", "a/b", "../prefs/x", "/"})
        EXPECT_FALSE(UserDefaults::initWithSuiteName(name)) << name;
    EXPECT_TRUE(UserDefaults::initWithSuiteName("ok"));
    EXPECT_EQ(sim.preferencesDirectoryRequests(), 1); // bad names never ask

    sim.setPreferencesDirectory(std::nullopt);
    EXPECT_FALSE(UserDefaults::initWithSuiteName("ok"));
    EXPECT_EQ(sim.preferencesDirectoryRequests(), 2);
}

TEST_F(PlatformFilesTest, UnusableSuiteFileOpensEmpty) {
    struct Case {
        const char* suite;
        std::optional<std::string> contents; // nullopt: a directory in its place
    };
    const std::vector<Case> cases = {
        {"missing", ""},
        {"garbage", std::string("<?xml version=\"1.0\"?><plist><dict><key>k</key>")},
        {"array", platform::PropertyListSerialization::dataWithPropertyList(
                      PropertyList(PropertyList::Array{"v"}))},
        {"directory", std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.contents)
            fs::create_directories(suiteFile(c.suite));
        else if (!c.contents->empty())
            writeFile(suiteFile(c.suite), *c.contents);
        auto defaults = UserDefaults::initWithSuiteName(c.suite);
        ASSERT_TRUE(defaults) << c.suite;
        EXPECT_EQ(defaults->objectForKey("k"), nullptr) << c.suite;
    }
}

TEST_F(PlatformFilesTest, SuiteIsReadAfreshAtEveryOpen) {
    writePlist(suiteFile("suite"), PropertyList(PropertyList::Dictionary{{"k", 1}}));
    auto first = UserDefaults::initWithSuiteName("suite");
    writePlist(suiteFile("suite"), PropertyList(PropertyList::Dictionary{{"k", 2}}), true);
    auto second = UserDefaults::initWithSuiteName("suite");
    EXPECT_EQ(first->stringForKey("k"), "1");
    EXPECT_EQ(second->stringForKey("k"), "2");
}

} // namespace
