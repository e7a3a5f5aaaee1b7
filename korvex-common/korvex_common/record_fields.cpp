/*
 * Builds the error messages that every record reader shares, using fmt. invalid_length reuses
 * record_description, so (2, "Defaults", 3) gives "invalid length 2, expected struct Defaults with
 * 3 elements".
 */
#include "korvex_common/record_fields.hpp"

#include <fmt/format.h>

namespace korvex_common::record_fields {

std::string record_description(std::string_view record) { return fmt::format("struct {}", record); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_length(std::size_t given, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} elements", given, record_description(record), fields);
}

}  // namespace korvex_common::record_fields
