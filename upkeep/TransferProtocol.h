// What the engine and its transfer worker say to each other.
//
// The engine starts the worker (upkeep/transfer/) with the limits and the URL
// on its command line:
//
//   upkeep-transfer --connect-timeout-ms=N --total-timeout-ms=N
//                   --low-speed-limit=N --low-speed-time-s=N --max-bytes=N
//                   --max-redirects=N -- URL
//
// The worker answers with one frame on its standard output and exits 0:
//
//   "upkeep-transfer/1 <outcome> <status> <reason length> <body length>\n"
//   followed by the reason and the body, exactly as long as announced.
//
// outcome is "body" (the transfer succeeded; the body is the feed), "status"
// (the server answered with an HTTP status other than 2xx), "too-large" (the
// feed is over the size cap) or "failed" (the reason, in libcurl's words,
// says why). status is the HTTP status, 0 when there was none.
//
// Both sides are in this file so that they cannot drift apart; it uses
// nothing but the standard library, since the worker links nothing else.
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upkeep {

struct TransferLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{30'000};
    // A transfer slower than lowSpeedBytesPerSecond for lowSpeedTime is given up.
    long lowSpeedBytesPerSecond = 1;
    std::chrono::seconds lowSpeedTime{20};
    std::size_t maxBytes = 1024 * 1024;
    long maxRedirects = 5;

    bool operator==(const TransferLimits&) const = default;
};

struct TransferOutcome {
    enum class Kind { Body, HTTPStatus, TooLarge, Failed };
    Kind kind = Kind::Failed;
    long status = 0;
    std::string reason;
    std::string body;

    bool operator==(const TransferOutcome&) const = default;
};

// The longest reason a frame carries; a longer one is cut by the worker.
inline constexpr std::size_t MaxTransferReasonBytes = 512;

// The worker's command line after its name.
std::vector<std::string> transferArguments(std::string_view url, const TransferLimits& limits);

struct TransferRequest {
    std::string url;
    TransferLimits limits;
};
// Reads a command line made by transferArguments (after the program's name);
// nullopt when it is anything else.
std::optional<TransferRequest>
parseTransferArguments(const std::vector<std::string_view>& arguments);

// The frame for `outcome` (its reason cut to MaxTransferReasonBytes).
std::string encodeTransferFrame(const TransferOutcome& outcome);
// The outcome a frame carries; nullopt when `bytes` is not exactly one
// well-formed frame or its body is over `maxBytes`.
std::optional<TransferOutcome> decodeTransferFrame(std::string_view bytes, std::size_t maxBytes);
// The most a well-formed frame for a cap of `maxBytes` can hold.
std::size_t maxTransferFrameBytes(std::size_t maxBytes);

} // namespace upkeep
