/*
 * Checks a Luhn check digit by walking the digits from the right, doubling every second one and
 * subtracting 9 from any result above 9, and accepting a sum divisible by 10.
 */
#include "checksum.hpp"

namespace checksum {

bool luhn_valid(std::string_view digits) {
    if (digits.size() < 2) return false;
    int sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it < '0' || *it > '9') return false;
        int value = *it - '0';
        if (twice) {
            value *= 2;
            if (value > 9) value -= 9;
        }
        sum += value;
        twice = !twice;
    }
    return sum % 10 == 0;
}

}  // namespace checksum
