// The user's session bus: a private sd-bus connection attached to the loop.
//
// A private connection (not the thread's default one) so that its lifetime is
// exactly that of the SessionBus object: the destructor flushes what is still
// queued and closes it.
#include "platform/linux/LinuxServices.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::linux_backend {

namespace {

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
    std::shared_ptr<SessionBus> session(new SessionBus());
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        session->error_ = Error::posix(-r, noBusDescription(-r));
        return session;
    }
    r = sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        session->error_ = Error::posix(
            -r, std::string("could not attach the session bus to the loop: ") + std::strerror(-r));
        return session;
    }
    session->bus_.reset(bus);
    return session;
}

} // namespace platform::linux_backend
