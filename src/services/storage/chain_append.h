#pragma once
// Issuing's write of one record to its issuer's chain, as one unit: every step of the
// write in the order it runs, each answered with a value, on one connection and inside one
// write transaction. The steps call the store functions that own each rule:
//
//   InvoiceStore::open_append_session   refused for a file known to be damaged (file_health)
//   begin       the file's turn among this process's appends (Database::append_queue), the
//               damage check again, the write transaction, the record's mode
//   read_tail   the next number of the series when drawn (storage_numbering), the refusal of
//               a number the issuer holds (storage_numbering), the tail of the record's own
//               chain (storage_chain)
//   check_date  the refusal of a date before the previous invoice's (storage_numbering)
//   insert      the row, linked to the tail read (storage_invoices)
//   transaction the record's transaction, for the writes that belong with it (the issuer's
//               binding to production, storage_commitment; a budget's conversion; a
//               recurring template's occurrence), each a plain call on it
//   commit      the record and what was written with it, stored together
//
// The caller checks the record and builds its texts between read_tail and insert, under the
// write lock. A refusal is an answer, not a throw, and it sticks, as an SQLite backup's
// error does: the transaction is rolled back at once (a drawn number with it), the turn is
// given to the next append, and every later step of this append answers the same refusal.
// Failures of the file itself (a full disk, an I/O error) still throw StoreError.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <SQLiteCpp/Transaction.h>
#include <date/date.h>

#include "services/storage/database.h"
#include "services/storage/record_transaction.h"
#include "services/storage/storage_records.h"
#include "utils/outcome.h"

namespace nubelia {

class Invoice;
class InvoiceStore;

// Why a step of an append refused; nothing of the append is stored.
enum class AppendRefusal {
  duplicate_number,      // the issuer already holds the invoice's number in its series
  date_before_previous,  // dated before the invoice the series' numbering follows
  database_damaged,      // the file is damaged; a restore is the way back
};
template <class T>
using AppendStep = Outcome<T, AppendRefusal>;

class ChainAppend {
 public:
  // The connection an issue, or a batch over its rows, makes its appends on. It opens
  // before its caller waits for its turn, and closes after the caller has let the next one
  // go (make it before the caller's lock). While one append commits, the next thus already
  // holds the file open: the committing connection is not the last to close, so it does not
  // empty the log inside the turn, and issues side by side do not wait for that one after
  // another. The tail is read when the append reads it, under the write lock. One append at
  // a time on a session.
  class Session {
   public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

   private:
    friend class ChainAppend;
    friend class InvoiceStore;
    explicit Session(const Database& database);
    std::string path_;
    Connection db_;
  };

  explicit ChainAppend(Session& session);
  ChainAppend(const ChainAppend&) = delete;
  ChainAppend& operator=(const ChainAppend&) = delete;
  // Not committed: rolled back before the turn is given to the next append.
  ~ChainAppend();

  // Waits for the file's turn and opens the write transaction. The mode the record is
  // stored in (anything but the three modes is local compliance) is set on the invoice.
  AppendStep<void> begin(Invoice& invoice, const std::string& environment);
  // (With `draw_number`) gives the invoice the next number of its series (the default
  // series of its type and issue year when it has none); refuses a number the issuer
  // already holds in its series (a deleted record's number included); answers the tail of
  // the record's own chain (a preproduction record never links into the real one).
  AppendStep<ChainTail> read_tail(Invoice& invoice, bool draw_number);
  // Refuses an invoice dated before the invoice its series' numbering follows; under the
  // same write lock as the insert, so two racing issues cannot both pass it.
  AppendStep<void> check_date(const Invoice& invoice);
  // Inserts the row, linked to the tail read; answers its id.
  AppendStep<std::int64_t> insert(const Invoice& invoice, const ChainedRecordTexts& texts);
  // The open transaction, for writes that belong with the record (after insert).
  const RecordTransaction& transaction() const;
  // Stores the record and what was written with it; answers the row id.
  AppendStep<std::int64_t> commit();

 private:
  struct Refused {
    AppendRefusal code;
    std::string message;
  };
  // Runs a step unless an earlier one refused; a refusal it answers is kept and ends the
  // append's transaction and turn.
  template <class T, class Run>
  AppendStep<T> step(Run&& run);
  // Keeps the refusal and ends the append.
  void refuse(AppendRefusal code, std::string message);
  // Rolls back what was not committed and gives the turn to the next append.
  void end();

  Session& session_;
  std::optional<Refused> refused_;
  std::unique_lock<std::mutex> turn_;
  std::optional<SQLite::Transaction> tx_;
  std::string mode_;
  storage_detail::NumberingScope scope_;
  date::year_month_day issue_day_;
  ChainTail tail_;
  std::optional<RecordTransaction> written_;
};

}  // namespace nubelia
