#include "fuzz/FuzzTargets.h"

#include "platform/linux/BusMessages.h"
#include "platform/linux/ExecutableBundle.h"
#include "platform/linux/SdBusPointers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tolvix::fuzzing {

namespace {

// Whatever a path names, its bundle lies on the path itself.
void checkBundleOf(std::string_view path) {
    auto bundle = platform::linux_backend::bundleOfExecutable(std::filesystem::path(path));
    if (bundle && !std::string_view(path).starts_with(bundle->native()))
        std::abort();
    (void)platform::linux_backend::bundleDirectoryFor(std::filesystem::path(path));
}

// A bus connection that is never used for traffic, only to make messages:
// sd-bus makes messages only on a bus that has been started, and one end of
// a socket pair is enough for that.
sd_bus* messageFactory() {
    static sd_bus* bus = [] {
        int fds[2];
        sd_bus* made = nullptr;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
            sd_bus_new(&made) < 0 || sd_bus_set_fd(made, fds[0], fds[0]) < 0 ||
            sd_bus_start(made) < 0)
            std::abort();
        return made;
    }();
    return bus;
}

// Takes bytes from the front of the input; zeros once it runs out.
struct Input {
    std::string_view rest;
    template <typename T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof value, rest.size());
        std::memcpy(&value, rest.data(), n);
        rest.remove_prefix(n);
        return value;
    }
    std::string takeText() {
        const std::size_t length = std::min<std::size_t>(take<std::uint8_t>(), rest.size());
        std::string text(rest.substr(0, length));
        rest.remove_prefix(length);
        return text;
    }
};

// Appends the values of `signature`, one basic type each, from the input.
// False when sd-bus refuses a value (a string that is not UTF-8, say): such a
// message is never delivered, so there is nothing to read.
bool appendValues(sd_bus_message* message, std::string_view signature, Input& input) {
    for (char type : signature) {
        int r = 0;
        switch (type) {
        case 'y': {
            const std::uint8_t value = input.take<std::uint8_t>();
            r = sd_bus_message_append_basic(message, 'y', &value);
            break;
        }
        case 'b': {
            const int value = input.take<std::uint8_t>() & 1;
            r = sd_bus_message_append_basic(message, 'b', &value);
            break;
        }
        case 'i':
        case 'u': {
            const std::uint32_t value = input.take<std::uint32_t>();
            r = sd_bus_message_append_basic(message, type, &value);
            break;
        }
        case 'x':
        case 't': {
            const std::uint64_t value = input.take<std::uint64_t>();
            r = sd_bus_message_append_basic(message, type, &value);
            break;
        }
        case 'd': {
            const double value = input.take<double>();
            r = sd_bus_message_append_basic(message, 'd', &value);
            break;
        }
        case 's':
        case 'o':
        case 'g': {
            const std::string text = input.takeText();
            r = sd_bus_message_append_basic(message, type, text.c_str());
            break;
        }
        default:
            return false;
        }
        if (r < 0)
            return false;
    }
    return true;
}

// Every reader must either take the message or refuse it, whatever it holds.
void readAll(sd_bus_message* message) {
    using namespace platform::linux_backend;
    for (int reader = 0; reader < 4; ++reader) {
        if (sd_bus_message_rewind(message, true) < 0)
            std::abort();
        switch (reader) {
        case 0:
            if (auto read = readIdAndText(message);
                read && read->text.find('\0') != std::string::npos)
                std::abort();
            break;
        case 1:
            (void)readClosedId(message);
            break;
        case 2: {
            const NotifyReply reply = readNotifyReply(message);
            if (!reply.id && reply.problem.empty())
                std::abort(); // no id always comes with what was wrong
            break;
        }
        case 3:
            (void)readString(message);
            break;
        }
    }
}

} // namespace

void busMessages(const std::uint8_t* data, std::size_t size) {
    Input input{std::string_view(reinterpret_cast<const char*>(data), size)};
    // A signature of up to eight basic types, from the first bytes.
    static constexpr std::string_view Types = "ybiuxtdsog";
    std::string signature;
    for (std::size_t n = input.take<std::uint8_t>() % 9; n > 0; --n)
        signature += Types[input.take<std::uint8_t>() % Types.size()];

    sd_bus* bus = messageFactory();
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus, &raw, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked") < 0)
        std::abort();
    platform::linux_backend::MessagePtr message(raw);
    if (!appendValues(message.get(), signature, input) ||
        sd_bus_message_seal(message.get(), 1, 0) < 0)
        return;
    readAll(message.get());
}

void procEntries(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto first = platform::linux_backend::firstCommandLineArgument(text)) {
        if (first->empty() || first->find('\0') != std::string_view::npos ||
            !text.starts_with(*first))
            std::abort();
        checkBundleOf(*first);
    }
    const std::string_view target = text.substr(0, text.find('\0'));
    if (auto kept = platform::linux_backend::withoutDeletedMark(target)) {
        if (!target.starts_with(*kept))
            std::abort();
        checkBundleOf(*kept);
    }
    checkBundleOf(target);
}

} // namespace tolvix::fuzzing
