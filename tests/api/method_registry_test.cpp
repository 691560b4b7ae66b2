/*
 * Checks how a page call travels from its name and JSON arguments to a handler and back as an
 * answer or a rejection. A sample registry holds handlers that return their arguments and handlers
 * that throw, and a table of calls runs through dispatch. Wrong argument types and guarded
 * failures resolve with ok false, while unknown names, wrong argument counts and unguarded
 * failures reject the call. Further tests cover the logging of a guarded failure and the
 * registrations that are refused.
 */
#include "api/method_registry.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

MethodRegistry sample_registry() {
  MethodRegistry r;
  // Returns the arguments as the handler received them, which makes filled defaults visible: ["x"]
  // comes back as ["x",5,""].
  r.add({"echo", {text("a"), integer("b", 5), text("c", "")}, [](const Args& x) {
           return Json{{"ok", true}, {"args", x}};
         }});
  r.add({"stats", {integer_or_null("year"), number_or_null("pct")}, [](const Args& x) { return Json(x); }});
  r.add({"forms", {object("payload"), object_array("rows"), boolean("flag", false)}, [](const Args& x) {
           return Json(x);
         }});
  // The last two fields are the guard and the neutral keys merged into a failure's answer, so a
  // page reading rows still finds an array when the handler throws.
  r.add({"boom",
         {},
         [](const Args&) -> Json { throw std::runtime_error("disk full"); },
         true,
         Json{{"rows", Json::array()}}});
  // With the guard off, the exception's text becomes the rejection instead of an answer.
  r.add({"loud", {}, [](const Args&) -> Json { throw std::runtime_error("no table"); }, false});
  // The same two through the helpers the families use.
  r.add("crash", {text("a", "")}, Json{{"items", Json::array()}, {"profile", nullptr}},
        [](const Args&) -> Json { throw std::runtime_error("locked"); });
  r.add_unguarded("shout", {}, [](const Args&) -> Json { throw std::invalid_argument("reserved"); });
  return r;
}

// The field resolved decides how expected is read: when true it is JSON compared whole, when false
// a fragment searched for in the error text. The args are JSON text too, so "null" means a call
// whose argument list is null, not a list holding one null.
struct Case {
  const char* name;
  const char* method;
  const char* args;
  bool resolved;
  const char* expected;  // the answer, or a fragment of the rejection text
};

TEST(Dispatch, Table) {
  set_log_to_stderr(false);
  const Case cases[] = {
      {"all given", "echo", R"(["x", 1, "y"])", true, R"({"ok":true,"args":["x",1,"y"]})"},
      {"trailing defaults filled", "echo", R"(["x"])", true, R"({"ok":true,"args":["x",5,""]})"},
      {"null args count as none", "stats", "null", true, R"([null,null])"},
      {"null text accepted", "echo", R"([null])", true, R"({"ok":true,"args":[null,5,""]})"},
      {"integer where number expected", "stats", R"([2025, 3])", true, R"([2025,3])"},
      {"wrong type answered", "echo", R"([1])", true,
       R"({"ok":false,"reason":"invalid_argument","error":"Argument 'a' must be text"})"},
      {"float for integer refused", "stats", R"([2025.5])", true,
       R"({"ok":false,"reason":"invalid_argument","error":"Argument 'year' must be integer or null"})"},
      {"array of non-objects refused", "forms", R"([{}, [1]])", true,
       R"({"ok":false,"reason":"invalid_argument","error":"Argument 'rows' must be array of objects"})"},
      {"objects fit", "forms", R"([{"k":1}, [{}]])", true, R"([{"k":1},[{}],false])"},
      {"missing required", "echo", "[]", false, "missing required argument: 'a'"},
      {"too many", "echo", R"(["x",1,"y","z"])", false, "takes 3 arguments but 4 were given"},
      {"arguments not an array", "echo", R"({"a":1})", false, "arguments must be an array"},
      {"unknown name", "nope", "[]", false, "No page method named 'nope'"},
      {"underscore name", "_path_within", "[]", false, "No page method named '_path_within'"},
      {"empty name", "", "[]", false, "No page method named ''"},
      {"guarded failure answered", "boom", "[]", true, R"({"ok":false,"rows":[],"error":"disk full"})"},
      {"unguarded failure rejected", "loud", "[]", false, "no table"},
      {"helper: guarded with its neutral keys", "crash", "[]", true,
       R"({"ok":false,"items":[],"profile":null,"error":"locked"})"},
      {"helper: wrong type answered with the neutral keys", "crash", "[1]", true,
       R"({"ok":false,"items":[],"profile":null,"reason":"invalid_argument","error":"Argument 'a' must be text"})"},
      {"helper: unguarded failure rejected", "shout", "[]", false, "reserved"},
  };
  auto registry = sample_registry();
  for (const auto& c : cases) {
    auto out = dispatch(registry, c.method, Json::parse(c.args));
    EXPECT_EQ(out.resolved, c.resolved) << c.name;
    if (c.resolved) {
      EXPECT_EQ(out.result, Json::parse(c.expected)) << c.name;
    } else {
      EXPECT_NE(out.error.find(c.expected), std::string::npos) << c.name << ": " << out.error;
      // Every rejection must also carry a kind, whatever its cause.
      EXPECT_FALSE(out.kind.empty()) << c.name;
    }
  }
  set_log_to_stderr(true);
}

// One guard per method: a failure is logged once, as "<name> failed" with its type and text.
TEST(Dispatch, AGuardedFailureIsLoggedOnce) {
  // The capture has to exist before the dispatch, or the line would be logged unseen.
  test::LogCapture capture("api.app_api");
  auto registry = sample_registry();
  dispatch(registry, "crash", Json::array());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("crash failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("std::runtime_error: locked"), std::string::npos) << lines[0];
}

TEST(MethodRegistry, RefusesBadRegistrations) {
  MethodRegistry r;
  auto noop = [](const Args&) { return Json(); };
  // A leading underscore is refused at registration, so such a name can never be reached by a page
  // call.
  EXPECT_THROW(r.add({"_hidden", {}, noop}), std::logic_error);
  r.add({"m", {}, noop});
  EXPECT_THROW(r.add({"m", {}, noop}), std::logic_error);
  // Arguments are matched by position, so a default ahead of a required parameter could never
  // apply: leaving out a would leave out b as well.
  EXPECT_THROW(r.add({"n", {text("a", ""), text("b")}, noop}), std::logic_error);
}

}  // namespace
}  // namespace nubelia::api
