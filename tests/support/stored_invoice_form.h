#pragma once
// The detail form of a stored invoice that tests compare against: its document with the
// row's columns and the previous record's number and date set on it, in this order (a name
// the document already holds keeps its place).
#include <optional>

#include "models/value_readers.h"
#include "services/storage/invoice_rows.h"
#include "utils/json.h"

namespace nubelia {

inline Json stored_invoice_form(const StoredInvoiceView& view) {
  using model_values::text_or_null;
  const StoredInvoiceRow& row = view.row;
  Json r = row.written_document();
  r["db_id"] = row.id;
  r["hash_value"] = text_or_null(row.hash_value);
  r["previous_hash"] = row.previous_hash;
  r["aeat_status"] = text_or_null(row.aeat_status);
  r["aeat_csv"] = text_or_null(row.aeat_csv);
  r["aeat_response"] = text_or_null(row.aeat_response);
  r["aeat_submitted_at"] = text_or_null(row.aeat_submitted_at);
  r["pdf_path"] = row.pdf_path;
  r["previous_invoice_number"] = view.previous_invoice_number;
  r["previous_invoice_date"] = view.previous_invoice_date;
  return r;
}

inline std::optional<Json> stored_form(const std::optional<StoredInvoiceView>& view) {
  if (!view) return std::nullopt;
  return stored_invoice_form(*view);
}

}  // namespace nubelia
