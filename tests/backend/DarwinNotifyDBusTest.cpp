// Darwin notifications as a session-bus signal: a post reaches the observers
// of that name only, in this program and from the documented dbus-send
// command; without a bus nothing happens and nothing breaks.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::DarwinNotifyCenter;
using platform::NotificationSuspensionBehavior;
using platform::linux_backend::makeDarwinNotifyCenterDBus;
using platform::linux_backend::SessionBus;

const std::string IntervalChanged = "R4TM8WXQ2N.com.brevant.merrowlantern.checkIntervalChanged";

struct Delivery {
    DarwinNotifyCenter* center;
    std::string observer;
    std::string name;
    const void* object;
    const void* userInfo;
};

// Observers are plain functions; each observer value names its recorder.
struct Recorder {
    std::string label;
    std::vector<Delivery>* deliveries;
    std::function<void()> onDelivery;
};

void record(DarwinNotifyCenter* center, void* observer, const std::string& name, const void* object,
            const void* userInfo) {
    auto* recorder = static_cast<Recorder*>(observer);
    recorder->deliveries->push_back({center, recorder->label, name, object, userInfo});
    if (recorder->onDelivery)
        recorder->onDelivery();
}

class DarwinNotifyDBusTest : public tolvix::testing::LinuxLoopTest {
  protected:
    std::vector<Delivery> deliveries;
};

TEST_F(DarwinNotifyDBusTest, APostReachesEveryObserverOfThatNameOnly) {
    auto center = makeDarwinNotifyCenterDBus(SessionBus::open(environment->loop()));
    Recorder first{"first", &deliveries, nullptr};
    Recorder second{"second", &deliveries, nullptr};
    Recorder other{"other", &deliveries, nullptr};
    center->addObserver(&first, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    center->addObserver(&second, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    center->addObserver(&other, record, IntervalChanged + ".other", nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    second.onDelivery = [&] { tolvix::testing::after(100ms, [&] { stop(); }); };
    ASSERT_TRUE(runLoop([&] { center->postNotification(IntervalChanged); }));

    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].observer, "first");
    EXPECT_EQ(deliveries[1].observer, "second");
    for (const Delivery& delivery : deliveries) {
        EXPECT_EQ(delivery.center, center.get());
        EXPECT_EQ(delivery.name, IntervalChanged);
        EXPECT_EQ(delivery.object, nullptr);
        EXPECT_EQ(delivery.userInfo, nullptr);
    }
}

TEST_F(DarwinNotifyDBusTest, TheDocumentedDbusSendCommandReachesAnObserver) {
    auto center = makeDarwinNotifyCenterDBus(SessionBus::open(environment->loop()));
    Recorder observer{"observer", &deliveries, [&] { stop(); }};
    center->addObserver(&observer, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    // The match is live once addObserver has returned: a post from another
    // program right away is not missed.
    ASSERT_TRUE(runLoop([&] {
        EXPECT_EQ(tolvix::testing::runProgram(
                      {"/usr/bin/dbus-send", "--session", "--type=signal",
                       "/com/brevant/DarwinNotify", "com.brevant.DarwinNotify.Post",
                       "string:R4TM8WXQ2N.com.brevant.merrowlantern.checkIntervalChanged"}),
                  0);
    }));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].name, IntervalChanged);
}

TEST_F(DarwinNotifyDBusTest, WithoutASessionBusNothingIsRegisteredOrPosted) {
    std::shared_ptr<SessionBus> noBus;
    {
        const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string address = saved ? saved : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvix/bus", 1);
        noBus = SessionBus::open(environment->loop());
        if (saved)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ASSERT_EQ(noBus->bus(), nullptr);
    auto center = makeDarwinNotifyCenterDBus(noBus);
    Recorder observer{"observer", &deliveries, nullptr};
    center->addObserver(&observer, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    // A post on the real bus does not reach the center that has none.
    auto poster = makeDarwinNotifyCenterDBus(SessionBus::open(environment->loop()));
    ASSERT_TRUE(runLoop([&] {
        center->postNotification(IntervalChanged);
        poster->postNotification(IntervalChanged);
        tolvix::testing::after(200ms, [&] { stop(); });
    }));
    EXPECT_TRUE(deliveries.empty());
}

} // namespace
