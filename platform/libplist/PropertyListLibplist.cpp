// Property-list parsing and writing with libplist 2.2, with the guards that
// library needs in front of it.
//
// libplist 2.2 reports failure only by a null result, but hostile input can
// still hurt it: its binary reader re-reads shared objects for every reference
// (a few hundred bytes can expand to gigabytes), and both readers build trees
// as deep as the input asks for, which its recursive free (and binary reader)
// then walks until the stack runs out. So before handing bytes to libplist we
// measure the nesting (and, for binary input, the expanded size) with our own
// linear scans (PropertyListShapeCheck.h) and refuse anything over the limits.
//
// Strings are read with plist_get_string_ptr and their length, never with
// plist_get_string_val, which aborts the process on a string holding U+0000.
// Its binary reader cuts an ASCII string at U+0000, so such strings reach it
// stored as UTF-16, which it reads whole (PropertyListShapeCheck.h).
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
#include "platform/PropertyListShapeCheck.h"
#include "platform/TextEncoding.h"

#include <plist/plist.h>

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

struct PlistDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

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
        // A reference inside a keyed archive, not a number: it reads as the
        // dictionary that stands for it in XML, where libplist leaves it so.
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        out = PropertyList(
            PropertyList::Dictionary{{"CF$UID", PropertyList(static_cast<std::int64_t>(value))}});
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
        if (depth >= detail::kMaximumPropertyListDepth)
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
        if (depth >= detail::kMaximumPropertyListDepth)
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
        std::vector<std::uint8_t> rewritten;
        auto checked = detail::binaryPropertyListForLibplist(bytes, rewritten);
        if (!checked || checked->size() > std::numeric_limits<std::uint32_t>::max() / 2)
            return std::nullopt;
        plist_t root = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(checked->data()),
                       static_cast<std::uint32_t>(checked->size()), &root);
        return fromTree(root);
    }

    std::string converted;
    auto text = detail::propertyListTextAsUtf8(bytes, converted);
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

    if (!detail::xmlPropertyListShapeIsAcceptable(*text))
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
        // Whole seconds rounded down, within 32 bits, and the microseconds
        // past them. Rounded by hand rather than with std::floor, which would
        // make the program need libm for this writer, used only by tests.
        const double value = std::isnan(date->secondsSinceReferenceDate)
                                 ? 0.0
                                 : std::clamp(date->secondsSinceReferenceDate,
                                              double{std::numeric_limits<std::int32_t>::min()},
                                              double{std::numeric_limits<std::int32_t>::max()});
        auto seconds = static_cast<std::int32_t>(value); // toward zero
        if (seconds > value)
            --seconds;
        const auto micro =
            static_cast<std::int32_t>(std::clamp((value - seconds) * 1e6, 0.0, 999999.0));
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
