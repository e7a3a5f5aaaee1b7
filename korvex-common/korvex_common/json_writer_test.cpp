#include "korvex_common/json_writer.hpp"

#include <gtest/gtest.h>

namespace json_writer = korvex_common::json_writer;

TEST(JsonWriter, BadBytesBecomeReplacementCharactersInEitherForm) {
  const nlohmann::json value = {{"path", std::string("a\xff" "b")}, {"n", 1}};
  EXPECT_EQ(json_writer::compact(value), "{\"n\":1,\"path\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(json_writer::pretty(value), "{\n  \"n\": 1,\n  \"path\": \"a\xEF\xBF\xBD" "b\"\n}");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(json_writer::pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}
