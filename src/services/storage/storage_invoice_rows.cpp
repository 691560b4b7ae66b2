// The readers of the invoice rows the look-ups, the listings and the yearly export hand out.
#include <SQLiteCpp/Statement.h>

#include <stdexcept>

#include "services/storage/invoice_rows.h"
#include "services/storage/storage_records.h"
#include "utils/invariant.h"

namespace nubelia::storage_detail {

// Turns rows selected from the invoices table into StoredInvoiceRow and InvoiceExportRow values,
// by column position. The stored JSON is kept apart: read_invoice_columns hands back its text,
// decode_row_document parses it, and set_document attaches it to a row. Conversion into an Invoice
// waits until someone asks, and its outcome, invoice or exception, is then kept.
std::string select_columns(std::span<const char* const> columns, std::size_t count) {
  return select_sql(kInvoicesTable, columns, count);
}

// Accepts a shortened column list, as long as the id and the document come first. With four
// columns selected, hash_value and aeat_status are filled and the fields from index 4 on keep
// their defaults.
StoredInvoiceRow read_invoice_columns(SQLite::Statement& q, std::string& data) {
  const auto optional_text = [&q](int k) { return column_optional_text(q.getColumn(k)); };
  const int selected = q.getColumnCount();
  StoredInvoiceRow row;
  row.id = q.getColumn(0).getInt64();
  data = column_text(q.getColumn(1));
  if (selected > 2) row.hash_value = optional_text(2);
  if (selected > 3) row.aeat_status = optional_text(3);
  if (selected > 4) row.previous_hash = column_text(q.getColumn(4));
  if (selected > 5) row.created_at = optional_text(5);
  if (selected > 6) row.aeat_csv = optional_text(6);
  if (selected > 7) row.aeat_submitted_at = optional_text(7);
  if (selected > 8) row.pdf_path = column_text(q.getColumn(8));
  if (selected > 9) row.aeat_response = optional_text(9);
  return row;
}

// Each helper call moves `k` one column on, so the assignments must stay in the order of
// kInvoiceExportColumns. The closing assertion checks only the count: two swapped lines would pass
// it.
InvoiceExportRow read_invoice_export_columns(SQLite::Statement& q) {
  NUBELIA_ASSERT(q.getColumnCount() == static_cast<int>(kInvoiceExportColumns.size()),
                 "the statement selected the export's columns");
  int k = 0;
  const auto text = [&q, &k] { return column_text(q.getColumn(k++)); };
  const auto value = [&q, &k] { return column_value(q.getColumn(k++)); };
  InvoiceExportRow row;
  row.id = q.getColumn(k++).getInt64();
  row.invoice_series = text();
  row.invoice_number = text();
  row.full_invoice_number = text();
  row.issue_date = value();
  row.issuer_nif = text();
  row.issuer_name = text();
  row.recipient_nif = text();
  row.recipient_name = text();
  row.subtotal = value();
  row.total_vat = value();
  row.total_amount = value();
  row.hash_value = text();
  row.previous_hash = text();
  row.invoice_data = text();
  row.xml_content = text();
  row.signed_xml = text();
  row.environment = text();
  row.aeat_status = text();
  row.aeat_csv = text();
  NUBELIA_ASSERT(k == static_cast<int>(kInvoiceExportColumns.size()), "every export column is read, in order");
  return row;
}

Json decode_row_document(const std::string& text) {
  Json document = decode_record(text);
  if (document.is_null()) return Json::object();
  if (!document.is_object()) static_cast<void>(document["db_id"]);  // throws for a list, text or number
  return document;
}

}  // namespace nubelia::storage_detail

namespace nubelia {

const Invoice* StoredInvoiceRead::read(const Json& document) const {
  // The exception is caught inside the lambda because call_once would otherwise leave the flag
  // unset and convert again on the next call. Later calls ignore `document` and return the first
  // outcome.
  std::call_once(once_, [&] {
    try {
      invoice_ = Invoice::from_dict(document);
    } catch (...) {
      refusal_ = std::current_exception();
    }
  });
  return invoice_ ? &*invoice_ : nullptr;
}

const Invoice& StoredInvoiceRead::get(const Json& document) const {
  if (const Invoice* invoice = read(document)) return *invoice;
  NUBELIA_ASSERT(refusal_, "a document the reader did not read into an invoice was refused");
  std::rethrow_exception(refusal_);
}

// Throws for a row that never had set_document called, and rethrows the stored exception for a
// document that could not be converted; readable_invoice answers nullptr in both cases.
const Invoice& StoredInvoiceRow::invoice() const {
  if (!read_) throw std::logic_error("the row's stored invoice was not read");
  return read_->get(document_);
}

const Invoice* StoredInvoiceRow::readable_invoice() const { return read_ ? read_->read(document_) : nullptr; }

void StoredInvoiceRow::set_document(Json stored) {
  document_ = std::move(stored);
  // A once_flag cannot be reset, so a new document needs a new reader; the old one would go on
  // returning the earlier invoice.
  read_ = std::make_shared<const StoredInvoiceRead>();
}

}  // namespace nubelia
