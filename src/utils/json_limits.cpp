/*
 * Holds JSON to the same four caps in two ways, while text is being parsed and on a value already
 * built. For text, nlohmann's SAX parser feeds a builder one event at a time; the builder counts
 * first and attaches the value second, so an exception leaves at the first excess and the partial
 * tree is dropped. The walk over a built value keeps its own stack of waiting items and returns
 * the excess as text instead of throwing.
 */
#include "utils/json_limits.h"

#include <algorithm>
#include <string>
#include <vector>

namespace nubelia {

namespace {

std::string over_text(std::size_t cap, const char* what) { return "more than " + std::to_string(cap) + " " + what; }

// Builds the value as nlohmann's own parser would, counting depth, names and values as they
// come and throwing at the first one over its cap.
class LimitedBuilder {
 public:
  LimitedBuilder(Json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A repeated name counts again towards the cap but finds the slot it already had, so its last
  // value wins, in the first one's position. The slot's address stays good until the value
  // arrives, since this object grows no further before its next key.
  bool key(Json::string_t& name) {
    if (++names_.back() > limits_.object_keys)
      throw JsonLimitError("an object holds " + over_text(limits_.object_keys, "names"));
    member_ = &(*open_.back())[name];
    return true;
  }
  // The id range tells the exception's class, which makes the casts valid; throwing the base
  // reference itself would slice the copy. No path returns, so parsing never goes on after an
  // error.
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // Rethrown as the type nlohmann's parse would throw.
    if (e.id >= 100 && e.id < 200) throw static_cast<const Json::parse_error&>(e);
    if (e.id >= 400 && e.id < 500) throw static_cast<const Json::out_of_range&>(e);
    throw std::runtime_error(e.what());
  }

 private:
  bool place(Json value) {
    if (++values_ > limits_.values) throw JsonLimitError("the value holds " + over_text(limits_.values, "values"));
    if (open_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      last_ = &open_.back()->back();
    } else {
      *member_ = std::move(value);
      last_ = member_;
    }
    return true;
  }
  // With a depth cap of 2, the third "[" of "[[[" finds two containers open, and 2 + 1 > 2 throws
  // before anything is attached.
  bool open(Json container) {
    if (open_.size() + 1 > limits_.depth)
      throw JsonLimitError("lists and objects nested " + over_text(limits_.depth, "levels deep"));
    place(std::move(container));
    // An open container is the last item of its parent, which grows no further until it
    // closes, so the pointer stays good.
    open_.push_back(last_);
    // Lists get a counter too, unused, so that close() can pop both stacks alike.
    names_.push_back(0);
    return true;
  }
  bool close() {
    open_.pop_back();
    names_.pop_back();
    return true;
  }

  Json& root_;
  const JsonLimits& limits_;
  std::vector<Json*> open_;
  std::vector<std::size_t> names_;
  Json* member_ = nullptr;
  Json* last_ = nullptr;
  std::size_t values_ = 0;
};

}  // namespace

Json parse_json_within(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.bytes) throw JsonLimitError("the text is " + over_text(limits.bytes, "bytes long"));
  Json root;
  LimitedBuilder builder(root, limits);
  // The result needs no check: the handlers return true or throw.
  Json::sax_parse(text, &builder);
  return root;
}

std::optional<std::string> json_over_limits(const Json& value, const JsonLimits& limits) {
  struct Pending {
    const Json* value;
    std::size_t depth;
  };
  std::vector<Pending> pending{{&value, 1}};
  // Values taken off the stack so far. With a cap of 10, a root list of 10 items is refused before
  // its items are pushed: 1 + 0 waiting + 10 = 11.
  std::size_t values = 0;
  // A lower bound on the compact text: [1,2,3] gives 4 for brackets and commas and 1 for each
  // number, 7 in all. Escapes are not counted.
  std::size_t bytes = 0;
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    ++values;
    if (at->is_structured()) {
      if (depth > limits.depth) return "lists and objects nested " + over_text(limits.depth, "levels deep");
      // Every value waiting is counted later: checked first, the list of them stays short.
      if (values + pending.size() + at->size() > limits.values)
        return "the value holds " + over_text(limits.values, "values");
      // Brackets and the separators between items.
      bytes += 1 + std::max<std::size_t>(at->size(), 1);
    }
    if (at->is_object()) {
      if (at->size() > limits.object_keys) return "an object holds " + over_text(limits.object_keys, "names");
      for (const auto& [name, member] : at->get_ref<const Json::object_t&>()) {
        bytes += name.size() + 3;  // quotes and colon
        pending.push_back({&member, depth + 1});
      }
    } else if (at->is_array()) {
      for (const auto& item : at->get_ref<const Json::array_t&>()) pending.push_back({&item, depth + 1});
    } else if (at->is_string()) {
      bytes += at->get_ref<const std::string&>().size() + 2;
    } else {
      bytes += 1;
    }
    if (bytes > limits.bytes) return "the value takes " + over_text(limits.bytes, "bytes of text");
  }
  return std::nullopt;
}

}  // namespace nubelia
