// Page arguments over the caps of kPageArgumentLimits: refused with their own kind, before
// anything copies them, through the dispatcher of a real bridge object (a built value, as
// callers in the process hand it) and through the web channel's parse (the same call as
// JSON text).
#include <string>

#include <gtest/gtest.h>

#include "api/bridge_fixture.h"
#include "api/page_values.h"

// The deep values below are freed by nlohmann's own destructor, which recurses no more
// since 3.11; an older one would overflow the test's stack.
static_assert(NLOHMANN_JSON_VERSION_MAJOR > 3 ||
              (NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11));

namespace nubelia::api {
namespace {

const auto& kCaps = kPageArgumentLimits;

// Lists inside one another, `depth` in all, built without recursion.
Json nested_lists(std::size_t depth) {
  Json root = Json::array();
  Json* at = &root;
  for (std::size_t i = 1; i < depth; ++i) {
    at->push_back(Json::array());
    at = &at->back();
  }
  return root;
}

std::string nested_lists_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Distinct names appended straight to the object's list: inserting by name would search
// the object each time and take the test quadratic time.
Json object_with_names(std::size_t names) {
  Json object = Json::object();
  Json::object_t::Container& members = object.get_ref<Json::object_t&>();
  for (std::size_t i = 0; i < names; ++i) members.emplace_back("k" + std::to_string(i), i);
  return object;
}

// One argument list holding `value`, moved in: a copy would recurse through it.
Json arguments_of(Json value) {
  Json args = Json::array();
  args.push_back(std::move(value));
  return args;
}

class PageLimits : public test::BridgeTest {
 protected:
  // The same call through the web channel's parse and answer.
  CallOutcome call_as_text(const std::string& method, const std::string& args_text) {
    return answer_page_call(*api_, method, args_text);
  }
};

struct Row {
  const char* name;
  Json argument;        // the one argument, built
  std::string text;     // the same as JSON text (written here: writing a deep value recurses)
  bool refused;         // rejected with kind TooLarge
  const char* message;  // in the rejection's text
};

Row row(const char* name, Json argument, bool refused, const char* message) {
  std::string text = argument.dump();
  return Row{name, std::move(argument), std::move(text), refused, message};
}

Row deep_row(const char* name, std::size_t depth, bool refused) {
  return Row{name, nested_lists(depth), nested_lists_text(depth), refused, "nested more than 64 levels deep"};
}

TEST_F(PageLimits, ArgumentsOverACapAreRejectedAtEitherEntry) {
  // The argument list is one level and one value of the call itself.
  const std::size_t deepest = kCaps.depth - 1;
  Row rows[] = {
      deep_row("lists 60,000 deep", 60000, true),
      deep_row("lists one level over the cap", deepest + 1, true),
      deep_row("lists at the cap", deepest, false),
      row("50,000 names in an object", object_with_names(50000), true, "more than 1000 names"),
      row("names at the cap", object_with_names(kCaps.object_keys), false, ""),
      row("text over the size cap", Json(std::string(kCaps.bytes, 'x')), true, "bytes"),
      row("values over the cap", Json(std::vector<int>(kCaps.values, 0)), true, "more than 100000 values"),
      row("values at the cap", Json(std::vector<int>(kCaps.values - 2, 0)), false, ""),
  };
  for (auto& row : rows) {
    const CallOutcome outcomes[] = {api_->call("load_invoice_template", arguments_of(std::move(row.argument))),
                                    call_as_text("load_invoice_template", "[" + row.text + "]")};
    for (const auto& out : outcomes) {
      if (!row.refused) {
        EXPECT_TRUE(out.resolved) << row.name << ": " << out.error;
        continue;
      }
      EXPECT_FALSE(out.resolved) << row.name;
      EXPECT_EQ(out.kind, kTooLargeKind) << row.name;
      EXPECT_NE(out.error.find("load_invoice_template: arguments refused"), std::string::npos) << out.error;
      EXPECT_NE(out.error.find(row.message), std::string::npos) << row.name << ": " << out.error;
    }
  }
}

TEST_F(PageLimits, DeepTextIsRefusedWhateverTheMethodAndBadTextStaysABridgeError) {
  const std::string deep = nested_lists_text(60000);
  ASSERT_EQ(deep.size(), 120000u);
  for (const char* method : {"save_invoice_template", "create_invoice", "get_app_info", "no_such_method"}) {
    const CallOutcome out = call_as_text(method, deep);
    EXPECT_FALSE(out.resolved) << method;
    EXPECT_EQ(out.kind, kTooLargeKind) << method;
  }
  // The dispatcher names an unknown method first; a built deep value is never copied there.
  EXPECT_EQ(api_->call("no_such_method", arguments_of(nested_lists(60000))).kind, "UnknownMethod");

  const CallOutcome broken = call_as_text("get_app_info", "[1,");
  EXPECT_FALSE(broken.resolved);
  EXPECT_EQ(broken.kind, "BridgeError");
  // No text is no arguments.
  EXPECT_TRUE(call_as_text("get_app_info", "").resolved);
}

TEST(ParseJsonWithin, ReadsWhatNlohmannReadsWithinTheCaps) {
  const char* texts[] = {
      R"([1, -2, 3.5, 18446744073709551615, "t\u00e9", true, false, null])",
      R"({"b": {"x": [1, {"y": []}]}, "a": {}, "b": 2})",  // a repeated name: the last wins
      R"("only text")",
      "7",
  };
  for (const char* text : texts) EXPECT_EQ(parse_json_within(text, kCaps), Json::parse(text)) << text;
  EXPECT_THROW(parse_json_within("[1,]", kCaps), Json::parse_error);
  EXPECT_THROW(parse_json_within("[1] 2", kCaps), Json::parse_error);
  EXPECT_THROW(parse_json_within("[1e999]", kCaps), Json::out_of_range);
  EXPECT_THROW(parse_json_within(std::string(kCaps.bytes + 1, ' '), kCaps), JsonLimitError);
}

}  // namespace
}  // namespace nubelia::api
