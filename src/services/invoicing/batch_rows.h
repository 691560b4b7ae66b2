#pragma once
// The rows of an invoice batch as the import page or an invoice file gives them, read once
// into typed rows before any is issued. A row that cannot be read keeps why, so that it is
// refused at its place in the batch, after the rows before it are issued.
#include <optional>
#include <string>
#include <vector>

#include "config/tax_rates.h"
#include "models/banking.h"
#include "models/value_readers.h"
#include "utils/json.h"

namespace nubelia {

// A date value of an imported row: ISO 8601 text, then DD/MM/YYYY, DD-MM-YYYY and
// YYYY-MM-DD; null, empty or unreadable values give `fallback`.
std::optional<DateTime> as_datetime(const Json& value, std::optional<DateTime> fallback = std::nullopt);

// One invoice line of a row: quantity 1, price 0 and the 21 % rate when not given.
struct BatchLine {
  std::string description;
  double quantity = 1;
  double unit_price = 0;
  double vat_rate = kDefaultVatRate;
};

struct BatchInvoiceRow {
  // False for an entry that is no mapping: the batch stops at it.
  bool is_record = true;
  // Why the row cannot be issued (a line, a number or the issue date it cannot read);
  // empty for a row that reads whole.
  std::string unreadable;
  std::optional<std::string> invoice_ref;  // absent: the row is "INV-<position>"
  Json total = 0;                          // answered back as the row gave it
  std::string invoice_type = "F1";
  std::string recipient_name;
  std::string recipient_nif;  // as given; the invoice holds its normalised form
  std::string recipient_address;
  std::string recipient_email;  // trimmed; empty: the customer's address, if stored
  std::string recipient_type;   // empty: a company
  std::string clave_regimen;
  std::vector<BatchLine> items;
  std::optional<double> irpf_rate;  // the row's own, when it gives one that reads
  std::optional<DateTime> issue_date;
  std::optional<DateTime> due_date;
  std::string payment_type = "01";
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
