/*
 * Builds and checks both halves of the exchange between engine and helper. transferArguments and
 * parseTransferArguments carry the limits and URL through a fixed eight-entry command line;
 * encodeTransferFrame and decodeTransferFrame carry the outcome through one frame. Decoding
 * refuses anything not laid out exactly as encoding writes it, with every number bounded, so an
 * answer is either taken whole or refused.
 */
#include "upkeep/TransferProtocol.h"

#include <charconv>
#include <cstdint>

namespace upkeep {

namespace {

constexpr std::string_view Magic = "upkeep-transfer/1";
// The header line at its longest: the magic, the longest outcome name and
// three numbers of at most 20 digits, with their separators.
constexpr std::size_t MaxHeaderBytes = 17 + 1 + 9 + 3 * (1 + 20) + 1;

struct OutcomeName {
    TransferOutcome::Kind kind;
    std::string_view name;
};
constexpr OutcomeName OutcomeNames[] = {
    {TransferOutcome::Kind::Body, "body"},
    {TransferOutcome::Kind::HTTPStatus, "status"},
    {TransferOutcome::Kind::TooLarge, "too-large"},
    {TransferOutcome::Kind::Failed, "failed"},
};

// A decimal number with no sign, no leading zeros (but "0") and no other
// characters, within `max`.
template <typename Integer>
std::optional<Integer> parseNumber(std::string_view text, Integer max) {
    // "0" and "250" pass; "", "+1", "-1" and "007" fail here. from_chars then rejects overflow of
    // Integer, and the end check rejects trailing characters.
    if (text.empty() || text[0] < '0' || text[0] > '9' || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// The next field of `text` up to `separator`, removed from `text` with it.
std::optional<std::string_view> takeField(std::string_view& text, char separator) {
    const auto end = text.find(separator);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end + 1);
    return field;
}

template <typename Integer>
std::optional<Integer> optionValue(std::string_view argument, std::string_view name, Integer max) {
    // The argument must be the name, '=', and a number: "--max-bytes=5" passes, "--max-bytes",
    // "--max-bytes5" and "--max-bytesX=5" do not.
    if (!argument.starts_with(name) || argument.size() <= name.size() ||
        argument[name.size()] != '=')
        return std::nullopt;
    return parseNumber<Integer>(argument.substr(name.size() + 1), max);
}

} // namespace

std::vector<std::string> transferArguments(std::string_view url, const TransferLimits& limits) {
    // Exactly eight entries; "--" keeps a URL starting with '-' from reading as an option, and
    // parseTransferArguments relies on this order.
    return {
        "--connect-timeout-ms=" + std::to_string(limits.connectTimeout.count()),
        "--total-timeout-ms=" + std::to_string(limits.totalTimeout.count()),
        "--low-speed-limit=" + std::to_string(limits.lowSpeedBytesPerSecond),
        "--low-speed-time-s=" + std::to_string(limits.lowSpeedTime.count()),
        "--max-bytes=" + std::to_string(limits.maxBytes),
        "--max-redirects=" + std::to_string(limits.maxRedirects),
        "--",
        std::string(url),
    };
}

std::optional<TransferRequest>
parseTransferArguments(const std::vector<std::string_view>& arguments) {
    // Each option is accepted only at the position transferArguments puts it, and the URL must not
    // be empty.
    if (arguments.size() != 8 || arguments[6] != "--" || arguments[7].empty())
        return std::nullopt;
    // Limits a day long or a gigabyte large are no limits any more.
    constexpr std::int64_t Day = 86'400'000;
    constexpr std::size_t GiB = std::size_t{1} << 30;
    const auto connect = optionValue<std::int64_t>(arguments[0], "--connect-timeout-ms", Day);
    const auto total = optionValue<std::int64_t>(arguments[1], "--total-timeout-ms", Day);
    const auto lowSpeed = optionValue<long>(arguments[2], "--low-speed-limit", 1L << 30);
    const auto lowSpeedTime = optionValue<std::int64_t>(arguments[3], "--low-speed-time-s", 86'400);
    const auto maxBytes = optionValue<std::size_t>(arguments[4], "--max-bytes", GiB);
    const auto redirects = optionValue<long>(arguments[5], "--max-redirects", 100);
    // Any missing, malformed or over-limit option refuses the whole command line, e.g.
    // --max-redirects=101 or --max-bytes=2147483648.
    if (!connect || !total || !lowSpeed || !lowSpeedTime || !maxBytes || !redirects)
        return std::nullopt;
    TransferRequest request;
    request.url = std::string(arguments[7]);
    request.limits.connectTimeout = std::chrono::milliseconds(*connect);
    request.limits.totalTimeout = std::chrono::milliseconds(*total);
    request.limits.lowSpeedBytesPerSecond = *lowSpeed;
    request.limits.lowSpeedTime = std::chrono::seconds(*lowSpeedTime);
    request.limits.maxBytes = *maxBytes;
    request.limits.maxRedirects = *redirects;
    return request;
}

std::string encodeTransferFrame(const TransferOutcome& outcome) {
    // An unknown kind falls back to "failed"; the names are distinct, so at most one candidate
    // matches.
    std::string_view name = "failed";
    for (const auto& candidate : OutcomeNames)
        if (candidate.kind == outcome.kind)
            name = candidate.name;
    const std::string_view reason =
        std::string_view(outcome.reason).substr(0, MaxTransferReasonBytes);
    std::string frame(Magic);
    frame += ' ';
    frame += name;
    // A negative status is written as 0, since the decoder takes only unsigned numbers up to 999.
    frame += ' ' + std::to_string(outcome.status < 0 ? 0 : outcome.status);
    frame += ' ' + std::to_string(reason.size());
    frame += ' ' + std::to_string(outcome.body.size());
    frame += '\n';
    frame += reason;
    frame += outcome.body;
    return frame;
}

std::optional<TransferOutcome> decodeTransferFrame(std::string_view bytes, std::size_t maxBytes) {
    // Only the first MaxHeaderBytes bytes are searched for the newline, bounding the scan whatever
    // the output size.
    std::string_view header = bytes.substr(0, MaxHeaderBytes);
    const auto lineEnd = header.find('\n');
    if (lineEnd == std::string_view::npos)
        return std::nullopt;
    header = header.substr(0, lineEnd + 1);
    std::string_view payload = bytes.substr(lineEnd + 1);

    const auto magic = takeField(header, ' ');
    const auto name = takeField(header, ' ');
    const auto statusText = takeField(header, ' ');
    const auto reasonText = takeField(header, ' ');
    // The last field runs to the newline, so extra spaces land in it and fail parseNumber, e.g.
    // "... 0 5 x\n".
    const auto bodyText = takeField(header, '\n');
    if (!magic || *magic != Magic || !name || !statusText || !reasonText || !bodyText)
        return std::nullopt;

    TransferOutcome outcome;
    bool known = false;
    for (const auto& candidate : OutcomeNames) {
        if (candidate.name == *name) {
            outcome.kind = candidate.kind;
            known = true;
        }
    }
    const auto status = parseNumber<long>(*statusText, 999);
    const auto reasonLength = parseNumber<std::size_t>(*reasonText, MaxTransferReasonBytes);
    const auto bodyLength = parseNumber<std::size_t>(*bodyText, maxBytes);
    // Example: "upkeep-transfer/1 body 0 0 5\nhello" decodes to a Body outcome with body "hello";
    // one payload byte more or fewer refuses it.
    if (!known || !status || !reasonLength || !bodyLength ||
        payload.size() != *reasonLength + *bodyLength)
        return std::nullopt;
    outcome.status = *status;
    outcome.reason = std::string(payload.substr(0, *reasonLength));
    outcome.body = std::string(payload.substr(*reasonLength));
    return outcome;
}

std::size_t maxTransferFrameBytes(std::size_t maxBytes) {
    // With the default 1 MiB cap: 91 + 512 + 1,048,576 = 1,049,179 bytes.
    return MaxHeaderBytes + MaxTransferReasonBytes + maxBytes;
}

} // namespace upkeep
