// Darwin notifications as a broadcast signal on the session bus: interface
// com.brevant.DarwinNotify, member Post, path /com/brevant/DarwinNotify, one
// string argument, the notification's name. Anyone in the session can post
// one, e.g. with
//   dbus-send --session --type=signal /com/brevant/DarwinNotify
//       com.brevant.DarwinNotify.Post string:NAME
// (one command line).
//
// Each observed name has a match of its own that filters on the signal's first
// argument (arg0), so that posts of other names never reach this process. The
// first match for a name is made synchronously, so that it is live when
// addObserver returns: a post that follows the registration is never missed.
// Observers registered while there is no session bus are kept, and every
// match is made again on each new connection of the bus. Nothing is reported
// when there is no bus: deliveries simply wait for one.
#include "platform/linux/BusMessages.h"
#include "platform/linux/LinuxServices.h"
#include "platform/linux/SdBusPointers.h"

#include <systemd/sd-bus.h>

#include <map>
#include <string>
#include <vector>

namespace platform::linux_backend {

namespace {

constexpr const char* SignalPath = "/com/brevant/DarwinNotify";
constexpr const char* SignalInterface = "com.brevant.DarwinNotify";
constexpr const char* SignalMember = "Post";

// The match rule for posts of `name`. A name that cannot stand in a quoted
// match value the same way for sd-bus and for the bus daemon (a quote or a
// backslash), or that would make the rule too long for the daemon, is
// matched without the filter; the delivery still compares names.
std::string matchRule(const std::string& name) {
    std::string rule = std::string("type='signal',path='") + SignalPath + "',interface='" +
                       SignalInterface + "',member='" + SignalMember + "'";
    constexpr std::size_t LongestFilteredName = 512; // the daemon takes rules up to 1024 bytes
    if (name.size() <= LongestFilteredName &&
        name.find_first_of(std::string("'\\\0", 3)) == std::string::npos)
        rule += ",arg0='" + name + "'";
    return rule;
}

class DarwinNotifyCenterDBus final : public DarwinNotifyCenter {
  public:
    explicit DarwinNotifyCenterDBus(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {
        if (bus_)
            connectionWatch_ = bus_->watchConnections([this] { matchAgain(); });
    }

    void addObserver(const void* observer, Callback callback, const std::string& name,
                     const void* object, NotificationSuspensionBehavior behavior) override {
        // Every delivery is immediate and carries no object: the signal has
        // nothing but the name.
        (void)object;
        (void)behavior;
        if (!callback)
            return;
        // Connecting first: a new connection matches the names observed so
        // far, and this one is matched below, synchronously.
        sd_bus* connection = bus();
        observers_.push_back(Observer{observer, callback, name});
        if (connection)
            match(connection, name, Synchronous::Yes);
    }

    void postNotification(const std::string& name) override {
        if (sd_bus* connection = bus())
            sd_bus_emit_signal(connection, SignalPath, SignalInterface, SignalMember, "s",
                               name.c_str());
    }

  private:
    struct Observer {
        const void* observer;
        Callback callback;
        std::string name;
    };
    enum class Synchronous { No, Yes };

    sd_bus* bus() const { return bus_ ? bus_->bus() : nullptr; }

    // Adds the match for `name` unless there is one. One that cannot be made
    // is tried again at the next registration of that name or the next
    // connection; one the bus refuses, at the next connection.
    void match(sd_bus* connection, const std::string& name, Synchronous synchronous) {
        std::string rule = matchRule(name);
        if (matches_.contains(rule))
            return;
        sd_bus_slot* slot = nullptr;
        int r = synchronous == Synchronous::Yes
                    ? sd_bus_add_match(connection, &slot, rule.c_str(), onPost, this)
                    : sd_bus_add_match_async(connection, &slot, rule.c_str(), onPost,
                                             onMatchInstalled, this);
        if (r >= 0)
            matches_.emplace(std::move(rule), SlotPtr(slot));
    }

    // A new connection: the matches of the old one went with it.
    void matchAgain() {
        matches_.clear();
        if (sd_bus* connection = bus())
            for (const Observer& observer : observers_)
                match(connection, observer.name, Synchronous::No);
    }

    static int onMatchInstalled(sd_bus_message*, void*, sd_bus_error*) {
        // A match the bus refused stays unused until the next connection;
        // keep the connection (the default would close it).
        return 0;
    }

    static int onPost(sd_bus_message* signal, void* userdata, sd_bus_error*) {
        auto& center = *static_cast<DarwinNotifyCenterDBus*>(userdata);
        const auto posted = readString(signal);
        if (!posted)
            return 0;
        const std::string& name = *posted;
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

    // Declared first so that it goes last: the matches live on it.
    std::shared_ptr<SessionBus> bus_;
    SessionBus::ConnectionWatch connectionWatch_;
    std::map<std::string, SlotPtr> matches_; // by match rule
    std::vector<Observer> observers_;
};

} // namespace

std::unique_ptr<DarwinNotifyCenter> makeDarwinNotifyCenterDBus(std::shared_ptr<SessionBus> bus) {
    return std::make_unique<DarwinNotifyCenterDBus>(std::move(bus));
}

} // namespace platform::linux_backend
