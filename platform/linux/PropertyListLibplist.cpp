// Property-list parsing and writing with libplist 2.2, with the guards that
// library needs in front of it.
//
// libplist 2.2 reports failure only by a null result, but hostile input can
// still hurt it: its binary reader re-reads shared objects for every reference
// (a few hundred bytes can expand to gigabytes), and both readers build trees
// as deep as the input asks for, which its recursive free (and binary reader)
// then walks until the stack runs out. So before handing bytes to libplist we
// measure the nesting (and, for binary input, the expanded size) with our own
// linear scans and refuse anything over the limits.
//
// Strings are read with plist_get_string_ptr and their length, never with
// plist_get_string_val, which aborts the process on a string holding U+0000.
// libplist hands out dictionary keys only as C strings, so a key holding U+0000
// would come back cut short and could pass for another key: such input is
// refused. For the same reason XML holding a NUL byte (which XML forbids
// anyway) is refused.
//
// libplist refuses a binary file whose dictionary keys are not strings, so
// with this reader hasOnlyStringKeys is always true on success. A node type
// it does not know fails the whole parse rather than vanish from the result.
//
// Text input may be XML in UTF-8 (with or without a byte-order mark), UTF-16
// or UTF-32 (converted with iconv), or the old-style text form, which goes to
// our own reader (PropertyListOpenStep.h) since libplist 2.2 has none.

#include "platform/PropertyList.h"
#include "platform/PropertyListOpenStep.h"

#include <plist/plist.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::PropertyListSerialization {

namespace {

// Containers nested deeper than this are refused.
constexpr std::size_t kMaximumDepth = 512;

// libplist 2.2 takes time quadratic in a dictionary's size to build one from
// XML (about 5 s for 500,000 keys here). XML whose dictionaries add up to more
// than this, counted as the sum of their key counts squared, is refused: that
// bounds the time to about half a second (a single dictionary of 160,000 keys).
constexpr std::uint64_t kMaximumXmlDictionaryWork = 160'000ull * 160'000ull;

struct PlistDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

// ---------------------------------------------------------------------------
// Binary input: a walk over the object graph that checks what libplist does
// not: nesting depth, cycles, the size after expanding shared references, and
// dictionary keys holding U+0000. It never allocates per reference, only per
// object, and visits every object once.

class BinaryShapeCheck {
  public:
    explicit BinaryShapeCheck(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool acceptable() {
        constexpr std::size_t kHeader = 8, kTrailer = 32;
        if (bytes_.size() < kHeader + kTrailer + 1)
            return false;
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailer;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objectCount_ = readBigEndian(trailer + 8, 8);
        const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
        offsetTable_ = readBigEndian(trailer + 24, 8);
        objectsEnd_ = bytes_.size() - kTrailer;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return false;
        if (objectCount_ == 0 || topObject >= objectCount_)
            return false;
        if (offsetTable_ < kHeader || offsetTable_ > objectsEnd_ ||
            objectCount_ > (objectsEnd_ - offsetTable_) / offsetSize_)
            return false;

        state_.assign(objectCount_, 0);
        height_.assign(objectCount_, 0);
        expanded_.assign(objectCount_, 0);

        Object top;
        if (!readObject(topObject, top))
            return false;
        if (!top.isContainer)
            return true;
        std::uint64_t totalReferences = 0;
        std::vector<Frame> stack;
        stack.push_back({topObject, top, 0, 0, 1});
        totalReferences += top.references;
        state_[topObject] = kInProgress;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.object.references) {
                const std::uint64_t index = frame.next++;
                const std::uint64_t child = readBigEndian(
                    bytes_.data() + frame.object.firstReference + index * refSize_, refSize_);
                if (child >= objectCount_)
                    return false;
                const bool isKey = frame.object.isDictionary && index < frame.object.count;
                if (isKey && keyHoldsNul(child))
                    return false;
                Object object;
                if (!readObject(child, object))
                    return false;
                if (!object.isContainer) {
                    frame.expanded = saturatingAdd(frame.expanded, 1);
                    continue;
                }
                if (state_[child] == kDone) {
                    frame.expanded = saturatingAdd(frame.expanded, expanded_[child]);
                    frame.height = std::max<std::uint64_t>(frame.height, height_[child] + 1u);
                    continue;
                }
                if (state_[child] == kInProgress)
                    return false; // a container that contains itself
                if (stack.size() >= kMaximumDepth)
                    return false;
                state_[child] = kInProgress;
                totalReferences += object.references;
                stack.push_back({child, object, 0, 0, 1});
                continue;
            }
            const Frame done = frame;
            stack.pop_back();
            state_[done.index] = kDone;
            height_[done.index] = static_cast<std::uint16_t>(done.height);
            expanded_[done.index] = done.expanded;
            if (!stack.empty()) {
                Frame& parent = stack.back();
                parent.expanded = saturatingAdd(parent.expanded, done.expanded);
                parent.height = std::max<std::uint64_t>(parent.height, done.height + 1);
            }
        }
        // Without shared containers the expanded tree has one node per
        // reference; allow a little sharing, refuse exponential blow-ups.
        const std::uint64_t cap = 2 * (totalReferences + objectCount_) + 1024;
        return expanded_[topObject] <= cap;
    }

  private:
    static constexpr std::uint8_t kInProgress = 1, kDone = 2;

    struct Object {
        bool isContainer = false;
        bool isDictionary = false;
        std::uint64_t count = 0;      // entries (pairs for a dictionary)
        std::uint64_t references = 0; // object references that follow
        std::uint64_t firstReference = 0;
    };
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next;
        std::uint64_t height;
        std::uint64_t expanded;
    };

    static std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
        constexpr std::uint64_t limit = std::uint64_t{1} << 62;
        return a + b > limit ? limit : a + b;
    }

    bool objectOffset(std::uint64_t index, std::uint64_t& offset) const {
        offset = readBigEndian(bytes_.data() + offsetTable_ + index * offsetSize_, offsetSize_);
        return offset >= 8 && offset < objectsEnd_;
    }

    // The length that follows a marker: the low nibble, or an integer object
    // after it when the nibble is 0xF. `position` moves past what was read.
    bool readLength(std::uint8_t marker, std::uint64_t& position, std::uint64_t& length) const {
        length = marker & 0x0F;
        if (length != 0x0F)
            return true;
        if (position >= objectsEnd_)
            return false;
        const std::uint8_t intMarker = bytes_[position];
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3)
            return false;
        const std::uint64_t width = std::uint64_t{1} << (intMarker & 0x0F);
        if (width > objectsEnd_ - position - 1)
            return false;
        length = readBigEndian(bytes_.data() + position + 1, width);
        position += 1 + width;
        return true;
    }

    bool readObject(std::uint64_t index, Object& object) const {
        std::uint64_t offset = 0;
        if (!objectOffset(index, offset))
            return false;
        const std::uint8_t marker = bytes_[offset];
        const std::uint8_t type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD)
            return true; // a scalar: libplist checks its bounds itself
        std::uint64_t position = offset + 1;
        std::uint64_t count = 0;
        if (!readLength(marker, position, count))
            return false;
        const std::uint64_t perEntry = type == 0xD ? 2 : 1;
        if (count > (objectsEnd_ - position) / refSize_ / perEntry)
            return false;
        object.isContainer = true;
        object.isDictionary = type == 0xD;
        object.count = count;
        object.references = count * perEntry;
        object.firstReference = position;
        return true;
    }

    // Whether the string object `index` holds U+0000. Other kinds of key are
    // left to libplist, which refuses them.
    bool keyHoldsNul(std::uint64_t index) const {
        std::uint64_t offset = 0;
        if (!objectOffset(index, offset))
            return false;
        const std::uint8_t marker = bytes_[offset];
        const std::uint8_t type = marker >> 4;
        std::uint64_t position = offset + 1;
        std::uint64_t length = 0;
        if ((type != 0x5 && type != 0x6 && type != 0x7) || !readLength(marker, position, length))
            return false;
        const std::uint64_t unit = type == 0x6 ? 2 : 1;
        if (length > (objectsEnd_ - position) / unit)
            return false;
        for (std::uint64_t i = 0; i < length; ++i) {
            const std::uint8_t* p = bytes_.data() + position + i * unit;
            if (p[0] == 0 && (unit == 1 || p[1] == 0))
                return true;
        }
        return false;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t offsetSize_ = 0, refSize_ = 0, objectCount_ = 0;
    std::uint64_t offsetTable_ = 0, objectsEnd_ = 0;
    std::vector<std::uint8_t> state_;
    std::vector<std::uint16_t> height_;
    std::vector<std::uint64_t> expanded_;
};

// ---------------------------------------------------------------------------
// XML input: libplist's XML reader is iterative, but the tree it builds is as
// deep as the input, and freeing it recurses. This scan follows the reader's
// own tokenizing (processing instructions, comments, DOCTYPE, tags with quoted
// attributes, text with comments and CDATA inside leaf elements) and tracks
// the nesting of <array> and <dict> and the number of keys in each
// dictionary. Wherever it meets something the reader would refuse or that it
// does not model, it stops trusting closing tags and counts every opening
// <array, <dict and <key in the whole input instead, which can only
// overestimate.

class XmlShapeCheck {
  public:
    explicit XmlShapeCheck(std::string_view text) : t_(text) {}

    bool acceptable() {
        if (!scanFollowingTheReader()) {
            std::uint64_t keys = 0;
            maxDepth_ = std::max(maxDepth_, countEveryOpening(keys));
            work_ = keys > (std::uint64_t{1} << 32) ? ~std::uint64_t{0} : keys * keys;
        }
        return maxDepth_ <= kMaximumDepth && work_ <= kMaximumXmlDictionaryWork;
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

// ---------------------------------------------------------------------------
// Text encodings: XML may come as UTF-16 or UTF-32 (with or without a
// byte-order mark, recognised by how "<" is spelled); a UTF-8 byte-order mark
// is dropped.

std::optional<std::string> convertToUtf8(std::span<const std::uint8_t> bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    std::size_t inLeft = bytes.size();
    std::size_t used = 0;
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (r != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        ok = false; // invalid or incomplete sequence
        break;
    }
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    out.resize(used);
    return out;
}

// The text as UTF-8, converted into `storage` when it comes in another
// encoding; nullopt when that does not convert cleanly.
std::optional<std::string_view> textAsUtf8(std::span<const std::uint8_t> b, std::string& storage) {
    auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
        return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    const char* encoding = nullptr;
    std::size_t skip = 0;
    const std::string_view asIs(reinterpret_cast<const char*>(b.data()), b.size());
    if (starts({0xEF, 0xBB, 0xBF})) {
        return asIs.substr(3);
    } else if (starts({0x00, 0x00, 0xFE, 0xFF})) {
        encoding = "UTF-32BE", skip = 4;
    } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
        encoding = "UTF-32LE", skip = 4;
    } else if (starts({0xFE, 0xFF})) {
        encoding = "UTF-16BE", skip = 2;
    } else if (starts({0xFF, 0xFE})) {
        encoding = "UTF-16LE", skip = 2;
    } else if (starts({0x00, 0x00, 0x00, '<'})) {
        encoding = "UTF-32BE";
    } else if (starts({'<', 0x00, 0x00, 0x00})) {
        encoding = "UTF-32LE";
    } else if (starts({0x00, '<', 0x00})) {
        encoding = "UTF-16BE";
    } else if (starts({'<', 0x00})) {
        encoding = "UTF-16LE";
    }
    if (!encoding)
        return asIs;
    auto converted = convertToUtf8(b.subspan(skip), encoding);
    if (!converted)
        return std::nullopt;
    storage = std::move(*converted);
    return std::string_view(storage);
}

// ---------------------------------------------------------------------------
// From libplist's tree to our values.

bool convert(plist_t node, std::size_t depth, PropertyList& out) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out = PropertyList(value != 0);
        return true;
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        out = PropertyList(static_cast<std::int64_t>(value)); // 2^64-1 reads back as -1
        return true;
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        out = PropertyList(static_cast<std::int64_t>(value));
        return true;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        out = PropertyList(value);
        return true;
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        out = PropertyList(PropertyList::Date{seconds + microseconds / 1e6});
        return true;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        if (!p)
            return false;
        out = PropertyList(std::string(p, length));
        return true;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        if (!p && length != 0)
            return false;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        out = PropertyList(PropertyList::Data(bytes, bytes + length));
        return true;
    }
    case PLIST_ARRAY: {
        if (depth >= kMaximumDepth)
            return false;
        PropertyList::Array array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        if (!it)
            return false;
        bool ok = true;
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (!item)
                break;
            PropertyList value;
            if (!convert(item, depth + 1, value)) {
                ok = false;
                break;
            }
            array.push_back(std::move(value));
        }
        std::free(it);
        if (ok)
            out = PropertyList(std::move(array));
        return ok;
    }
    case PLIST_DICT: {
        if (depth >= kMaximumDepth)
            return false;
        PropertyList::Dictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return false;
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
            PropertyList value;
            if (!key || !convert(item, depth + 1, value)) {
                ok = false;
                break;
            }
            dict.insert_or_assign(std::string(key), std::move(value));
        }
        std::free(it);
        if (ok)
            out = PropertyList(std::move(dict));
        return ok;
    }
    default:
        // A node type this reader does not know: refuse the whole input
        // rather than hand back a dictionary with a value silently missing.
        return false;
    }
}

std::optional<ParsedPropertyList> fromTree(plist_t root) {
    PlistPtr owner(root);
    if (!root)
        return std::nullopt;
    ParsedPropertyList result;
    if (!convert(root, 0, result.value))
        return std::nullopt;
    return result;
}

constexpr std::string_view kBinaryMagic = "bplist00";

} // namespace

std::optional<ParsedPropertyList> propertyListWithData(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max() / 2)
        return std::nullopt;

    if (bytes.size() >= kBinaryMagic.size() &&
        std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin())) {
        if (!BinaryShapeCheck(bytes).acceptable())
            return std::nullopt;
        plist_t root = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()), &root);
        return fromTree(root);
    }

    std::string converted;
    auto text = textAsUtf8(bytes, converted);
    if (!text || text->empty() || text->size() > std::numeric_limits<std::uint32_t>::max() ||
        text->find('\0') != std::string_view::npos)
        return std::nullopt;

    if (detail::looksLikeOpenStepPropertyList(*text)) {
        // Not XML (which begins with '<'): the old-style text form.
        auto value = detail::parseOpenStepPropertyList(*text);
        if (!value)
            return std::nullopt;
        return ParsedPropertyList{std::move(*value), true};
    }

    if (!XmlShapeCheck(*text).acceptable())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_xml(text->data(), static_cast<std::uint32_t>(text->size()), &root);
    return fromTree(root);
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

plist_t toTree(const PropertyList& value) {
    if (const auto* s = value.string())
        return plist_new_string(s->c_str()); // libplist's writer stops at U+0000
    if (const auto* i = value.integer())
        return plist_new_uint(static_cast<std::uint64_t>(*i));
    if (const auto* d = value.real())
        return plist_new_real(*d);
    if (const auto* b = value.boolean())
        return plist_new_bool(*b ? 1 : 0);
    if (const auto* date = value.date()) {
        const double whole = std::floor(date->secondsSinceReferenceDate);
        const double clamped = std::clamp(whole, double{std::numeric_limits<std::int32_t>::min()},
                                          double{std::numeric_limits<std::int32_t>::max()});
        const auto seconds = static_cast<std::int32_t>(clamped);
        const auto micro = static_cast<std::int32_t>(
            std::clamp((date->secondsSinceReferenceDate - whole) * 1e6, 0.0, 999999.0));
        return plist_new_date(seconds, micro);
    }
    if (const auto* data = value.data())
        return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
    if (const auto* array = value.array()) {
        plist_t node = plist_new_array();
        for (const auto& item : *array)
            plist_array_append_item(node, toTree(item));
        return node;
    }
    plist_t node = plist_new_dict();
    for (const auto& [key, item] : *value.dictionary())
        plist_dict_set_item(node, key.c_str(), toTree(item));
    return node;
}

} // namespace

std::string dataWithPropertyList(const PropertyList& value, Format format) {
    PlistPtr root(toTree(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    std::string result;
    if (format == Format::Binary) {
        plist_to_bin(root.get(), &out, &length);
        if (out)
            result.assign(out, length);
        plist_to_bin_free(out);
    } else {
        plist_to_xml(root.get(), &out, &length);
        if (out)
            result.assign(out, length);
        plist_to_xml_free(out);
    }
    return result;
}

} // namespace platform::PropertyListSerialization
