// The shape check of binary property lists: a walk over the object graph that
// checks what libplist does not: nesting depth, cycles, the size after
// expanding shared references (in values and in bytes of text and data), and
// dictionary keys holding U+0000. It never allocates per reference, only per
// object, and reads every object once. It also finds the ASCII strings that
// hold U+0000, which libplist would cut short, and stores them as UTF-16.
#include "platform/PropertyListShapeCheck.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::detail {

namespace {

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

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
        expandedBytes_.assign(objectCount_, 0);

        Object top;
        if (!readObject(topObject, top))
            return false;
        if (!top.isContainer)
            return top.payload <= kMaximumExpandedBytes;
        std::uint64_t totalReferences = 0;
        std::vector<Frame> stack;
        stack.push_back({topObject, top, 0, 0, 1, 0});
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
                    frame.expandedBytes = saturatingAdd(frame.expandedBytes, object.payload);
                    // libplist copies the text or data once per reference.
                    if (frame.expandedBytes > kMaximumExpandedBytes)
                        return false;
                    continue;
                }
                if (state_[child] == kDone) {
                    frame.expanded = saturatingAdd(frame.expanded, expanded_[child]);
                    frame.expandedBytes = saturatingAdd(frame.expandedBytes, expandedBytes_[child]);
                    if (frame.expandedBytes > kMaximumExpandedBytes)
                        return false;
                    frame.height = std::max<std::uint64_t>(frame.height, height_[child] + 1u);
                    continue;
                }
                if (state_[child] == kInProgress)
                    return false; // a container that contains itself
                if (stack.size() >= kMaximumPropertyListDepth)
                    return false;
                state_[child] = kInProgress;
                totalReferences += object.references;
                stack.push_back({child, object, 0, 0, 1, 0});
                continue;
            }
            const Frame done = frame;
            stack.pop_back();
            state_[done.index] = kDone;
            height_[done.index] = static_cast<std::uint16_t>(done.height);
            expanded_[done.index] = done.expanded;
            expandedBytes_[done.index] = done.expandedBytes;
            if (!stack.empty()) {
                Frame& parent = stack.back();
                parent.expanded = saturatingAdd(parent.expanded, done.expanded);
                parent.expandedBytes = saturatingAdd(parent.expandedBytes, done.expandedBytes);
                if (parent.expandedBytes > kMaximumExpandedBytes)
                    return false;
                parent.height = std::max<std::uint64_t>(parent.height, done.height + 1);
            }
        }
        // Without shared containers the expanded tree has one node per
        // reference; allow a little sharing, refuse exponential blow-ups.
        const std::uint64_t cap = 2 * (totalReferences + objectCount_) + 1024;
        return expanded_[topObject] <= cap;
    }

    // The ASCII string objects found holding U+0000, each once.
    const std::vector<std::uint64_t>& asciiStringsHoldingNul() const {
        return asciiStringsHoldingNul_;
    }

    // The bytes again, with each of `strings` (ASCII string objects) appended
    // as a UTF-16 string object, and a new offset table that points to those
    // copies. Object references are indices into the offset table, so
    // nothing else changes; the old table stays behind as unused bytes.
    std::vector<std::uint8_t> withStringsAsUtf16(const std::vector<std::uint64_t>& strings) const {
        std::vector<std::uint8_t> out(bytes_.begin(), bytes_.begin() + objectsEnd_);
        auto appendBigEndian = [&out](std::uint64_t value, int width) {
            for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
                out.push_back(static_cast<std::uint8_t>(value >> shift));
        };
        std::vector<std::uint64_t> offsets(objectCount_);
        for (std::uint64_t i = 0; i < objectCount_; ++i)
            objectOffset(i, offsets[i]);
        for (std::uint64_t index : strings) {
            std::uint64_t position = offsets[index] + 1;
            std::uint64_t length = 0;
            readLength(bytes_[offsets[index]], position, length);
            offsets[index] = out.size();
            out.push_back(0x6F); // UTF-16, its length in the integer that follows
            out.push_back(0x13); // an 8-byte integer
            appendBigEndian(length, 8);
            // Each byte becomes one UTF-16 unit (bytes above 0x7F, which an
            // ASCII string should not hold, read as Latin-1).
            for (std::uint64_t i = 0; i < length; ++i) {
                out.push_back(0);
                out.push_back(bytes_[position + i]);
            }
        }
        const std::uint64_t offsetTable = out.size();
        for (std::uint64_t offset : offsets)
            appendBigEndian(offset, 8);
        const std::uint8_t* trailer = bytes_.data() + objectsEnd_;
        out.insert(out.end(), trailer, trailer + 6); // unused bytes and sort version
        out.push_back(8);                            // offset size
        out.push_back(static_cast<std::uint8_t>(refSize_));
        appendBigEndian(objectCount_, 8);
        appendBigEndian(readBigEndian(trailer + 16, 8), 8); // top object
        appendBigEndian(offsetTable, 8);
        return out;
    }

  private:
    static constexpr std::uint8_t kInProgress = 1, kDone = 2;

    struct Object {
        bool isContainer = false;
        bool isDictionary = false;
        std::uint64_t count = 0;      // entries (pairs for a dictionary)
        std::uint64_t references = 0; // object references that follow
        std::uint64_t firstReference = 0;
        std::uint64_t payload = 0; // bytes of text or data in a leaf
    };
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next;
        std::uint64_t height;
        std::uint64_t expanded;
        std::uint64_t expandedBytes;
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

    bool readObject(std::uint64_t index, Object& object) {
        std::uint64_t offset = 0;
        if (!objectOffset(index, offset))
            return false;
        const std::uint8_t marker = bytes_[offset];
        const std::uint8_t type = marker >> 4;
        if (type == 0x4 || type == 0x5 || type == 0x6)
            return readTextOrData(index, offset, object);
        if (type != 0xA && type != 0xC && type != 0xD)
            return true; // another scalar: libplist checks its bounds itself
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

    // Data (0x4), an ASCII string (0x5) or a UTF-16 string (0x6): its size,
    // and, the first time it is read, whether an ASCII string holds U+0000.
    bool readTextOrData(std::uint64_t index, std::uint64_t offset, Object& object) {
        const std::uint8_t marker = bytes_[offset];
        std::uint64_t position = offset + 1;
        std::uint64_t length = 0;
        if (!readLength(marker, position, length))
            return false;
        const std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        if (length > (objectsEnd_ - position) / unit)
            return false;
        object.payload = length * unit;
        if ((marker >> 4) == 0x5 && state_[index] != kDone) {
            state_[index] = kDone;
            // Objects may overlap, so distinct ones can add up to more than
            // the file: the scan stops where the expansion limit would.
            scannedBytes_ = saturatingAdd(scannedBytes_, length);
            if (scannedBytes_ > kMaximumExpandedBytes)
                return false;
            const auto* text = bytes_.data() + position;
            if (std::find(text, text + length, 0) != text + length)
                asciiStringsHoldingNul_.push_back(index);
        }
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
    std::vector<std::uint64_t> expandedBytes_;
    std::uint64_t scannedBytes_ = 0;
    std::vector<std::uint64_t> asciiStringsHoldingNul_;
};

} // namespace

std::optional<std::span<const std::uint8_t>>
binaryPropertyListForLibplist(std::span<const std::uint8_t> bytes,
                              std::vector<std::uint8_t>& storage) {
    BinaryShapeCheck check(bytes);
    if (!check.acceptable())
        return std::nullopt;
    const auto& strings = check.asciiStringsHoldingNul();
    if (strings.empty())
        return bytes;
    storage = check.withStringsAsUtf16(strings);
    return std::span<const std::uint8_t>(storage);
}

} // namespace platform::detail
