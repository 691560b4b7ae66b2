#pragma once
// Payments received for invoices and made for spendings; a document's settlement is
// derived from these rows by the payment service, never stored here.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

class PaymentStore {
 public:
  // The select list of both listings, in the order row_to_payment reads.
  static constexpr const char* kPaymentCols =
      "id, source_type, source_id, direction, amount, payment_date, method, reference, notes, created_at";

  explicit PaymentStore(Database db) : db_(std::move(db)) {}

  // Appends one payment: source_type, source_id (a whole number) and direction required;
  // amount 0 and the texts empty when absent; any other key (id, created_at) ignored.
  std::int64_t save_payment(const Json& payment) const;
  // Oldest payment date first, then in saving order.
  std::vector<Json> get_payments_for(const std::string& source_type, std::int64_t source_id) const;
  // Unrounded sum of the document's payments; 0.0 when there are none.
  double get_paid_total(const std::string& source_type, std::int64_t source_id) const;
  // Newest payment date first; empty filters select everything, a limit of 0 means 1000.
  std::vector<Json> get_all_payments(const std::string& source_type = {}, const std::string& direction = {},
                                     std::int64_t limit = 1000) const;
  bool delete_payment(std::int64_t payment_id) const;
  // A row selected as kPaymentCols: amount 0.0 and the four texts empty for null.
  static Json row_to_payment(SQLite::Statement& row);

 private:
  Database db_;
};

}  // namespace nubelia
