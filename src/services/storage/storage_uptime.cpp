// The event summaries' side table: the uptime metered towards the next periodic summary,
// one row per issuer, and a snapshot row of every summary made.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cmath>

#include "models/evento.h"
#include "services/storage/store_error.h"
#include "services/storage/uptime_snapshot_store.h"
#include "utils/errors.h"

namespace nubelia {
namespace {

using storage_detail::column_text;

// More than one uptime row may exist for an issuer; the newest one is the issuer's.
constexpr const char* kUptimeRow =
    " FROM eventos_resumen WHERE issuer_nif = ? AND kind = 'uptime_bookkeeping' ORDER BY id DESC LIMIT 1";

}  // namespace

// Returns nullopt until the issuer has an uptime row. Seconds stored as NULL are read as 0, and
// issuer_nif is copied from the argument because the query does not select it.
std::optional<StoredUptime> UptimeSnapshotStore::get_uptime_bookkeeping(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT id, accumulated_seconds, last_tick_iso, created_at") + kUptimeRow);
  q.bind(1, issuer_nif);
  if (!q.executeStep()) return std::nullopt;
  return StoredUptime{.id = q.getColumn(0).getInt64(),
                      .issuer_nif = issuer_nif,
                      .accumulated_seconds = q.getColumn(1).isNull() ? std::int64_t{0} : q.getColumn(1).getInt64(),
                      .last_tick_iso = column_text(q.getColumn(2)),
                      .created_at = column_text(q.getColumn(3))};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Stores the given total in place of the old one; it does not add to it, so the caller passes the
// full sum. The first call for an issuer inserts the row, and later calls change its seconds and
// last tick but leave created_at alone.
void UptimeSnapshotStore::upsert_uptime_bookkeeping(const std::string& issuer_nif, double accumulated_seconds,
                                                    const std::string& last_tick_iso) const try {
  // Must come before the cast below: converting NaN or an infinity to an integer is undefined
  // behaviour.
  if (!std::isfinite(accumulated_seconds))
    throw InvalidValueError("Accumulated uptime must be a finite number of seconds");
  // Whole seconds only, cut towards zero: 90.7 is stored as 90.
  const auto seconds = static_cast<std::int64_t>(std::trunc(accumulated_seconds));
  auto db = db_.connect();
  // Look-up and write in one write transaction, so two first ticks cannot add two rows.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Shares its tail with get_uptime_bookkeeping, so the row updated here is the same one that
  // method reads.
  SQLite::Statement find(db, std::string("SELECT id") + kUptimeRow);
  find.bind(1, issuer_nif);
  if (find.executeStep()) {
    SQLite::Statement update(db, "UPDATE eventos_resumen SET accumulated_seconds = ?, last_tick_iso = ? WHERE id = ?");
    update.bind(1, seconds);
    update.bind(2, last_tick_iso);
    // find must still stand on its row at this point, since the id is read from it only now.
    update.bind(3, find.getColumn(0).getInt64());
    update.exec();
  } else {
    SQLite::Statement insert(db,
                             "INSERT INTO eventos_resumen (issuer_nif, kind, accumulated_seconds, last_tick_iso) "
                             "VALUES (?, 'uptime_bookkeeping', ?, ?)");
    insert.bind(1, issuer_nif);
    insert.bind(2, seconds);
    insert.bind(3, last_tick_iso);
    insert.exec();
  }
  // Without this call the Transaction's destructor would roll back the update or insert.
  tx.commit();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Adds a new row on each call and returns its id; earlier snapshots are never replaced. Period
// bounds that are not set are stored as empty text, not NULL, and the uptime columns get the fixed
// values 0 and ''.
std::int64_t UptimeSnapshotStore::save_summary_snapshot(const RegistroResumenEventos& record) const try {
  const std::string start = record.period_start ? to_iso(*record.period_start) : std::string();
  const std::string end = record.period_end ? to_iso(*record.period_end) : std::string();
  const std::string counts = storage_detail::event_json_text(record.event_counts);
  // The prefix keeps snapshots out of kUptimeRow, which matches 'uptime_bookkeeping' only. A
  // record without a reason gets the bare kind "summary_".
  const std::string kind = "summary_" + record.reason.value_or("");

  auto db = db_.connect();
  SQLite::Statement q(db,
                      "INSERT INTO eventos_resumen (issuer_nif, kind, accumulated_seconds, last_tick_iso, "
                      "period_start, period_end, event_counts) VALUES (?, ?, 0, '', ?, ?, ?)");
  q.bind(1, record.issuer_nif);
  q.bind(2, kind);
  q.bind(3, start);
  q.bind(4, end);
  q.bind(5, counts);
  q.exec();
  return db.getLastInsertRowid();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
