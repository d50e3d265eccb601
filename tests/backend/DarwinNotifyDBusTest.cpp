// Darwin notifications as a session-bus signal: a post reaches the observers
// of that name only, in this program and from the documented dbus-send
// command, and posts of other names do not even reach the process. Without a
// bus, and with a bus that ends and comes back: SessionBusTest.
#include "platform/linux/LinuxServices.h"

#include "tests/backend/BusTestSupport.h"
#include "tests/backend/LinuxLoopFixture.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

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

// Another program's connection, which posts `names` in this order; one
// sender, so the bus delivers them in that order.
void postFromAnotherProgram(const std::vector<std::string>& names) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    for (const std::string& name : names)
        EXPECT_GE(sd_bus_emit_signal(bus, "/com/brevant/DarwinNotify", "com.brevant.DarwinNotify",
                                     "Post", "s", name.c_str()),
                  0);
    EXPECT_GE(sd_bus_flush(bus), 0);
    sd_bus_flush_close_unref(bus);
}

int countPost(sd_bus_message* message, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_signal(message, "com.brevant.DarwinNotify", "Post"))
        ++*static_cast<int*>(userdata);
    return 0; // handled as usual
}

TEST_F(DarwinNotifyDBusTest, PostsOfOtherNamesNeverReachTheProcess) {
    auto bus = SessionBus::open(environment->loop());
    auto center = makeDarwinNotifyCenterDBus(bus);
    Recorder observer{"observer", &deliveries, [&] { stop(); }};
    center->addObserver(&observer, record, IntervalChanged, nullptr,
                        NotificationSuspensionBehavior::DeliverImmediately);
    // Every Post message that arrives on the connection, whatever becomes of it.
    int arrived = 0;
    sd_bus_slot* filter = nullptr;
    ASSERT_GE(sd_bus_add_filter(bus->bus(), &filter, countPost, &arrived), 0);
    platform::linux_backend::SlotPtr filterSlot(filter);

    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
        names.push_back("com.example.unrelated." + std::to_string(i));
    names.push_back(IntervalChanged);
    ASSERT_TRUE(runLoop([&] { postFromAnotherProgram(names); }));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(arrived, 1) << "posts of other names woke the process";
}

TEST_F(DarwinNotifyDBusTest, NamesThatCannotBeFilteredOnAreStillDelivered) {
    // Quotes and backslashes have no common quoting in a match rule, and a
    // very long name would make the rule too long for the bus.
    const std::string names[] = {"it's.checkIntervalChanged", "back\\slash.checkIntervalChanged",
                                 std::string(600, 'n')};
    auto center = makeDarwinNotifyCenterDBus(SessionBus::open(environment->loop()));
    std::vector<Recorder> recorders;
    recorders.reserve(std::size(names));
    for (const std::string& name : names) {
        recorders.push_back(Recorder{name, &deliveries, nullptr});
        center->addObserver(&recorders.back(), record, name, nullptr,
                            NotificationSuspensionBehavior::DeliverImmediately);
    }
    recorders.back().onDelivery = [&] { stop(); };
    ASSERT_TRUE(runLoop([&] {
        postFromAnotherProgram({"com.example.unrelated", names[0], names[1], names[2]});
    }));
    ASSERT_EQ(deliveries.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(deliveries[i].name, names[i]);
}

} // namespace
