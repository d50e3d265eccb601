// The road of one update, seen from outside: a newer build in the feed
// becomes one notification (or one log line saying why not), and a click on
// it starts the host executable with "tolvix-updates:check".
#include "tests/e2e/FileReads.h"
#include "tests/e2e/ProgramHarness.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;

constexpr const char* Skipped =
    "TolvixUpdateChecker: build 246 was skipped in the app; not announced";
constexpr const char* Notified = "NOTIFY ";

TEST(UpdateRoadTest, NewerBuildIsAnnouncedOnce) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    ASSERT_TRUE(service->waitForLine(Notified, LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);

    EXPECT_EQ(checker.countLines(Announced), 1u) << harness.transcript();
    ASSERT_EQ(service->countLines(Notified), 1u) << harness.transcript();
    EXPECT_EQ(service->countLines("app=Tolvix Updates summary=Tolvix 2.2 is available body=Open "
                                  "this to see what's new and install it. sound="),
              1u)
        << harness.transcript();
    EXPECT_EQ(service->countLines("sound=-"), 0u) << "no sound was asked for\n"
                                                  << harness.transcript();
    EXPECT_TRUE(checker.running());
}

// "updates.skippedBuild" in the shared preferences names the found build: it
// is logged, and nothing reaches the notification service. Which values count
// as that build is the unit tier's table.
TEST(UpdateRoadTest, TheSkippedBuildIsNotAnnounced) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    harness.writePreferences({{"updates.skippedBuild", PropertyList("246")}});
    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker();

    ASSERT_TRUE(checker.waitForLine(Skipped, LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_EQ(checker.countLines(Skipped), 1u) << harness.transcript();
    EXPECT_EQ(checker.countLines(Announced), 0u) << harness.transcript();
    EXPECT_EQ(service->countLines(Notified), 0u) << harness.transcript();
}

TEST(HostProcessTest, NoCheckWhileTheHostApplicationRuns) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    // A copy of a real executable, running from another bundle that carries
    // the host's identifier.
    auto runningInfo = harness.defaultHostInfo();
    runningInfo.erase("UpkeepFeedURL");
    const fs::path runningBundle = harness.root() / "Running" / "Tolvix.app";
    fs::path sleep = fs::canonical("/bin/sleep");
    fs::path fakeHost = makeBundleWithExecutable(runningBundle, runningInfo, sleep, "Tolvix");
    ChildProcess& host = harness.startHelper({fakeHost.string(), "600"});
    // The check gate finds the running host by its bundle's Info.plist; a check
    // that goes through reads the feed.
    FileReads gateLooked(runningBundle / "Contents" / "Info.plist");
    FileReads feedRead(harness.feedFile());

    ChildProcess* service = harness.startNotificationService();
    ASSERT_TRUE(service);
    ChildProcess& checker = harness.startChecker();
    ASSERT_TRUE(checker.waitForLine(startUpLine(harness), LongWait)) << harness.transcript();
    // The first check is due five seconds after the start: the gate looks
    // at the running host and refuses it, so the feed stays unread.
    ASSERT_TRUE(gateLooked.waitFor(1, LongWait)) << "the check gate never found the host\n"
                                                 << harness.transcript();
    EXPECT_FALSE(feedRead.waitFor(1, QuietWait)) << "a check went through while the host ran\n"
                                                 << harness.transcript();
    ASSERT_TRUE(host.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines(Announced), 0u) << harness.transcript();
    EXPECT_EQ(service->countLines(Notified), 0u) << harness.transcript();

    // Once the host has quit, a check goes through: a changed interval makes
    // the engine reschedule, and the skipped check counts as none made.
    host.stop();
    harness.writePreferences({{"updates.checkInterval", 7200}});
    ASSERT_TRUE(harness.postCheckIntervalChanged());
    EXPECT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    EXPECT_TRUE(service->waitForLine(Notified, LongWait)) << harness.transcript();
}

// Notifications that cannot be shown: one log line that says why, and the
// checker carries on.
struct DeliveryCase {
    const char* name;
    bool sessionBus;
    std::optional<std::vector<std::string>> service; // options; nullopt: no service
    const char* expected;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

const DeliveryCase deliveryCases[] = {
    {"NoNotificationService", true, std::nullopt,
     "TolvixUpdateChecker: 2.2 found, but notifications are not allowed ("},
    {"NoSessionBus", false, std::nullopt,
     "TolvixUpdateChecker: 2.2 found, but notifications are not allowed ("},
    {"ServiceRefuses", true, std::vector<std::string>{"--refuse"},
     "TolvixUpdateChecker: notification failed: "},
    {"ServiceVanishesDuringTheCall", true, std::vector<std::string>{"--exit-after", "1"},
     "TolvixUpdateChecker: notification failed: "},
};

class DeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryTest, UndeliverableNotificationIsLoggedOnce) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness;
    if (GetParam().service) {
        ASSERT_TRUE(harness.startNotificationService(*GetParam().service));
    }
    ChildProcess& checker =
        harness.startChecker({.arguments = {}, .sessionBus = GetParam().sessionBus});
    ASSERT_TRUE(checker.waitForLine(GetParam().expected, LongWait)) << harness.transcript();
    std::this_thread::sleep_for(QuietWait);
    EXPECT_TRUE(checker.running()) << harness.transcript();
    EXPECT_EQ(checker.countLines(GetParam().expected), 1u) << harness.transcript();
    EXPECT_EQ(checker.countLines(Announced), 0u) << harness.transcript();

    // The line says why: a reason follows the colon, or stands in brackets.
    for (const auto& line : checker.lines()) {
        auto at = line.find(GetParam().expected);
        if (at == std::string::npos)
            continue;
        std::string reason = line.substr(at + std::string(GetParam().expected).size());
        EXPECT_FALSE(reason.empty() || reason == ")") << line;
        if (std::string(GetParam().expected).ends_with("(")) {
            EXPECT_TRUE(reason.ends_with(")")) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, DeliveryTest, ::testing::ValuesIn(deliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A click on the notification: the host executable is started with the one
// argument "tolvix-updates:check", wherever the host lies, and with the
// click's activation token, or none; never the one the checker itself was
// started with.
struct ClickCase {
    const char* name;
    const char* applicationsFolder;
    std::vector<std::string> serviceOptions;
    const char* hostEnvironment;
};

void PrintTo(const ClickCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* NoToken = "XDG_ACTIVATION_TOKEN unset\tDESKTOP_STARTUP_ID unset";

const ClickCase clickCases[] = {
    {"PlainPath", "Applications", {}, NoToken},
    {"PathWithSpacesQuotesAndDollars",
     "My Apps 'single' \"double\" $HOME $(false) `x` ; & *",
     {},
     NoToken},
    // The service sends the click's activation token first, as desktops do.
    {"ClickWithAToken",
     "Applications",
     {"--activation-token", "click-7"},
     "XDG_ACTIVATION_TOKEN=click-7\tDESKTOP_STARTUP_ID=click-7"},
};

class HostProcessClickTest : public ::testing::TestWithParam<ClickCase> {};

TEST_P(HostProcessClickTest, ClickOpensTheHostWithTheCheckURL) {
    TOLVIX_REQUIRE_PRIVATE_BUS();
    ProgramHarness harness({.applicationsFolder = GetParam().applicationsFolder});
    std::vector<std::string> serviceOptions = {"--click-after", "200"};
    serviceOptions.insert(serviceOptions.end(), GetParam().serviceOptions.begin(),
                          GetParam().serviceOptions.end());
    ChildProcess* service = harness.startNotificationService(serviceOptions);
    ASSERT_TRUE(service);
    // A token of the checker's own start, long used up.
    ChildProcess& checker = harness.startChecker(
        {}, {{"XDG_ACTIVATION_TOKEN", "login-1"}, {"DESKTOP_STARTUP_ID", "login-1"}});
    ASSERT_TRUE(checker.waitForLine(Announced, LongWait)) << harness.transcript();
    ASSERT_TRUE(eventually([&] { return !harness.hostRecord().empty(); }))
        << "the host executable was not started\n"
        << harness.transcript();
    std::this_thread::sleep_for(1s); // a second start would show by now
    EXPECT_EQ(harness.hostRecord(), std::vector<std::string>{"tolvix-updates:check"});
    EXPECT_EQ(harness.hostEnvironmentRecord(),
              std::vector<std::string>{GetParam().hostEnvironment});
    EXPECT_EQ(checker.countLines("could not open the app"), 0u) << harness.transcript();
    EXPECT_TRUE(checker.running()) << harness.transcript();
}

INSTANTIATE_TEST_SUITE_P(E2E, HostProcessClickTest, ::testing::ValuesIn(clickCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tolvix::e2e
