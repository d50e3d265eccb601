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
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using platform::URL;
using platform::UserDefaults;
using tolvix::testing::writeFile;
using tolvix::testing::writePlist;

// Wraps a local path as a file URL, the form every reader below takes.
URL fileURL(const fs::path& path) {
    return URL::fileURLWithPath(path.string());
}

// Each test gets its own temporary directory, and its prefs folder is the preferences directory
// the simulated environment reports, so a suite resolves to prefs/<name>.plist.
class PlatformFilesTest : public ::testing::Test {
  protected:
    PlatformFilesTest() { sim.setPreferencesDirectory(tmp.path() / "prefs"); }

    // The file a suite named `suite` is read from, given the preferences directory set in the
    // constructor.
    fs::path suiteFile(const std::string& suite) const {
        return tmp.path() / "prefs" / (suite + ".plist");
    }

    // `installed` is built from sim, so sim is declared first; members are destroyed in reverse
    // order, so installed ends before sim does.
    platform::sim::SimulatedEnvironment sim;
    platform::ScopedEnvironment installed{sim};
    tolvix::testing::TemporaryDirectory tmp;
};

// Anything that is not a readable file within the limit gives nullopt, unlike an empty file, which
// gives an empty string.
TEST_F(PlatformFilesTest, DataWithContentsOfURL) {
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "missing")), std::nullopt);
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path())), std::nullopt); // a directory
    EXPECT_EQ(platform::dataWithContentsOfURL(*URL::URLWithString("https://example.org/x")),
              std::nullopt);

    writeFile(tmp.path() / "empty", "");
    // An empty file reads as an empty string, not nullopt, so callers can tell empty from
    // unreadable.
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "empty")), std::string());

    // Exactly at the limit, larger than any one read, with every byte value in it.
    std::string big(platform::MaxFileReadBytes, '\0');
    // Since 7 and 256 share no factor, i * 7 % 256 runs through all 256 byte values: i = 0, 1 and
    // 37 give 0, 7 and 3 (259 % 256).
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 256);
    writeFile(tmp.path() / "big", big);
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "big")), big);

    // A FIFO in place of a file must neither block nor be read.
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer, so this returning at all shows the
    // reader turns it away without opening it blocking.
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(tmp.path() / "fifo")), std::nullopt);
}

// Files that never end or are far too large: each reader of files counts them
// as unreadable instead of reading them whole.
struct OversizedFileCase {
    const char* name;
    // Puts the file at `path`; false when this machine cannot make it.
    bool (*make)(const fs::path& path);
    bool readable; // within the limit: read like any other file
};

// A valid XML property list naming the host's identifier, padded with a
// comment to exactly `size` bytes.
std::string infoPlistOfSize(std::size_t size) {
    // head ends by opening an XML comment and tail closes it, so the 'x' padding sits inside the
    // comment and the list stays valid at any size.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                             "<dict><key>CFBundleIdentifier</key><string>com.example.big</string>"
                             "<key>CFBundleVersion</key><string>245</string></dict><!-- ";
    const std::string tail = " --></plist>\n";
    // `size` must be at least head.size() + tail.size(), or the padding length wraps around.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

const OversizedFileCase oversizedFileCases[] = {
    // A pseudo-file of the kernel: it reports size 0 and reads without end.
    {"PagemapSymlink",
     [](const fs::path& path) {
         // The link is made even where its target cannot be read; the access() result decides
         // whether the case runs or is skipped.
         fs::create_symlink("/proc/self/pagemap", path);
         return ::access("/proc/self/pagemap", R_OK) == 0;
     },
     false},
    {"SparseOverTheLimit",
     [](const fs::path& path) {
         writeFile(path, "");
         // truncate grows the empty file to one byte past the limit without writing data: a sparse
         // file whose reported size is over the limit.
         return ::truncate(path.c_str(), platform::MaxFileReadBytes + 1) == 0;
     },
     false},
    {"AtTheLimit",
     [](const fs::path& path) {
         // Exactly MaxFileReadBytes bytes; the limit is inclusive, so this file must read in full.
         writeFile(path, infoPlistOfSize(platform::MaxFileReadBytes));
         return true;
     },
     true},
    {"OneByteOverTheLimit",
     [](const fs::path& path) {
         // One byte more than AtTheLimit with the same content shape, so only the size differs
         // across the boundary.
         writeFile(path, infoPlistOfSize(platform::MaxFileReadBytes + 1));
         return true;
     },
     false},
};

class OversizedFileTest : public PlatformFilesTest,
                          public ::testing::WithParamInterface<OversizedFileCase> {};

// The same kind of file is placed both as a bundle's Info.plist and as a suite file, then checked
// through three readers; `readable` says whether each sees its content or treats it as absent.
TEST_P(OversizedFileTest, EveryReaderCountsItUnreadable) {
    const OversizedFileCase& c = GetParam();
    const fs::path info = tmp.path() / "Big.app" / "Contents" / "Info.plist";
    fs::create_directories(info.parent_path());
    fs::create_directories(suiteFile("suite").parent_path());
    // make runs once per path; if either attempt fails the case is skipped, not failed.
    if (!c.make(info) || !c.make(suiteFile("suite")))
        GTEST_SKIP() << "this machine cannot make the file";

    // The reader itself.
    EXPECT_EQ(platform::dataWithContentsOfURL(fileURL(info)).has_value(), c.readable);
    // A bundle's Info dictionary (the host at start-up, a running application).
    auto bundle = platform::Bundle::bundleWithURL(fileURL(tmp.path() / "Big.app"));
    // The bundle is still made when its Info.plist is unreadable; only its identifier is missing.
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(),
              c.readable ? std::optional<std::string>("com.example.big") : std::nullopt);
    // The shared preferences.
    auto defaults = UserDefaults::initWithSuiteName("suite");
    ASSERT_TRUE(defaults);
    // The suite holds the same property list, so CFBundleVersion is read here as a preference key.
    EXPECT_EQ(defaults->stringForKey("CFBundleVersion"),
              c.readable ? std::optional<std::string>("245") : std::nullopt);
}

// The name field becomes the instance name, e.g.
// Files/OversizedFileTest.EveryReaderCountsItUnreadable/AtTheLimit.
INSTANTIATE_TEST_SUITE_P(Files, OversizedFileTest, ::testing::ValuesIn(oversizedFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers both layouts: Contents/Info.plist and, when there is no Contents folder, Info.plist at
// the bundle's root.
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
    // A missing key gives nullptr, not an empty value.
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);

    // Later changes on disk do not reach a bundle already made.
    writePlist(deep / "Contents" / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "13"}}), true);
    // Still 12: the dictionary this bundle holds is not read again.
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("CFBundleVersion"), PropertyList("12"));
    // A bundle made afterwards for the same path sees 13, showing the disk did change.
    EXPECT_EQ(*platform::Bundle::bundleWithURL(fileURL(deep))
                   ->objectForInfoDictionaryKey("CFBundleVersion"),
              PropertyList("13"));

    const fs::path flat = tmp.path() / "Flat.app";
    writePlist(flat / "Info.plist",
               PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", "com.example.flat"}}));
    EXPECT_EQ(platform::Bundle::bundleWithURL(fileURL(flat))->bundleIdentifier(),
              "com.example.flat");
}

// A bundle with a Contents folder takes its Info.plist from there alone: an
// Info.plist at its root never stands in for one it cannot read.
TEST_F(PlatformFilesTest, DeepBundleNeverFallsBackToARootInfoPlist) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& contents);
    };
    const Case cases[] = {
        {"NoInfoPlist", [](const fs::path&) {}},
        {"InfoPlistADirectory",
         [](const fs::path& contents) { fs::create_directories(contents / "Info.plist"); }},
        {"InfoPlistTooLarge",
         [](const fs::path& contents) {
             writeFile(contents / "Info.plist", "");
             // Grows the empty file past the limit, the same oversize that OversizedFileTest
             // expects to be unreadable.
             fs::resize_file(contents / "Info.plist", platform::MaxFileReadBytes + 1);
         }},
    };
    for (const auto& c : cases) {
        const fs::path bundle = tmp.path() / (std::string(c.name) + ".app");
        // Every case has a Contents folder, so each bundle takes the deep layout.
        fs::create_directories(bundle / "Contents");
        c.arrange(bundle / "Contents");
        writePlist(bundle / "Info.plist", PropertyList(PropertyList::Dictionary{
                                              {"CFBundleIdentifier", "com.example.root"}}));
        auto opened = platform::Bundle::bundleWithURL(fileURL(bundle));
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(opened->bundleIdentifier(), std::nullopt) << c.name;
    }
}

TEST_F(PlatformFilesTest, BundleWithBadOrMissingInfoPlist) {
    // A missing path or a plain file gives no bundle at all, unlike the cases below, where the
    // folder exists but its Info.plist is absent or bad.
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
        // NoInfo.app has empty contents, so no Info.plist is written; an absent file, an
        // unparsable one and a top-level array all give an empty dictionary.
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
    // An integer CFBundleIdentifier gives nullopt, whereas stringForKey turns an integer
    // preference into its decimal text.
    EXPECT_EQ(
        platform::Bundle::bundleWithURL(fileURL(tmp.path() / "Number.app"))->bundleIdentifier(),
        std::nullopt);
}

// mainBundle() follows the URL set in the simulated environment, and calls between changes give
// the same object. A path that does not exist still gives a bundle with that path and an empty
// dictionary, where bundleWithURL would give nullptr.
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

// `expected` is nullopt where the value's type has no string form.
struct StringCase {
    const char* key;
    PropertyList value;
    std::optional<std::string> expected;
};

TEST_F(PlatformFilesTest, StringForKeyByValueType) {
    // Strings come back unchanged and numbers as decimal text: 3600.0 prints as 3600 and 1e300 in
    // exponent form. Booleans, dates, data, arrays and dictionaries give nullopt, yet objectForKey
    // still returns each value as stored.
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
    // All cases share one suite file, so a single open reads them together.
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
    // Empty names, names with a slash and names climbing out of the folder are all refused.
    for (const char* name : {"", "a/b", "../prefs/x", "/"})
        EXPECT_FALSE(UserDefaults::initWithSuiteName(name)) << name;
    EXPECT_TRUE(UserDefaults::initWithSuiteName("ok"));
    // Only "ok" asked for the preferences directory, so bad names are refused before any lookup.
    EXPECT_EQ(sim.preferencesDirectoryRequests(), 1); // bad names never ask

    // With no preferences directory even a good name fails, after asking once more.
    sim.setPreferencesDirectory(std::nullopt);
    EXPECT_FALSE(UserDefaults::initWithSuiteName("ok"));
    EXPECT_EQ(sim.preferencesDirectoryRequests(), 2);
}

// A suite file that is missing, malformed, a top-level array or a directory still opens, only with
// no keys.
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

// Each open reads the file as it is at that moment, while an earlier instance keeps what it read:
// the two opens answer 1 and 2.
TEST_F(PlatformFilesTest, SuiteIsReadAfreshAtEveryOpen) {
    writePlist(suiteFile("suite"), PropertyList(PropertyList::Dictionary{{"k", 1}}));
    auto first = UserDefaults::initWithSuiteName("suite");
    writePlist(suiteFile("suite"), PropertyList(PropertyList::Dictionary{{"k", 2}}), true);
    auto second = UserDefaults::initWithSuiteName("suite");
    // The integer 1 reads back as the string "1", by the same conversion StringForKeyByValueType
    // checks.
    EXPECT_EQ(first->stringForKey("k"), "1");
    EXPECT_EQ(second->stringForKey("k"), "2");
}

} // namespace
