/*
 * Reads a stored invoice's JSON member by member, keeping what was written apart from what is
 * missing. StoredAsWritten looks a member up and wraps it in a WrittenValue, which holds a pointer
 * to the JSON, null when the member is absent, and the key used in error messages. Each accessor
 * then sets its own strictness, from an empty result to an InvalidValueError. The values point
 * into the document, so it must outlive them. For reports, recorded figures come first and the
 * lines are recomputed only where one is missing.
 */
#include "services/storage/stored_as_written.h"

#include "models/value_readers.h"
#include "utils/errors.h"

namespace nubelia {

namespace {

// Static so that the returned reference stays valid; it stands in for an absent member where some
// JSON has to be given.
const Json& null_value() {
  static const Json none;
  return none;
}

}  // namespace

bool WrittenValue::is_dictionary() const { return value_ != nullptr && value_->is_object(); }

// Absent is not null: for {"a": null} this is true for a and false for b.
bool WrittenValue::is_null() const { return value_ != nullptr && value_->is_null(); }

// JSON null counts as a single value too, since only objects and arrays are structured.
bool WrittenValue::is_single_value() const { return value_ != nullptr && !value_->is_structured(); }

std::optional<std::string> WrittenValue::text_value() const {
  if (value_ == nullptr || !value_->is_string()) return std::nullopt;
  return value_->get<std::string>();
}

// Goes by the JSON type, not the value: 3 is accepted, while 3.0 and "3" give nullopt.
std::optional<std::int64_t> WrittenValue::whole_number() const {
  if (value_ == nullptr || !value_->is_number_integer()) return std::nullopt;
  return value_->get<std::int64_t>();
}

std::optional<DateTime> WrittenValue::date() const {
  return value_ != nullptr ? safe_parse_date(*value_) : std::nullopt;
}

// An absent member and a JSON null both come out as "null" here.
std::string WrittenValue::json_text() const { return value_ != nullptr ? value_->dump() : null_value().dump(); }

Json WrittenValue::shown_whole() const { return value_ != nullptr ? *value_ : null_value(); }

bool WrittenValue::is_set() const { return value_ != nullptr && model_values::truthy(*value_); }

std::string WrittenValue::text() const {
  return value_ != nullptr ? model_values::stored_text(*value_) : std::string();
}

std::string WrittenValue::shown() const { return is_set() ? model_values::printed(*value_) : std::string(); }

std::string WrittenValue::string() const {
  return value_ != nullptr && value_->is_string() ? value_->get<std::string>() : std::string();
}

// Values that truthy rejects end as nullopt before the strict conversion; the key goes along so
// that a failure can name the member.
std::optional<double> WrittenValue::set_amount() const {
  if (!is_set()) return std::nullopt;
  return model_values::strict_float(*value_, key_);
}

// Tells three cases apart: an absent member gives the caller's substitute, a null gives empty
// text, and anything else is printed.
std::string WrittenValue::printed_or(const std::string& missing) const {
  if (value_ == nullptr) return missing;
  if (value_->is_null()) return {};
  return model_values::printed(*value_);
}

std::string WrittenValue::strict_text() const {
  if (value_ == nullptr || value_->is_null()) return {};
  if (!value_->is_string()) throw InvalidValueError(std::string("'") + key_ + "' must be text");
  return value_->get<std::string>();
}

void WrittenValue::require_dictionary_or_none() const {
  if (value_ == nullptr || value_->is_null() || value_->is_object()) return;
  throw InvalidValueError(std::string("'") + key_ + "' must be a dictionary");
}

std::optional<double> WrittenValue::report_number() const {
  if (value_ == nullptr) return std::nullopt;
  return read_report_number(*value_);
}

// An absent member counts as 0 here, where report_number gives nullopt. A member that is present
// but unreadable, null included, gives nullopt in both.
std::optional<double> WrittenValue::line_number() const {
  if (value_ == nullptr) return 0.0;
  return read_report_number(*value_);
}

// Accepts numbers and text that parses as one. Booleans, null, arrays and objects have no reading.
std::optional<double> read_report_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return model_values::parse_float_text(value.get<std::string>());
  return std::nullopt;
}

// The nested record's value wins; the flat member is used only when the nested one prints as
// nothing.
std::string WrittenParty::either(const WrittenValue& nested, const WrittenValue& flat) const {
  std::string value = nested.shown();
  return value.empty() ? flat.shown() : value;
}

std::string StoredAsWritten::listed_number() const {
  const WrittenValue full = full_invoice_number();
  return full.present() ? full.printed_or() : invoice_number().printed_or();
}

WrittenValue StoredAsWritten::value(const char* key) const { return {model_values::find(*document_, key), key}; }

WrittenParty StoredAsWritten::party(const char* record, const char* nif, const char* name, const char* email) const {
  WrittenParty party;
  party.record = value(record);
  // If the record is not an object, the nested values stay unset and either() falls back to the
  // flat ones, which are read in both cases.
  if (party.record.is_dictionary()) {
    const Json& nested = *party.record.value_;
    party.nif = {model_values::find(nested, "nif"), "nif"};
    party.name = {model_values::find(nested, "name"), "name"};
    party.email = {model_values::find(nested, "email"), "email"};
  }
  party.flat_nif = value(nif);
  party.flat_name = value(name);
  party.flat_email = value(email);
  return party;
}

// The lenient reading: a missing or malformed list gives no lines, and entries that are not
// objects are skipped. report_items and of_report_line throw for those cases instead.
std::vector<WrittenLine> StoredAsWritten::lines() const {
  std::vector<WrittenLine> out;
  const Json* items = model_values::find(*document_, "items");
  if (items == nullptr || !items->is_array()) return out;
  for (const Json& line : *items)
    if (line.is_object()) out.push_back(WrittenLine::of(line));
  return out;
}

WrittenLine WrittenLine::of(const Json& line) {
  const auto at = [&line](const char* key) { return WrittenValue(model_values::find(line, key), key); };
  return {at("description"), at("quantity"), at("unit_price"), at("vat_rate")};
}

WrittenLine WrittenLine::of_report_line(const Json& line) {
  if (!line.is_object()) throw InvalidValueError("An invoice line must be a dictionary");
  return of(line);
}

const Json& StoredAsWritten::report_items() const {
  // Static because the method returns a reference, which must remain valid when the document has
  // no items.
  static const Json empty = Json::array();
  const Json& inv = *document_;
  if (!inv.is_object()) throw InvalidValueError("An invoice must be a dictionary");
  auto it = inv.find("items");
  if (it == inv.end()) return empty;
  if (!it->is_array()) throw InvalidValueError("The invoice items must be a list");
  return *it;
}

std::size_t StoredAsWritten::report_line_count() const { return report_items().size(); }

WrittenLine StoredAsWritten::report_line(std::size_t index) const {
  return WrittenLine::of_report_line(report_items().at(index));
}

std::optional<WrittenLine> StoredAsWritten::first_listed_line() const {
  const Json* items = model_values::find(*document_, "items");
  // A null or an empty object counts as having no lines; other values that are not a list are
  // refused below.
  if (items == nullptr || items->is_null() || (items->is_object() && items->empty())) return std::nullopt;
  if (!items->is_array()) throw InvalidValueError("items must be a list");
  if (items->empty()) return std::nullopt;
  return WrittenLine::of_report_line(items->front());
}

// A missing figure and an unreadable one both give nullopt; holds_unreadable_figure tells them
// apart.
std::optional<double> StoredAsWritten::recorded_figure(const char* key) const {
  const Json& inv = *document_;
  if (!inv.is_object()) throw InvalidValueError("An invoice must be a dictionary");
  auto it = inv.find(key);
  if (it == inv.end()) return std::nullopt;
  return read_report_number(*it);
}

double StoredAsWritten::recorded_irpf_rate() const { return irpf_rate().report_number().value_or(0.0); }

// Only a value that is there and cannot be read counts: true or a list does, while null and an
// absent member do not.
bool StoredAsWritten::holds_unreadable_figure(const char* key) const {
  if (!document_->is_object()) return false;
  const auto it = document_->find(key);
  return it != document_->end() && !it->is_null() && !read_report_number(*it);
}

// Recomputes the totals from the lines. *unreadable_rates is only ever set to true, so the caller
// must start it at false. A line with quantity 2, price 10 and an unreadable rate counts as 20 at
// a rate of 0, or is left out when without_unreadable_rates is set.
InvoiceFigures StoredAsWritten::line_figures(bool without_unreadable_rates, bool* unreadable_rates) const {
  std::vector<InvoiceItem> items;
  if (!is_dictionary()) throw InvalidValueError("An invoice must be a dictionary");
  const Json& lines = report_items();
  items.reserve(lines.size());
  for (const auto& line : lines) {
    const WrittenLine written = WrittenLine::of_report_line(line);
    auto q = written.quantity.line_number();
    auto p = written.unit_price.line_number();
    auto r = written.vat_rate.line_number();
    // Lines without a readable quantity or price drop out before the rate is looked at, so they
    // never raise the flag.
    if (!q || !p) continue;
    if (!r && unreadable_rates) *unreadable_rates = true;
    if (!r && without_unreadable_rates) continue;
    InvoiceItem item;
    item.quantity = *q;
    item.unit_price = *p;
    item.vat_rate = r ? *r : 0.0;
    items.push_back(std::move(item));
  }
  return compute_figures(items, recorded_irpf_rate());
}

// Each amount falls back on its own, so recorded and recomputed figures can stand side by side.
// The test is for presence, not value: a recorded 0 is kept and does not cause a recomputation.
WrittenAmounts StoredAsWritten::recorded_amounts() const {
  WrittenAmounts a;
  const auto base = recorded_subtotal();
  a.subtotal = base ? *base : line_figures().subtotal.to_double();
  const auto vat = recorded_total_vat();
  a.vat = vat ? *vat : line_figures().total_vat.to_double();
  a.irpf = recorded_irpf();
  return a;
}

double StoredAsWritten::recorded_irpf() const {
  const auto irpf = recorded_irpf_amount();
  return irpf ? *irpf : line_figures().irpf.to_double();
}

}  // namespace nubelia
