/*
 * Checks that both dump forms replace bad bytes instead of throwing and that ordered_json keeps
 * insertion order. It then checks that Writer, driven by a walk over an nlohmann value, writes
 * exactly the bytes of compact and pretty. The texts cover controls, quotes, NUL and many kinds of
 * invalid UTF-8, each used both as a value and as a key.
 */
#include "korvex_common/json_writer.hpp"

#include <gtest/gtest.h>

namespace json_writer = korvex_common::json_writer;

TEST(JsonWriter, BadBytesBecomeReplacementCharactersInEitherForm) {
  const nlohmann::json value = {{"path", std::string("a\xff" "b")}, {"n", 1}};
  // The key order, n before path, comes from nlohmann's sorting and not from the initializer.
  EXPECT_EQ(json_writer::compact(value), "{\"n\":1,\"path\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_EQ(json_writer::pretty(value), "{\n  \"n\": 1,\n  \"path\": \"a\xEF\xBF\xBD" "b\"\n}");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(json_writer::pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

namespace {

// Writes a value through the Writer, object keys in the value's own (sorted) order.
void write_through(json_writer::Writer& writer, const nlohmann::json& value) {
  // Keys come in the value's sorted order, which Writer needs in order to match the dumps. Every
  // number goes through the unsigned branch, so the value must hold only non-negative integers.
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      writer.begin_object();
      for (const auto& [key, item] : value.items()) {
        writer.key(key);
        write_through(writer, item);
      }
      writer.end_object();
      break;
    case nlohmann::json::value_t::array:
      writer.begin_array();
      for (const auto& item : value) write_through(writer, item);
      writer.end_array();
      break;
    case nlohmann::json::value_t::string: writer.string(value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: writer.boolean(value.get<bool>()); break;
    case nlohmann::json::value_t::null: writer.null(); break;
    default: writer.number(value.get<std::uint64_t>());
  }
}

}  // namespace

TEST(JsonWriter, WriterGivesTheBytesOfBothDumpsForHostileText) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "", "plain", "quote \" backslash \\ slash / ", controls, "del \x7f", "é, € and \xF0\x9F\x98\x80",
      "\xff", "cut \xc3", "lone surrogate \xed\xa0\x80", "beyond \xf4\x90\x80\x80", "overlong \xc0\xaf",
      "cut three \xe2\x82 after", "cut four \xf0\x9f\x98" "x", "\x80\x80 continuations", "mixed \x01\xfe\n\"",
      std::string("nul \0 inside", 12)};
  nlohmann::json strings = nlohmann::json::array();
  nlohmann::json keyed = nlohmann::json::object();
  for (const std::string& text : texts) {
    strings.push_back(text);
    // Using each text as a key too sends invalid bytes through Writer::key, and the empty text
    // makes an empty key.
    keyed[text] = text;
  }
  const nlohmann::json value = {
      {"strings", strings},
      {"keyed", keyed},
      {"empty", {{"array", nlohmann::json::array()}, {"object", nlohmann::json::object()}}},
      {"scalars", {nullptr, true, false, 0u, 18446744073709551615u, nlohmann::json::array({nlohmann::json::array()})}},
  };
  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    std::string written;
    json_writer::Writer writer(written, indent);
    write_through(writer, value);
    EXPECT_EQ(written, indent < 0 ? json_writer::compact(value) : json_writer::pretty(value));
  }
}
