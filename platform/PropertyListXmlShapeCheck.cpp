// The shape check of XML property lists. libplist's XML reader is iterative,
// but the tree it builds is as deep as the input, and freeing it recurses.
// This scan follows the reader's own tokenizing (processing instructions,
// comments, DOCTYPE, tags with quoted attributes, text with comments and CDATA
// inside leaf elements) and tracks the nesting of <array> and <dict> and the
// number of keys in each dictionary. Wherever it meets something the reader
// would refuse or that it does not model, it stops trusting closing tags and
// counts every opening <array, <dict and <key in the whole input instead,
// which can only overestimate.
#include "platform/PropertyListShapeCheck.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::detail {

namespace {

class XmlShapeCheck {
  public:
    explicit XmlShapeCheck(std::string_view text) : t_(text) {}

    bool acceptable() {
        if (!scanFollowingTheReader()) {
            std::uint64_t keys = 0;
            maxDepth_ = std::max(maxDepth_, countEveryOpening(keys));
            work_ = keys > (std::uint64_t{1} << 32) ? ~std::uint64_t{0} : keys * keys;
        }
        return maxDepth_ <= kMaximumPropertyListDepth && work_ <= kMaximumXmlDictionaryWork;
    }

  private:
    bool at(std::size_t p, std::string_view s) const { return t_.substr(p, s.size()) == s; }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Moves to the first of `chars`, skipping "quoted" runs when asked.
    // False at the end of the text or on an unmatched quote.
    bool findAny(std::string_view chars, bool skipQuotes) {
        while (pos_ < t_.size()) {
            if (skipQuotes && t_[pos_] == '"') {
                auto close = t_.find('"', pos_ + 1);
                if (close == std::string_view::npos)
                    return false;
                pos_ = close;
                if (chars.find('"') != std::string_view::npos)
                    return true;
                ++pos_;
                continue;
            }
            if (chars.find(t_[pos_]) != std::string_view::npos)
                return true;
            ++pos_;
        }
        return false;
    }

    bool findString(std::string_view s, bool skipQuotes) {
        while (pos_ < t_.size()) {
            if (at(pos_, s))
                return true;
            if (skipQuotes && t_[pos_] == '"') {
                auto close = t_.find('"', pos_ + 1);
                if (close == std::string_view::npos)
                    return false;
                pos_ = close;
            }
            ++pos_;
        }
        return false;
    }

    // The text of a leaf element up to its closing tag `</name>`.
    bool skipLeafText(std::string_view name) {
        for (;;) {
            auto lt = t_.find('<', pos_);
            if (lt == std::string_view::npos)
                return false;
            pos_ = lt + 1;
            if (at(pos_, "!--")) {
                pos_ += 3;
                if (!findString("-->", false))
                    return false;
                pos_ += 3;
            } else if (at(pos_, "![CDATA[")) {
                pos_ += 8;
                if (!findString("]]>", false))
                    return false;
                pos_ += 3;
            } else if (at(pos_, "/")) {
                ++pos_;
                if (!at(pos_, name))
                    return false;
                pos_ += name.size();
                while (pos_ < t_.size() && isSpace(t_[pos_]))
                    ++pos_;
                if (pos_ >= t_.size() || t_[pos_] != '>')
                    return false;
                ++pos_;
                return true;
            } else {
                return false;
            }
        }
    }

    void addWork(std::uint64_t keys) {
        const std::uint64_t square =
            keys > (std::uint64_t{1} << 31) ? ~std::uint64_t{0} >> 1 : keys * keys;
        work_ = std::min(work_ + square, ~std::uint64_t{0} >> 1);
    }

    // True when the whole input was followed to where the reader stops;
    // false when something was met that the reader refuses or that is not
    // modelled here.
    bool scanFollowingTheReader() {
        // Keys counted against each open container (index: its depth).
        std::vector<std::uint64_t> keys;
        const bool followed = followTheReader(keys);
        for (auto count : keys)
            addWork(count);
        return followed;
    }

    bool followTheReader(std::vector<std::uint64_t>& keys) {
        std::vector<std::string_view> path; // the reader's open plist, dict and array elements
        std::size_t parentDepth = 0; // depth of the container new values go into; 0: none yet
        bool haveRoot = false;
        while (pos_ < t_.size()) {
            while (pos_ < t_.size() && isSpace(t_[pos_]))
                ++pos_;
            if (pos_ >= t_.size())
                break;
            if (t_[pos_] != '<')
                return false;
            ++pos_;
            if (pos_ >= t_.size())
                return false;
            if (t_[pos_] == '?') {
                if (!findString("?>", true))
                    return false;
                pos_ += 2;
                continue;
            }
            if (t_[pos_] == '!') {
                if (at(pos_, "!--")) {
                    pos_ += 3;
                    if (!findString("-->", false))
                        return false;
                    pos_ += 3;
                } else if (at(pos_, "!DOCTYPE")) {
                    pos_ += 8;
                    if (!findAny("[>", true))
                        return false;
                    if (t_[pos_] == '[') {
                        if (!findString("]>", true))
                            return false;
                        pos_ += 2;
                    } else {
                        ++pos_;
                    }
                } else {
                    return false;
                }
                continue;
            }
            const std::size_t nameStart = pos_;
            if (!findAny(" \r\n\t<>", false))
                return false;
            std::string_view name = t_.substr(nameStart, pos_ - nameStart);
            if (t_[pos_] != '>' && !findAny("<>", true))
                return false;
            if (t_[pos_] != '>')
                return false;
            const bool empty = t_[pos_ - 1] == '/';
            if (empty && pos_ - 1 - nameStart < name.size())
                name = name.substr(0, pos_ - 1 - nameStart);
            ++pos_;

            if (name == "plist") {
                if (haveRoot && path.empty())
                    return true; // the reader stops at a second top-level plist
                if (empty)
                    return false;
                path.push_back(name);
                continue;
            }
            if (!name.empty() && name[0] == '/') {
                if (path.empty() || path.back() != name.substr(1))
                    return false;
                const bool wasContainer = path.back() != "plist";
                path.pop_back();
                if (wasContainer) {
                    addWork(keys.back());
                    keys.pop_back();
                    if (--parentDepth == 0)
                        return true; // the root is closed: the reader is done
                }
                continue;
            }
            const bool isContainer = name == "array" || name == "dict";
            if (!isContainer) {
                static constexpr std::string_view leaves[] = {"key",  "string", "integer", "real",
                                                              "true", "false",  "data",    "date"};
                if (std::find(std::begin(leaves), std::end(leaves), name) == std::end(leaves))
                    return false;
                if (!empty && !skipLeafText(name))
                    return false;
                if (name == "key" && parentDepth > 0)
                    ++keys.back();
            }
            if (!haveRoot) {
                haveRoot = true;
                if (!isContainer)
                    return true; // a scalar root: the reader stops here
                // The root becomes the parent even when written empty.
                parentDepth = 1;
                keys.assign(2, 0);
                maxDepth_ = std::max<std::size_t>(maxDepth_, 1);
                if (!empty)
                    path.push_back(name);
                continue;
            }
            if (parentDepth == 0)
                return false;
            if (isContainer) {
                maxDepth_ = std::max(maxDepth_, parentDepth + 1);
                if (!empty) {
                    path.push_back(name);
                    ++parentDepth;
                    keys.push_back(0);
                }
            }
        }
        return true;
    }

    std::size_t countEveryOpening(std::uint64_t& keys) const {
        std::size_t count = 0;
        for (std::size_t p = t_.find('<'); p != std::string_view::npos; p = t_.find('<', p + 1)) {
            std::size_t q = p + 1;
            if (at(q, "key"))
                ++keys;
            if (at(q, "array"))
                q += 5;
            else if (at(q, "dict"))
                q += 4;
            else
                continue;
            while (q < t_.size() && isSpace(t_[q]))
                ++q;
            if (!at(q, "/>"))
                ++count;
        }
        return count + 1; // an empty root still takes children
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    std::size_t maxDepth_ = 0;
    std::uint64_t work_ = 0;
};

} // namespace

bool xmlPropertyListShapeIsAcceptable(std::string_view text) {
    return XmlShapeCheck(text).acceptable();
}

} // namespace platform::detail
