// What the engine and its transfer worker say to each other: the command line
// and the answer frame, read back exactly, and anything else refused.
#include "upkeep/TransferProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using upkeep::TransferOutcome;

// Copies the owned strings into string_views for parseTransferArguments; the views point into
// arguments, which outlives the call.
std::optional<upkeep::TransferRequest> parse(const std::vector<std::string>& arguments) {
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    return upkeep::parseTransferArguments(views);
}

// Every limit is set away from its default, so a field lost between writing and reading shows in
// the comparison of the whole limits.
TEST(TransferProtocolTest, TheCommandLineCarriesTheURLAndEveryLimit) {
    upkeep::TransferLimits limits;
    limits.connectTimeout = 1500ms;
    limits.totalTimeout = 7s;
    limits.lowSpeedBytesPerSecond = 3;
    limits.lowSpeedTime = 9s;
    limits.maxBytes = 4096;
    limits.maxRedirects = 2;
    // A URL that looks like an option is still the URL: it comes after "--".
    const auto request = parse(upkeep::transferArguments("--https://x.test/f.json", limits));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "--https://x.test/f.json");
    EXPECT_EQ(request->limits, limits);
}

TEST(TransferProtocolTest, AnyOtherCommandLineIsRefused) {
    const auto good = upkeep::transferArguments("https://x.test/f.json", {});
    // with replaces one argument and without drops one; both start from a copy of a valid command
    // line.
    auto with = [&good](std::size_t index, std::string value) {
        auto arguments = good;
        arguments[index] = std::move(value);
        return arguments;
    };
    auto without = [&good](std::size_t index) {
        auto arguments = good;
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(index));
        return arguments;
    };
    auto extra = good;
    extra.push_back("https://other.test/");
    // Index 0 carries the connect timeout and index 4 the byte limit. Refused values: a sign, a
    // leading zero, trailing letters, an empty value, and 23 digits, more than any 64-bit integer
    // holds. A valid option at the wrong index is refused too, as are the last two arguments
    // removed or an extra one added.
    const std::vector<std::vector<std::string>> refused = {
        {},
        without(7),
        without(6),
        extra,
        with(0, "--connect-timeout-ms=-1"),
        with(0, "--connect-timeout-ms=010"),
        with(0, "--connect-timeout-ms=10x"),
        with(0, "--connect-timeout-ms="),
        with(1, "--connect-timeout-ms=10"), // in the wrong place
        with(4, "--max-bytes=99999999999999999999999"),
        with(7, ""),
    };
    for (const auto& arguments : refused) {
        // The joined line only labels a failure.
        std::string line;
        for (const auto& argument : arguments)
            line += argument + " ";
        EXPECT_FALSE(parse(arguments)) << line;
    }
}

TEST(TransferProtocolTest, EveryOutcomeReadsBackAsWritten) {
    // The third body holds a NUL and a newline and still reads back, since the frame announces its
    // length.
    const std::vector<TransferOutcome> outcomes = {
        {TransferOutcome::Kind::Body, 200, "", R"({"items":[]})"},
        {TransferOutcome::Kind::Body, 204, "", ""},
        {TransferOutcome::Kind::Body, 200, "", std::string("a\0b\nc", 5)},
        {TransferOutcome::Kind::HTTPStatus, 404, "", ""},
        {TransferOutcome::Kind::TooLarge, 200, "", ""},
        {TransferOutcome::Kind::Failed, 0, "Connection refused", ""},
    };
    for (const auto& outcome : outcomes) {
        // 64 is the body cap given to the decoder; every body here is shorter.
        const auto decoded = upkeep::decodeTransferFrame(upkeep::encodeTransferFrame(outcome), 64);
        ASSERT_TRUE(decoded) << upkeep::encodeTransferFrame(outcome);
        EXPECT_EQ(*decoded, outcome);
    }
}

// A 5000-byte reason decodes as MaxTransferReasonBytes bytes, so the cut happens when the frame is
// written; the decoder refuses a reason over its limit, as the next test shows.
TEST(TransferProtocolTest, ALongReasonIsCutToTheLimit) {
    const TransferOutcome outcome{TransferOutcome::Kind::Failed, 0, std::string(5000, 'r'), ""};
    const auto decoded = upkeep::decodeTransferFrame(upkeep::encodeTransferFrame(outcome), 64);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->reason, std::string(upkeep::MaxTransferReasonBytes, 'r'));
}

TEST(TransferProtocolTest, AnythingButOneWellFormedFrameIsRefused) {
    // A header of version, outcome, status, reason length and body length, then a newline and
    // exactly the announced bytes. With the cap of 64, a 65-byte body is refused; the first failed
    // row lacks the body length field.
    const std::vector<std::string> refused = {
        "",
        "upkeep-transfer/1 body 200 0 2\n{}x",                      // more than announced
        "upkeep-transfer/1 body 200 0 3\n{}",                       // less than announced
        "upkeep-transfer/2 body 200 0 2\n{}",                       // another version
        "upkeep-transfer/1 data 200 0 2\n{}",                       // no such outcome
        "upkeep-transfer/1 body 200 0 02\n{}",                      // a leading zero
        "upkeep-transfer/1 body -200 0 2\n{}",                      // a sign
        "upkeep-transfer/1 body 1000 0 2\n{}",                      // no such status
        "upkeep-transfer/1 body 200 0 2 \n{}",                      // a field too many
        "upkeep-transfer/1 body 200 0\n{}",                         // a field too few
        "upkeep-transfer/1  body 200 0 2\n{}",                      // an empty field
        "upkeep-transfer/1 body 200 0 65\n" + std::string(65, ' '), // over the cap
        "upkeep-transfer/1 failed 0 513\n" + std::string(513, 'r'),
        "upkeep-transfer/1 failed 0 513 0\n" + std::string(513, 'r'), // reason over its limit
        "HTTP/1.1 200 OK\r\n\r\n{}",
        std::string(200, 'u'),
    };
    for (const auto& frame : refused)
        EXPECT_FALSE(upkeep::decodeTransferFrame(frame, 64)) << frame.substr(0, 60);
}

} // namespace
