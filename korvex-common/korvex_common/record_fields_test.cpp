/*
 * Checks the shared record rules on a four-field table whose `read` is a plain int, so a match can
 * be identified by its number. The tests cover exact key matching that counts each key once, the
 * first missing required field in field order, the array-length check and the message texts.
 */
#include "korvex_common/record_fields.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace korvex_common::record_fields {
namespace {

using TestField = Field<int>;

// The required fields sit at positions 0 and 2. An array form of two values therefore still lacks
// "port", while three or more values leave out only optional fields.
const std::vector<TestField> kFields = {{"command", true, 1}, {"args", false, 2}, {"port", true, 3}, {"kind", false, 4}};

TEST(RecordFields, KeysMatchExactlyOnce) {
  GivenKeys given(kFields);
  auto first = given.take("args");
  ASSERT_NE(first.field, nullptr);
  EXPECT_EQ(first.field->read, 2);
  EXPECT_FALSE(first.repeated);
  EXPECT_EQ(given.take("Args").field, nullptr);  // keys compare byte for byte
  EXPECT_EQ(given.take("argsx").field, nullptr);
  // The second take of a key still returns its field, now flagged as repeated.
  EXPECT_TRUE(given.take("args").repeated);
}

TEST(RecordFields, TheFirstRequiredKeyLeftOutIsNamed) {
  GivenKeys given(kFields);
  ASSERT_NE(given.first_missing(), nullptr);
  EXPECT_EQ(given.first_missing()->key, "command");
  given.take("command");
  EXPECT_EQ(given.first_missing()->key, "port");
  given.take("port");
  EXPECT_EQ(given.first_missing(), nullptr);
}

TEST(RecordFields, AnArrayFormMayEndBeforeOptionalFieldsOnly) {
  EXPECT_TRUE(lacks_required(kFields, 0));
  EXPECT_TRUE(lacks_required(kFields, 2));
  EXPECT_FALSE(lacks_required(kFields, 3));
  // A count past the end runs the loop zero times, so it lacks nothing.
  EXPECT_FALSE(lacks_required(kFields, 9));
}

TEST(RecordFields, Messages) {
  EXPECT_EQ(duplicate_field("port"), "duplicate field `port`");
  EXPECT_EQ(missing_field("port"), "missing field `port`");
  EXPECT_EQ(invalid_length(1, "ServiceConfig", 4), "invalid length 1, expected struct ServiceConfig with 4 elements");
  EXPECT_EQ(record_description("Defaults"), "struct Defaults");
}

}  // namespace
}  // namespace korvex_common::record_fields
