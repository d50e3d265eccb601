// A small freedesktop notification server for tests and the demo. It owns
// org.freedesktop.Notifications on the session bus and answers
// GetServerInformation, GetCapabilities, Notify and CloseNotification.
//
// Each Notify prints one line and flushes it:
//   NOTIFY id=<id> replaces=<replaces_id> app=<app> summary=<s> body=<b> sound=<sound-name or ->
// Ids count up from 1; a Notify with a non-zero replaces_id keeps that id.
//
// Options:
//   --click-after MS   MS milliseconds after each Notify, act as if the user
//                      clicked it: ActionInvoked(id, "default"), then
//                      NotificationClosed(id, 2)
//   --activation-token TOKEN
//                      send ActivationToken(id, TOKEN) before each click's
//                      ActionInvoked, as services that hand out activation
//                      tokens do
//   --notify-reply SIG answer Notify with values of the types in SIG (each of
//                      u, i, s; empty for no value) instead of the id alone,
//                      as a broken service would
//   --refuse           answer every Notify with an error
//   --exit-after N     on the N-th Notify, log it and quit without answering,
//                      as a service that vanishes in the middle of a call
//   --log FILE         also append the lines to FILE
// Quits cleanly on SIGTERM and SIGINT. Exit status 0, or 1 when the name is
// already taken or the bus cannot be reached.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* Name = "org.freedesktop.Notifications";
constexpr const char* Path = "/org/freedesktop/Notifications";
constexpr const char* Interface = "org.freedesktop.Notifications";

struct Options {
    long clickAfterMs = -1;
    const char* activationToken = nullptr;
    const char* notifyReply = nullptr;
    bool refuse = false;
    long exitAfter = 0;
    const char* logPath = nullptr;
};

struct Service {
    Options options;
    sd_bus* bus = nullptr;
    sd_event* loop = nullptr;
    FILE* log = nullptr;
    std::uint32_t nextId = 1;
    long notifyCount = 0;
};

void writeLine(Service& service, const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (service.log) {
        std::fputs(line.c_str(), service.log);
        std::fputc('\n', service.log);
        std::fflush(service.log);
    }
}

// Reads the hints a{sv}; returns the "sound-name" string hint, if any.
int readSoundName(sd_bus_message* m, std::string& sound) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0)
            return r;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0)
            return r;
        if (std::strcmp(key, "sound-name") == 0 && contents && std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0)
                return r;
            sound = value;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

Service* theService = nullptr;

// The notification id travels in the timer's userdata.
int onClick(sd_event_source* source, std::uint64_t, void* userdata) {
    auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(userdata));
    if (const char* token = theService->options.activationToken)
        sd_bus_emit_signal(theService->bus, Path, Interface, "ActivationToken", "us", id, token);
    sd_bus_emit_signal(theService->bus, Path, Interface, "ActionInvoked", "us", id, "default");
    sd_bus_emit_signal(theService->bus, Path, Interface, "NotificationClosed", "uu", id, 2u);
    sd_event_source_set_floating(source, 0);
    return 0;
}

// Answers `call` with one value per type letter of `types`: the id for u and
// i, its decimal text for s.
int replyWith(sd_bus_message* call, const char* types, std::uint32_t id) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    for (const char* type = types; r >= 0 && *type; ++type) {
        if (*type == 'u')
            r = sd_bus_message_append(reply, "u", id);
        else if (*type == 'i')
            r = sd_bus_message_append(reply, "i", static_cast<std::int32_t>(id));
        else if (*type == 's')
            r = sd_bus_message_append(reply, "s", std::to_string(id).c_str());
        else
            r = -EINVAL;
    }
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int notify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& service = *static_cast<Service*>(userdata);
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r >= 0)
        r = sd_bus_message_skip(m, "as");
    std::string sound;
    if (r >= 0)
        r = readSoundName(m, sound);
    std::int32_t timeout = 0;
    if (r >= 0)
        r = sd_bus_message_read(m, "i", &timeout);
    if (r < 0)
        return sd_bus_error_set_errnof(error, -r, "malformed Notify call");

    std::uint32_t id = replaces != 0 ? replaces : service.nextId++;
    writeLine(service, "NOTIFY id=" + std::to_string(id) + " replaces=" + std::to_string(replaces) +
                           " app=" + app + " summary=" + summary + " body=" + body +
                           " sound=" + (sound.empty() ? "-" : sound));

    if (service.options.exitAfter > 0 && ++service.notifyCount >= service.options.exitAfter) {
        // Vanish without answering: the caller's pending call fails.
        std::_Exit(0);
    }
    if (service.options.refuse)
        return sd_bus_reply_method_errorf(m, "org.freedesktop.Notifications.Error.Refused",
                                          "This service refuses notifications");
    if (service.options.clickAfterMs >= 0) {
        sd_event_source* source = nullptr;
        std::uint64_t delay = static_cast<std::uint64_t>(service.options.clickAfterMs) * 1000;
        if (sd_event_add_time_relative(service.loop, &source, CLOCK_MONOTONIC, delay, 1, onClick,
                                       reinterpret_cast<void*>(std::uintptr_t{id})) >= 0) {
            sd_event_source_set_floating(source, 1);
            sd_event_source_unref(source);
        }
    }
    if (service.options.notifyReply)
        return replyWith(m, service.options.notifyReply, id);
    return sd_bus_reply_method_return(m, "u", id);
}

// With --notify-reply, Notify is answered here, before the object table sees
// it: the table would hold the reply to the type it declares.
int notifyBeforeTheTable(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    if (!sd_bus_message_is_method_call(m, Interface, "Notify"))
        return 0;
    int r = notify(m, userdata, error);
    if (r < 0)
        sd_bus_reply_method_errno(m, r, error);
    return 1;
}

int closeNotification(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& service = *static_cast<Service*>(userdata);
    std::uint32_t id = 0;
    int r = sd_bus_message_read(m, "u", &id);
    if (r < 0)
        return r;
    sd_bus_emit_signal(service.bus, Path, Interface, "NotificationClosed", "uu", id, 3u);
    return sd_bus_reply_method_return(m, "");
}

int getCapabilities(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "as", 3, "actions", "body", "sound");
}

int getServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "tolvix-test-notifications", "Tolvix", "1.0",
                                      "1.2");
}

const sd_bus_vtable NotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", getServerInformation,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_SIGNAL("ActivationToken", "us", 0),
    SD_BUS_VTABLE_END};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--click-after" && hasValue)
            options.clickAfterMs = std::strtol(argv[++i], nullptr, 10);
        else if (option == "--activation-token" && hasValue)
            options.activationToken = argv[++i];
        else if (option == "--notify-reply" && hasValue)
            options.notifyReply = argv[++i];
        else if (option == "--refuse")
            options.refuse = true;
        else if (option == "--exit-after" && hasValue)
            options.exitAfter = std::strtol(argv[++i], nullptr, 10);
        else if (option == "--log" && hasValue)
            options.logPath = argv[++i];
        else
            return false;
    }
    return true;
}

int fail(const char* what, int r) {
    std::fprintf(stderr, "notification service: %s: %s\n", what, std::strerror(-r));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Service service;
    theService = &service;
    if (!parseOptions(argc, argv, service.options)) {
        std::fprintf(stderr,
                     "usage: %s [--click-after MS] [--activation-token TOKEN] "
                     "[--notify-reply SIG] [--refuse] [--exit-after N] [--log FILE]\n",
                     argv[0]);
        return 2;
    }
    if (service.options.logPath) {
        service.log = std::fopen(service.options.logPath, "a");
        if (!service.log) {
            std::perror(service.options.logPath);
            return 1;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    int r = sd_event_new(&service.loop);
    if (r < 0)
        return fail("event loop", r);
    sd_event_add_signal(service.loop, nullptr, SIGTERM, nullptr, nullptr);
    sd_event_add_signal(service.loop, nullptr, SIGINT, nullptr, nullptr);

    if ((r = sd_bus_open_user(&service.bus)) < 0)
        return fail("session bus", r);
    if ((r = sd_bus_add_object_vtable(service.bus, nullptr, Path, Interface, NotificationsVtable,
                                      &service)) < 0)
        return fail("object", r);
    if (service.options.notifyReply &&
        (r = sd_bus_add_filter(service.bus, nullptr, notifyBeforeTheTable, &service)) < 0)
        return fail("filter", r);
    if ((r = sd_bus_request_name(service.bus, Name, 0)) < 0)
        return fail(Name, r);
    if ((r = sd_bus_attach_event(service.bus, service.loop, SD_EVENT_PRIORITY_NORMAL)) < 0)
        return fail("attach", r);
    // When the bus goes (its session ended), so does the service.
    sd_bus_set_exit_on_disconnect(service.bus, 1);

    r = sd_event_loop(service.loop);

    sd_bus_release_name(service.bus, Name);
    sd_bus_flush_close_unref(service.bus);
    sd_event_unref(service.loop);
    if (service.log)
        std::fclose(service.log);
    return r < 0 ? fail("loop", r) : 0;
}
