// Darwin notifications as a broadcast signal on the session bus: interface
// com.brevant.DarwinNotify, member Post, path /com/brevant/DarwinNotify, one
// string argument, the notification's name. Anyone in the session can post
// one, e.g. with
//   dbus-send --session --type=signal /com/brevant/DarwinNotify
//       com.brevant.DarwinNotify.Post string:NAME
// (one command line).
//
// The match on the signal is made once, at the first observer, and is made
// synchronously so that it is live when addObserver returns: a post that
// follows the registration is never missed. Without a session bus nothing is
// registered or posted, and nothing is reported.
#include "platform/linux/LinuxServices.h"
#include "platform/linux/SdBusPointers.h"

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace platform::linux_backend {

namespace {

constexpr const char* SignalPath = "/com/brevant/DarwinNotify";
constexpr const char* SignalInterface = "com.brevant.DarwinNotify";
constexpr const char* SignalMember = "Post";

class DarwinNotifyCenterDBus final : public DarwinNotifyCenter {
  public:
    explicit DarwinNotifyCenterDBus(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}

    void addObserver(const void* observer, Callback callback, const std::string& name,
                     const void* object, NotificationSuspensionBehavior behavior) override {
        // Every delivery is immediate and carries no object: the signal has
        // nothing but the name.
        (void)object;
        (void)behavior;
        if (!bus() || !callback)
            return;
        if (!match_) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_match_signal(bus(), &slot, nullptr, SignalPath, SignalInterface,
                                    SignalMember, onPost, this) < 0)
                return; // tried again at the next registration
            match_.reset(slot);
        }
        observers_.push_back(Observer{observer, callback, name});
    }

    void postNotification(const std::string& name) override {
        if (!bus())
            return;
        sd_bus_emit_signal(bus(), SignalPath, SignalInterface, SignalMember, "s", name.c_str());
    }

  private:
    struct Observer {
        const void* observer;
        Callback callback;
        std::string name;
    };

    sd_bus* bus() const { return bus_ ? bus_->bus() : nullptr; }

    static int onPost(sd_bus_message* signal, void* userdata, sd_bus_error*) {
        auto& center = *static_cast<DarwinNotifyCenterDBus*>(userdata);
        const char* text = nullptr;
        if (sd_bus_message_read(signal, "s", &text) < 0 || !text)
            return 0;
        const std::string name = text;
        // An observer may register another one while it runs: walk a copy.
        std::vector<Observer> matching;
        for (const Observer& observer : center.observers_)
            if (observer.name == name)
                matching.push_back(observer);
        for (const Observer& observer : matching)
            observer.callback(&center, const_cast<void*>(observer.observer), name, nullptr,
                              nullptr);
        return 0;
    }

    // Declared first so that it goes last: the match lives on it.
    std::shared_ptr<SessionBus> bus_;
    SlotPtr match_;
    std::vector<Observer> observers_;
};

} // namespace

std::unique_ptr<DarwinNotifyCenter> makeDarwinNotifyCenterDBus(std::shared_ptr<SessionBus> bus) {
    return std::make_unique<DarwinNotifyCenterDBus>(std::move(bus));
}

} // namespace platform::linux_backend
