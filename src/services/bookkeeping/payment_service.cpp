#include "services/bookkeeping/payment_service.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>

#include "models/form_values.h"
#include "models/payment.h"
#include "models/record_limits.h"
#include "models/value_readers.h"
#include "services/storage/storage_service.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

// A document's amount as stored: absent, null and the empty text count as 0; text that
// is not a number fails the whole read rather than hiding a damaged row.
// A stored figure, the value of `key`: null and the empty text count 0.
double amount_value(const Json& value, const char* key) {
  if (value.is_null()) return 0.0;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return 0.0;
  return model_values::strict_float(value, key);
}

double stored_amount(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? 0.0 : amount_value(*it, key);
}

// A figure of a stored expense, read as stored_amount reads a document's.
double stored_amount(const NumericCell& figure, const char* key) {
  if (const auto* text = std::get_if<std::string>(&figure))
    return text->empty() ? 0.0 : model_values::strict_float(Json(*text), key);
  return cell_number(figure, key);
}

using model_values::stored_text;

std::string filter_value(const Json& filters, const char* key) {
  auto it = filters.find(key);
  if (it == filters.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Json entry(const char* source_type, std::int64_t source_id, const char* direction, std::string number, std::string name,
           std::string nif, std::string issue_date, std::string due_date, double total, double paid,
           const std::string& today) {
  const std::string status = PaymentService::derive_status(total, paid, due_date, today);
  // Its members appended in their order, each value moved in once: the braced form copies
  // every value again, which a page of 10,000 entries pays for.
  Json out(Json::value_t::object);
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(12);
  const auto add = [&members](const char* key, Json value) { members.emplace_back(key, std::move(value)); };
  add("source_type", source_type);
  add("source_id", source_id);
  add("direction", direction);
  add("number", std::move(number));
  add("counterparty_name", std::move(name));
  add("counterparty_nif", std::move(nif));
  add("issue_date", std::move(issue_date));
  add("due_date", std::move(due_date));
  add("total", round2(total));
  add("paid", round2(paid));
  add("outstanding", round2(total - paid));
  add("status", status);
  return out;
}

}  // namespace

PaymentStores PaymentStores::of(const std::shared_ptr<const StorageService>& storage) {
  return {share_store(storage, &StorageService::payments), share_store(storage, &StorageService::spendings),
          share_store(storage, &StorageService::invoices)};
}

PaymentService::PaymentService(PaymentStores stores) : stores_(std::move(stores)) {
  if (!stores_.payments || !stores_.spendings || !stores_.invoices) {
    throw std::invalid_argument("payments need the payment, spending and invoice stores");
  }
}

PaymentBooked PaymentService::record_payment(const std::string& source_type, const Json& source_id, const Json& amount,
                                             const std::string& payment_date, const std::string& method,
                                             const std::string& reference, const std::string& notes) const {
  // Read as every road reads an amount: a text no reading can be sure of ("1.000,50") is
  // refused, never booked as some other sum.
  const std::optional<double> given = form_values::decimal(amount);
  if (!given) return {PaymentRefusal::invalid_amount, "The amount is not a number"};
  const Payment payment = Payment::from_dict({{"source_type", source_type},
                                              {"source_id", source_id},
                                              {"amount", *given},
                                              {"payment_date", today_text(payment_date)},
                                              {"method", method},
                                              {"reference", reference},
                                              {"notes", notes}});
  if (payment.amount <= 0) return {PaymentRefusal::invalid_amount, "The amount must be above zero"};
  if (!record_amount_fits(payment.amount)) {
    return {PaymentRefusal::amount_out_of_range, "The amount has over 12 whole digits"};
  }
  // A payment against no document would count as cash nobody can find in the ledger. The
  // amount is refused first: an empty payment form answers "invalid_amount".
  if (!model_values::one_of(source_type, kSourceTypes))
    return {PaymentRefusal::invalid_source_type, "Unknown source type: " + source_type};
  const bool exists = source_type == "invoice" ? stores_.invoices->get_invoice_by_id(payment.source_id).has_value()
                                               : stores_.spendings->get_spending(payment.source_id).has_value();
  if (!exists) return {PaymentRefusal::source_not_found, "The document paid does not exist"};
  const std::int64_t id = stores_.payments->save_payment(payment);
  if (source_type == "spending") sync_spending_status(payment.source_id);
  return id;
}

std::vector<Payment> PaymentService::get_payments_for(const std::string& source_type, std::int64_t source_id) const {
  return stores_.payments->get_payments_for(source_type, source_id);
}

bool PaymentService::delete_payment(std::int64_t payment_id) const {
  const std::optional<Payment> payment = stores_.payments->get_payment(payment_id);
  const bool deleted = stores_.payments->delete_payment(payment_id);
  // The expense's stored status must not keep counting money that was taken back.
  if (deleted && payment && payment->source_type == "spending") sync_spending_status(payment->source_id);
  return deleted;
}

std::string PaymentService::derive_status(double total, double paid, const std::string& due_date,
                                          const std::string& today) {
  return settlement_status(total, paid, due_date, today);
}

void PaymentService::sync_spending_status(std::int64_t spending_id) const {
  const std::optional<StoredSpending> spending = stores_.spendings->get_spending(spending_id);
  if (!spending) return;
  const double total = round2(stored_amount(spending->total, "total"));
  const double paid = round2(stores_.payments->get_paid_total("spending", spending_id));
  const char* status = total > 0 && paid >= total ? "paid" : paid > 0 ? "partial" : "pending";
  (void)stores_.spendings->update_spending_status(spending_id, status);
}

Json PaymentService::spending_entry(std::int64_t id, const Json& spending, double paid, const std::string& today) {
  return entry("spending", id, "out", stored_text(spending, "invoice_number"), stored_text(spending, "supplier_name"),
               stored_text(spending, "supplier_nif"), stored_text(spending, "issue_date"),
               stored_text(spending, "due_date"), stored_amount(spending, "total"), paid, today);
}

namespace {

// The ledger's filters as the store applies them; nullopt for a direction that selects
// neither side.
std::optional<LedgerQuery> ledger_query(const Json& filters) {
  const Json given = filters.is_object() ? filters : Json::object();
  LedgerQuery query;
  const std::string direction = filter_value(given, "direction");
  if (!direction.empty() && direction != "in" && direction != "out") return std::nullopt;
  query.invoices = direction != "out";
  query.spendings = direction != "in";
  query.today = today_text(filter_value(given, "today"));
  query.status = filter_value(given, "status");
  if (query.status == "all") query.status.clear();
  query.date_from = filter_value(given, "date_from");
  query.date_to = filter_value(given, "date_to");
  query.nif = filter_value(given, "nif");
  return query;
}

Json side_sums(const LedgerSums& sums) {
  return {{"count", sums.count},
          {"total", round2(sums.total)},
          {"paid", round2(sums.paid)},
          {"outstanding", round2(sums.total - sums.paid)}};
}

}  // namespace

Json PaymentService::ledger_entry(const LedgerRow& row, const std::string& today) {
  if (!row.is_invoice) return spending_entry(row.id, row.spending, row.paid, today);
  // The columns, or a hash seed's stored document, read alike by the store.
  return entry("invoice", row.id, "in", row.number, row.recipient_name, row.recipient_nif, row.issue_date, row.due_date,
               amount_value(row.total, "total_amount"), row.id == 0 ? 0.0 : row.paid, today);
}

std::vector<Json> PaymentService::get_ledger(const Json& filters) const {
  const auto query = ledger_query(filters);
  std::vector<Json> entries;
  if (!query) return entries;
  auto reader = stores_.payments->ledger(*query);
  for (LedgerRow row; reader.next(row);) entries.push_back(ledger_entry(row, query->today));
  return entries;
}

Json PaymentService::get_ledger_page(const Json& filters, std::int64_t page, std::int64_t page_size) const {
  Json out = {{"rows", Json::array()}, {"page", page},      {"page_size", page_size},
              {"total_count", 0},      {"has_more", false}, {"sums", {{"in", side_sums({})}, {"out", side_sums({})}}}};
  const auto query = ledger_query(filters);
  if (!query) return out;
  auto reader = stores_.payments->ledger(*query);
  const LedgerSums in = reader.invoice_sums(), spent = reader.spending_sums();
  out["total_count"] = in.count + spent.count;
  out["has_more"] = page * page_size < in.count + spent.count;
  out["sums"] = {{"in", side_sums(in)}, {"out", side_sums(spent)}};
  reader.pass_over((page - 1) * page_size);
  // The page's room made once: the kept entries after those passed over, at most a page.
  auto& rows = out["rows"].get_ref<Json::array_t&>();
  rows.reserve(static_cast<std::size_t>(
      std::clamp<std::int64_t>(in.count + spent.count - (page - 1) * page_size, 0, page_size)));
  LedgerRow row;
  for (std::int64_t n = 0; n < page_size && reader.next(row); ++n) rows.push_back(ledger_entry(row, query->today));
  return out;
}

}  // namespace nubelia
