// The shape check of binary property lists: a walk over the object graph that
// checks what libplist does not: nesting depth, cycles, the size after
// expanding shared references, and dictionary keys holding U+0000. It never
// allocates per reference, only per object, and visits every object once.
#include "platform/PropertyListShapeCheck.h"

#include <algorithm>
#include <cstdint>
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
                if (stack.size() >= kMaximumPropertyListDepth)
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

} // namespace

bool binaryPropertyListShapeIsAcceptable(std::span<const std::uint8_t> bytes) {
    return BinaryShapeCheck(bytes).acceptable();
}

} // namespace platform::detail
