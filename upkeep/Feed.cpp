#include "upkeep/Feed.h"

#include "upkeep/VersionOrder.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace upkeep {

namespace {

// The parser's messages quote the offending token, which may be long; an
// error text stays short enough for a log line.
constexpr std::size_t MaxQuotedMessage = 200;

// Whether `text` (UTF-8, as the parser has checked) holds a C0 control
// character, DEL or a C1 control character (U+0080..U+009F, C2 80..C2 9F).
bool holdsControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// Why an item's "version" or "build" text cannot be shown or logged; empty
// when it can.
std::string unusableText(std::string_view text) {
    if (text.size() > MaxItemTextBytes)
        return "is longer than " + std::to_string(MaxItemTextBytes) + " bytes";
    if (holdsControlCharacter(text))
        return "holds a control character";
    return {};
}

platform::Error parseError(std::string description) {
    return platform::Error::withDescription(ErrorDomain, ErrorFeedParse, std::move(description));
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const nlohmann::json::exception& e) {
    std::string message = e.what();
    if (message.starts_with("[json.exception.")) {
        const auto close = message.find("] ");
        if (close != std::string::npos)
            message.erase(0, close + 2);
    }
    // The message quotes bytes of the feed; only printable ASCII of them is
    // kept, so that the text stays valid UTF-8 and on one line.
    for (char& c : message) {
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    if (message.size() > MaxQuotedMessage) {
        message.resize(MaxQuotedMessage);
        message += "...";
    }
    return message;
}

} // namespace

FeedParseResult parseFeed(std::string_view bytes, std::string_view feedURL) {
    const std::string url(feedURL);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& e) {
        return {{},
                parseError("The feed at " + url + " is not valid JSON: " + parserMessage(e) +
                           " (byte " + std::to_string(e.byte) + ")")};
    } catch (const nlohmann::json::exception& e) {
        return {{}, parseError("The feed at " + url + " is not valid JSON: " + parserMessage(e))};
    }

    if (!document.is_object())
        return {{}, parseError("The feed at " + url + " is not a JSON object.")};
    const auto items = document.find("items");
    if (items == document.end() || !items->is_array())
        return {{}, parseError("The feed at " + url + " has no \"items\" array.")};

    FeedParseResult result;
    result.items.reserve(items->size());
    std::size_t index = 0;
    for (const auto& item : *items) {
        const auto version = item.is_object() ? item.find("version") : item.end();
        const auto build = item.is_object() ? item.find("build") : item.end();
        if (!item.is_object() || version == item.end() || !version->is_string() ||
            build == item.end() || !build->is_string()) {
            return {{},
                    parseError("The feed at " + url +
                               " has an item without string \"version\" and \"build\" (item " +
                               std::to_string(index) + ").")};
        }
        UpdateItem parsed{version->get<std::string>(), build->get<std::string>()};
        // The version becomes the notification's title and both go into log
        // lines: text that could break a line or drive a terminal is refused.
        for (const auto& [field, text] : {std::pair{"version", &parsed.displayVersionString},
                                          std::pair{"build", &parsed.versionString}}) {
            if (const std::string reason = unusableText(*text); !reason.empty())
                return {{},
                        parseError("The feed at " + url + " has an item whose \"" + field + "\" " +
                                   reason + " (item " + std::to_string(index) + ").")};
        }
        result.items.push_back(std::move(parsed));
        ++index;
    }
    return result;
}

std::optional<UpdateItem> newestItemNewerThan(const std::vector<UpdateItem>& items,
                                              std::string_view currentBuild) {
    const UpdateItem* newest = nullptr;
    for (const auto& item : items) {
        if (!isNewerVersion(item.versionString, currentBuild))
            continue;
        if (!newest || isNewerVersion(item.versionString, newest->versionString))
            newest = &item;
    }
    if (!newest)
        return std::nullopt;
    return *newest;
}

} // namespace upkeep
