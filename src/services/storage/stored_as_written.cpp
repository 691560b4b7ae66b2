#include "services/storage/stored_as_written.h"

#include "models/value_readers.h"

namespace nubelia {

namespace {

const Json& null_value() {
  static const Json none;
  return none;
}

}  // namespace

const Json& WrittenValue::json() const { return value_ != nullptr ? *value_ : null_value(); }

bool WrittenValue::is_set() const { return value_ != nullptr && model_values::truthy(*value_); }

std::string WrittenValue::text() const {
  return value_ != nullptr ? model_values::stored_text(*value_) : std::string();
}

std::string WrittenValue::shown() const { return is_set() ? model_values::printed(*value_) : std::string(); }

std::string WrittenValue::string() const {
  return value_ != nullptr && value_->is_string() ? value_->get<std::string>() : std::string();
}

std::optional<double> WrittenValue::set_amount() const {
  if (!is_set()) return std::nullopt;
  return model_values::strict_float(*value_, key_);
}

std::string WrittenParty::either(const WrittenValue& nested, const WrittenValue& flat) const {
  std::string value = nested.shown();
  return value.empty() ? flat.shown() : value;
}

WrittenValue StoredAsWritten::value(const char* key) const { return {model_values::find(*document_, key), key}; }

WrittenParty StoredAsWritten::party(const char* record, const char* nif, const char* name, const char* email) const {
  WrittenParty party;
  party.record = value(record);
  if (party.record.json().is_object()) {
    const Json& nested = party.record.json();
    party.nif = {model_values::find(nested, "nif"), "nif"};
    party.name = {model_values::find(nested, "name"), "name"};
    party.email = {model_values::find(nested, "email"), "email"};
  }
  party.flat_nif = value(nif);
  party.flat_name = value(name);
  party.flat_email = value(email);
  return party;
}

std::vector<WrittenLine> StoredAsWritten::lines() const {
  std::vector<WrittenLine> out;
  const Json* items = model_values::find(*document_, "items");
  if (items == nullptr || !items->is_array()) return out;
  for (const Json& line : *items) {
    if (!line.is_object()) continue;
    const auto at = [&line](const char* key) { return WrittenValue(model_values::find(line, key), key); };
    out.push_back({at("description"), at("quantity"), at("unit_price"), at("vat_rate")});
  }
  return out;
}

}  // namespace nubelia
