#pragma once
// One cash event against one source document: money received against an issued invoice
// ("in") or paid against an expense ("out"). The payments are the only record of what was
// paid; a document's payment state is worked out from them, never stored on a payment.
#include <optional>
#include <string>
#include <string_view>

#include "models/value_readers.h"  // _coerce_float

namespace nubelia {

// A source document's derived payment states; no payment carries one.
inline constexpr std::string_view kPaymentStatus[] = {"pending", "partial", "paid", "overdue"};
inline constexpr std::string_view kSourceTypes[] = {"invoice", "spending"};
inline constexpr std::string_view kDirections[] = {"in", "out"};

struct PaymentFields {
  std::string source_type = "invoice";
  long long source_id = 0;   // row of the issued invoice or of the expense
  std::string direction;     // empty: follows from the source type
  double amount = 0.0;       // euros; the payment service refuses amounts not above zero
  std::string payment_date;  // "YYYY-MM-DD" as the service writes it; not checked here
  std::string method;
  std::string reference;
  std::string notes;
  std::optional<long long> id;            // absent until stored
  std::optional<std::string> created_at;  // as the database wrote it

  friend bool operator==(const PaymentFields&, const PaymentFields&) = default;
};

// Today's date text ("YYYY-MM-DD", the local calendar) when `today` is empty, else `today`.
std::string today_text(const std::string& today = {});

// A document's settlement: "paid", "partial", "overdue" or "pending", tested in that order
// (a partly paid document past its due date reads "partial"). Due dates compare by their
// first ten characters against today's date text. The one rule of the ledger's entries and
// of its status filter.
std::string settlement_status(double total, double paid, const std::string& due_date = {},
                              const std::string& today = {});

class Payment : public PaymentFields {
 public:
  // Completes the record: an unknown source type is "invoice", an unknown direction
  // follows the source type, the amount is rounded to cents.
  explicit Payment(PaymentFields fields = {});

  // Ten keys; the amount rounded to cents, absent id and time stamp as null.
  Json to_dict() const;
  // Never fails on values: texts take their defaults when empty, the amount is read with
  // a decimal point or comma (0.0 when unreadable), the source id as a whole number (0 when
  // unreadable). A null dictionary gives a payment of defaults; throws InvalidValueError
  // for anything else that is not a dictionary.
  static Payment from_dict(const Json& d);

  friend bool operator==(const Payment&, const Payment&) = default;

 private:
  void complete();
};

}  // namespace nubelia
