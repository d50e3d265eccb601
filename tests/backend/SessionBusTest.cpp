// The session bus that ends and comes back, and the bus that is not there at
// first: the connection is made again on its own, and the notification center
// and the Darwin notifications work on the new one as they did on the old.
// Each case runs its own dbus-daemon, so that it can end it.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ScopedVariables.h"
#include "tests/support/SessionBusDaemon.h"

#include <gtest/gtest.h>

#include <systemd/sd-event.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::DarwinNotifyCenter;
using platform::Error;
using platform::NotificationSuspensionBehavior;
using platform::linux_backend::makeDarwinNotifyCenterDBus;
using platform::linux_backend::makeNotificationCenterDBus;
using platform::linux_backend::SessionBus;
using tolvix::testing::after;
using tolvix::testing::NotificationService;
using tolvix::testing::pollUntil;
using tolvix::testing::updateRequest;

const std::string IntervalChanged = "R4TM8WXQ2N.com.brevant.merrowlantern.checkIntervalChanged";

std::vector<std::string>* deliveredNames = nullptr;

void record(DarwinNotifyCenter*, void*, const std::string& name, const void*, const void*) {
    deliveredNames->push_back(name);
}

class SessionBusTest : public tolvix::testing::LinuxLoopTest {
  protected:
    SessionBusTest() { deliveredNames = &delivered; }
    ~SessionBusTest() override { deliveredNames = nullptr; }

    std::string logPath(const std::string& name) const {
        return (directory.path() / (name + ".log")).string();
    }

    // Posts the interval change from another program every 200 ms until an
    // observer has it (the match may be made again just after the post),
    // then runs `then`.
    void postUntilDelivered(std::function<void()> then) {
        const std::size_t before = delivered.size();
        auto post = [] {
            tolvix::testing::runProgram(
                {"/usr/bin/dbus-send", "--session", "--type=signal", "/com/brevant/DarwinNotify",
                 "com.brevant.DarwinNotify.Post", "string:" + IntervalChanged});
        };
        post();
        pollUntil(
            [this, before, post, last = environment->now()]() mutable {
                if (delivered.size() > before)
                    return true;
                if (environment->now() - last >= 200ms) {
                    post();
                    last = environment->now();
                }
                return false;
            },
            std::move(then));
    }

    tolvix::testing::TemporaryDirectory directory;
    tolvix::testing::SessionBusDaemon daemon{directory.path() / "bus"};
    tolvix::testing::ScopedVariables variables{{"DBUS_SESSION_BUS_ADDRESS", daemon.address()}};
    std::vector<std::string> delivered;
};

TEST_F(SessionBusTest, ABusThatEndsIsConnectedAgainAndEverythingWorksOnTheNewOne) {
    ASSERT_TRUE(daemon.start()) << daemon.transcript();
    std::optional<NotificationService> service(std::in_place, logPath("first"));
    ASSERT_TRUE(service->ready());
    auto bus = SessionBus::open(environment->loop());
    ASSERT_NE(bus->bus(), nullptr);
    auto center = makeNotificationCenterDBus(bus);
    auto darwin = makeDarwinNotifyCenterDBus(bus);
    darwin->addObserver(nullptr, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);

    std::vector<std::optional<Error>> added;
    int authorizationAnswers = 0;
    std::uint64_t iterationsWhileIdle = 0;
    ASSERT_TRUE(runLoop(
        [&] {
            center->addNotificationRequest(updateRequest("245"), [&](std::optional<Error> e) {
                added.push_back(e);
                // A call in flight when the bus ends is answered once.
                center->requestAuthorizationWithOptions(
                    6, [&](bool, std::optional<Error>) { ++authorizationAnswers; });
                daemon.kill();
                service.reset(); // it ended with its bus
                ASSERT_TRUE(daemon.start()) << daemon.transcript();
                service.emplace(logPath("second"));
                ASSERT_TRUE(service->ready());
                // Nothing here asks for the bus: it comes back on its own.
                postUntilDelivered([&] {
                    center->addNotificationRequest(
                        updateRequest("245"), [&](std::optional<Error> e) {
                            added.push_back(e);
                            // Connected and idle: nothing wakes the loop.
                            std::uint64_t start = 0;
                            sd_event_get_iteration(environment->loop(), &start);
                            after(2s, [&, start] {
                                std::uint64_t end = 0;
                                sd_event_get_iteration(environment->loop(), &end);
                                iterationsWhileIdle = end - start;
                                stop();
                            });
                        });
                });
            });
        },
        30s));

    EXPECT_EQ(authorizationAnswers, 1);
    ASSERT_EQ(added.size(), 2u);
    for (const auto& result : added)
        EXPECT_FALSE(result) << result->description();
    // The id the first service gave means nothing to the second.
    auto lines = service->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("NOTIFY id=1 replaces=0 ", 0), 0u) << lines[0];
    EXPECT_FALSE(delivered.empty());
    // The wait's own wake-ups (the main queue's wake and deadline) and none else.
    EXPECT_LE(iterationsWhileIdle, 2u);
}

TEST_F(SessionBusTest, ABusThatIsNotThereAtFirstIsConnectedWhenItAppears) {
    auto bus = SessionBus::open(environment->loop());
    ASSERT_EQ(bus->bus(), nullptr);
    ASSERT_TRUE(bus->error());
    EXPECT_EQ(bus->error()->localizedDescription(),
              "no session bus: No such file or directory (DBUS_SESSION_BUS_ADDRESS=" +
                  daemon.address() + ")");
    auto center = makeNotificationCenterDBus(bus);
    auto darwin = makeDarwinNotifyCenterDBus(bus);
    // Registered without a bus: kept for when there is one.
    darwin->addObserver(nullptr, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    darwin->postNotification(IntervalChanged); // nowhere to go: nothing happens

    std::optional<NotificationService> service;
    std::optional<bool> granted;
    ASSERT_TRUE(runLoop(
        [&] {
            after(300ms, [&] {
                ASSERT_TRUE(daemon.start()) << daemon.transcript();
                service.emplace(logPath("service"));
                ASSERT_TRUE(service->ready());
                // Asked for well before the first retry: the call itself connects.
                center->requestAuthorizationWithOptions(6, [&](bool g, std::optional<Error>) {
                    granted = g;
                    postUntilDelivered([&] { stop(); });
                });
            });
        },
        30s));
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.front(), IntervalChanged);
    EXPECT_EQ(granted, true);
}

} // namespace
