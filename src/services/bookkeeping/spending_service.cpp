#include "services/bookkeeping/spending_service.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "models/form_values.h"
#include "models/spending.h"
#include "services/storage/storage_service.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

const char* const kInvalidNif = "The supplier NIF is not valid";
const char* const kInvalidAmount = "An amount is not a number";
const char* const kOutOfRange = "An amount has over 12 whole digits";
const char* const kNotFound = "Expense not found";

// The figures of an expense the page may give.
constexpr const char* kFigureKeys[] = {"base",        "vat_rate", "vat_amount",        "irpf_rate",
                                       "irpf_amount", "total",    "vat_deductible_pct"};

// The payload with every figure it gives read as every road reads an amount
// (form_values::decimal); null stays, for the record to default or derive, and so does a
// blank field (a total left empty is worked out from the base, as one not sent). nullopt when
// a figure cannot be read: a total of "1.000,50" must not be stored as 0.00, nor NaN or an
// infinity poison every sum that adds it up.
std::optional<Json> read_figures(const Json& payload) {
  if (!payload.is_object()) return payload;
  Json read = payload;
  for (const char* key : kFigureKeys) {
    auto it = read.find(key);
    if (it == read.end() || it->is_null()) continue;
    if (it->is_string() && strip(it->get<std::string>()).empty()) {
      *it = nullptr;
      continue;
    }
    const std::optional<double> value = form_values::decimal(*it);
    if (!value) return std::nullopt;
    *it = *value;
  }
  return read;
}

// A filter value as the store compares it: texts as they are, null as no filter.
std::string filter_text(const Json& filters, const char* key) {
  auto it = filters.find(key);
  if (it == filters.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A supplier's tax number is checked as a customer's: empty (when the supplier is named),
// or a valid NIF, kept in its one stored form.
bool supplier_nif_valid(const Spending& spending) {
  const std::string nif = strip(spending.supplier_nif);
  return nif.empty() || validate_nif(nif);
}

Spending stored_row(Spending spending) {
  spending.supplier_nif = normalize_nif(strip(spending.supplier_nif));
  return spending;
}

}  // namespace

SpendingService::SpendingService(std::shared_ptr<const SpendingStore> store) : store_(std::move(store)) {
  if (!store_) throw std::invalid_argument("spendings need their store");
}

SpendingService SpendingService::over(const std::shared_ptr<const StorageService>& storage) {
  return SpendingService(share_store(storage, &StorageService::spendings));
}

SpendingSaved SpendingService::create_spending(const Json& payload) const {
  const std::optional<Json> read = read_figures(payload);
  const Spending spending = Spending::from_dict(read ? *read : payload);
  if (strip(spending.supplier_name).empty() && strip(spending.supplier_nif).empty()) {
    return {SpendingRefusal::supplier_required, "A supplier name or NIF is required"};
  }
  if (!supplier_nif_valid(spending)) return {SpendingRefusal::invalid_nif, kInvalidNif};
  if (!read) return {SpendingRefusal::invalid_amount, kInvalidAmount};
  if (!spending.amounts_fit()) return {SpendingRefusal::amount_out_of_range, kOutOfRange};
  // A positive base, or an expense entered by its total alone.
  if (spending.base <= 0 && spending.total.value_or(0.0) <= 0)
    return {SpendingRefusal::amount_required, "A positive base or total is required"};
  Spending row = stored_row(spending);
  // Creation always inserts, whatever id the payload carried.
  row.id.reset();
  std::int64_t id = 0;
  try {
    id = store_->save_spending(row).value_or(0);
  } catch (const std::exception& e) {
    return {SpendingRefusal::save_failed, e.what()};
  }
  return SavedSpending{id, store_->get_spending(id)};
}

SpendingSaved SpendingService::update_spending(std::int64_t spending_id, const Json& payload) const {
  const std::optional<StoredSpending> stored = store_->get_spending(spending_id);
  if (!stored) return {SpendingRefusal::not_found, kNotFound};
  // The edit overlays the row as the pages see it, which the model then reads.
  Json merged = stored->to_dict();
  const Json given = payload.is_null() ? Json::object() : payload;
  if (!given.is_object()) throw InvalidValueError("An expense edit must be a record");
  const std::optional<Json> read = read_figures(given);
  const Json& edits = read ? *read : given;
  for (const auto& [key, value] : edits.items()) merged[key] = value;
  // The stored amounts are numbers the record would keep; dropping those the edit does not
  // name makes it derive them from the merged base and rates.
  for (const char* derived : {"vat_amount", "irpf_amount", "total"}) {
    if (!edits.contains(derived)) merged.erase(derived);
  }
  merged["id"] = spending_id;
  const Spending spending = Spending::from_dict(merged);
  if (!supplier_nif_valid(spending)) return {SpendingRefusal::invalid_nif, kInvalidNif};
  if (!read) return {SpendingRefusal::invalid_amount, kInvalidAmount};
  if (!spending.amounts_fit()) return {SpendingRefusal::amount_out_of_range, kOutOfRange};
  try {
    if (!store_->save_spending(stored_row(spending))) return {SpendingRefusal::not_found, kNotFound};
  } catch (const std::exception& e) {
    return {SpendingRefusal::save_failed, e.what()};
  }
  return SavedSpending{spending_id, store_->get_spending(spending_id)};
}

std::optional<StoredSpending> SpendingService::get_spending(std::int64_t spending_id) const {
  return store_->get_spending(spending_id);
}

std::vector<StoredSpending> SpendingService::list_spendings(const Json& filters) const {
  const Json given = filters.is_null() ? Json::object() : filters;
  if (!given.is_object()) throw InvalidValueError("The expense filters must be a record");
  SpendingFilter filter;
  filter.status = filter_text(given, "status");
  filter.supplier_nif = filter_text(given, "supplier_nif");
  filter.date_from = filter_text(given, "date_from");
  filter.date_to = filter_text(given, "date_to");
  filter.source_format = filter_text(given, "source_format");
  if (auto it = given.find("limit"); it != given.end() && !it->is_null()) {
    const std::optional<long long> limit = model_values::whole_number(*it);
    if (!limit) throw InvalidValueError("The expense limit must be a whole number");
    filter.limit = *limit;
  }
  return store_->get_spendings(filter);
}

bool SpendingService::delete_spending(std::int64_t spending_id) const { return store_->delete_spending(spending_id); }

}  // namespace nubelia
