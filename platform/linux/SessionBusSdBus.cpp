// The user's session bus: a private sd-bus connection attached to the loop,
// made again whenever it closes or could not be made.
//
// A private connection (not the thread's default one) so that its lifetime is
// exactly that of the SessionBus object: the destructor flushes what is still
// queued and closes it.
//
// A closed connection is noticed by the local Disconnected signal that sd-bus
// delivers after it has failed every call in flight; only then is it
// replaced, so that each of those calls gets its error exactly once.
#include "platform/linux/LinuxServices.h"

#include "platform/Log.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::linux_backend {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds FirstRetryDelay = 1s;
constexpr std::chrono::seconds LongestRetryDelay = 30s;
// How late a retry may come: lets the loop combine it with other wake-ups.
constexpr std::uint64_t RetryAccuracyUsec = 100'000;

constexpr const char* LocalPath = "/org/freedesktop/DBus/Local";
constexpr const char* LocalInterface = "org.freedesktop.DBus.Local";

// Says why there is no session bus, naming the address we were given (or
// that there was none): the usual cause is a session without a bus.
std::string noBusDescription(int error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string where = address && *address ? std::string("DBUS_SESSION_BUS_ADDRESS=") + address
                                            : std::string("DBUS_SESSION_BUS_ADDRESS unset");
    if (error == ENOMEDIUM)
        return "no session bus: no bus address (" + where + ", XDG_RUNTIME_DIR unset)";
    return std::string("no session bus: ") + std::strerror(error) + " (" + where + ")";
}

} // namespace

std::shared_ptr<SessionBus> SessionBus::open(sd_event* loop) {
    std::shared_ptr<SessionBus> session(new SessionBus(loop));
    session->retryDelay_ = FirstRetryDelay;
    session->connect();
    return session;
}

SessionBus::~SessionBus() = default;

sd_bus* SessionBus::bus() {
    if (bus_ && sd_bus_is_open(bus_.get()) > 0)
        return bus_.get();
    if (bus_ && !closed_)
        return nullptr; // closing: its calls in flight are still being failed
    return connect() ? bus_.get() : nullptr;
}

SessionBus::ConnectionWatch SessionBus::watchConnections(std::function<void()> connected) {
    auto watch = std::make_shared<const std::function<void()>>(std::move(connected));
    watchers_.push_back(watch);
    return watch;
}

bool SessionBus::connect() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
        lost(Error::posix(-r, noBusDescription(-r)));
        return false;
    }
    BusPtr bus(raw);
    sd_bus_slot* slot = nullptr;
    r = sd_bus_attach_event(bus.get(), loop_, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0)
        r = sd_bus_match_signal(bus.get(), &slot, "org.freedesktop.DBus.Local", LocalPath,
                                LocalInterface, "Disconnected", onDisconnected, this);
    if (r < 0) {
        lost(Error::posix(-r, std::string("could not attach the session bus to the loop: ") +
                                  std::strerror(-r)));
        return false;
    }

    // The connection that closed goes now; its slots held by users go when
    // they hear of the new one.
    disconnected_.reset();
    bus_ = std::move(bus);
    disconnected_.reset(slot);
    closed_ = false;
    error_.reset();
    retryDelay_ = FirstRetryDelay;
    if (retry_)
        sd_event_source_set_enabled(retry_.get(), SD_EVENT_OFF);
    if (logged_) {
        logged_ = false;
        platform::log("TolvixUpdateChecker: connected to the session bus");
    }

    // A watcher may register another one or let its own go while it runs:
    // walk a copy, and skip those gone by their turn.
    std::erase_if(watchers_, [](const auto& watcher) { return watcher.expired(); });
    const auto watchers = watchers_;
    for (const auto& watcher : watchers)
        if (auto connected = watcher.lock())
            (*connected)();
    return true;
}

void SessionBus::lost(Error reason) {
    if (!logged_) {
        logged_ = true;
        platform::log("TolvixUpdateChecker: %@; will keep trying to connect",
                      reason.localizedDescription());
    }
    error_ = std::move(reason);
    scheduleRetry();
}

void SessionBus::scheduleRetry() {
    if (!retry_) {
        sd_event_source* source = nullptr;
        if (sd_event_add_time_relative(loop_, &source, CLOCK_MONOTONIC, 0, RetryAccuracyUsec,
                                       onRetry, this) < 0)
            return; // connected again at the next need only
        retry_.reset(source);
        sd_event_source_set_description(source, "session-bus-retry");
    } else {
        int enabled = SD_EVENT_OFF;
        if (sd_event_source_get_enabled(retry_.get(), &enabled) >= 0 && enabled != SD_EVENT_OFF)
            return; // already due
    }
    std::uint64_t now = 0;
    sd_event_now(loop_, CLOCK_MONOTONIC, &now);
    sd_event_source_set_time(retry_.get(), now + std::chrono::microseconds(retryDelay_).count());
    sd_event_source_set_enabled(retry_.get(), SD_EVENT_ONESHOT);
}

int SessionBus::onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto& session = *static_cast<SessionBus*>(userdata);
    session.closed_ = true;
    session.lost(Error::posix(ENOTCONN, "lost the session bus connection"));
    return 0;
}

int SessionBus::onRetry(sd_event_source*, std::uint64_t, void* userdata) {
    auto& session = *static_cast<SessionBus*>(userdata);
    // Grown first, so that a failed attempt sets the next retry further off.
    session.retryDelay_ = std::min(session.retryDelay_ * 2, LongestRetryDelay);
    if (!session.bus())
        session.scheduleRetry();
    return 0;
}

} // namespace platform::linux_backend
