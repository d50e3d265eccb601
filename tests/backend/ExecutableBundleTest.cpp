// The pieces that turn what /proc says about a process into a bundle: the
// executable-to-bundle rule, the kernel's mark on a deleted executable and
// the first command-line argument.
#include "platform/linux/ExecutableBundle.h"

#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using namespace platform::linux_backend;

TEST(ExecutableBundleTest, BundleOfAnExecutable) {
    struct Case {
        const char* executable;
        std::optional<fs::path> bundle;
    };
    const Case cases[] = {
        {"/a/X.app/Contents/MacOS/exe", "/a/X.app"},
        {"/a/Tolvix Updates.app/Contents/MacOS/Tolvix Updates", "/a/Tolvix Updates.app"},
        // The Info.plist says what a bundle is, not its name.
        {"/opt/tolvix/Contents/MacOS/Tolvix", "/opt/tolvix"},
        {"/Contents/MacOS/exe", "/"},
        {"Contents/MacOS/exe", std::nullopt},
        {"/a/X.app/Contents/MacOS/", std::nullopt},
        {"/a/X.app/Contents/MacOS/.", std::nullopt},
        {"/a/X.app/Contents/MacOS/..", std::nullopt},
        {"/a/X.app/Contents/exe", std::nullopt},
        {"/a/X.app/MacOS/exe", std::nullopt},
        {"/a/X.app/contents/macos/exe", std::nullopt},
        {"/a/X.app/Contents/MacOS/tools/exe", std::nullopt},
        {"/usr/bin/sleep", std::nullopt},
        {"exe", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bundleOfExecutable(c.executable), c.bundle) << '"' << c.executable << '"';
}

TEST(ExecutableBundleTest, DeletedMarkAndFirstArgument) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
    };
    const Case marks[] = {
        {"/a/exe (deleted)", "/a/exe"}, {"/a/exe (deleted) (deleted)", "/a/exe (deleted)"},
        {"/a/exe", std::nullopt},       {"/a/exe (deleted)x", std::nullopt},
        {" (deleted)", std::nullopt},   {"", std::nullopt},
    };
    for (const Case& c : marks)
        EXPECT_EQ(withoutDeletedMark(c.text), c.expected) << '"' << c.text << '"';

    const Case commandLines[] = {
        {"/a/exe\0-x\0y\0"sv, "/a/exe"},
        {"exe\0"sv, "exe"},
        {"/a/My Tolvix/exe\0"sv, "/a/My Tolvix/exe"},
        // No NUL: nothing, or the start of an argument longer than was read.
        {"/a/exe", std::nullopt},
        {"", std::nullopt},
        {"\0"sv, std::nullopt},
        {"\0/a/exe\0"sv, std::nullopt},
    };
    for (const Case& c : commandLines)
        EXPECT_EQ(firstCommandLineArgument(c.text), c.expected) << '"' << c.text << '"';
}

// The mark is dropped only when no file carries the marked name.
TEST(ExecutableBundleTest, ExecutableLinkWithTheDeletedMark) {
    tolvix::testing::TemporaryDirectory directory;
    const fs::path root = fs::canonical(directory.path());
    tolvix::testing::writeFile(root / "named (deleted)", "");
    fs::create_symlink(root / "named (deleted)", root / "to-named");
    fs::create_symlink(root / "gone (deleted)", root / "to-gone");

    EXPECT_EQ(readExecutableLink(root / "to-named"), (root / "named (deleted)").string());
    EXPECT_EQ(readExecutableLink(root / "to-gone"), (root / "gone").string());
    EXPECT_EQ(readExecutableLink(root / "named (deleted)"), std::nullopt); // no link
    EXPECT_EQ(readExecutableLink(root / "missing"), std::nullopt);
}

} // namespace
