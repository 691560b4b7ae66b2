/*
 * Pins the JSON text and values that the serializers produce, with small local types standing for
 * records, nested records and types that can only be streamed. Values go through to_jsonable into
 * a Json tree, and page_json then writes such a tree as ASCII text. The tests share no state and
 * can run in any order.
 */
#include "api/serializers.h"

#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace nubelia::api {
namespace {

struct Line {
  ExactDecimal amount;
  date::year_month_day day;
  // The day is left out of the dictionary, so the nested record test expects a line with an amount
  // alone.
  std::map<std::string, ExactDecimal> to_dict() const { return {{"amount", amount}}; }
};

struct Invoice {
  std::string number;
  std::vector<Line> lines;
  Json to_dict() const {
    Json lines_json = to_jsonable(lines);
    return Json{{"number", number}, {"lines", lines_json}};
  }
};

struct Opaque {
  friend std::ostream& operator<<(std::ostream& os, const Opaque&) { return os << "<opaque>"; }
};

using date::literals::operator""_y;
using date::literals::mar;

// The notation changes at both ends of the range: 1e15 is written out in full while 1e16 gets an
// exponent, and 0.0001 stays positional while 1e-05 does not. Whole numbers keep ".0".
TEST(FloatText, MatchesShortestReadBackForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"},
               {0.1, "0.1"},
               {1e-05, "1e-05"},
               {1e16, "1e+16"},
               {1e15, "1000000000000000.0"},
               {0.0001, "0.0001"},
               {1234.5, "1234.5"},
               {-2.5, "-2.5"},
               {1.5e300, "1.5e+300"},
               {12.5, "12.5"},
               {0.0, "0.0"},
               {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

TEST(ToJsonable, ScalarsComeBackUnchanged) {
  EXPECT_TRUE(to_jsonable(nullptr).is_null());
  EXPECT_EQ(to_jsonable(0), Json(0));
  EXPECT_EQ(to_jsonable(false), Json(false));
  EXPECT_EQ(to_jsonable(std::string()), Json(""));
  // NaN is unequal to itself, so an EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(to_jsonable(std::numeric_limits<double>::quiet_NaN()).get<double>()));
  EXPECT_EQ(to_jsonable(ExactDecimal{"12.50"}), Json(12.5));
  EXPECT_EQ(to_jsonable(std::map<std::string, int>{}), Json::object());
  EXPECT_EQ(to_jsonable(std::vector<int>{}), Json::array());
}

TEST(ToJsonable, DatesAndDateTimes) {
  EXPECT_EQ(to_jsonable(2025_y / mar / 14), Json("2025-03-14"));
  LocalDateTime plain = date::local_days{2025_y / mar / 14} + std::chrono::hours(10) + std::chrono::minutes(22) +
                        std::chrono::seconds(33);
  EXPECT_EQ(to_jsonable(plain), Json("2025-03-14T10:22:33"));
  // The fraction appears only when it is not zero, padded to six digits: 120 microseconds give
  // ".000120".
  EXPECT_EQ(to_jsonable(plain + Micros(120)), Json("2025-03-14T10:22:33.000120"));
  ZonedDateTime summer{plain, std::chrono::hours(2)};
  EXPECT_EQ(to_jsonable(summer), Json("2025-03-14T10:22:33+02:00"));
  // text_form puts a blank where to_jsonable puts a "T"; date-time map keys use this blank form.
  EXPECT_EQ(text_form(plain), "2025-03-14 10:22:33");
}

TEST(ToJsonable, MappingKeysBecomeTheirTextForm) {
  EXPECT_EQ(to_jsonable(std::map<int, std::string>{{7, "x"}}), (Json{{"7", "x"}}));
  LocalDateTime at = date::local_days{2025_y / mar / 14} + std::chrono::hours(9);
  auto keyed = to_jsonable(std::map<LocalDateTime, int>{{at, 1}});
  EXPECT_EQ(keyed, (Json{{"2025-03-14 09:00:00", 1}}));
}

TEST(ToJsonable, ContainersAndRecordsConvertAtEveryDepth) {
  EXPECT_EQ(to_jsonable(std::make_tuple(1, std::string("a"))), (Json{1, "a"}));
  EXPECT_EQ(to_jsonable(std::set<int>{3, 1}), (Json{1, 3}));
  EXPECT_EQ(to_jsonable(std::list<ExactDecimal>{{"1.10"}}), (Json{1.1}));
  Invoice inv{"A-1", {Line{{"12.50"}, 2025_y / mar / 14}}};
  EXPECT_EQ(to_jsonable(std::vector<Invoice>{inv}), (Json{{{"number", "A-1"}, {"lines", {{{"amount", 12.5}}}}}}));
  EXPECT_EQ(to_jsonable(Opaque{}), Json("<opaque>"));
}

TEST(PageJson, WritesAsciiWithBlankSeparatorsAndScriptNumbers) {
  // Key order is kept, "b" before "a". The four emoji bytes are U+1F600, beyond 16 bits, so they
  // become the surrogate pair d83d de00.
  Json v{{"b", 1}, {"a", {1.0, 0.1, nullptr, true}}, {"é", "caf\xC3\xA9 \"q\" \\ /"}, {"emoji", "\xF0\x9F\x98\x80"}};
  EXPECT_EQ(page_json(v),
            "{\"b\": 1, \"a\": [1.0, 0.1, null, true], \"\\u00e9\": \"caf\\u00e9 \\\"q\\\" \\\\ /\", "
            "\"emoji\": \"\\ud83d\\ude00\"}");
  EXPECT_EQ(page_json(Json(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(page_json(Json(-std::numeric_limits<double>::infinity())), "-Infinity");
  EXPECT_EQ(page_json(Json("\n\t\x01")), "\"\\n\\t\\u0001\"");
}

}  // namespace
}  // namespace nubelia::api
