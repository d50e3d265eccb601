// A property-list value: string, integer, real, boolean, date, data, array or
// dictionary, kept as a C++ value so that "is it a string?" stays answerable.
//
// Integers are signed 64-bit (a file's unsigned values above INT64_MAX wrap, as
// they would when read back as a signed number). Dates are seconds since
// 2001-01-01 00:00:00 UTC. A binary file's UID (a reference inside a keyed
// archive) is no number: it reads as {"CF$UID": n}, as it is written in XML.
// Dictionary keys are strings; a parser that meets a key of another type
// reports that through hasOnlyStringKeys() on the result.
//
// Thread-safety: a plain value; copies are independent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class PropertyList {
  public:
    struct Date {
        double secondsSinceReferenceDate = 0;
        bool operator==(const Date&) const = default;
    };
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;

    PropertyList() : value_(Dictionary{}) {}
    PropertyList(std::string s) : value_(std::move(s)) {}
    PropertyList(const char* s) : value_(std::string(s)) {}
    PropertyList(std::int64_t i) : value_(i) {}
    PropertyList(int i) : value_(std::int64_t{i}) {}
    PropertyList(double d) : value_(d) {}
    PropertyList(bool b) : value_(b) {}
    PropertyList(Date d) : value_(d) {}
    PropertyList(Data d) : value_(std::move(d)) {}
    PropertyList(Array a) : value_(std::move(a)) {}
    PropertyList(Dictionary d) : value_(std::move(d)) {}

    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(value_); }
    bool isReal() const { return std::holds_alternative<double>(value_); }
    bool isBoolean() const { return std::holds_alternative<bool>(value_); }
    bool isDate() const { return std::holds_alternative<Date>(value_); }
    bool isData() const { return std::holds_alternative<Data>(value_); }
    bool isArray() const { return std::holds_alternative<Array>(value_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(value_); }
    // Integer or real; a boolean is not a number here.
    bool isNumber() const { return isInteger() || isReal(); }

    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const Date* date() const { return std::get_if<Date>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&value_); }

    // The value of a number as a double; nullopt for anything else.
    std::optional<double> numberValue() const;

    // Dictionary lookup; nullptr when this is no dictionary or has no such key.
    const PropertyList* objectForKey(std::string_view key) const;

    bool operator==(const PropertyList&) const = default;

  private:
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary> value_;
};

// The result of parsing a property list: the top-level value, and whether every
// dictionary key in the file was a string. Binary property lists can hold keys
// of other types; such keys are left out of the dictionary and noted here.
struct ParsedPropertyList {
    PropertyList value;
    bool hasOnlyStringKeys = true;
};

// Parsing and writing of property lists (the platform's property-list
// serialization). Reads XML, binary and the old-style text form, with or
// without a UTF-8 byte-order mark. Never aborts on hostile input: a failure
// is a nullopt. Safe to call from any thread.
namespace PropertyListSerialization {
std::optional<ParsedPropertyList> propertyListWithData(std::span<const std::uint8_t> bytes);
inline std::optional<ParsedPropertyList> propertyListWithData(std::string_view bytes) {
    return propertyListWithData(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
enum class Format { XML, Binary };
// Serializes a value; used by tests and tools to write fixtures. Strings are
// written up to their first U+0000; XML dates keep whole seconds; dates are
// limited to what 32-bit seconds from the reference date can hold.
std::string dataWithPropertyList(const PropertyList& value, Format format = Format::XML);
} // namespace PropertyListSerialization

} // namespace platform
