// Storing issued invoice records: the plain save and the atomic chain append.
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/invoice.h"
#include "services/storage/chain_rows.h"
#include "services/storage/file_health.h"
#include "services/storage/invoice_store.h"
#include "services/storage/invoice_table.h"
#include "services/storage/store_error.h"
#include "services/storage/write_lock.h"
#include "utils/invariant.h"
#include "utils/json.h"
#include "utils/json_text.h"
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

// What a new row is made of: the record, its mode, its link and its texts.
struct NewRecord {
  const Invoice& invoice;
  const std::string& mode;
  const std::string& previous_hash;
  const ChainedRecordTexts& texts;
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
  void (*write)(SQLite::Statement& q, int index, const NewRecord& r);
};

using storage_detail::invoice_column;
using Q = SQLite::Statement;
using R = NewRecord;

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
       bind_text_or_null(q, i, r.texts.signed_xml.empty() ? std::nullopt : std::optional(r.texts.signed_xml));
     }},
    // The copy of the IRPF figure the stored invoice holds (its "irpf_amount").
    {invoice_column("irpf_withheld"), [](Q& q, int i, const R& r) { q.bind(i, r.figures.irpf.to_double()); }},
};

const std::string& insert_record_sql() {
  static const std::string sql = [] {
    std::vector<const char*> names;
    for (const auto& c : kWrittenColumns) names.push_back(c.name);
    return storage_detail::insert_sql(storage_detail::kInvoicesTable, names);
  }();
  return sql;
}

std::int64_t insert_record(SQLite::Database& db, const Invoice& invoice, const std::string& mode,
                           const std::string& previous_hash, const ChainedRecordTexts& texts) {
  SQLite::Statement q(db, insert_record_sql());
  const NewRecord record{invoice, mode, previous_hash, texts, dump_json(invoice.to_dict()), invoice.figures()};
  int i = 1;
  for (const auto& c : kWrittenColumns) c.write(q, i++, record);
  q.exec();
  return db.getLastInsertRowid();
}

}  // namespace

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

InvoiceStore::AppendStep<std::unique_ptr<InvoiceStore::Appender>> InvoiceStore::open_appender() const {
  if (auto detail = database_damage(db_.path())) {
    return {AppendRefusal::database_damaged, "The database file is damaged (" + *detail + "). " + kDamagedFileWayBack};
  }
  return std::unique_ptr<Appender>(new Appender(*this));
}

std::int64_t InvoiceStore::Appender::append(Invoice& invoice, const ChainRecordBuilder& build,
                                            const AppendOptions& options) {
  // The store's own throwing form of the steps, for callers that build the record in one go.
  const auto refused = [](AppendRefusal refusal, const std::string& message) -> std::int64_t {
    switch (refusal) {
      case AppendRefusal::duplicate_number: throw DuplicateNumberError(message);
      case AppendRefusal::date_before_previous: throw DateBeforePreviousError(message);
      case AppendRefusal::database_damaged: break;
    }
    throw DamagedDatabaseError(message);
  };
  Append append(*this);
  if (AppendStep<void> begun = append.begin(invoice, options.environment); !begun) {
    return refused(begun.code(), begun.message());
  }
  AppendStep<ChainTail> tail = append.read_tail(invoice, options.draw_number);
  if (!tail) return refused(tail.code(), tail.message());
  const ChainedRecordTexts texts = build(invoice, tail.value());
  if (AppendStep<void> dated = append.check_date(invoice); !dated) return refused(dated.code(), dated.message());
  if (AppendStep<std::int64_t> id = append.insert(invoice, texts); !id) return refused(id.code(), id.message());
  if (options.with_record) options.with_record(append.transaction());
  AppendStep<std::int64_t> committed = append.commit();
  if (!committed) return refused(committed.code(), committed.message());
  return committed.value();
}

InvoiceStore::Append::Append(Appender& appender) : appender_(appender) {}

// Not committed: the transaction rolls back before the turn is given to the next append.
InvoiceStore::Append::~Append() {
  written_.reset();
  tx_.reset();
}

// SQLite's failures of a step: a damaged file is a refusal, noted once, so each later
// issue is refused before it starts; anything else is the file's failure.
template <class T, class Step>
InvoiceStore::AppendStep<T> InvoiceStore::Append::guarded(Step&& step) try {
  return step();
} catch (const SQLite::Exception& e) {
  if ((e.getErrorCode() & 0xff) == SQLITE_CORRUPT) {
    note_database_damage(appender_.store_.db_.path(), e.what());
    return {AppendRefusal::database_damaged,
            std::string("The database file is damaged (") + e.what() + "). " + kDamagedFileWayBack};
  }
  throw StoreError(e);
}

InvoiceStore::AppendStep<void> InvoiceStore::Append::begin(Invoice& invoice, const std::string& environment) {
  NUBELIA_ASSERT(!tx_, "one append at a time on an appender");
  const std::string& path = appender_.store_.db_.path();
  const auto damaged = [&path]() -> std::optional<AppendStep<void>> {
    if (auto detail = database_damage(path)) {
      return AppendStep<void>{AppendRefusal::database_damaged,
                              "The database file is damaged (" + *detail + "). " + kDamagedFileWayBack};
    }
    return std::nullopt;
  };
  // Noted by another append while this one waited.
  if (auto refused = damaged()) return std::move(*refused);
  return guarded<void>([&]() -> AppendStep<void> {
    turn_ = std::unique_lock(Database::append_queue(path));
    mode_ = mode_of(environment);
    invoice.environment = mode_;
    tx_.emplace(appender_.db_, SQLite::TransactionBehavior::IMMEDIATE);
    const std::string issuer_nif = invoice.issuer ? invoice.issuer->nif : std::string();
    // The issuer's own numbering, its test records apart from its real ones.
    scope_ = storage_detail::NumberingScope{issuer_nif, in_test_chain(mode_)};
    issue_day_ = date::year_month_day(date::floor<date::days>(invoice.issue_date.local));
    return {};
  });
}

InvoiceStore::AppendStep<ChainTail> InvoiceStore::Append::read_tail(Invoice& invoice, bool draw_number) {
  NUBELIA_ASSERT(tx_, "an append reads its tail once begun");
  return guarded<ChainTail>([&]() -> AppendStep<ChainTail> {
    Connection& db = appender_.db_;
    if (draw_number) {
      auto [series, number] = storage_detail::next_invoice_number(db, static_cast<int>(issue_day_.year()),
                                                                  invoice.invoice_type, invoice.invoice_series, scope_);
      invoice.invoice_series = std::move(series);
      invoice.invoice_number = std::move(number);
    }
    // Checked under the write lock, so two issues of one number cannot both pass; the table
    // keeps no unique rule of its own.
    if (storage_detail::issuer_holds_number(db, scope_, invoice.invoice_series, invoice.invoice_number)) {
      return {AppendRefusal::duplicate_number,
              "The issuer " + scope_.issuer_nif + " already holds the invoice number " + invoice.full_invoice_number() +
                  " in the series " + invoice.invoice_series};
    }
    NUBELIA_ASSERT(storage_detail::holds_write_lock(db), "the chain tail is read under the write lock");
    tail_ = storage_detail::read_chain_tail(db, scope_.issuer_nif, scope_.test_records);
    return tail_;
  });
}

InvoiceStore::AppendStep<void> InvoiceStore::Append::check_date(const Invoice& invoice) {
  NUBELIA_ASSERT(tx_, "an append checks its date once begun");
  return guarded<void>([&]() -> AppendStep<void> {
    if (auto refused =
            storage_detail::date_before_previous(appender_.db_, invoice.invoice_series, scope_, issue_day_)) {
      return {AppendRefusal::date_before_previous, std::move(*refused)};
    }
    return {};
  });
}

InvoiceStore::AppendStep<std::int64_t> InvoiceStore::Append::insert(const Invoice& invoice,
                                                                    const ChainedRecordTexts& texts) {
  NUBELIA_ASSERT(tx_, "an append inserts once begun");
  return guarded<std::int64_t>([&]() -> AppendStep<std::int64_t> {
    const std::int64_t id = insert_record(appender_.db_, invoice, mode_, tail_.previous_hash, texts);
    written_.emplace(appender_.db_, id);
    return id;
  });
}

const RecordTransaction& InvoiceStore::Append::transaction() const {
  NUBELIA_ASSERT(written_.has_value(), "the record's transaction once its row is inserted");
  return *written_;
}

InvoiceStore::AppendStep<std::int64_t> InvoiceStore::Append::commit() {
  NUBELIA_ASSERT(written_.has_value(), "an append commits its inserted row");
  return guarded<std::int64_t>([&]() -> AppendStep<std::int64_t> {
    const std::int64_t id = written_->record_id();
    tx_->commit();
    written_.reset();
    tx_.reset();
    turn_ = {};
    return id;
  });
}

bool InvoiceStore::update_invoice_documents(std::int64_t invoice_id, const std::string& docx_path,
                                            const std::string& pdf_path) const try {
  auto db = db_.connect();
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
