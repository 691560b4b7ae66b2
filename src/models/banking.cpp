/*
 * Converts bank details to and from their dictionary form, where an absent field and an empty text
 * are the same thing.
 */
#include "models/banking.h"

namespace nubelia {
namespace {

std::optional<std::string> non_empty(const Json& d, const char* key) {
  const Json* v = model_values::find(d, key);
  if (!v || v->is_null()) return std::nullopt;
  // Only zero-length text counts as empty: a single space is kept, and a value that is not text is
  // kept in printed form.
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return std::nullopt;
  return model_values::printed(*v);
}

}  // namespace

Json BankingInfo::to_dict() const {
  Json d = Json::object();
  d["bank_name"] = bank_name.value_or("");
  d["iban"] = iban.value_or("");
  d["swift"] = swift.value_or("");
  return d;
}

BankingInfo BankingInfo::from_dict(const Json& d) {
  model_values::require_object(d, "bank details record");
  return BankingInfo{non_empty(d, "bank_name"), non_empty(d, "iban"), non_empty(d, "swift")};
}

}  // namespace nubelia
