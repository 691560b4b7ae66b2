// Storing issued invoice records: the plain save and the atomic chain append.
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/invoice.h"
#include "services/storage/chain_rows.h"
#include "services/storage/file_health.h"
#include "services/storage/invoice_store.h"
#include "services/storage/statistics_store.h"
#include "services/storage/store_error.h"
#include "services/storage/write_lock.h"
#include "utils/invariant.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

// The mode a record is stored in; anything but the three modes (an older "disabled") is local.
std::string mode_of(const std::string& text) {
  if (text == "local_compliance" || text == "preproduction" || text == "production") return text;
  return "local_compliance";
}

void bind_text_or_null(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
  if (value)
    q.bind(index, *value);
  else
    q.bind(index);
}

std::int64_t insert_record(SQLite::Database& db, const Invoice& invoice, const std::string& mode,
                           const std::string& previous_hash, const ChainedRecordTexts& texts) {
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                      "due_date, invoice_type, record_type, issuer_nif, issuer_name, recipient_nif, "
                      "recipient_name, subtotal, total_vat, total_amount, hash_value, previous_hash, "
                      "generation_timestamp, timezone_offset, invoice_data, xml_content, docx_path, pdf_path, "
                      "environment, aeat_status, signed_xml) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const std::string invoice_data = dump_json(invoice.to_dict());
  int i = 1;
  q.bind(i++, invoice.invoice_series);
  q.bind(i++, invoice.invoice_number);
  q.bind(i++, invoice.full_invoice_number());
  q.bind(i++, to_iso(invoice.issue_date));
  bind_text_or_null(q, i++, invoice.due_date ? std::optional(to_iso(*invoice.due_date)) : std::nullopt);
  q.bind(i++, invoice.invoice_type);
  q.bind(i++, invoice.record_type);
  q.bind(i++, invoice.issuer ? invoice.issuer->nif : std::string());
  q.bind(i++, invoice.issuer ? invoice.issuer->name : std::string());
  q.bind(i++, invoice.recipient ? invoice.recipient->nif : std::string());
  q.bind(i++, invoice.recipient ? invoice.recipient->name : std::string());
  const InvoiceFigures figures = invoice.figures();
  q.bind(i++, figures.subtotal.to_double());
  q.bind(i++, figures.total_vat.to_double());
  q.bind(i++, figures.total.to_double());
  q.bind(i++, texts.hash_value);
  q.bind(i++, previous_hash);
  bind_text_or_null(q, i++,
                    invoice.generation_timestamp ? std::optional(to_iso(*invoice.generation_timestamp)) : std::nullopt);
  q.bind(i++, invoice.timezone_offset);
  q.bind(i++, invoice_data);
  q.bind(i++, texts.xml_content);
  q.bind(i++, texts.docx_path);
  q.bind(i++, texts.pdf_path);
  q.bind(i++, mode);
  q.bind(i++, mode == "local_compliance" ? "Local" : "pending");
  bind_text_or_null(q, i++, texts.signed_xml.empty() ? std::nullopt : std::optional(texts.signed_xml));
  q.exec();
  const std::int64_t id = db.getLastInsertRowid();
  storage_detail::fill_irpf_withheld(db, id);
  return id;
}

}  // namespace

// An issuer's first record in production binds it to production until the end of the
// invoice's year. Runs after the record is committed, on its own connections; a failure
// here leaves the stored record as it is.
static void bind_issuer_to_production(const IssuerStore& store, const Invoice& invoice, const std::string& mode) {
  if (mode != "production" || !invoice.issuer || invoice.issuer->nif.empty()) return;
  try {
    const std::string& nif = invoice.issuer->nif;
    if (!store.get_issuer_commitment(nif)["commitment_until"].is_null()) return;
    const auto ymd = date::year_month_day(date::floor<date::days>(invoice.issue_date.local));
    const std::string until = std::to_string(static_cast<int>(ymd.year())) + "-12-31";
    // An issuer missing from the roster enters it under the invoice's issuer name.
    store.set_issuer_commitment(nif, "production", until, invoice.issuer->name);
    store.log_verifactu_lifecycle(nif, "started", "first production invoice (commitment until " + until + ")");
  } catch (...) {
    log_swallowed(*get_logger("services.storage_service"), "Binding the issuer to production");
  }
}

std::int64_t InvoiceStore::save_invoice(Invoice& invoice, const std::string& given_mode, const std::string& hash_value,
                                        const std::string& previous_hash, const std::string& xml_content,
                                        const std::string& docx_path, const std::string& pdf_path,
                                        const std::string& signed_xml) const try {
  auto db = db_.connect();
  const std::string mode = mode_of(given_mode);
  invoice.environment = mode;
  SQLite::Transaction tx(db);
  const std::int64_t id =
      insert_record(db, invoice, mode, previous_hash, {hash_value, xml_content, docx_path, pdf_path, signed_xml});
  tx.commit();
  bind_issuer_to_production(issuers_, invoice, mode);
  return id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t InvoiceStore::append_invoice(Invoice& invoice, const ChainRecordBuilder& build,
                                          const AppendOptions& options) const {
  return appender().append(invoice, build, options);
}

namespace {
// A damaged file is refused before a connection is opened to it.
Connection checked_connection(const Database& database) {
  refuse_if_damaged(database.path());
  return database.connect();
}
}  // namespace

InvoiceStore::Appender::Appender(const InvoiceStore& store) : store_(store), db_(checked_connection(store.db_)) {}

std::int64_t InvoiceStore::Appender::append(Invoice& invoice, const ChainRecordBuilder& build,
                                            const AppendOptions& options) try {
  const Database& database = store_.db_;
  // Noted by another append while this one waited.
  refuse_if_damaged(database.path());
  std::lock_guard turn(Database::append_queue(database.path()));
  Connection& db = db_;
  const std::string mode = mode_of(options.environment);
  invoice.environment = mode;

  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (options.draw_number) {
    const auto ymd = date::year_month_day(date::floor<date::days>(invoice.issue_date.local));
    auto [series, number] = storage_detail::next_invoice_number(db, static_cast<int>(ymd.year()), invoice.invoice_type,
                                                                invoice.invoice_series);
    invoice.invoice_series = std::move(series);
    invoice.invoice_number = std::move(number);
  }
  const std::string issuer_nif = invoice.issuer ? invoice.issuer->nif : std::string();
  // Checked under the write lock, so two issues of one number cannot both pass; the table
  // keeps no unique rule of its own.
  if (storage_detail::issuer_holds_number(db, issuer_nif, invoice.invoice_series, invoice.invoice_number)) {
    throw DuplicateNumberError("The issuer " + issuer_nif + " already holds the invoice number " +
                               invoice.full_invoice_number() + " in the series " + invoice.invoice_series);
  }
  NUBELIA_ASSERT(storage_detail::holds_write_lock(db), "the chain tail is read under the write lock");
  // The tail of the record's own chain: a preproduction record never links into the real one.
  const ChainTail tail = storage_detail::read_chain_tail(db, issuer_nif, in_test_chain(mode));
  const ChainedRecordTexts texts = build(invoice, tail);
  const std::int64_t id = insert_record(db, invoice, mode, tail.previous_hash, texts);
  if (options.with_record) options.with_record(RecordTransaction(db, id));
  tx.commit();
  bind_issuer_to_production(store_.issuers_, invoice, mode);
  return id;
} catch (const SQLite::Exception& e) {
  // A damaged file fails every later append the same way: noted once, each later issue is
  // refused before it starts.
  if ((e.getErrorCode() & 0xff) == SQLITE_CORRUPT) {
    note_database_damage(store_.db_.path(), e.what());
    throw DamagedDatabaseError(std::string("The database file is damaged (") + e.what() + "). " + kDamagedFileWayBack);
  }
  throw StoreError(e);
}

bool InvoiceStore::update_invoice_documents(std::int64_t invoice_id, const std::string& docx_path,
                                            const std::string& pdf_path) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "UPDATE invoices SET docx_path = ?, pdf_path = ? WHERE id = ?");
  q.bind(1, docx_path);
  q.bind(2, pdf_path);
  q.bind(3, invoice_id);
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
