/*
 * Builds payment records from fields or from a dictionary, writes them back, and works out how far
 * a document is settled. Both ways of building end in the constructor, where complete() settles
 * the source type, the direction and the amount. settlement_status works apart from the record, on
 * plain figures its caller supplies.
 */
#include "models/payment.h"

#include <cmath>
#include <ctime>

#include "utils/numbers.h"

namespace nubelia {
namespace {

using namespace model_values;

}  // namespace

std::string today_text(const std::string& today) {
  if (!today.empty()) return today;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::string settlement_status(double total, double paid, const std::string& due_date, const std::string& today) {
  const double t = std::isfinite(total) ? round2(total) : 0.0;
  const double p = std::isfinite(paid) ? round2(paid) : 0.0;
  // Both figures are in cents by now, so a total of 100.004 is settled by 100.00. A total of zero
  // or less never reads "paid".
  if (t > 0 && p >= t) return "paid";
  if (p > 0) return "partial";
  // Year-first dates sort as text in calendar order. The cut drops any time of day, and a document
  // due today is not yet overdue.
  if (!due_date.empty() && due_date.substr(0, 10) < today_text(today)) return "overdue";
  return "pending";
}

Payment::Payment(PaymentFields fields) : PaymentFields(std::move(fields)) { complete(); }

void Payment::complete() {
  // Must come before the direction, which is derived from the source type.
  if (!one_of(source_type, kSourceTypes)) source_type = "invoice";
  // A valid direction is kept even against the source type (a refund).
  if (!one_of(direction, kDirections)) direction = source_type == "invoice" ? "in" : "out";
  amount = round2(amount);
}

Json Payment::to_dict() const {
  Json d = Json::object();
  d["id"] = int_or_null(id);
  d["source_type"] = source_type;
  d["source_id"] = source_id;
  d["direction"] = direction;
  // Rounded again because the fields are public and may have changed since construction.
  d["amount"] = round2(amount);
  d["payment_date"] = payment_date;
  d["method"] = method;
  d["reference"] = reference;
  d["notes"] = notes;
  d["created_at"] = text_or_null(created_at);
  return d;
}

Payment Payment::from_dict(const Json& d) {
  if (d.is_null()) return Payment();
  require_object(d, "payment");
  static const Json null_value;
  const Json* amount = find(d, "amount");
  const Json* source_id = find(d, "source_id");
  return Payment({
      .source_type = text_or_default(d, "source_type", "invoice"),
      .source_id = source_id ? whole_number(*source_id).value_or(0) : 0,
      .direction = text_or_default(d, "direction", ""),
      .amount = coerce_float(amount ? *amount : null_value, 0.0),
      .payment_date = text_or_default(d, "payment_date", ""),
      .method = text_or_default(d, "method", ""),
      .reference = text_or_default(d, "reference", ""),
      .notes = text_or_default(d, "notes", ""),
      .id = opt_int(d, "id"),
      .created_at = opt_text(d, "created_at"),
  });
}

}  // namespace nubelia
