// Test fixtures shared by every tier: temporary directories, files, bundle
// layouts and the shared property-list corpus.
#pragma once

#include "platform/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvix::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view contents);
std::string readFile(const std::filesystem::path& path);
// Writes `value` as an XML (or binary) property list, making parent folders.
void writePlist(const std::filesystem::path& path, const platform::PropertyList& value,
                bool binary = false);

// The layout a host application ships in, under `root`:
//   root/Tolvix.app/Contents/Info.plist                       (hostInfo)
//   root/Tolvix.app/Contents/Library/LoginItems/Tolvix Updates.app/Contents/Info.plist
//   (checkerInfo)
struct HostLayout {
    std::filesystem::path hostBundle;
    std::filesystem::path hostInfoPlist;
    std::filesystem::path checkerBundle;
    std::filesystem::path checkerInfoPlist;
};
HostLayout makeHostLayout(const std::filesystem::path& root,
                          const platform::PropertyList::Dictionary& hostInfo,
                          const platform::PropertyList::Dictionary& checkerInfo);

// A typical host Info dictionary: identifier com.brevant.merrowlantern,
// display version and build as given, a feed URL.
platform::PropertyList::Dictionary hostInfo(std::string displayVersion = "2.1",
                                            std::string build = "245");
platform::PropertyList::Dictionary checkerInfo(std::string build = "245");

// Runs every file in `directory` through a fuzz target (fuzz/FuzzTargets.h),
// each under a trace naming the file; fails when the folder holds none.
void replayFuzzCorpus(const std::filesystem::path& directory,
                      void (*target)(const std::uint8_t* data, std::size_t size));

// The shared corpus of real property lists, or nullopt when it is absent.
std::optional<std::filesystem::path> testdataDirectory();

} // namespace tolvix::testing

// Skips the current test, with a message, when the shared corpus is absent.
#define TOLVIX_REQUIRE_TESTDATA(var)                                                               \
    auto var##_opt = ::tolvix::testing::testdataDirectory();                                       \
    if (!var##_opt)                                                                                \
        GTEST_SKIP() << "shared test data not found beside the project";                           \
    const std::filesystem::path var = *var##_opt
