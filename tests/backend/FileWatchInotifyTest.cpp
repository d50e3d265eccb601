// The file watch against the real kernel: each case acts on a real file in a
// temporary bundle, step by step, and records what the watch reported.
//
// "Nothing was reported" is shown without waiting: after each step the test
// appends to a sentinel file that has a watch of its own. Both watches share
// the loop's inotify queue, which delivers in order, so once the sentinel's
// write arrives every event of the step has arrived too.
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"

#include "platform/Dispatch.h"
#include "platform/System.h"
#include "platform/linux/FileWatchInotify.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform::dispatch;
using tolvix::testing::LinuxLoopTest;
using tolvix::testing::TemporaryDirectory;

constexpr unsigned long AllEvents = VnodeDelete | VnodeWrite | VnodeRename | VnodeRevoke;

// The layout every case starts from: root/Tolvix.app/Contents/Info.plist.
struct Paths {
    fs::path root;
    fs::path bundle;
    fs::path file;
    int descriptor; // the watched descriptor
};

void append(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// What `touch` does to an existing file: open for writing, set the times.
void touch(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::futimens(fd, nullptr), 0);
    ::close(fd);
}

struct Step {
    std::string what;
    std::function<void(const Paths&)> act;
    unsigned long expected; // the union of what the watch reports for this step
};

struct Case {
    std::string name;
    unsigned long mask;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

const Step writeStep{"write", [](const Paths& p) { append(p.file, "more"); }, VnodeWrite};
// A new name for the file is no event.
const Step linkStep{"hard link",
                    [](const Paths& p) { fs::create_hard_link(p.file, p.root / "link"); }, 0};

std::vector<Case> cases() {
    return {
        {"Write", AllEvents, {writeStep}},
        {"Rename",
         AllEvents,
         {{"rename", [](const Paths& p) { fs::rename(p.file, p.file.string() + ".old"); },
           VnodeRename}}},
        {"UnlinkWhileOpenIsOneDelete",
         AllEvents,
         {{"unlink", [](const Paths& p) { fs::remove(p.file); }, VnodeDelete},
          // The link count stays 0: a later attribute change is no new delete.
          {"chmod the deleted file",
           [](const Paths& p) {
               std::string self = "/proc/self/fd/" + std::to_string(p.descriptor);
               ASSERT_EQ(::chmod(self.c_str(), 0600), 0);
           },
           0}}},
        {"ChmodTouchAndLinkReportNothing",
         AllEvents,
         {{"chmod", [](const Paths& p) { ASSERT_EQ(::chmod(p.file.c_str(), 0600), 0); }, 0},
          {"touch", [](const Paths& p) { touch(p.file); }, 0},
          linkStep,
          writeStep}},
        {"MaskWithoutWriteFiltersWrites",
         VnodeDelete | VnodeRename | VnodeRevoke,
         {{"write", [](const Paths& p) { append(p.file, "more"); }, 0},
          {"rename", [](const Paths& p) { fs::rename(p.file, p.file.string() + ".old"); },
           VnodeRename}}},
        {"FileRenamedOverIsDeleteAndTheNewFileIsNotWatched",
         AllEvents,
         {{"rename a new file over it",
           [](const Paths& p) {
               tolvix::testing::writeFile(p.file.string() + ".new", "new");
               fs::rename(p.file.string() + ".new", p.file);
           },
           VnodeDelete},
          {"write the new file", [](const Paths& p) { append(p.file, "more"); }, 0},
          {"chmod the new file",
           [](const Paths& p) { ASSERT_EQ(::chmod(p.file.c_str(), 0600), 0); }, 0}}},
        // A second name (a package manager's backup link, a tree copied with
        // hard links): every name lost is a delete, not only the last one.
        {"FileWithTwoLinksRenamedOverIsDeleteAndSoIsItsLastName",
         AllEvents,
         {linkStep,
          {"rename a new file over it",
           [](const Paths& p) {
               tolvix::testing::writeFile(p.file.string() + ".new", "new");
               fs::rename(p.file.string() + ".new", p.file);
           },
           VnodeDelete},
          {"remove the other link", [](const Paths& p) { fs::remove(p.root / "link"); },
           VnodeDelete}}},
        // The kernel merges two equal events that wait unread: the new link's
        // attribute change and the one of the rename over the file. The link
        // count then looks unchanged, yet the watched name is gone.
        {"LinkedAndRenamedOverBeforeTheWatchReadsIsDelete",
         AllEvents,
         {{"link, then rename a new file over it",
           [](const Paths& p) {
               fs::create_hard_link(p.file, p.root / "link");
               tolvix::testing::writeFile(p.file.string() + ".new", "new");
               fs::rename(p.file.string() + ".new", p.file);
           },
           VnodeDelete},
          {"remove the other link", [](const Paths& p) { fs::remove(p.root / "link"); },
           VnodeDelete}}},
        {"FileWithTwoLinksUnlinkedIsDeleteEachTime",
         AllEvents,
         {linkStep,
          {"unlink", [](const Paths& p) { fs::remove(p.file); }, VnodeDelete},
          {"remove the other link", [](const Paths& p) { fs::remove(p.root / "link"); },
           VnodeDelete}}},
        {"BundleSwappedIsSilentUntilTheOldOneIsDeleted",
         AllEvents,
         {{"move the bundle away and a new one in",
           [](const Paths& p) {
               fs::rename(p.bundle, p.root / "Old.app");
               tolvix::testing::writeFile(p.root / "New.app" / "Contents" / "Info.plist", "new");
               fs::rename(p.root / "New.app", p.bundle);
           },
           0},
          {"write the new bundle's file", [](const Paths& p) { append(p.file, "more"); }, 0},
          {"remove the old bundle", [](const Paths& p) { fs::remove_all(p.root / "Old.app"); },
           VnodeDelete}}},
    };
}

class FileWatchInotifyTest : public LinuxLoopTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FileWatchInotifyTest, ReportsEachStep) {
    const Case& c = GetParam();
    TemporaryDirectory directory;
    Paths paths{directory.path(), directory.path() / "Tolvix.app",
                directory.path() / "Tolvix.app" / "Contents" / "Info.plist", -1};
    const fs::path sentinel = directory.path() / "sentinel";
    tolvix::testing::writeFile(paths.file, "one");
    tolvix::testing::writeFile(sentinel, "");
    paths.descriptor = platform::sys::openForEvents(paths.file.c_str());
    ASSERT_GE(paths.descriptor, 0);
    int sentinelDescriptor = platform::sys::openForEvents(sentinel.c_str());
    ASSERT_GE(sentinelDescriptor, 0);

    std::vector<unsigned long> perStep;
    unsigned long current = 0;
    int deleteReports = 0; // in the current step
    std::vector<int> deletesPerStep;
    std::size_t step = 0;
    auto act = [&] {
        c.steps[step].act(paths);
        append(sentinel, "x");
    };
    std::unique_ptr<FileWatchBackend> watch, sentinelWatch;
    bool finished = runLoop([&] {
        watch = environment->watchDescriptor(paths.descriptor, c.mask, [&](unsigned long events) {
            EXPECT_NE(events, 0u);
            EXPECT_EQ(events & ~c.mask, 0u);
            current |= events;
            if (events & VnodeDelete)
                ++deleteReports;
        });
        sentinelWatch =
            environment->watchDescriptor(sentinelDescriptor, VnodeWrite, [&](unsigned long) {
                perStep.push_back(current);
                deletesPerStep.push_back(deleteReports);
                current = 0;
                deleteReports = 0;
                if (++step == c.steps.size())
                    stop();
                else
                    act();
            });
        ASSERT_TRUE(watch && sentinelWatch);
        act();
    });
    watch.reset();
    sentinelWatch.reset();
    platform::sys::close(paths.descriptor);
    platform::sys::close(sentinelDescriptor);

    ASSERT_TRUE(finished) << "the sentinel never reported after step " << step;
    ASSERT_EQ(perStep.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(perStep[i], c.steps[i].expected) << "step: " << c.steps[i].what;
        EXPECT_LE(deletesPerStep[i], 1) << "one name lost is one delete; step: " << c.steps[i].what;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, FileWatchInotifyTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Events that a test cannot cause without mounting or timing: an unmount, a
// full kernel queue (events lost, so the file may have changed), the inode
// dropped, and link counts that could not be read.
TEST(FileWatchInotifyMappingTest, UnmountOverflowAndUnknownLinkCounts) {
    using platform::linux_backend::vnodeEventsForInotify;
    struct Case {
        std::uint32_t mask;
        long before, after;
        unsigned long expected;
    };
    const Case cases[] = {
        {IN_UNMOUNT, 1, 1, VnodeRevoke},
        {IN_Q_OVERFLOW, 1, 1, VnodeWrite},
        {IN_Q_OVERFLOW, 2, 1, VnodeWrite | VnodeDelete},
        {IN_Q_OVERFLOW, 1, 0, VnodeWrite | VnodeDelete},
        {IN_Q_OVERFLOW, 0, 0, VnodeWrite},
        {IN_IGNORED, 1, 1, 0},
        // The inode goes: a delete unless the last name's loss was reported.
        {IN_DELETE_SELF, 1, 0, VnodeDelete},
        {IN_DELETE_SELF, -1, 0, VnodeDelete},
        {IN_DELETE_SELF, 0, 0, 0},
        // Descriptor unusable: an attribute change says nothing.
        {IN_ATTRIB, 1, -1, 0},
        // Count unknown before: only no names left is a delete.
        {IN_ATTRIB, -1, 0, VnodeDelete},
        {IN_ATTRIB, -1, 1, 0},
        {IN_ATTRIB, 3, 3, 0},
        {IN_ATTRIB, 1, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vnodeEventsForInotify(c.mask, c.before, c.after), c.expected)
            << std::hex << c.mask << std::dec << " " << c.before << " -> " << c.after;
}

using FileWatchInotifyFailureTest = LinuxLoopTest;

TEST_F(FileWatchInotifyFailureTest, ABadDescriptorGivesNoWatch) {
    auto watch = environment->watchDescriptor(-1, AllEvents, [](unsigned long) {});
    EXPECT_EQ(watch, nullptr);
}

} // namespace
