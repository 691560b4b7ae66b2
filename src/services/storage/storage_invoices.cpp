// Storing issued invoice records: the plain save, and the row insert the chain append
// (chain_append.cpp) makes.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/invoice.h"
#include "services/storage/invoice_store.h"
#include "services/storage/invoice_table.h"
#include "services/storage/store_error.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

// Writes invoice records as rows of the invoices table and later updates their document paths. One
// table, kWrittenColumns, pairs each column with the function that binds it; the INSERT text and
// the binding loop both walk it, which keeps names and values in step. insert_invoice_record does
// the insert on a connection it is given and leaves the transaction to its caller, while
// save_invoice opens and commits its own. NewRecord carries what the column writers need.
void bind_text_or_null(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
  if (value)
    q.bind(index, *value);
  else
    q.bind(index);
}

// What a new row is made of: the record, its mode, its link and its texts.
struct NewRecord {
  // The reference members borrow the arguments of insert_invoice_record, so a NewRecord must not
  // outlive that call.
  const Invoice& invoice;
  const std::string& mode;
  const std::string& previous_hash;
  const ChainedRecordTexts& texts;
  // Owned, unlike the members above: the JSON text and the figures are worked out once per insert,
  // and several writers then read the same figures.
  std::string invoice_data;
  InvoiceFigures figures;
};

std::optional<std::string> iso_or_none(const std::optional<DateTime>& value) {
  return value ? std::optional(to_iso(*value)) : std::nullopt;
}

// The columns an insert writes, each with its writer; the others take their defaults
// (the row id, the AEAT reply columns, created_at).
struct WrittenColumn {
  const char* name;
  // A plain function pointer, which lambdas without captures convert to; this lets the whole table
  // be constexpr. A writer therefore gets its data only through `r`.
  void (*write)(SQLite::Statement& q, int index, const NewRecord& r);
};

using storage_detail::invoice_column;
using Q = SQLite::Statement;
using R = NewRecord;

// An entry's place decides both its position in the INSERT and its parameter index, so a new
// column needs just one new entry. A missing issuer or recipient is stored as empty text, but a
// missing due date or generation time as NULL. The amounts are bound as doubles, which lets SQL
// add them up. A "local_compliance" record starts with the status "Local", any other mode with
// "pending".
constexpr WrittenColumn kWrittenColumns[] = {
    {invoice_column("invoice_series"), [](Q& q, int i, const R& r) { q.bind(i, r.invoice.invoice_series); }},
    {invoice_column("invoice_number"), [](Q& q, int i, const R& r) { q.bind(i, r.invoice.invoice_number); }},
    {invoice_column("full_invoice_number"),
     [](Q& q, int i, const R& r) { q.bind(i, r.invoice.full_invoice_number()); }},
    {invoice_column("issue_date"), [](Q& q, int i, const R& r) { q.bind(i, to_iso(r.invoice.issue_date)); }},
    {invoice_column("due_date"),
     [](Q& q, int i, const R& r) { bind_text_or_null(q, i, iso_or_none(r.invoice.due_date)); }},
    {invoice_column("invoice_type"), [](Q& q, int i, const R& r) { q.bind(i, r.invoice.invoice_type); }},
    {invoice_column("record_type"), [](Q& q, int i, const R& r) { q.bind(i, r.invoice.record_type); }},
    {invoice_column("issuer_nif"),
     [](Q& q, int i, const R& r) { q.bind(i, r.invoice.issuer ? r.invoice.issuer->nif : std::string()); }},
    {invoice_column("issuer_name"),
     [](Q& q, int i, const R& r) { q.bind(i, r.invoice.issuer ? r.invoice.issuer->name : std::string()); }},
    {invoice_column("recipient_nif"),
     [](Q& q, int i, const R& r) { q.bind(i, r.invoice.recipient ? r.invoice.recipient->nif : std::string()); }},
    {invoice_column("recipient_name"),
     [](Q& q, int i, const R& r) { q.bind(i, r.invoice.recipient ? r.invoice.recipient->name : std::string()); }},
    {invoice_column("subtotal"), [](Q& q, int i, const R& r) { q.bind(i, r.figures.subtotal.to_double()); }},
    {invoice_column("total_vat"), [](Q& q, int i, const R& r) { q.bind(i, r.figures.total_vat.to_double()); }},
    {invoice_column("total_amount"), [](Q& q, int i, const R& r) { q.bind(i, r.figures.total.to_double()); }},
    {invoice_column("hash_value"), [](Q& q, int i, const R& r) { q.bind(i, r.texts.hash_value); }},
    {invoice_column("previous_hash"), [](Q& q, int i, const R& r) { q.bind(i, r.previous_hash); }},
    {invoice_column("generation_timestamp"),
     [](Q& q, int i, const R& r) { bind_text_or_null(q, i, iso_or_none(r.invoice.generation_timestamp)); }},
    {invoice_column("timezone_offset"), [](Q& q, int i, const R& r) { q.bind(i, r.invoice.timezone_offset); }},
    {invoice_column("invoice_data"), [](Q& q, int i, const R& r) { q.bind(i, r.invoice_data); }},
    {invoice_column("xml_content"), [](Q& q, int i, const R& r) { q.bind(i, r.texts.xml_content); }},
    {invoice_column("docx_path"), [](Q& q, int i, const R& r) { q.bind(i, r.texts.docx_path); }},
    {invoice_column("pdf_path"), [](Q& q, int i, const R& r) { q.bind(i, r.texts.pdf_path); }},
    {invoice_column("environment"), [](Q& q, int i, const R& r) { q.bind(i, r.mode); }},
    {invoice_column("aeat_status"),
     [](Q& q, int i, const R& r) { q.bind(i, r.mode == "local_compliance" ? "Local" : "pending"); }},
    {invoice_column("signed_xml"),
     [](Q& q, int i, const R& r) {
       // An unsigned record gets NULL here rather than empty text, unlike xml_content and the two
       // paths, which are bound as given.
       bind_text_or_null(q, i, r.texts.signed_xml.empty() ? std::nullopt : std::optional(r.texts.signed_xml));
     }},
    // The copy of the IRPF figure the stored invoice holds (its "irpf_amount").
    {invoice_column("irpf_withheld"), [](Q& q, int i, const R& r) { q.bind(i, r.figures.irpf.to_double()); }},
};

const std::string& insert_record_sql() {
  // Built on the first call and reused, since the set of columns is fixed; C++ guarantees that a
  // local static is initialised once even when threads arrive together.
  static const std::string sql = [] {
    std::vector<const char*> names;
    for (const auto& c : kWrittenColumns) names.push_back(c.name);
    return storage_detail::insert_sql(storage_detail::kInvoicesTable, names);
  }();
  return sql;
}

}  // namespace

// The match is exact, so an empty text or "Production" with a capital falls back to
// "local_compliance", and the new row then starts with the status "Local".
std::string storage_detail::stored_mode(const std::string& text) {
  if (text == "local_compliance" || text == "preproduction" || text == "production") return text;
  return "local_compliance";
}

// Stores `mode` and `previous_hash` as they come, without normalising the one or comparing the
// other with the stored chain; that is up to the caller.
std::int64_t storage_detail::insert_invoice_record(SQLite::Database& db, const Invoice& invoice,
                                                   const std::string& mode, const std::string& previous_hash,
                                                   const ChainedRecordTexts& texts) {
  SQLite::Statement q(db, insert_record_sql());
  // The JSON is taken from the invoice at this moment, so changes the document should show must be
  // made before the call.
  const NewRecord record{invoice, mode, previous_hash, texts, dump_json(invoice.to_dict()), invoice.figures()};
  int i = 1;
  // SQLite parameters count from 1, and the loop visits the columns in the same order as
  // insert_record_sql.
  for (const auto& c : kWrittenColumns) c.write(q, i++, record);
  q.exec();
  return db.getLastInsertRowid();
}

std::int64_t InvoiceStore::save_invoice(Invoice& invoice, const std::string& given_mode, const std::string& hash_value,
                                        const std::string& previous_hash, const std::string& xml_content,
                                        const std::string& docx_path, const std::string& pdf_path,
                                        const std::string& signed_xml) const try {
  auto db = db_.connect();
  const std::string mode = storage_detail::stored_mode(given_mode);
  // Set before the insert serialises the invoice, so the object already has the mode that goes
  // into the environment column. The caller's object keeps this value even if the insert then
  // fails.
  invoice.environment = mode;
  SQLite::Transaction tx(db);
  // The texts are matched by position and are all strings, so swapping two of them would compile
  // and land in the wrong columns.
  const std::int64_t id = storage_detail::insert_invoice_record(
      db, invoice, mode, previous_hash, {hash_value, xml_content, docx_path, pdf_path, signed_xml});
  tx.commit();
  return id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Replaces both paths at once, so an empty argument clears the stored path. Returns false when no
// invoice has this id.
bool InvoiceStore::update_invoice_documents(std::int64_t invoice_id, const std::string& docx_path,
                                            const std::string& pdf_path) const try {
  auto db = db_.connect();
  // The order here fixes the parameters bound below: docx_path is 1, pdf_path is 2, and the id in
  // the WHERE part comes after them as 3.
  static constexpr auto kDocuments = storage_detail::invoice_columns({"docx_path", "pdf_path"});
  SQLite::Statement q(db,
                      storage_detail::invoice_update_sql(kDocuments) + storage_detail::invoice_sql(" WHERE {id} = ?"));
  q.bind(1, docx_path);
  q.bind(2, pdf_path);
  q.bind(3, invoice_id);
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
