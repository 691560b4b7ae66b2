// Reading the rows of an invoice batch: each value read as the invoice form reads it,
// the first one that cannot be read kept as the row's refusal.
#include "services/invoicing/batch_rows.h"

#include "config/tax_rates.h"
#include "models/form_values.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/text.h"

namespace nubelia {

std::optional<DateTime> as_datetime(const Json& value, std::optional<DateTime> fallback) {
  if (value.is_null()) return fallback;
  const std::string text = strip(value.is_string() ? value.get<std::string>() : value.dump());
  if (text.empty()) return fallback;
  if (auto iso = parse_iso_datetime(text)) return DateTime(iso->local, iso->offset);
  for (const char* pattern : {"%d/%m/%Y", "%d-%m-%Y", "%Y-%m-%d"}) {
    if (auto day = parse_date(text, pattern)) return DateTime(*day);
  }
  return fallback;
}
namespace {

using model_values::stored_text;

// A number of an imported line, read as the invoice form reads its lines
// (form_values::decimal). Anything else refuses the row, naming the field.
double line_number(const Json& line, const char* key, double def) {
  auto it = line.find(key);
  if (it == line.end()) return def;
  if (const auto value = form_values::decimal(*it)) return *value;
  throw InvalidValueError(std::string("Invalid ") + key + ": " +
                          (it->is_string() ? it->get<std::string>() : it->dump()));
}

std::optional<double> rate_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return model_values::parse_float_text(v.get<std::string>());
  return std::nullopt;
}

// The values of a row mapping after its label, total and recipient; throws
// InvalidValueError naming what cannot be read.
void read_content(const Json& row, int position, BatchInvoiceRow& out) {
  if (auto items = row.find("items"); items != row.end() && !items->is_null()) {
    if (!items->is_array()) throw InvalidValueError("Invalid items: not a list");
    for (const Json& line : *items) {
      if (!line.is_object()) throw InvalidValueError("Invalid line: not a record");
      out.invoice.items.push_back({stored_text(line, "description"), line_number(line, "quantity", 1),
                                   line_number(line, "unit_price", 0), line_number(line, "vat_rate", kDefaultVatRate)});
    }
  }
  const std::string kind = stored_text(row, "recipient_type");
  out.invoice.recipient_type = kind.empty() ? std::string(kRecipientCompany) : kind;
  out.invoice.clave_regimen = stored_text(row, "clave_regimen");
  if (auto it = row.find("irpf_rate"); it != row.end()) out.irpf_rate = rate_of(*it);

  // An issue date that is given but cannot be read refuses the row: issuing it with
  // today's date would put a wrong date on a chained record.
  const Json issue_value = row.value("issue_date", Json());
  const auto issue_date = as_datetime(issue_value);
  const bool given = !issue_value.is_null() && !strip(stored_text(row, "issue_date")).empty();
  if (given && !issue_date) {
    throw InvalidValueError("Row " + std::to_string(position) + ": the issue date '" + stored_text(row, "issue_date") +
                            "' cannot be read");
  }
  out.issue_date = issue_date;
  out.invoice.due_date = as_datetime(row.value("due_date", Json()));
  out.invoice.payment_type = stored_text(row, "payment_type", out.invoice.payment_type);
}

BatchInvoiceRow read_row(const Json& row, int position) {
  BatchInvoiceRow out;
  if (!row.is_object()) {
    out.is_record = false;
    return out;
  }
  if (row.contains("invoice_ref")) out.invoice_ref = stored_text(row, "invoice_ref");
  out.total = row.value("total", Json(0));
  out.recipient_email = strip(stored_text(row, "recipient_email"));
  Recipient recipient;
  recipient.name = stored_text(row, "recipient_name");
  recipient.nif = stored_text(row, "recipient_nif");
  recipient.address = stored_text(row, "recipient_address");
  out.invoice.recipient = std::move(recipient);
  out.invoice.invoice_type = stored_text(row, "invoice_type", "F1");
  try {
    read_content(row, position, out);
  } catch (const std::exception& e) {
    out.unreadable = e.what();
  }
  return out;
}

}  // namespace

std::vector<BatchInvoiceRow> read_batch_rows(const Json& rows) {
  if (!rows.is_array()) throw InvalidValueError("The invoices to issue must be a list");
  std::vector<BatchInvoiceRow> out;
  out.reserve(rows.size());
  int position = 0;
  for (const Json& row : rows) out.push_back(read_row(row, ++position));
  return out;
}

double batch_irpf_rate(const Json& rate) { return rate_of(rate).value_or(0.0); }

}  // namespace nubelia
