#include "upkeep/VersionOrder.h"

#include <cstddef>

namespace upkeep {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The run that starts at `pos`: all digits or all non-digits.
std::string_view runAt(std::string_view text, std::size_t pos) {
    const bool digits = isDigit(text[pos]);
    std::size_t end = pos;
    while (end < text.size() && isDigit(text[end]) == digits)
        ++end;
    return text.substr(pos, end - pos);
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

// Compares two digit runs as numbers without converting them, so that runs
// longer than any integer type still order correctly.
int compareNumbers(std::string_view a, std::string_view b) {
    const auto firstSignificant = [](std::string_view digits) {
        std::size_t i = 0;
        while (i + 1 < digits.size() && digits[i] == '0')
            ++i;
        return digits.substr(i);
    };
    a = firstSignificant(a);
    b = firstSignificant(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

} // namespace

int compareVersions(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::string_view runA = runAt(a, i);
        const std::string_view runB = runAt(b, j);
        const bool numberA = isDigit(runA.front());
        const bool numberB = isDigit(runB.front());
        int order = 0;
        if (numberA && numberB)
            order = compareNumbers(runA, runB);
        else if (numberA != numberB)
            order = numberA ? 1 : -1;
        else
            order = sign(runA.compare(runB));
        if (order != 0)
            return order;
        i += runA.size();
        j += runB.size();
    }
    // The one with runs left over is the newer one.
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace upkeep
