#pragma once
// A quick read of a stored invoice record's fields (the "invoice_data" text) for the chain
// check: the values its fingerprint and listing columns come from, in one pass over the
// text, without building a document or an invoice.
//
// It reads only the plain form this system writes. Whenever the text holds anything the
// full reader (Invoice::from_dict) would treat in a way of its own (a value of another
// kind, an escape inside a value it reads, a repeated key, a character beyond ASCII, a
// nested record that is not an object, public-administration data), it gives up, and the
// caller decodes that record in full. A text it does read is valid JSON that the full
// reader takes without error and reads to the same values.
#include <optional>
#include <string_view>

#include "utils/money.h"

namespace nubelia {

struct StoredInvoiceScan {
  bool seed = false;  // another application's last fingerprint: no fields to read
  // Texts as stored (they point into the scanned text).
  std::string_view invoice_series;
  std::string_view invoice_number;
  std::string_view issue_date;
  std::string_view invoice_type;
  std::string_view generation_timestamp;
  std::string_view timezone_offset;
  std::string_view issuer_nif;
  // The invoice's figures from its lines, grouped by rate only (a record whose lines of
  // one rate carry different regime keys is left to the full check by its fingerprint).
  Money subtotal;
  Money total_vat;
  // The unrounded binary sums of the lines (quantity x price, and that x rate / 100), which
  // records made before amounts were decimal rounded for their fingerprints.
  double binary_subtotal = 0;
  double binary_total_vat = 0;
  double irpf_rate = 0;
  // The figures the record keeps of itself (its "subtotal", "total_vat" and "irpf_amount",
  // which the reports add up); absent where the record holds none.
  std::optional<double> stored_subtotal;
  std::optional<double> stored_total_vat;
  std::optional<double> stored_irpf;
};

// The record's values; absent when the text is not in the plain form (see above).
std::optional<StoredInvoiceScan> scan_stored_invoice(std::string_view text);

}  // namespace nubelia
