#pragma once
// The open transaction a stored record is written in, as the writes that belong with the
// record see it: they store their part on the record's own connection before the commit,
// so both are stored or neither. Only the stores that write such a part reach the
// connection; the step that calls them sees the record's row id and nothing else.
#include <cstdint>
#include <functional>

namespace SQLite {  // NOLINT(readability-identifier-naming): the library's own namespace
class Database;
}

namespace nubelia {

class BudgetStore;
class IssuerStore;
class RecurringInvoiceStore;

class RecordTransaction {
 public:
  // `db` is inside the write transaction that has just inserted the row `record_id`.
  RecordTransaction(SQLite::Database& db, std::int64_t record_id);
  RecordTransaction(const RecordTransaction&) = delete;
  RecordTransaction& operator=(const RecordTransaction&) = delete;

  // The row id of the record the transaction stores.
  std::int64_t record_id() const { return record_id_; }

 private:
  friend class BudgetStore;
  friend class IssuerStore;
  friend class RecurringInvoiceStore;

  // The record's connection, still inside its write transaction.
  SQLite::Database& connection() const;

  SQLite::Database& db_;
  std::int64_t record_id_;
};

// Writes that belong with a stored record, run inside the record's transaction once its row
// id is known; a throw stores neither.
using RecordStep = std::function<void(const RecordTransaction& tx)>;

}  // namespace nubelia
