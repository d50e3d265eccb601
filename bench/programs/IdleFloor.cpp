// The floor the checker's idle figures are held against: the least a program
// of its kind can be. An sd-event loop, a private session-bus connection
// attached to it with one signal match, a C++ program linked with libstdc++,
// and one line on standard error once it is ready; then it waits, as the
// checker does between checks. The probe (bench/probe) starts both the same
// way and prints each of the checker's figures with its ratio to this one's.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int onSignal(sd_bus_message*, void*, sd_bus_error*) {
    return 0;
}

} // namespace

int main() {
    sd_event* loop = nullptr;
    sd_bus* bus = nullptr;
    if (sd_event_new(&loop) < 0 || sd_bus_open_user(&bus) < 0 ||
        sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL) < 0 ||
        sd_bus_match_signal(bus, nullptr, nullptr, "/com/brevant/DarwinNotify",
                            "com.brevant.DarwinNotify", "Post", onSignal, nullptr) < 0) {
        std::fputs("floor: no loop or no session bus\n", stderr);
        return 1;
    }
    const std::string line = "floor: ready\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
        return 1;
    return sd_event_loop(loop) < 0 ? 1 : 0;
}
