#pragma once
// The rows of an invoice batch as the import page or an invoice file gives them, read once
// into typed rows before any is issued. A row that cannot be read keeps why, so that it is
// refused at its place in the batch, after the rows before it are issued.
#include <optional>
#include <string>
#include <vector>

#include "models/banking.h"
#include "models/invoice.h"
#include "models/value_readers.h"
#include "utils/json.h"

namespace nubelia {

// A date value of an imported row: ISO 8601 text, then DD/MM/YYYY, DD-MM-YYYY and
// YYYY-MM-DD; null, empty or unreadable values give `fallback`.
std::optional<DateTime> as_datetime(const Json& value, std::optional<DateTime> fallback = std::nullopt);

struct BatchInvoiceRow {
  // False for an entry that is no mapping: the batch stops at it.
  bool is_record = true;
  // Why the row cannot be issued (a line, a number or the issue date it cannot read);
  // empty for a row that reads whole.
  std::string unreadable;
  std::optional<std::string> invoice_ref;  // absent: the row is "INV-<position>"
  Json total = 0;                          // answered back as the row gave it
  std::string recipient_email;             // trimmed; empty: the customer's address, if stored
  // What the row states of its invoice, in the invoice's own fields: its type, recipient
  // (name, address and the NIF as given), lines (quantity 1, price 0 and the default rate
  // when not given), recipient type (a company when not given), regime key, due date and
  // the invoice-level values the record defaults when the row gives none. The issue is
  // what completes it (series, issuer, bank details, description, logo).
  InvoiceFields invoice;
  std::optional<double> irpf_rate;  // the row's own, when it gives one that reads
  std::optional<DateTime> issue_date;
};

// Everything a batch is issued with: its rows in order and what applies to all of them.
struct InvoiceBatchRequest {
  std::vector<BatchInvoiceRow> rows;
  std::optional<BankingInfo> banking;
  std::string language = "es";
  std::optional<std::string> logo_path;
  bool send_email = false;
  std::string series_override;  // every row's series when not blank
  double irpf_rate = 0.0;       // for the rows that give none
};

// The rows of a list of row mappings, in order. Throws InvalidValueError when `rows` is
// not a list.
std::vector<BatchInvoiceRow> read_batch_rows(const Json& rows);

// A batch IRPF rate as given (a number or a number's text); anything else is 0.
double batch_irpf_rate(const Json& rate);

}  // namespace nubelia
