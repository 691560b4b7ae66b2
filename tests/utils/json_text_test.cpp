/*
 * Feeds values to dump_json and compares the complete returned text, which pins down number
 * format, escaping, spacing and member order. The tests go from single values to nested ones in
 * both layouts, then to input that has to end in std::invalid_argument. The last one passes a
 * JsonForm to change order and escaping. No state is shared, so the tests can run in any order.
 */
#include "utils/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include "utils/json.h"

namespace nubelia {
namespace {

TEST(JsonText, FloatsAlwaysShowTheirKind) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each change to exponent form: 1e15 is still written out with
  // ".0" while 1e16 becomes "1e+16", and 0.0001 stays plain while 0.00001 becomes "1e-05".
  const Case cases[] = {{15.0, "15.0"},
                        {0.0, "0.0"},
                        {-0.0, "-0.0"},
                        {2.675, "2.675"},
                        {0.1, "0.1"},
                        {-3.2, "-3.2"},
                        {1e16, "1e+16"},
                        {1e15, "1000000000000000.0"},
                        {123456.789, "123456.789"},
                        {0.0001, "0.0001"},
                        {0.00001, "1e-05"},
                        {1.5e-7, "1.5e-07"},
                        {1e100, "1e+100"},
                        {1.2345678901234568e17, "1.2345678901234568e+17"},
                        {5e-324, "5e-324"}};
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.value)), c.text) << c.text;
}

TEST(JsonText, IntegersAndLiterals) {
  EXPECT_EQ(dump_json(Json(587)), "587");
  EXPECT_EQ(dump_json(Json(-4)), "-4");
  // The largest unsigned 64-bit value; a detour through a signed integer or a double would change
  // its digits.
  EXPECT_EQ(dump_json(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(dump_json(Json(nullptr)), "null");
  EXPECT_EQ(dump_json(Json(false)), "false");
}

TEST(JsonText, TextsArePureAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Inputs are UTF-8 bytes. The first literal is split because the "a" after \xb1 would be read as
  // another hex digit. A code point past 16 bits becomes a surrogate pair: U+1F600 gives d83d and
  // de00. The slash stays bare, but 0x7f is escaped.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"Espa\xc3\xb1"
       "a",
       "\"Espa\\u00f1a\""},
      {"\xe2\x82\xac", "\"\\u20ac\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"\x01\x7f", "\"\\u0001\\u007f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.in)), c.out) << c.out;
}

TEST(JsonText, CompactAndIndentedLayouts) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1.5, "x"});
  v["e"] = Json::object();
  // Members come out in the order they were added, b, a, e, not sorted.
  EXPECT_EQ(dump_json(v), "{\"b\": 1, \"a\": [1.5, \"x\"], \"e\": {}}");
  EXPECT_EQ(dump_json(v, 2), "{\n  \"b\": 1,\n  \"a\": [\n    1.5,\n    \"x\"\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(dump_json(Json::object(), 4), "{}");
}

TEST(JsonText, RefusesWhatJsonCannotHold) {
  EXPECT_THROW(dump_json(Json(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
  EXPECT_THROW(dump_json(Json(std::numeric_limits<double>::infinity())), std::invalid_argument);
  // In turn: a byte UTF-8 never uses, a lead byte without its continuation, an overlong slash, an
  // encoded surrogate, and a code point above U+10FFFF.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(dump_json(Json(std::string(bad))), std::invalid_argument);
  }
}

}  // namespace
}  // namespace nubelia

namespace nubelia {
namespace {

TEST(JsonText, SortedNamesAndUnescapedTextOnRequest) {
  const Json v = {{"b", 1}, {"a", {{"z", true}, {"Z", nullptr}}}, {"ñ", "Año \"x\" 😀"}};
  // Sorting reaches the nested object too, and goes by byte value, so "Z" comes before "z".
  EXPECT_EQ(dump_json(v, -1, JsonForm{.sort_keys = true, .ensure_ascii = false}),
            "{\"a\": {\"Z\": null, \"z\": true}, \"b\": 1, \"ñ\": \"Año \\\"x\\\" 😀\"}");
  EXPECT_EQ(dump_json(v, -1, JsonForm{.sort_keys = true}),
            "{\"a\": {\"Z\": null, \"z\": true}, \"b\": 1, \"\\u00f1\": \"A\\u00f1o \\\"x\\\" \\ud83d\\ude00\"}");
  EXPECT_EQ(dump_json(v, -1, JsonForm{}), dump_json(v));
  // Leaving text unescaped does not switch off the UTF-8 check.
  EXPECT_THROW(dump_json(Json("\xff"), -1, JsonForm{.ensure_ascii = false}), std::invalid_argument);
}

}  // namespace
}  // namespace nubelia
