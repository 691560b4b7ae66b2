#include "services/bookkeeping/spending_service.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "models/spending.h"
#include "services/storage/storage_service.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

const char* const kInvalidNif = "The supplier NIF is not valid";
const char* const kInvalidAmount = "An amount is not a finite number";
const char* const kNotFound = "Expense not found";

// NaN or an infinity would be stored as such and poison every total that adds it up.
bool amounts_finite(const Spending& s) {
  for (double v : {s.base, s.vat_rate, s.irpf_rate, s.vat_amount.value_or(0.0), s.irpf_amount.value_or(0.0),
                   s.total.value_or(0.0)}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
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

Json stored_row(const Spending& spending) {
  Json row = spending.to_dict();
  row["supplier_nif"] = normalize_nif(strip(spending.supplier_nif));
  return row;
}

}  // namespace

SpendingService::SpendingService(std::shared_ptr<const SpendingStore> store) : store_(std::move(store)) {
  if (!store_) throw std::invalid_argument("spendings need their store");
}

SpendingService SpendingService::over(const std::shared_ptr<const StorageService>& storage) {
  return SpendingService(share_store(storage, &StorageService::spendings));
}

SpendingSaved SpendingService::create_spending(const Json& payload) const {
  const Spending spending = Spending::from_dict(payload);
  if (strip(spending.supplier_name).empty() && strip(spending.supplier_nif).empty()) {
    return {SpendingRefusal::supplier_required, "A supplier name or NIF is required"};
  }
  if (!supplier_nif_valid(spending)) return {SpendingRefusal::invalid_nif, kInvalidNif};
  if (!amounts_finite(spending)) return {SpendingRefusal::invalid_amount, kInvalidAmount};
  // A positive base, or an expense entered by its total alone.
  if (spending.base <= 0 && spending.total.value_or(0.0) <= 0)
    return {SpendingRefusal::amount_required, "A positive base or total is required"};
  Json row = stored_row(spending);
  // Creation always inserts, whatever id the payload carried.
  row.erase("id");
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
  const Json edits = payload.is_null() ? Json::object() : payload;
  if (!edits.is_object()) throw InvalidValueError("An expense edit must be a record");
  for (const auto& [key, value] : edits.items()) merged[key] = value;
  // The stored amounts are numbers the record would keep; dropping those the edit does not
  // name makes it derive them from the merged base and rates.
  for (const char* derived : {"vat_amount", "irpf_amount", "total"}) {
    if (!edits.contains(derived)) merged.erase(derived);
  }
  merged["id"] = spending_id;
  const Spending spending = Spending::from_dict(merged);
  if (!supplier_nif_valid(spending)) return {SpendingRefusal::invalid_nif, kInvalidNif};
  if (!amounts_finite(spending)) return {SpendingRefusal::invalid_amount, kInvalidAmount};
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
