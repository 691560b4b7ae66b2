// Issuing's write of one record to its chain: the steps in their order, each calling the
// store function that owns its rule.
#include "services/storage/chain_append.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include <SQLiteCpp/Exception.h>

#include "models/invoice.h"
#include "services/storage/chain_rows.h"
#include "services/storage/file_health.h"
#include "services/storage/invoice_store.h"
#include "services/storage/store_error.h"
#include "services/storage/write_lock.h"
#include "utils/invariant.h"

namespace nubelia {
namespace {

std::string damaged_file_text(const std::string& detail) {
  return "The database file is damaged (" + detail + "). " + kDamagedFileWayBack;
}

}  // namespace

// The members initialise in declaration order, so the path is stored before the connection is
// opened; the path is also the key for the damage note and the append queue.
ChainAppend::Session::Session(const Database& database) : path_(database.path()), db_(database.connect()) {}

AppendStep<std::unique_ptr<ChainAppend::Session>> InvoiceStore::open_append_session() const {
  // Asked before connecting, so a file already noted as damaged is answered with a refusal and no
  // connection is opened for it.
  if (auto detail = database_damage(db_.path())) return {AppendRefusal::database_damaged, damaged_file_text(*detail)};
  return std::unique_ptr<ChainAppend::Session>(new ChainAppend::Session(db_));
}

ChainAppend::ChainAppend(Session& session) : session_(session) {}

ChainAppend::~ChainAppend() { end(); }

// Order matters: dropping an uncommitted transaction rolls it back and frees SQLite's write lock,
// and only then is the turn released, so the next append does not wake to a lock still held.
// Calling it again on an ended append does nothing.
void ChainAppend::end() {
  written_.reset();
  tx_.reset();
  turn_ = {};
}

void ChainAppend::refuse(AppendRefusal code, std::string message) {
  refused_ = Refused{code, std::move(message)};
  end();
}

// SQLite's failures of a step: a damaged file is a refusal, noted once, so each later
// issue is refused before it starts; anything else is the file's failure.
template <class T, class Run>
AppendStep<T> ChainAppend::step(Run&& run) {
  // After a refusal the step's body is skipped entirely. The body may itself call refuse(), so the
  // flag is tested again after it runs, and whatever value it returned is then dropped.
  if (!refused_) {
    try {
      if constexpr (std::is_void_v<T>) {
        run();
        if (!refused_) return {};
      } else {
        T value = run();
        if (!refused_) return value;
      }
    } catch (const SQLite::Exception& e) {
      // The low byte is the primary result code, so extended forms match too: SQLITE_CORRUPT_VTAB
      // is 267, and 267 & 0xff is 11, SQLITE_CORRUPT. The StoreError path sets no refusal; the
      // transaction and turn then last until this object is destroyed.
      if ((e.getErrorCode() & 0xff) != SQLITE_CORRUPT) throw StoreError(e);
      note_database_damage(session_.path_, e.what());
      refuse(AppendRefusal::database_damaged, damaged_file_text(e.what()));
    }
  }
  // The message is copied, not moved, because later steps answer with it again.
  return {refused_->code, refused_->message};
}

AppendStep<void> ChainAppend::begin(Invoice& invoice, const std::string& environment) {
  return step<void>([&] {
    NUBELIA_ASSERT(!tx_ && !written_, "one append at a time on a session");
    // Noted by another append while this one waited.
    if (auto detail = database_damage(session_.path_))
      return refuse(AppendRefusal::database_damaged, damaged_file_text(*detail));
    turn_ = std::unique_lock(Database::append_queue(session_.path_));
    mode_ = storage_detail::stored_mode(environment);
    invoice.environment = mode_;
    // IMMEDIATE takes the write lock at the start, so the number, tail and date read later cannot
    // be changed by another writer before the insert.
    tx_.emplace(session_.db_, SQLite::TransactionBehavior::IMMEDIATE);
    const std::string issuer_nif = invoice.issuer ? invoice.issuer->nif : std::string();
    // The issuer's own numbering, its test records apart from its real ones.
    scope_ = storage_detail::NumberingScope{issuer_nif, in_test_chain(mode_)};
    // The day comes from the local time, and so does the numbering year: 00:30 on 1 January 2025
    // in Madrid counts as 2025, though it is still 2024 in UTC.
    issue_day_ = date::year_month_day(date::floor<date::days>(invoice.issue_date.local));
  });
}

AppendStep<ChainTail> ChainAppend::read_tail(Invoice& invoice, bool draw_number) {
  return step<ChainTail>([&]() -> ChainTail {
    NUBELIA_ASSERT(tx_, "an append reads its tail once begun");
    Connection& db = session_.db_;
    if (draw_number) {
      auto [series, number] = storage_detail::next_invoice_number(db, static_cast<int>(issue_day_.year()),
                                                                  invoice.invoice_type, invoice.invoice_series, scope_);
      invoice.invoice_series = std::move(series);
      invoice.invoice_number = std::move(number);
    }
    // Checked under the write lock, so two issues of one number cannot both pass; the table
    // keeps no unique rule of its own.
    if (storage_detail::issuer_holds_number(db, scope_, invoice.invoice_series, invoice.invoice_number)) {
      refuse(AppendRefusal::duplicate_number, "The issuer " + scope_.issuer_nif + " already holds the invoice number " +
                                                  invoice.full_invoice_number() + " in the series " +
                                                  invoice.invoice_series);
      // This empty tail never reaches the caller, since step() answers the refusal instead.
      return {};
    }
    NUBELIA_ASSERT(storage_detail::holds_write_lock(db), "the chain tail is read under the write lock");
    // Kept so that insert links the row to the same tail the caller built its texts from.
    tail_ = storage_detail::read_chain_tail(db, scope_.issuer_nif, scope_.test_records);
    return tail_;
  });
}

// Run it after read_tail, which may fill in the series compared here. The day is the one fixed in
// begin.
AppendStep<void> ChainAppend::check_date(const Invoice& invoice) {
  return step<void>([&] {
    NUBELIA_ASSERT(tx_, "an append checks its date once begun");
    if (auto refused = storage_detail::date_before_previous(session_.db_, invoice.invoice_series, scope_, issue_day_)) {
      refuse(AppendRefusal::date_before_previous, std::move(*refused));
    }
  });
}

AppendStep<std::int64_t> ChainAppend::insert(const Invoice& invoice, const ChainedRecordTexts& texts) {
  return step<std::int64_t>([&] {
    NUBELIA_ASSERT(tx_ && !written_, "an append inserts once begun, once");
    const std::int64_t id =
        storage_detail::insert_invoice_record(session_.db_, invoice, mode_, tail_.previous_hash, texts);
    // From here on its presence marks the row as inserted, which transaction() and commit()
    // require and a second insert is refused by.
    written_.emplace(session_.db_, id);
    return id;
  });
}

const RecordTransaction& ChainAppend::transaction() const {
  NUBELIA_ASSERT(written_.has_value(), "the record's transaction once its row is inserted");
  return *written_;
}

AppendStep<std::int64_t> ChainAppend::commit() {
  return step<std::int64_t>([&] {
    NUBELIA_ASSERT(written_.has_value(), "an append commits its inserted row");
    // Read first, because end() destroys written_. The commit must also precede end(), which would
    // otherwise roll the record back.
    const std::int64_t id = written_->record_id();
    tx_->commit();
    end();
    return id;
  });
}

}  // namespace nubelia
