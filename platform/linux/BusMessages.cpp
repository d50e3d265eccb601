/*
 * Reads the bodies of received bus messages with their types checked. Each reader first compares
 * the body's whole signature with the one it expects, so a message with an extra argument or
 * another type is refused before sd_bus_message_read runs, and strings are copied out into
 * std::string.
 */
#include "platform/linux/BusMessages.h"

#include <string_view>

namespace platform::linux_backend {

namespace {

// Whether the message's body has exactly `signature`.
bool hasSignature(sd_bus_message* message, std::string_view signature) {
    // Passing true asks for the signature of the complete body, so a "usu" body never passes for
    // "us".
    const char* actual = sd_bus_message_get_signature(message, true);
    return actual && std::string_view(actual) == signature;
}

} // namespace

std::optional<IdAndText> readIdAndText(sd_bus_message* message) {
    std::uint32_t id = 0;
    const char* text = nullptr;
    if (!hasSignature(message, "us") || sd_bus_message_read(message, "us", &id, &text) < 0 || !text)
        return std::nullopt;
    return IdAndText{id, text};
}

std::optional<std::uint32_t> readClosedId(sd_bus_message* message) {
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (!hasSignature(message, "uu") || sd_bus_message_read(message, "uu", &id, &reason) < 0)
        return std::nullopt;
    return id;
}

NotifyReply readNotifyReply(sd_bus_message* message) {
    std::uint32_t id = 0;
    if (hasSignature(message, "u") && sd_bus_message_read(message, "u", &id) >= 0)
        return {id, {}};
    // With no readable id, the problem names the signature actually received, or "no value" when
    // the body is empty or has no signature.
    const char* signature = sd_bus_message_get_signature(message, true);
    return {std::nullopt, std::string("unexpected reply to Notify: want u, got ") +
                              (signature && *signature ? signature : "no value")};
}

std::optional<std::string> readString(sd_bus_message* message) {
    const char* text = nullptr;
    if (!hasSignature(message, "s") || sd_bus_message_read(message, "s", &text) < 0 || !text)
        return std::nullopt;
    return std::string(text);
}

} // namespace platform::linux_backend
