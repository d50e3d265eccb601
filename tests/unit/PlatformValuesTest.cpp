// The platform's value types: error descriptions, URL path operations and
// log formatting.
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/URL.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using platform::Error;
using platform::URL;

// Expected text when an error carries no description of its own; it quotes the domain "D" and code
// 3, so only cases built as Error("D", 3) without a localized-description entry can use it, both
// bare and inside the quoted part of description().
const char* const kGeneric3 = "The operation couldn\u2019t be completed. (D error 3.)";

// One error paired with the exact strings its two accessors must return.
struct ErrorCase {
    Error error;
    std::string localizedDescription;
    std::string description;
};

// description() is `Error Domain=<domain> Code=<code> "<localized>"`, with ` UserInfo={...}` added
// only when user info is non-empty. localizedDescription() falls back to the generic text when no
// LocalizedDescriptionKey entry exists. withDescription and posix both store their text under that
// key, and posix puts the errno value in NSPOSIXErrorDomain.
TEST(ErrorTest, LocalizedDescriptionAndDescriptionShapes) {
    const std::vector<ErrorCase> cases = {
        {Error("D", 3), kGeneric3, std::string("Error Domain=D Code=3 \"") + kGeneric3 + "\""},
        {Error::withDescription("TolvixUpdateChecker", 1, "Tolvix is open and checks for itself."),
         "Tolvix is open and checks for itself.",
         "Error Domain=TolvixUpdateChecker Code=1 \"Tolvix is open and checks for itself.\" "
         "UserInfo={NSLocalizedDescription=Tolvix is open and checks for itself.}"},
        // The localized description leads, the rest follow in key order.
        {Error("D", -5,
               {{"Alpha", "x"}, {platform::LocalizedDescriptionKey, "text"}, {"Zed", "y"}}),
         "text",
         "Error Domain=D Code=-5 \"text\" UserInfo={NSLocalizedDescription=text, Alpha=x, Zed=y}"},
        {Error("D", 3, {{"Other", "v"}}), kGeneric3,
         std::string("Error Domain=D Code=3 \"") + kGeneric3 + "\" UserInfo={Other=v}"},
        {Error::posix(ENOENT, "No such file or directory"), "No such file or directory",
         "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\" "
         "UserInfo={NSLocalizedDescription=No such file or directory}"},
    };
    // Both strings are checked for every case, so an error whose short text is right but whose
    // long form is wrong still fails.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.localizedDescription(), c.localizedDescription);
        EXPECT_EQ(c.error.description(), c.description);
    }
}

// An input path, the path expected after deleting its last component, and the component expected
// to be read from it.
struct PathCase {
    const char* path;
    const char* parent;
    const char* last;
};

// Deletion never fails at the root: "/" gives "/..", and "/.." gives "/../..". "." is kept as a
// plain component ("/a/." gives "/a/./.."). A relative path's parent is ".", and doubled slashes
// act as one.
TEST(URLTest, DeletingAndReadingTheLastPathComponent) {
    const std::vector<PathCase> cases = {
        {"/a/b", "/a", "b"},
        {"/a/b/", "/a", "b"}, // trailing slashes are dropped when the URL is made
        {"/a//b", "/a", "b"},
        {"/a", "/", "a"},
        {"/", "/..", "/"},       // above the root the path names no bundle
        {"/..", "/../..", ".."}, //
        {"/a/.", "/a/./..", "."},
        {"x", ".", "x"},
        {"x/y", "x", "y"},
    };
    for (const auto& c : cases) {
        // The trailing and doubled slashes in the inputs are normalised here, before either
        // accessor runs.
        const URL url = URL::fileURLWithPath(c.path);
        EXPECT_EQ(url.URLByDeletingLastPathComponent().path(), c.parent) << c.path;
        EXPECT_EQ(url.lastPathComponent(), c.last) << c.path;
        // The parent is still a file URL in every case, including the ".." results above the root.
        EXPECT_TRUE(url.URLByDeletingLastPathComponent().isFileURL());
    }
}

// Four deletions walk Tolvix Updates.app, then LoginItems, then Library, then Contents, and leave
// the enclosing app bundle.
TEST(URLTest, FourComponentsAboveTheCheckerIsTheHost) {
    URL url = URL::fileURLWithPath("/A/Tolvix.app/Contents/Library/LoginItems/Tolvix Updates.app");
    for (int i = 0; i < 4; ++i)
        url = url.URLByDeletingLastPathComponent();
    EXPECT_EQ(url.path(), "/A/Tolvix.app");
    // A checker placed at the root gives "/" after one step and then gains one ".." per step:
    // after four steps the path is "/../../..", not "/".
    EXPECT_EQ(URL::fileURLWithPath("/Tolvix Updates.app")
                  .URLByDeletingLastPathComponent()
                  .URLByDeletingLastPathComponent()
                  .URLByDeletingLastPathComponent()
                  .URLByDeletingLastPathComponent()
                  .path(),
              "/../../..");
}

// Slashes at either end of the appended component are dropped, an empty component leaves the path
// unchanged, a component holding "/" is appended whole, a root base gets no doubled slash, and a
// relative base stays relative.
TEST(URLTest, AppendingPathComponents) {
    struct Case {
        const char* base;
        const char* component;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"/a", "b", "/a/b"},
        {"/", "b", "/b"},
        {"/a", "Contents/Info.plist", "/a/Contents/Info.plist"},
        {"/a", "/b", "/a/b"},
        {"/a", "b/", "/a/b"},
        {"/a", "", "/a"},
        {"rel", "b", "rel/b"},
    };
    // The message shows both operands, so a failing case can be told apart from the others.
    for (const auto& c : cases)
        EXPECT_EQ(URL::fileURLWithPath(c.base).URLByAppendingPathComponent(c.component).path(),
                  c.result)
            << c.base << " + " << c.component;
}

// absoluteString() percent-escapes the space, each byte of the two-byte UTF-8 character, '%', '?'
// and '#', and keeps '/'. Because parsing that text gives back an equal URL, any path round-trips
// through its string form.
TEST(URLTest, FileURLTextIsEscapedAndReadsBack) {
    const URL url = URL::fileURLWithPath("/a b/\xC3\xBC/100%/q?#x");
    EXPECT_EQ(url.absoluteString(), "file:///a%20b/%C3%BC/100%25/q%3F%23x");
    EXPECT_EQ(url.scheme(), "file");
    EXPECT_EQ(URL::URLWithString(url.absoluteString()), url);
}

TEST(URLTest, URLWithString) {
    // A non-file URL keeps its text as given, is not a file URL, and has an empty path.
    auto custom = URL::URLWithString("tolvix-updates:check");
    ASSERT_TRUE(custom);
    EXPECT_FALSE(custom->isFileURL());
    EXPECT_EQ(custom->scheme(), "tolvix-updates");
    EXPECT_EQ(custom->absoluteString(), "tolvix-updates:check");
    EXPECT_EQ(custom->path(), "");
    // The scheme is lowercased when it is read.
    EXPECT_EQ(URL::URLWithString("HTTPS://example.org/x")->scheme(), "https");

    struct FileCase {
        const char* text;
        const char* path;
    };
    // File URLs decode percent-escapes and drop a trailing slash. They accept the host
    // "localhost", a single slash after the colon and an upper-case scheme. An invalid escape such
    // as "%zz" is kept literally rather than refused.
    for (const auto& c : std::vector<FileCase>{{"file:///a%20b/", "/a b"},
                                               {"file://localhost/x", "/x"},
                                               {"FILE:/x", "/x"},
                                               {"file:///bad%zz", "/bad%zz"}}) {
        auto url = URL::URLWithString(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_TRUE(url->isFileURL()) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
    }

    // Refused here: empty text, text with no colon, a bare path, an empty scheme, a scheme
    // starting with a digit or holding a space, and a file URL naming a host other than localhost.
    for (const char* bad : {"", "no scheme", "/abs/path", ":x", "1abc:x", "a b:c", "file://host/x"})
        EXPECT_FALSE(URL::URLWithString(bad)) << bad;
}

// Only the format's own "%@", "%.0f" and "%%" are expanded, and inserted text is not scanned
// again, so "%%" in an argument stays doubled. "%.0f" rounds 0.4 to 0, 3599.6 to 3600 and 2.5 to
// 2, and prints 1e20 in full.
TEST(LogTest, FormatExpandsOnlyTheFormatsConversions) {
    using Arg = platform::log_detail::Argument;
    struct Case {
        const char* format;
        std::vector<Arg> args;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"%@", {std::string_view("50%% off %@ %.0f")}, "50%% off %@ %.0f"},
        {"100%% %@", {std::string_view("x")}, "100% x"},
        {"%.0f s", {0.4}, "0 s"},
        {"%.0f s", {3599.6}, "3600 s"},
        {"%.0f", {2.5}, "2"}, // halves round to even, as printf does
        {"%.0f", {1e20}, "100000000000000000000"},
        {"a %@ b %.0f c", {std::string_view("t"), 7.0}, "a t b 7 c"},
        {"%.0f", {1.7976931348623157e308}, nullptr}, // the longest number still fits
    };
    for (const auto& c : cases) {
        const std::string line = platform::formatLogLine(c.format, c.args);
        // A null expected line means only the length is checked: the largest double printed with
        // "%.0f" has 309 digits, so a size of 309 shows that nothing was cut.
        if (c.line)
            EXPECT_EQ(line, c.line) << c.format;
        else
            EXPECT_EQ(line.size(), 309u);
    }
}

// What a file or a feed puts into a text argument can neither end the line nor
// reach the terminal as a control sequence: every control character and every
// byte that is not UTF-8 is escaped; the rest, format text included, is kept.
TEST(LogTest, ControlCharactersInTextArgumentsAreEscaped) {
    using Arg = platform::log_detail::Argument;
    // A case name for the failure trace, the raw argument bytes (a string_view, so the NUL case
    // keeps all six), and the expected line.
    struct Case {
        const char* name;
        std::string_view argument;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"forged line", "2.2\nTolvixUpdateChecker: FORGED", "v=2.2\\nTolvixUpdateChecker: FORGED."},
        {"terminal sequence", "\x1b[2J\x1b[31m", "v=\\x1b[2J\\x1b[31m."},
        {"carriage return and tab", "a\rb\tc", "v=a\\rb\\tc."},
        {"NUL, other C0 and DEL", std::string_view("a\0b\x01\x1f\x7f", 6),
         "v=a\\x00b\\x01\\x1f\\x7f."},
        {"C1 controls in UTF-8", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f",
         "v=\\u0080\\u0085\\u009b\\u009f."},
        {"bytes that are not UTF-8", "\x9b\xff\xc0\x8a\xed\xa0\x80\xe2\x82",
         "v=\\x9b\\xff\\xc0\\x8a\\xed\\xa0\\x80\\xe2\\x82."},
        {"printable text and other characters kept",
         "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80 \\ % ~",
         "v=caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80 \\ % ~."},
        {"empty", "", "v=."},
    };
    for (const auto& c : cases) {
        // A one-element argument list, matching the format's single "%@".
        const std::vector<Arg> args = {c.argument};
        EXPECT_EQ(platform::formatLogLine("v=%@.", args), c.line) << c.name;
    }
    // The escaping applies to a text in either conversion.
    const std::vector<Arg> textForNumber = {std::string_view("1\n2")};
    // A text argument given to "%.0f" is inserted as text, escaped the same way, rather than being
    // refused.
    EXPECT_EQ(platform::formatLogLine("%.0f", textForNumber), "1\\n2");
}

} // namespace
