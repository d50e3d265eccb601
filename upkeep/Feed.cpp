#include "upkeep/Feed.h"

#include "upkeep/VersionOrder.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace upkeep {

namespace {

// The parser's messages quote the offending token, which may be long; an
// error text stays short enough for a log line.
constexpr std::size_t MaxQuotedMessage = 200;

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
        result.items.push_back(UpdateItem{version->get<std::string>(), build->get<std::string>()});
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
