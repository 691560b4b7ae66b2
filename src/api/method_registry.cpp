/*
 * Keeps the catalogue of page methods and runs calls against it. add checks a spec when it is
 * registered, so dispatch can rely on unique names and on defaults standing last. A call then
 * passes through name, size, count, defaults and types in that order before the method runs. It
 * ends either rejected, with an error and kind, or resolved with a JSON answer, which may itself
 * say ok false.
 */
#include "api/method_registry.h"

#include <cxxabi.h>

#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "api/page_values.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

auto& log() {
  static auto logger = get_logger("api.app_api");
  return logger;
}

// Gives a readable type name for logs and for the kind of a rejected call, falling back to the raw
// name when demangling fails. The buffer comes from malloc, hence free, which also accepts null.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

bool fits(const ParamSpec& p, const Json& v) {
  // Null passes for a Text parameter even when it is not nullable, so a method taking text must be
  // ready for null. An Integer or Object parameter refuses it unless marked nullable.
  if (v.is_null()) return p.nullable || p.type == ParamType::Any || p.type == ParamType::Text;
  switch (p.type) {
    case ParamType::Any: return true;
    case ParamType::Text: return v.is_string();
    // The stored JSON kind decides, not the value: 3 fits, while 3.0 is a floating-point number
    // and is refused. Number accepts both.
    case ParamType::Integer: return v.is_number_integer() || v.is_number_unsigned();
    case ParamType::Number: return v.is_number();
    case ParamType::Boolean: return v.is_boolean();
    case ParamType::Object: return v.is_object();
    case ParamType::ObjectArray:
      // An empty array fits; one element that is not an object refuses the whole list.
      if (!v.is_array()) return false;
      for (const auto& item : v)
        if (!item.is_object()) return false;
      return true;
  }
  return false;
}

// `ok` false, then the neutral values of the method's data (the page renders an empty
// state from them), then the caller's reason or error.
Json failure_answer(const MethodSpec& spec) {
  Json answer = {{"ok", false}};
  // Copied after ok is set, so a neutral key named "ok" would replace the false.
  for (auto it = spec.neutral.begin(); it != spec.neutral.end(); ++it) answer[it.key()] = it.value();
  return answer;
}

ParamSpec make(std::string name, ParamType type, bool nullable, std::optional<Json> def) {
  return ParamSpec{std::move(name), type, nullable, std::move(def)};
}

}  // namespace

ParamSpec text(std::string name) { return make(std::move(name), ParamType::Text, false, std::nullopt); }
ParamSpec text(std::string name, std::string d) { return make(std::move(name), ParamType::Text, false, Json(d)); }
ParamSpec integer(std::string name) { return make(std::move(name), ParamType::Integer, false, std::nullopt); }
ParamSpec integer(std::string name, std::int64_t d) {
  return make(std::move(name), ParamType::Integer, false, Json(d));
}
// The "or null" forms also default to null, so the page may leave them out or pass null with the
// same effect.
ParamSpec integer_or_null(std::string name) { return make(std::move(name), ParamType::Integer, true, Json(nullptr)); }
ParamSpec number_or_null(std::string name) { return make(std::move(name), ParamType::Number, true, Json(nullptr)); }
ParamSpec boolean(std::string name) { return make(std::move(name), ParamType::Boolean, false, std::nullopt); }
ParamSpec boolean(std::string name, bool d) { return make(std::move(name), ParamType::Boolean, false, Json(d)); }
ParamSpec object(std::string name) { return make(std::move(name), ParamType::Object, false, std::nullopt); }
ParamSpec object_or_null(std::string name) { return make(std::move(name), ParamType::Object, true, Json(nullptr)); }
ParamSpec object_array(std::string name) { return make(std::move(name), ParamType::ObjectArray, false, std::nullopt); }
// Accepts null but has no default, so the page must still pass something.
ParamSpec any(std::string name) { return make(std::move(name), ParamType::Any, true, std::nullopt); }

std::string type_name(const ParamSpec& p) {
  std::string base;
  switch (p.type) {
    case ParamType::Text: base = "text"; break;
    case ParamType::Integer: base = "integer"; break;
    case ParamType::Number: base = "number"; break;
    case ParamType::Boolean: base = "boolean"; break;
    case ParamType::Object: base = "object"; break;
    case ParamType::ObjectArray: base = "array of objects"; break;
    case ParamType::Any: base = "any value"; break;
  }
  // "any value" already includes null and gets no suffix.
  return p.nullable && p.type != ParamType::Any ? base + " or null" : base;
}

void MethodRegistry::add(MethodSpec spec) {
  if (spec.name.empty() || spec.name[0] == '_') throw std::logic_error("not a page method name: " + spec.name);
  if (methods_.count(spec.name)) throw std::logic_error("page method registered twice: " + spec.name);
  // dispatch fills missing arguments by position from the end, so defaults must form a tail: (a,
  // b=1) is accepted, (a=1, b) throws.
  bool seen_default = false;
  for (const auto& p : spec.params) {
    if (p.default_value)
      seen_default = true;
    else if (seen_default)
      throw std::logic_error(spec.name + ": a required parameter follows a default");
  }
  // A copy serves as the key, because moving the name out of the spec would leave the stored spec
  // nameless.
  auto name = spec.name;
  methods_.emplace(std::move(name), std::move(spec));
}

void MethodRegistry::add(std::string name, std::vector<ParamSpec> params, Json neutral,
                         std::function<Json(const Args&)> invoke) {
  add(MethodSpec{std::move(name), std::move(params), std::move(invoke), true, std::move(neutral)});
}

// Only failures of the method itself are rejected for being unguarded. A wrongly typed argument is
// still answered as a resolved ok false, here without neutral keys.
void MethodRegistry::add_unguarded(std::string name, std::vector<ParamSpec> params,
                                   std::function<Json(const Args&)> invoke) {
  add(MethodSpec{std::move(name), std::move(params), std::move(invoke), false, Json::object()});
}

// The pointer goes to the map's own entry. Later additions don't move it, but it must not outlive
// the registry.
const MethodSpec* MethodRegistry::find(const std::string& name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

// Sorted by name, as the map keeps them, not in order of registration.
std::vector<std::string> MethodRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, spec] : methods_) out.push_back(name);
  return out;
}

CallOutcome dispatch(const MethodRegistry& registry, const std::string& name, const Json& args) {
  auto reject = [](std::string error, std::string kind) {
    CallOutcome out;
    out.resolved = false;
    out.error = std::move(error);
    out.kind = std::move(kind);
    return out;
  };
  // "_" names are turned away before the lookup and get the same answer as unknown ones.
  const MethodSpec* spec = name.empty() || name[0] == '_' ? nullptr : registry.find(name);
  if (!spec) return reject("No page method named '" + name + "'", "UnknownMethod");
  // Checked without recursion before anything copies the arguments: copying, comparing and
  // writing a value all recurse, so a deep one would end the process.
  if (auto over = json_over_limits(args, kPageArgumentLimits))
    return reject(name + ": arguments refused, " + *over, kTooLargeKind);
  if (!args.is_null() && !args.is_array()) return reject(name + ": arguments must be an array", "TypeError");

  Args values = args.is_array() ? args.get<Args>() : Args{};
  // Extra arguments are refused, not ignored: two values for a method with one parameter give
  // "takes 1 arguments but 2 were given".
  if (values.size() > spec->params.size()) {
    return reject(name + "() takes " + std::to_string(spec->params.size()) + " arguments but " +
                      std::to_string(values.size()) + " were given",
                  "TypeError");
  }
  // With parameters (a, b=1, c=2) and the arguments [7], i starts at 1 and the values become 7, 1,
  // 2. With [] the loop stops at a, which has no default, and the call is rejected.
  for (size_t i = values.size(); i < spec->params.size(); ++i) {
    const auto& p = spec->params[i];
    if (!p.default_value) return reject(name + "() missing required argument: '" + p.name + "'", "TypeError");
    values.push_back(*p.default_value);
  }
  // Filled-in defaults are checked too, so a default must fit its own parameter type. Unlike a
  // wrong count, a wrong type resolves with reason "invalid_argument", and the neutral keys let
  // the page render its empty state.
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& p = spec->params[i];
    if (!fits(p, values[i])) {
      Json answer = failure_answer(*spec);
      answer["reason"] = "invalid_argument";
      answer["error"] = "Argument '" + p.name + "' must be " + type_name(p);
      return CallOutcome{true, answer, {}, {}};
    }
  }

  try {
    return CallOutcome{true, spec->invoke(values), {}, {}};
  } catch (const std::exception& e) {
    auto kind = demangle(typeid(e).name());
    // The same failure takes one of two ways: unguarded, the page's call is rejected with the
    // exception's text and type name; guarded, it resolves with ok false, the neutral keys and the
    // text, while the type goes only to the log.
    if (!spec->guarded) {
      log()->error("page call {} failed\n{}: {}", name, kind, e.what());
      return reject(e.what(), kind);
    }
    log()->error("{} failed\n{}: {}", name, kind, e.what());
    Json answer = failure_answer(*spec);
    answer["error"] = e.what();
    return CallOutcome{true, answer, {}, {}};
  } catch (...) {
    log()->error("{} failed\nunknown failure", name);
    if (!spec->guarded) return reject("unknown failure", "unknown");
    Json answer = failure_answer(*spec);
    answer["error"] = "unknown failure";
    return CallOutcome{true, answer, {}, {}};
  }
}

}  // namespace nubelia::api
