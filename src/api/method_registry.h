#pragma once
// The page methods: each registered by its exact name with its parameters in order, their
// types and defaults. `dispatch` is the only way a page call reaches the backend.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/serializers.h"

namespace nubelia::api {

enum class ParamType { Text, Integer, Number, Boolean, Object, ObjectArray, Any };

struct ParamSpec {
  std::string name;
  ParamType type = ParamType::Any;
  bool nullable = false;
  std::optional<Json> default_value;  // absent: the page must pass it
};

// Shorthands for the catalogue.
ParamSpec text(std::string name);
ParamSpec text(std::string name, std::string default_value);
ParamSpec integer(std::string name);
ParamSpec integer(std::string name, std::int64_t default_value);
ParamSpec integer_or_null(std::string name);  // default null
ParamSpec number_or_null(std::string name);   // default null
ParamSpec boolean(std::string name);
ParamSpec boolean(std::string name, bool default_value);
ParamSpec object(std::string name);
ParamSpec object_or_null(std::string name);  // default null
ParamSpec object_array(std::string name);
ParamSpec any(std::string name);

using Args = std::vector<Json>;

struct MethodSpec {
  std::string name;
  std::vector<ParamSpec> params;
  std::function<Json(const Args&)> invoke;
  // Guarded methods answer an unexpected failure as {"ok": false, <neutral>, "error": ...};
  // unguarded ones let it reach the page as a rejected call. `neutral` holds the method's
  // data members with empty values (`rows` [], `profile` null ...).
  bool guarded = true;
  Json neutral = Json::object();
};

class MethodRegistry {
 public:
  // Throws std::logic_error for a name registered twice or starting with "_".
  void add(MethodSpec spec);
  // A guarded method: its name written once, an unexpected failure answered
  // {ok: false, <neutral keys>, error} by the dispatcher's one catch-all.
  void add(std::string name, std::vector<ParamSpec> params, Json neutral, std::function<Json(const Args&)> invoke);
  // An unguarded method: a failure reaches the page as a rejected call.
  void add_unguarded(std::string name, std::vector<ParamSpec> params, std::function<Json(const Args&)> invoke);
  const MethodSpec* find(const std::string& name) const;
  std::vector<std::string> names() const;
  size_t size() const { return methods_.size(); }

 private:
  std::map<std::string, MethodSpec> methods_;
};

// Outcome of one page call. `resolved` false means the call is rejected in the page with
// `error` and `kind`; otherwise `result` is what the page's Promise resolves to.
struct CallOutcome {
  bool resolved = true;
  Json result;
  std::string error;
  std::string kind;
};

// Runs one page call: refuses unknown and "_" names and arguments over the page's caps
// (kPageArgumentLimits, page_values.h), checks the argument count, fills
// trailing defaults, checks types (a wrong type is answered as a bridge result), then calls
// the method inside its catch-all. `args` is a JSON array (null counts as no arguments).
CallOutcome dispatch(const MethodRegistry& registry, const std::string& name, const Json& args);

std::string type_name(const ParamSpec& param);

}  // namespace nubelia::api
