/*
 * Filesystem helpers for tests: a mkdtemp-made directory that is removed with its contents on
 * destruction, whole-file reads and writes, and property lists serialized through
 * PropertyListSerialization. It also builds a host bundle with a nested checker bundle from two
 * Info dictionaries, and replays fuzz corpus files through a target function.
 */
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tolvix::testing {

TemporaryDirectory::TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp rewrites the XXXXXX in place, which is why the
    // buffer itself is passed and then kept as path_.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvix-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Tests may leave unreadable files behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, std::string_view contents) {
    // Missing parent folders are created first.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // The stream state is checked after the write, so this one check also reports a file that
    // could not be opened.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing or empty file gives an empty string and no error.
    s << in.rdbuf();
    return s.str();
}

void writePlist(const fs::path& path, const platform::PropertyList& value, bool binary) {
    using platform::PropertyListSerialization::Format;
    writeFile(path, platform::PropertyListSerialization::dataWithPropertyList(
                        value, binary ? Format::Binary : Format::XML));
}

HostLayout makeHostLayout(const fs::path& root, const platform::PropertyList::Dictionary& host,
                          const platform::PropertyList::Dictionary& checker) {
    HostLayout layout;
    layout.hostBundle = root / "Tolvix.app";
    layout.hostInfoPlist = layout.hostBundle / "Contents" / "Info.plist";
    // The checker bundle sits inside the host bundle, under Contents/Library/LoginItems.
    layout.checkerBundle =
        layout.hostBundle / "Contents" / "Library" / "LoginItems" / "Tolvix Updates.app";
    layout.checkerInfoPlist = layout.checkerBundle / "Contents" / "Info.plist";
    writePlist(layout.hostInfoPlist, platform::PropertyList(host));
    writePlist(layout.checkerInfoPlist, platform::PropertyList(checker));
    // The MacOS folders stay empty; a test that needs executables puts them there itself.
    fs::create_directories(layout.hostBundle / "Contents" / "MacOS");
    fs::create_directories(layout.checkerBundle / "Contents" / "MacOS");
    return layout;
}

platform::PropertyList::Dictionary hostInfo(std::string displayVersion, std::string build) {
    return {
        {"CFBundleIdentifier", "com.brevant.merrowlantern"},
        {"CFBundleExecutable", "Tolvix"},
        {"CFBundleShortVersionString", std::move(displayVersion)},
        {"CFBundleVersion", std::move(build)},
        {"UpkeepFeedURL", "file:///nonexistent/feed.json"},
    };
}

platform::PropertyList::Dictionary checkerInfo(std::string build) {
    return {
        {"CFBundleIdentifier", "com.brevant.merrowlantern.updates"},
        {"CFBundleExecutable", "Tolvix Updates"},
        {"CFBundleVersion", std::move(build)},
    };
}

std::optional<fs::path> testdataDirectory() {
#ifdef TOLVIX_TESTDATA_DIR
    // The path is set at build time; without it, the fallback is relative to the current working
    // folder.
    fs::path dir = TOLVIX_TESTDATA_DIR;
#else
    fs::path dir = "../shared/testdata";
#endif
    std::error_code ec;
    // A folder counts as the corpus only if it has a plist subfolder; errors count as absent.
    if (fs::is_directory(dir / "plist", ec))
        return dir;
    return std::nullopt;
}

void replayFuzzCorpus(const fs::path& directory,
                      void (*target)(const std::uint8_t* data, std::size_t size)) {
    int inputs = 0;
    // Files come in directory_iterator order, which is unspecified. A missing directory throws.
    for (const auto& entry : fs::directory_iterator(directory)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = readFile(entry.path());
        target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
    }
    // EXPECT rather than ASSERT, so an empty corpus marks the test failed without ending it.
    EXPECT_GT(inputs, 0) << "empty corpus " << directory;
}

} // namespace tolvix::testing
