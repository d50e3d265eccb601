// Property-list reading and writing against the real library (libplist), with
// the shared corpus of real files and small hostile fixtures.
#include "platform/PropertyList.h"
#include "platform/Foundation.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using platform::PropertyListSerialization::dataWithPropertyList;
using platform::PropertyListSerialization::Format;
using platform::PropertyListSerialization::propertyListWithData;
using tolvix::testing::readFile;

// Wraps a value in the XML declaration, DOCTYPE and plist element, so each fixture writes only its
// value.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Concatenates n copies of s. The reserve keeps the 10,000- and 1,000,000-level nesting fixtures
// from reallocating while they grow.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Writes the low `width` bytes of value, most significant first, as binary property lists store
// integers; higher bits are dropped (0x0102 with width 1 writes only 0x02).
void appendBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A binary property list made of the given encoded objects (marker and
// contents, references `refSize` bytes wide), with 4-byte offsets.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint64_t top,
                        int refSize = 1) {
    // The magic and version that open every binary property list.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        // The offset is taken before the object is appended, so offsets[i] is where object i
        // starts; references name objects by this index.
        offsets.push_back(out.size());
        out += object;
    }
    // The offset table follows the last object directly, and the trailer records its position.
    const std::uint64_t offsetTable = out.size();
    for (auto offset : offsets)
        appendBigEndian(out, offset, 4);
    // The 32-byte trailer: six unused bytes, the offset width (4, matching the appendBigEndian
    // calls above), the reference width, then 8-byte object count, top object index and
    // offset-table position. Four-byte offsets keep every fixture under 4 GiB.
    out += std::string(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(refSize);
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, offsetTable, 8);
    return out;
}

// Encodes an object index as a reference; refSize must equal the width passed to binaryPlist, or
// the reader walks misaligned bytes.
std::string ref(std::uint64_t index, int refSize = 1) {
    std::string out;
    appendBigEndian(out, index, refSize);
    return out;
}

// Only regular files are taken, and they are sorted because directory_iterator gives no order;
// this keeps the run order and the traces the same between runs.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// --- The corpus -------------------------------------------------------------

TEST(PropertyListCorpus, EveryRealInfoPlistIsADictionaryWithAStringVersion) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    auto files = filesIn(testdata / "plist" / "real");
    // Without this check an empty or misplaced corpus folder would let the loop pass without
    // reading anything.
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto parsed = propertyListWithData(readFile(file));
        ASSERT_TRUE(parsed.has_value());
        ASSERT_TRUE(parsed->value.isDictionary());
        // Each real file must report hasOnlyStringKeys, which the parser returns next to the
        // value.
        EXPECT_TRUE(parsed->hasOnlyStringKeys);
        // CFBundleVersion is optional, but when present it must be a string.
        if (const auto* version = parsed->value.objectForKey("CFBundleVersion")) {
            EXPECT_TRUE(version->isString());
        }
    }
}

// Real Info.plist files in forms that libplist alone refuses or that need
// care: a UTF-8 byte-order mark, CRLF line endings, the old-style text syntax.
TEST(PropertyListCorpus, ReadsRealFilesInUnusualForms) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    const fs::path plist = testdata / "plist";
    struct Case {
        fs::path file;
        const char* version;
    } cases[] = {
        {plist / "real" / "xamarin__mac-samples__StartupTiming_Info@032ac377.plist", "1"},
        {plist / "edge" /
             "adium__adium__Resources_Message_Styles_yMous.AdiumMessageStyle_Contents_Info@"
             "e21e1b7c.plist",
         nullptr},
        {plist / "real" / "PintaProject__Pinta__installer_macos_Info@09987717.plist", "2.1.1"},
        {plist / "real" / "PintaProject__Pinta__osx_Info@1f2e0d19.plist", "1.7.1"},
        {plist / "real" /
             "duplicati__duplicati__Duplicati_GUI_Duplicati.GUI.TrayIcon_Info@b68290b9.plist",
         "1.3.0.973"},
        {plist / "edge" / "textmate__textmate__Applications_TextMate_resources_Info@f16e83fb.plist",
         "9800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto parsed = propertyListWithData(readFile(c.file));
        ASSERT_TRUE(parsed.has_value());
        ASSERT_TRUE(parsed->value.isDictionary());
        // A null version means the file need only parse to a dictionary.
        if (c.version) {
            const auto* version = parsed->value.objectForKey("CFBundleVersion");
            ASSERT_NE(version, nullptr);
            ASSERT_TRUE(version->isString());
            EXPECT_EQ(*version->string(), c.version);
        }
    }
    // The old-style file: nested arrays of dictionaries, single-quoted text
    // with escapes, and unquoted words all read as strings.
    auto textmate = propertyListWithData(
        readFile(plist / "edge" /
                 "textmate__textmate__Applications_TextMate_resources_Info@f16e83fb.plist"));
    ASSERT_TRUE(textmate.has_value());
    // Unquoted old-style words stay strings: "YES" is not turned into a boolean.
    EXPECT_EQ(*textmate->value.objectForKey("NSAppleScriptEnabled")->string(), "YES");
    // The escaped newlines in the quoted text are expanded, so the description holds a blank line.
    EXPECT_NE(textmate->value.objectForKey("NSContactsUsageDescription")->string()->find("\n\n"),
              std::string::npos);
    const auto* types = textmate->value.objectForKey("CFBundleDocumentTypes");
    ASSERT_NE(types, nullptr);
    ASSERT_TRUE(types->isArray());
    EXPECT_GT(types->array()->size(), 10u);
}

// These files may be refused. The test only requires that parsing returns, and that any value it
// does accept has only string keys.
TEST(PropertyListCorpus, EveryBinaryAndEdgeFileEndsCleanly) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    for (const char* folder : {"binary", "edge"}) {
        for (const auto& file : filesIn(testdata / "plist" / folder)) {
            SCOPED_TRACE(file.filename().string());
            auto parsed = propertyListWithData(readFile(file)); // may be nullopt
            if (parsed) {
                EXPECT_TRUE(parsed->hasOnlyStringKeys);
            }
        }
    }
}

TEST(PropertyListCorpus, KnownOutcomes) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    const fs::path plist = testdata / "plist";
    // Paths are taken relative to the plist folder of the test data.
    auto parse = [&](const char* relative) {
        return propertyListWithData(readFile(plist / relative));
    };

    // Cycles in the object graph are refused, not followed.
    EXPECT_FALSE(parse("binary/ebarnard__rust-plist__tests_data_binary_circular_array.plist"));
    EXPECT_FALSE(parse("binary/libimobiledevice__libplist__test_data_recursion.bplist"));
    EXPECT_FALSE(parse("binary/wooster__biplist__tests_fuzz_data_recursive_object_offset.plist"));

    // Unsigned 64-bit values read back as signed.
    auto unsignedMax = parse("binary/libimobiledevice__libplist__test_data_unsigned.bplist");
    ASSERT_TRUE(unsignedMax);
    ASSERT_TRUE(unsignedMax->value.isInteger());
    // The value is kept as a signed 64-bit integer, so the all-ones unsigned maximum reads as -1.
    EXPECT_EQ(*unsignedMax->value.integer(), -1);

    // A UID is no number: it reads as the dictionary that stands for it in
    // XML, {"CF$UID": n}.
    auto uid = parse("binary/libimobiledevice__libplist__test_data_uid.bplist");
    ASSERT_TRUE(uid);
    // Because isNumber is false, code that reads numbers cannot take a UID for an integer.
    EXPECT_FALSE(uid->value.isNumber());
    ASSERT_TRUE(uid->value.isDictionary());
    ASSERT_NE(uid->value.objectForKey("CF$UID"), nullptr);
    EXPECT_TRUE(uid->value.objectForKey("CF$UID")->isInteger());

    // XML in UTF-16 and UTF-32, with and without a byte-order mark.
    for (const char* file : {"edge/3breadt__dd-plist__test-files_test-xml-utf-16be-bom.plist",
                             "edge/3breadt__dd-plist__test-files_test-xml-utf-16le.plist",
                             "edge/3breadt__dd-plist__test-files_test-xml-utf-32be.plist",
                             "edge/3breadt__dd-plist__test-files_test-xml-utf-32le-bom.plist"}) {
        SCOPED_TRACE(file);
        auto parsed = parse(file);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->value.isDictionary());
    }
}

// --- Small fixtures ----------------------------------------------------------

TEST(PropertyListParsing, RefusesBrokenInput) {
    // Valid XML and binary baselines: the truncated cases below cut these, so the only fault in
    // each is the missing bytes.
    const std::string xml = xmlPlist("<dict><key>CFBundleVersion</key><string>245</string></dict>");
    // Written by the serializer itself, so the truncated binary starts as a well-formed file.
    const std::string binary = dataWithPropertyList(
        PropertyList(PropertyList::Dictionary{{"CFBundleVersion", "245"}}), Format::Binary);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"garbage", "\x13\x37\xfe\xed not a property list"},
        {"just a byte-order mark", "\xEF\xBB\xBF"},
        {"byte-order mark and white space", "\xEF\xBB\xBF \n"},
        {"truncated XML", xml.substr(0, xml.size() / 2)},
        {"truncated binary", binary.substr(0, binary.size() - 5)},
        {"binary magic only", "bplist00"},
        {"XML holding a NUL byte",
         xmlPlist(std::string("<dict><key>a</key><string>x\0y</string></dict>", 45))},
        {"unterminated old-style dictionary", "{ a = b; "},
        {"old-style key that is no string", "{ (a) = b; }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each input must give no value at all, never a partly read one.
        EXPECT_FALSE(propertyListWithData(c.bytes).has_value());
    }
}

// Any value type may be the top object. A UTF-8 byte-order mark before the XML and CRLF line
// endings without a DOCTYPE are both accepted.
TEST(PropertyListParsing, TopLevelValuesOfAnyType) {
    auto array =
        propertyListWithData(xmlPlist("<array><string>a</string><integer>2</integer></array>"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->value, PropertyList(PropertyList::Array{"a", 2}));

    auto string = propertyListWithData(xmlPlist("<string>just text</string>"));
    ASSERT_TRUE(string);
    EXPECT_EQ(string->value, PropertyList("just text"));

    auto bom = propertyListWithData("\xEF\xBB\xBF" + xmlPlist("<dict><key>k</key><true/></dict>"));
    ASSERT_TRUE(bom);
    EXPECT_EQ(*bom->value.objectForKey("k"), PropertyList(true));

    auto crlf = propertyListWithData(
        "<?xml version=\"1.0\"?>\r\n<plist version=\"1.0\">\r\n<dict>\r\n\t<key>k</key>\r\n"
        "\t<string>v</string>\r\n</dict>\r\n</plist>\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(*crlf->value.objectForKey("k"), PropertyList("v"));
}

TEST(PropertyListParsing, Numbers) {
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* xml;
        std::int64_t expected;
    } integers[] = {
        {"<integer>-1</integer>", -1},
        {"<integer>9223372036854775807</integer>", std::numeric_limits<std::int64_t>::max()},
        {"<integer>9223372036854775808</integer>", int64Min},      // 2^63 wraps
        {"<integer>18446744073709551615</integer>", -1},           // 2^64-1 wraps
        {"<integer>123456789012345678901234567890</integer>", -1}, // saturates at 2^64-1
    };
    for (const auto& c : integers) {
        SCOPED_TRACE(c.xml);
        auto parsed = propertyListWithData(xmlPlist(c.xml));
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(parsed->value.isInteger());
        EXPECT_EQ(*parsed->value.integer(), c.expected);
    }

    // The words "nan" and "-inf" are accepted as reals.
    auto nan = propertyListWithData(xmlPlist("<real>nan</real>"));
    ASSERT_TRUE(nan && nan->value.isReal());
    EXPECT_TRUE(std::isnan(*nan->value.real()));
    auto inf = propertyListWithData(xmlPlist("<real>-inf</real>"));
    ASSERT_TRUE(inf && inf->value.isReal());
    EXPECT_EQ(*inf->value.real(), -std::numeric_limits<double>::infinity());
}

// libplist 2.2 aborts the whole process when asked for a string holding
// U+0000 the usual way, and its binary reader cuts ASCII strings at U+0000;
// these must come back as values, whole.
TEST(PropertyListParsing, BinaryStringsHoldingNul) {
    // Marker 0x53 is an ASCII string of 3 bytes, 0x62 a UTF-16 string of 2 code units, and 0xA2 an
    // array of 2 references; the top index 2 selects the array.
    const std::string bytes = binaryPlist(
        {
            std::string("\x53"
                        "a\0b",
                        4),                         // ASCII string "a\0b"
            std::string("\x62\x00\xE9\x00\x00", 5), // UTF-16 string "é\0"
            "\xA2" + ref(0) + ref(1),               // array of both
        },
        2);
    auto parsed = propertyListWithData(bytes);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->value.isArray());
    const auto& items = *parsed->value.array();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].isString());
    // The expected string is built with an explicit length so it keeps the NUL and "b".
    EXPECT_EQ(*items[0].string(), std::string("a\0b", 3));
    ASSERT_TRUE(items[1].isString());
    // The UTF-16 text is converted to UTF-8, and the NUL code unit stays as a byte.
    EXPECT_EQ(*items[1].string(), std::string("\xC3\xA9\0", 3));
}

// A build holding U+0000 is another build: "245\0x" is not "245", whether the
// string is the only one, shared, long, or next to others that are cut-free.
TEST(PropertyListParsing, BinaryBuildHoldingNulIsReadWhole) {
    // 0x5F marks an ASCII string whose length follows as an integer object: 0x10 is a one-byte
    // integer, and 0x0F is 15, the length of "CFBundleVersion".
    const std::string key = "\x5F\x10\x0F"
                            "CFBundleVersion";
    // 3 + 1 + 40 = 44 bytes, too long for the marker's own length nibble, so it gets the separate
    // length object, which fits in one byte.
    const std::string longBuild = "245" + std::string(1, '\0') + std::string(40, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> objects;
        std::uint64_t top;
        std::string build;
    } cases[] = {
        {"short",
         {key,
          std::string("\x55"
                      "245\0x",
                      6),
          "\xD1" + ref(0) + ref(1)},
         2,
         std::string("245\0x", 5)},
        {"NUL first",
         {key, std::string("\x51\0", 2), "\xD1" + ref(0) + ref(1)},
         2,
         std::string(1, '\0')},
        {"long, with a length object",
         {key, "\x5F\x10" + std::string(1, static_cast<char>(longBuild.size())) + longBuild,
          "\xD1" + ref(0) + ref(1)},
         2,
         longBuild},
        {"shared with an array, after a plain string",
         {std::string("\x53"
                      "abc"),
          key,
          std::string("\x55"
                      "245\0x",
                      6),
          "\xA3" + ref(0) + ref(2) + ref(2), "\xD2" + ref(1) + ref(5) + ref(2) + ref(3),
          std::string("\x55"
                      "Other",
                      6)},
         4,
         std::string("245\0x", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = propertyListWithData(binaryPlist(c.objects, c.top));
        ASSERT_TRUE(parsed);
        const PropertyList* build = parsed->value.objectForKey("CFBundleVersion");
        ASSERT_TRUE(build && build->isString());
        EXPECT_EQ(*build->string(), c.build);
        EXPECT_NE(*build->string(), "245");
        // Only the shared case has "Other": object 4 maps keys 1 and 5 to objects 2 and 3, and
        // array 3 refers to "abc" and twice to the build string, so the build is read three times.
        if (const PropertyList* array = parsed->value.objectForKey("Other")) {
            EXPECT_EQ(*array, PropertyList(PropertyList::Array{"abc", std::string("245\0x", 5),
                                                               std::string("245\0x", 5)}));
        }
    }
}

// A key holding U+0000 would come back from libplist cut short, as another key.
TEST(PropertyListParsing, RefusesBinaryKeysHoldingNul) {
    const std::string bytes = binaryPlist(
        {
            std::string("\x5F\x10\x11"
                        "CFBundleVersion\0x",
                        20), // 17-char key
            "\x52"
            "99",
            "\xD1" + ref(0) + ref(1),
        },
        2);
    // The key must be refused outright; read cut at the NUL, it would become CFBundleVersion with
    // the value "99".
    EXPECT_FALSE(propertyListWithData(bytes));
}

TEST(PropertyListParsing, NestingLimits) {
    // XML: 500 levels read; 10,000 levels refused before libplist sees them.
    auto xmlNested = [](std::size_t levels) {
        return xmlPlist(repeat("<array>", levels) + repeat("</array>", levels));
    };
    EXPECT_TRUE(propertyListWithData(xmlNested(500)));
    EXPECT_FALSE(propertyListWithData(xmlNested(10'000)));
    EXPECT_FALSE(propertyListWithData(xmlNested(1'000'000)));
    // Closing tags hidden in comments do not hide the depth.
    EXPECT_FALSE(propertyListWithData(xmlPlist(repeat("<array><!-- </array> -->", 10'000))));
    // An empty root array still takes the children that follow it.
    EXPECT_FALSE(propertyListWithData("<plist><array/>" + repeat("<array>", 10'000) +
                                      repeat("</array>", 10'000) + "</plist>"));

    // Binary: a chain of 100,000 arrays, each holding the next.
    std::vector<std::string> chain;
    // Object i is a one-element array referring to object i + 1, the last is an empty array, and
    // the top is object 0; references are 4 bytes wide because 100,000 indices do not fit in one
    // byte.
    for (std::uint64_t i = 0; i + 1 < 100'000; ++i)
        chain.push_back("\xA1" + ref(i + 1, 4));
    chain.push_back("\xA0");
    EXPECT_FALSE(propertyListWithData(binaryPlist(chain, 0, 4)));
    // Keeps the last 100 objects and renumbers their references from 0, so the limit lies
    // somewhere between 100 and 100,000 levels.
    chain.erase(chain.begin(), chain.end() - 100);
    for (std::uint64_t i = 0; i + 1 < chain.size(); ++i)
        chain[i] = "\xA1" + ref(i + 1, 4);
    EXPECT_TRUE(propertyListWithData(binaryPlist(chain, 0, 4)));

    // Old-style text.
    EXPECT_FALSE(propertyListWithData(repeat("(", 10'000) + repeat(")", 10'000)));
    EXPECT_TRUE(propertyListWithData(repeat("(", 100) + repeat(")", 100)));
}

// Each array refers twice to the next one: 40 objects that would expand to
// 2^40 values.
TEST(PropertyListParsing, RefusesExponentialSharingInBinary) {
    // Object i holds two references to object i + 1, so reading it out in full would visit each
    // lower object 2^i times.
    std::vector<std::string> objects;
    for (std::uint64_t i = 0; i + 1 < 40; ++i)
        objects.push_back("\xA2" + ref(i + 1) + ref(i + 1));
    // The leaf is a one-character string.
    objects.push_back("\x51x");
    EXPECT_FALSE(propertyListWithData(binaryPlist(objects, 0)));

    // One string of 1 MiB, referenced 100 times: libplist would copy it for
    // every reference.
    std::vector<std::string> copied = {"\x5F\x12" + std::string("\x00\x10\x00\x00", 4) +
                                           std::string(1 << 20, 'x'),
                                       "\xAF\x10\x64" + repeat(ref(0), 100)};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(propertyListWithData(binaryPlist(copied, 1)));
    // The time bound shows it is refused before the copies are made, not after.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // Sharing leaves (as writers do for equal strings) is fine.
    std::vector<std::string> shared = {"\x51x", "\xAF\x10\x64" + repeat(ref(0), 100)};
    // A one-byte leaf referenced 100 times is accepted while the 1 MiB one is refused, so the
    // refusal depends on more than the number of references.
    auto parsed = propertyListWithData(binaryPlist(shared, 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value.array()->size(), 100u);
}

// Builds `entries` keys named Key<i>, each with a padded string value, and then CFBundleVersion,
// so the dictionary holds entries + 1 keys; 56 bytes per entry is the reserve estimate.
std::string largeXmlDictionary(std::size_t entries) {
    std::string body = "<dict>\n";
    body.reserve(entries * 56 + 256);
    for (std::size_t i = 0; i < entries; ++i)
        body += "\t<key>Key" + std::to_string(i) + "</key>\n\t<string>value " + std::to_string(i) +
                " padding padding</string>\n";
    body += "\t<key>CFBundleVersion</key>\n\t<string>245</string>\n</dict>";
    return xmlPlist(body);
}

// Large inputs get a test each: under the sanitizers each takes seconds.
TEST(PropertyListLargeInput, OneMebibyteXmlDictionary) {
    auto small = propertyListWithData(largeXmlDictionary(20'000));
    ASSERT_TRUE(small);
    // 20,000 generated keys plus CFBundleVersion.
    EXPECT_EQ(small->value.dictionary()->size(), 20'001u);
    EXPECT_EQ(*small->value.objectForKey("CFBundleVersion")->string(), "245");
}

TEST(PropertyListLargeInput, FiftyMebibyteXmlDictionaryIsRefusedAtOnce) {
    // 50 MiB in one XML dictionary: libplist would need minutes (its XML
    // dictionaries grow in quadratic time), so it is refused at once.
    const std::string huge = largeXmlDictionary(1'000'000);
    // One million entries push the text past 50 MiB.
    ASSERT_GT(huge.size(), 50u << 20);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(propertyListWithData(huge));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(PropertyListLargeInput, FiftyMebibyteXmlArray) {
    std::string body = "<dict><key>CFBundleVersion</key><string>245</string><key>Big</key><array>";
    const std::string padding(200, '.');
    for (std::size_t i = 0; i < 250'000; ++i)
        body += "<string>" + std::to_string(i) + padding + "</string>";
    body += "</array></dict>";
    const std::string bigArray = xmlPlist(body);
    ASSERT_GT(bigArray.size(), 50u << 20);
    // An array as large as the refused dictionary is read, so that refusal does not depend on byte
    // size alone.
    auto parsedArray = propertyListWithData(bigArray);
    ASSERT_TRUE(parsedArray);
    EXPECT_EQ(parsedArray->value.objectForKey("Big")->array()->size(), 250'000u);
}

TEST(PropertyListLargeInput, FiftyMebibyteBinaryDictionary) {
    // A quarter of a million long keys, all sharing one value.
    std::vector<std::string> objects = {"\x53"
                                        "245"};
    // 0xDF marks a dictionary whose count follows as an integer object, and 0x12 makes that a
    // 4-byte integer; its four zero bytes are filled in below, once the count is known.
    std::string dict = "\xDF\x12" + std::string(4, '\0'); // count: a 4-byte integer
    const std::uint64_t keys = 250'000;
    for (std::uint64_t i = 0; i < keys; ++i) {
        std::string key = "Key " + std::to_string(i) + std::string(200, '.');
        // 0x11 makes the key length a 2-byte integer: "Key 0" plus 200 dots is 205 bytes, more
        // than one byte holds.
        std::string object = "\x5F\x11"; // length: a 2-byte integer
        appendBigEndian(object, key.size(), 2);
        objects.push_back(object + key);
    }
    objects.push_back("\x5F\x10\x0F"
                      "CFBundleVersion");
    // Key references are objects 1 through keys + 1; the last of these is CFBundleVersion.
    for (std::uint64_t i = 1; i <= keys + 1; ++i)
        dict += ref(i, 4);
    // All keys + 1 value references point to object 0, the shared "245".
    for (std::uint64_t i = 0; i <= keys; ++i)
        dict += ref(0, 4);
    // Writes keys + 1 = 250,001, big-endian, into bytes 2 to 5, just after the 0xDF and 0x12
    // markers.
    for (int i = 0; i < 4; ++i)
        dict[2 + i] = static_cast<char>(((keys + 1) >> (8 * (3 - i))) & 0xFF);
    objects.push_back(dict);
    // The dictionary is the last object and the top; 4-byte references are needed because the
    // indices exceed 65,535.
    const std::string binary = binaryPlist(objects, objects.size() - 1, 4);
    ASSERT_GT(binary.size(), 50u << 20);
    auto parsedBinary = propertyListWithData(binary);
    ASSERT_TRUE(parsedBinary);
    EXPECT_EQ(parsedBinary->value.dictionary()->size(), keys + 1);
    // A single leaf shared by 250,001 entries is accepted, unlike the expanding chains above.
    EXPECT_EQ(*parsedBinary->value.objectForKey("CFBundleVersion")->string(), "245");
}

TEST(PropertyListParsing, OldStyleText) {
    auto parsed =
        propertyListWithData("\xEF\xBB\xBF // a comment\n"
                             "{\n"
                             "  plain = word.with-chars_$+/:;\n"
                             "  \"quoted key\" = \"tab\\there \\\"q\\\" \\\\ \\U00e9 \\101 \\n\";\n"
                             "  single = 'it\\'s';\n"
                             "  /* block\n comment */ list = ( a, \"b\", ( ), { }, );\n"
                             "  data = <0aFF 10>;\n"
                             "}\n");
    ASSERT_TRUE(parsed);
    const auto& v = parsed->value;
    // The unquoted word takes ':' and '/' but ends at ';', which closes the entry.
    EXPECT_EQ(*v.objectForKey("plain")->string(), "word.with-chars_$+/:");
    EXPECT_EQ(*v.objectForKey("single")->string(), "it's");
    EXPECT_EQ(*v.objectForKey("quoted key")->string(), "tab\there \"q\" \\ \xC3\xA9 A \n");
    EXPECT_EQ(*v.objectForKey("list"),
              PropertyList(PropertyList::Array{"a", "b", PropertyList(PropertyList::Array{}),
                                               PropertyList(PropertyList::Dictionary{})}));
    EXPECT_EQ(*v.objectForKey("data"), PropertyList(PropertyList::Data{0x0a, 0xff, 0x10}));

    // Refused: an unterminated quote, an unterminated comment after the value, array items without
    // a comma, an odd number of hex digits, a missing ';' before '}', and text after the top
    // value. A trailing comma alone is accepted.
    for (const char* bad : {"{ a = \"unterminated; }", "{ a = b; } /* unterminated", "( a b )",
                            "{ a = <abc>; }", "{ a = b }", "( a, ) extra"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(propertyListWithData(std::string(bad)));
    }
}

// Every value type, including empty strings and arrays, the int64 maximum and non-ASCII text with
// XML metacharacters, must read back equal from both formats.
TEST(PropertyListWriting, RoundTripsThroughXmlAndBinary) {
    const PropertyList value(PropertyList::Dictionary{
        {"string", "Tolvix Updates"},
        {"non-ascii", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 <&>"},
        {"empty", ""},
        {"negative", -1},
        {"big", std::numeric_limits<std::int64_t>::max()},
        {"real", 2.5},
        {"true", true},
        {"false", false},
        {"date", PropertyList::Date{123456789}},
        {"data", PropertyList::Data{0, 1, 2, 0xff}},
        {"array", PropertyList::Array{"a", 1, PropertyList::Array{}}},
        {"nested", PropertyList::Dictionary{{"CFBundleVersion", "245"}}},
    });
    for (Format format : {Format::XML, Format::Binary}) {
        SCOPED_TRACE(format == Format::XML ? "XML" : "binary");
        const std::string bytes = dataWithPropertyList(value, format);
        ASSERT_FALSE(bytes.empty());
        // rfind with position 0 checks that the output starts with "bplist00": binary output must
        // start that way, and XML output must not.
        EXPECT_EQ(bytes.rfind("bplist00", 0) == 0, format == Format::Binary);
        auto parsed = propertyListWithData(bytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->value, value);
    }
}

// numberValue gives a double for integers and reals only; booleans and strings that look numeric
// give nullopt. objectForKey gives null for a missing key and for any value that is not a
// dictionary.
TEST(PropertyListValue, NumberValueAndObjectForKey) {
    EXPECT_EQ(PropertyList(3).numberValue(), 3.0);
    EXPECT_EQ(PropertyList(2.5).numberValue(), 2.5);
    EXPECT_EQ(PropertyList(true).numberValue(), std::nullopt);
    EXPECT_EQ(PropertyList("3").numberValue(), std::nullopt);

    const PropertyList dict(PropertyList::Dictionary{{"a", 1}});
    ASSERT_NE(dict.objectForKey("a"), nullptr);
    EXPECT_EQ(*dict.objectForKey("a"), PropertyList(1));
    EXPECT_EQ(dict.objectForKey("b"), nullptr);
    EXPECT_EQ(PropertyList("a").objectForKey("a"), nullptr);
}

} // namespace
