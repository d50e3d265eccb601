// Real application Info.plists from public projects, each made the host's (its
// identifier set to the host's, a feed added): the start-up line shows the
// file's own display version and build, or "?" where it has no string.
#include "tests/unit/CheckerFixture.h"

#include <gmock/gmock.h>

namespace tolvix::testing {
namespace {

using platform::PropertyList;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RealInfoPlistTest : public CheckerFixture {};

std::string shown(const PropertyList::Dictionary& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->second.isString() ? *it->second.string() : "?";
}

TEST_F(RealInfoPlistTest, EveryRealInfoPlistGivesTheStartUpLineWithItsOwnVersions) {
    TOLVIX_REQUIRE_TESTDATA(testdata);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testdata / "plist" / "real")) {
        SCOPED_TRACE(entry.path().filename().string());
        auto parsed =
            platform::PropertyListSerialization::propertyListWithData(readFile(entry.path()));
        ASSERT_TRUE(parsed && parsed->value.isDictionary());
        PropertyList::Dictionary info = *parsed->value.dictionary();
        info["CFBundleIdentifier"] = HostBundleIdentifier;
        info["UpkeepFeedURL"] = "file:///nonexistent/feed.json";

        platform::sim::SimulatedEnvironment fileSim;
        platform::ScopedEnvironment installedHere(fileSim);
        TemporaryDirectory root;
        HostLayout here = makeHostLayout(root.path(), info, checkerInfo());
        fileSim.setMainBundleURL(platform::URL::fileURLWithPath(here.checkerBundle.string()));
        auto fileChecker = std::make_shared<UpdateChecker>();
        fileChecker->applicationDidFinishLaunching();

        const PropertyList* build =
            info.count("CFBundleVersion") ? &info["CFBundleVersion"] : nullptr;
        if (!build || !build->isString()) {
            // Without a build of its own the host cannot be checked at all.
            ASSERT_EQ(fileSim.logLines().size(), 1u);
            EXPECT_THAT(fileSim.logLines()[0], HasSubstr("Upkeep did not start"));
        } else {
            EXPECT_THAT(fileSim.logLines(),
                        ElementsAre("TolvixUpdateChecker: checking " + here.hostBundle.string() +
                                    " " + shown(info, "CFBundleShortVersionString") + " (build " +
                                    shown(info, "CFBundleVersion") +
                                    "), every 86400 s, automatic yes"));
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}

} // namespace
} // namespace tolvix::testing
