// Luhn check digits, as the shop's article numbers (SKUs) carry them.
#pragma once

#include <string_view>

namespace checksum {

// True when `digits` is all decimal digits, at least two, and its last digit is its Luhn check digit.
bool luhn_valid(std::string_view digits);

}  // namespace checksum
