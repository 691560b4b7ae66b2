#pragma once
// A quote sent to a customer before invoicing. Shaped like an invoice where that helps
// (customer, lines, bank details, IRPF, payment method) but not a fiscal record: no
// fingerprint, no AEAT submission. It remembers the invoices it was turned into.
#include <optional>
#include <string>
#include <vector>

#include "models/banking.h"
#include "models/invoice.h"
#include "models/value_readers.h"

namespace nubelia {

struct Budget {
  // Text fields read from a stored row may be null; they are kept absent, not emptied.
  std::optional<std::string> budget_number;  // seven digits with leading zeros: "0000001"
  std::optional<std::string> series = "";
  DateTime issue_date = DateTime::local_now();  // machine local time, no zone
  std::optional<DateTime> valid_until;
  std::optional<std::string> customer_nif = "";
  std::optional<std::string> customer_name = "";
  std::optional<std::string> customer_address = "";
  std::optional<std::string> customer_email = "";
  std::vector<InvoiceItem> items;
  std::optional<BankingInfo> banking;
  double irpf_rate = 0.0;                            // percent withheld
  std::optional<std::string> payment_method = "01";  // becomes the invoice's payment type
  std::optional<std::string> payment_terms = "";
  std::optional<std::string> notes = "";
  // "draft", "approved", "sent", "initial_sent", "final_sent", "converted"; not enforced here.
  std::optional<std::string> status = "draft";
  std::optional<std::string> pdf_path;
  std::optional<std::string> signed_pdf_path;
  std::optional<long long> initial_invoice_id;  // deposit invoice of an initial conversion
  std::optional<long long> final_invoice_id;    // final invoice, or the one of a full conversion
  std::optional<long long> id;                  // absent until stored
  // Kept by the budget table in columns of their own; the dictionary form leaves them out.
  std::optional<DateTime> created_at;
  std::optional<DateTime> sent_at;
  std::optional<DateTime> approved_at;

  // Series, "-" and number; the number alone when the series is empty or absent.
  std::string full_budget_number() const;
  // The quote's figures, made as an invoice's are (compute_figures).
  InvoiceFigures figures() const;
  double subtotal() const;   // sum of the lines' bases
  double iva_total() const;  // sum of the lines' VAT
  double irpf_total() const;
  double total_amount() const;  // subtotal + VAT - IRPF

  // The 24-key stored form; the totals are its figures.
  Json to_dict() const;
  // Missing keys take their defaults and stored totals are never read back. Throws
  // InvalidValueError when the IRPF rate is present but no number, when "items" is present
  // but no list of line dictionaries, or when the bank details are no dictionary.
  static Budget from_dict(const Json& d);

  friend bool operator==(const Budget&, const Budget&) = default;
};

}  // namespace nubelia
