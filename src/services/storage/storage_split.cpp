// The fresh database after a split: the store's own schema, the master data and open work
// carried whole (ids kept, so references into the archive stay unambiguous), and per
// issuer the end of its invoice chain: one seed row, then every row from the first one
// still waiting for AEAT to the tail, carried whole so that the chain verifies and
// submissions go on; and a number holder for each series whose last number lies further
// back, so that every series' numbering goes on.
#include "services/storage/split_files.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "models/value_readers.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/event_row_store.h"
#include "services/storage/storage_records.h"
#include "utils/logging.h"

namespace nubelia {

namespace {

// The split's lines go to the log of the service that runs it.
std::shared_ptr<spdlog::logger> logger() { return get_logger("services.database_manager"); }

using Nif = std::optional<std::string>;
using storage_detail::invoice_sql;

// A record still waiting for AEAT: not sent yet, or sent without an answer about it. A
// record AEAT has answered (accepted, accepted with errors, or rejected) is settled and
// stays in the archive, unless it lies on the chain's carried end anyway: a rejection is
// final here (nothing sends a rejected record again), and carrying an old one whole would
// carry every later record with it. Seeds and records of local mode are never submitted.
constexpr auto kAwaitingAeat = invoice_sql(
    "COALESCE({invoice_type}, '') != 'SEED' AND COALESCE({environment}, '') != 'local_compliance' "
    "AND COALESCE({aeat_status}, '') != 'Correcto' AND COALESCE({aeat_status}, '') NOT LIKE 'AceptadoConErrores%' "
    "AND COALESCE({aeat_status}, '') NOT LIKE 'Rechazado%'");

// The same condition for the records of `schema` ("old." or ""), with the mode and status
// half taken from the index on those two columns: the status lies behind each record's
// texts, so reading it row by row would read the whole file.
std::string awaiting_aeat(const std::string& schema) {
  return invoice_sql("COALESCE({invoice_type}, '') != 'SEED' AND {id} IN (SELECT {id} FROM ") + schema +
         invoice_sql(
             "invoices WHERE COALESCE({environment}, '') != 'local_compliance' "
             "AND COALESCE({aeat_status}, '') != 'Correcto' "
             "AND COALESCE({aeat_status}, '') NOT LIKE 'AceptadoConErrores%' "
             "AND COALESCE({aeat_status}, '') NOT LIKE 'Rechazado%')");
}

// Tables carried whole or filtered to the rows still open; the rest of the store's tables
// (history, payments of archived invoices, expenses, stock movements, lifecycle log) stay
// in the archive.
struct CarriedTable {
  const char* table;
  const char* where;
};
const CarriedTable kCarriedTables[] = {
    {"issuers", ""},
    {"saved_bank_accounts", ""},
    {"invoice_series_catalog", ""},
    {"products", ""},
    {"customers", ""},
    {"recurring_invoices", ""},
    {"recurring_spendings", ""},
    {"settings", ""},
    // The archives already noted stay noted: their numbers are carried below.
    {"noted_archives", ""},
    {"budgets", "WHERE final_invoice_id IS NULL AND COALESCE(status, '') NOT IN ('final_sent', 'converted')"},
    {"contracts", "WHERE completed_at IS NULL AND COALESCE(status, '') != 'fully_signed'"},
    // The uptime summaries still accumulating: the newest of each issuer and kind.
    {"eventos_resumen", "WHERE id IN (SELECT MAX(id) FROM old.eventos_resumen GROUP BY issuer_nif, kind)"},
};

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

bool has_table(SQLite::Database& db, const char* schema, const std::string& table) {
  SQLite::Statement q(db, std::string("SELECT 1 FROM ") + schema + ".sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, table);
  return q.executeStep();
}

// The columns both files' table has, in the fresh table's order, as a list for SQL.
std::string shared_columns(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db,
                      "SELECT name FROM pragma_table_info(?1, 'main') WHERE name IN "
                      "(SELECT name FROM pragma_table_info(?1, 'old')) ORDER BY cid");
  q.bind(1, table);
  std::string out;
  while (q.executeStep()) out += (out.empty() ? "" : ", ") + quoted(q.getColumn(0).getString());
  return out;
}

// Copies the old table's rows that `where` selects (it may use `?` for `nif`); the number
// of rows copied.
std::int64_t carry(SQLite::Database& db, const std::string& table, const std::string& where,
                   const std::vector<std::int64_t>& ids = {}, const Nif* nif = nullptr) {
  if (!has_table(db, "old", table)) return 0;
  const std::string columns = shared_columns(db, table);
  if (columns.empty()) return 0;
  SQLite::Statement q(db, "INSERT INTO main." + quoted(table) + " (" + columns + ") SELECT " + columns + " FROM old." +
                              quoted(table) + " " + where);
  int i = 1;
  if (nif) *nif ? q.bind(i++, **nif) : q.bind(i++);
  for (std::int64_t id : ids) q.bind(i++, id);
  return q.exec();
}

std::optional<std::int64_t> optional_id(SQLite::Statement& q) {
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

void bind_nif(SQLite::Statement& q, int index, const Nif& nif) { nif ? q.bind(index, *nif) : q.bind(index); }

// Per series, the row that holds its last number (the one numbering reads), by issuer.
std::map<Nif, std::vector<std::int64_t>> series_last_rows(SQLite::Database& db) {
  std::vector<std::string> series;
  {
    SQLite::Statement q(
        db, invoice_sql("SELECT DISTINCT {invoice_series} FROM old.invoices WHERE {invoice_series} IS NOT NULL"));
    while (q.executeStep()) series.push_back(q.getColumn(0).getString());
  }
  std::map<Nif, std::vector<std::int64_t>> out;
  SQLite::Statement q(db, invoice_sql("SELECT {id}, {issuer_nif} FROM old.invoices WHERE {invoice_series} = ? "
                                      "ORDER BY CAST({invoice_number} AS INTEGER) DESC, {id} DESC LIMIT 1"));
  for (const std::string& s : series) {
    q.reset();
    q.bind(1, s);
    if (!q.executeStep()) continue;
    Nif nif = q.getColumn(1).isNull() ? Nif() : Nif(q.getColumn(1).getString());
    out[nif].push_back(q.getColumn(0).getInt64());
  }
  return out;
}

// A seed row in the store's own form, under the old row's id so the chain order is kept.
// Its document is a seed's, not the invoice's: the invoice's fingerprint was taken over
// its own predecessor, which the seed no longer links to, so a chain check that
// recomputed it would report a fault. The invoice stays whole in the archive.
// A chain seed carries the row's fingerprint for the next record to link to. A number
// holder keeps only a series' last number, for a series whose last record lies before
// the chain's carried end: it has no fingerprint, links to nothing, and comes before the
// seed of its own chain (which links to nothing either), so every chain still verifies.
void insert_seed(SQLite::Database& db, std::int64_t id, bool number_holder) {
  SQLite::Statement ins(
      db, invoice_sql("INSERT INTO main.invoices ({id}, {invoice_series}, {invoice_number}, "
                      "{full_invoice_number}, {issue_date}, {invoice_type}, {record_type}, {issuer_nif}, "
                      "{issuer_name}, {environment}, {subtotal}, {total_vat}, {total_amount}, "
                      "{hash_value}, {previous_hash}, {generation_timestamp}, {timezone_offset}, "
                      "{invoice_data}, {aeat_status}) "
                      "SELECT {id}, {invoice_series}, {invoice_number}, {full_invoice_number}, "
                      "{issue_date}, 'SEED', 'S0', {issuer_nif}, {issuer_name}, {environment}, ") +
              (number_holder ? std::string("0, 0, 0, NULL, ")
                             : std::string(invoice_sql("{subtotal}, {total_vat}, {total_amount}, {hash_value}, "))) +
              invoice_sql("'', {generation_timestamp}, {timezone_offset}, "
                          "json_object('is_seed', json('true'), 'imported_from', 'database_split', "
                          "'holds_series_number', json(?), 'original_invoice', {full_invoice_number}, "
                          "'original_date', {issue_date}), 'imported' FROM old.invoices WHERE {id} = ?"));
  ins.bind(1, number_holder ? "true" : "false");
  ins.bind(2, id);
  ins.exec();
}

// The issuer's chain end: a seed for the row before the first record still waiting for
// AEAT (or for the tail when none waits), then every later row whole; before the seed, a
// number holder for each series whose last number lies further back.
void carry_chain_end(SQLite::Database& db, const Nif& nif, const std::vector<std::int64_t>& series_rows,
                     SplitFileRows& carried) {
  SQLite::Statement tail_q(db, invoice_sql("SELECT MAX({id}) FROM old.invoices WHERE {issuer_nif} IS ?"));
  bind_nif(tail_q, 1, nif);
  const std::optional<std::int64_t> tail = optional_id(tail_q);
  if (!tail) return;
  SQLite::Statement open_q(
      db, invoice_sql("SELECT MIN({id}) FROM old.invoices WHERE {issuer_nif} IS ? AND ") + awaiting_aeat("old."));
  bind_nif(open_q, 1, nif);
  std::int64_t first = *tail;
  if (auto open = optional_id(open_q)) first = std::min(first, *open);

  SQLite::Statement is_open_q(db, invoice_sql("SELECT 1 FROM old.invoices WHERE {id} = ? AND ") + kAwaitingAeat);
  is_open_q.bind(1, first);
  const bool first_open = is_open_q.executeStep();
  // Each of the issuer's two chains (its real one and its preproduction one, see
  // in_test_chain) gets its own seed: the chain's last row before the carried rows, its
  // tail when none is carried. The seed keeps the row's mode, and so its chain.
  // The mode lies behind each record's texts too: the chain's last row is looked up per
  // mode on the mode's index (the modes found by stepping through that index), so a chain
  // of few rows beside a long one is not found by reading the long one's rows.
  std::vector<std::int64_t> seeds;
  for (const int test_chain : {0, 1}) {
    SQLite::Statement before(db,
                             invoice_sql("WITH RECURSIVE modes(mode) AS (SELECT MIN({environment}) FROM old.invoices "
                                         "UNION ALL SELECT (SELECT MIN({environment}) FROM old.invoices "
                                         "WHERE {environment} > mode) FROM modes WHERE mode IS NOT NULL) "
                                         "SELECT MAX((SELECT MAX({id}) FROM old.invoices WHERE {environment} = mode "
                                         "AND {issuer_nif} IS ? AND {id} ") +
                                 (first_open ? "< ?" : "<= ?") +
                                 ")) FROM modes WHERE mode IS NOT NULL AND (mode = 'preproduction') = ?");
    bind_nif(before, 1, nif);
    before.bind(2, first);
    before.bind(3, test_chain);
    if (const auto seed = optional_id(before)) seeds.push_back(*seed);
  }
  // A number holder keeps its row's chain too, and so comes before that chain's seed.
  for (std::int64_t id : series_rows) {
    const bool carried_whole = first_open ? id >= first : id > first;
    if (carried_whole || std::find(seeds.begin(), seeds.end(), id) != seeds.end()) continue;
    insert_seed(db, id, true);
    ++carried.number_holders;
  }
  std::sort(seeds.begin(), seeds.end());
  for (const std::int64_t seed : seeds) {
    insert_seed(db, seed, false);
    ++carried.chain_seeds;
    SQLite::Statement number(db, invoice_sql("SELECT {full_invoice_number} FROM old.invoices WHERE {id} = ?"));
    number.bind(1, seed);
    if (number.executeStep()) {
      logger()->info("Inserted SEED invoice: {}",
                     number.getColumn(0).isNull() ? std::string("N/A") : number.getColumn(0).getString());
    }
  }
  const std::string from = invoice_sql("{id}") + (first_open ? " >= ?" : " > ?");
  carried.invoices += carry(db, "invoices", invoice_sql("WHERE {issuer_nif} IS ? AND ") + from, {first}, &nif);
  SQLite::Statement open_count(db, invoice_sql("SELECT COUNT(*) FROM old.invoices WHERE {issuer_nif} IS ? AND ") +
                                       from + " AND " + awaiting_aeat("old."));
  bind_nif(open_count, 1, nif);
  open_count.bind(2, first);
  open_count.executeStep();
  carried.awaiting_aeat += open_count.getColumn(0).getInt64();
}

void carry_invoices(SQLite::Database& db, SplitFileRows& carried) {
  const auto series_rows = series_last_rows(db);
  std::vector<Nif> issuers;
  {
    SQLite::Statement q(db, invoice_sql("SELECT DISTINCT {issuer_nif} FROM old.invoices"));
    while (q.executeStep()) issuers.push_back(q.getColumn(0).isNull() ? Nif() : Nif(q.getColumn(0).getString()));
  }
  for (const Nif& nif : issuers) {
    auto it = series_rows.find(nif);
    carry_chain_end(db, nif, it == series_rows.end() ? std::vector<std::int64_t>{} : it->second, carried);
  }
  SQLite::Statement newest(db, invoice_sql("SELECT {invoice_series}, {invoice_number} FROM old.invoices "
                                           "WHERE {invoice_type} != 'SEED' ORDER BY {id} DESC LIMIT 1"));
  if (newest.executeStep()) {
    for (int c : {0, 1})
      if (!newest.getColumn(c).isNull()) carried.newest_invoice += newest.getColumn(c).getString();
  }
  // Payments already received for the invoices carried.
  carry(db, "payments",
        "WHERE source_type = 'invoice' AND source_id IN " +
            invoice_sql("(SELECT {id} FROM main.invoices WHERE {invoice_type} != 'SEED')"));
}

}  // namespace

namespace storage_detail {

// Merged into runs, so that a long series takes a few rows; a number already noted is not
// noted again, so that reading an archive a second time adds nothing. A record that main
// holds whole (the same id and number, not a seed of a split) is checked in main itself.
// `none_noted` tells that main notes no number yet (a fresh file): then nothing is looked
// up there, and the rows are written as they are made.
void note_archived_numbers(SQLite::Database& db, const std::string& records, const std::string& noted,
                           bool none_noted) {
  // `records` holds the invoices' columns of those names.
  const std::string sources =
      invoice_sql(
          "SELECT COALESCE(a.{issuer_nif}, '') AS nif, a.{invoice_series} AS series, "
          "a.{invoice_number} AS number, CAST(a.{invoice_number} AS INTEGER) AS value, "
          "COALESCE(a.{environment} = 'preproduction', 0) AS test FROM ") +
      records +
      invoice_sql(
          " AS a WHERE a.{invoice_series} IS NOT NULL AND a.{invoice_number} IS NOT NULL AND NOT EXISTS "
          "(SELECT 1 FROM main.invoices AS m WHERE m.{id} = a.{id} AND m.{issuer_nif} IS a.{issuer_nif} "
          "AND m.{invoice_series} = a.{invoice_series} AND m.{invoice_number} = a.{invoice_number} "
          "AND (m.{invoice_type} IS NOT 'SEED' OR NOT json_valid(m.{invoice_data}) "
          "OR COALESCE(json_extract(m.{invoice_data}, '$.imported_from'), '') != 'database_split'))");
  const std::string held =
      " FROM main.archived_invoice_numbers AS r WHERE r.invoice_series = numbers.series "
      "AND r.issuer_nif = numbers.nif AND r.test_records = numbers.test AND ";
  // A number is in the six-digit form when it is digits alone and the numbering writes its
  // value so (see six_digit_number).
  const std::string six_digits = "(number NOT GLOB '*[^0-9]*' AND number != '' AND printf('%06d', value) = number)";
  std::string runs = "SELECT nif, series, test, value AS a, value AS b FROM numbers WHERE " + six_digits;
  std::string others = "SELECT nif, series, test, number, value FROM numbers WHERE NOT " + six_digits;
  if (!none_noted) {
    runs += " AND NOT EXISTS (SELECT 1" + held +
            "r.number_text IS NULL AND r.first_number <= numbers.value AND r.last_number >= numbers.value)";
    others += " AND NOT EXISTS (SELECT 1" + held + "r.number_text = numbers.number)";
  }
  if (!noted.empty()) {
    runs += " UNION ALL SELECT issuer_nif, invoice_series, test_records, first_number, last_number FROM " + noted +
            " WHERE number_text IS NULL";
    others += " UNION SELECT issuer_nif, invoice_series, test_records, number_text, first_number FROM " + noted +
              " WHERE number_text IS NOT NULL";
  }
  db.exec("WITH numbers AS (" + sources + "), runs AS (" + runs +
          "), "
          "marked AS (SELECT nif, series, test, a, b, MAX(b) OVER (PARTITION BY nif, series, test ORDER BY a, b "
          "ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS reach FROM runs), "
          "grouped AS (SELECT nif, series, test, a, b, "
          "SUM(CASE WHEN reach IS NULL OR a > reach + 1 THEN 1 ELSE 0 END) "
          "OVER (PARTITION BY nif, series, test ORDER BY a, b ROWS UNBOUNDED PRECEDING) AS run FROM marked) "
          "INSERT INTO main.archived_invoice_numbers (issuer_nif, invoice_series, test_records, first_number, "
          "last_number) SELECT nif, series, test, MIN(a), MAX(b) FROM grouped GROUP BY nif, series, test, run");
  db.exec("WITH numbers AS (" + sources +
          ") INSERT INTO main.archived_invoice_numbers "
          "(issuer_nif, invoice_series, test_records, number_text, first_number, last_number) "
          "SELECT " +
          // The union with the noted numbers already leaves each number once.
          (noted.empty() ? "DISTINCT " : "") + "nif, series, test, number, value, value FROM (" + others + ")");
}

}  // namespace storage_detail

namespace {

using storage_detail::note_archived_numbers;

// Lists the archive in main.noted_archives: its numbers are noted.
void note_archive(SQLite::Database& db, const std::string& archive_name) {
  SQLite::Statement q(db, "INSERT OR IGNORE INTO main.noted_archives (archive_name) VALUES (?)");
  q.bind(1, archive_name);
  q.exec();
}

// Each issuer's event chain goes on from its last event, carried as it is (a signed record)
// and noted as the start of the fresh chain, since its link names an archived event.
void carry_event_tails(SQLite::Database& db) {
  carry(db, "eventos", "WHERE id IN (SELECT MAX(id) FROM old.eventos GROUP BY issuer_nif)");
  db.exec(
      "INSERT INTO main.event_chain_starts (issuer_nif, hash_value) "
      "SELECT issuer_nif, hash_value FROM main.eventos WHERE COALESCE(previous_hash, '') != ''");
}

std::vector<std::string> texts(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep())
    if (!q.getColumn(0).isNull()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::int64_t count(SQLite::Database& db, const std::string& sql) { return db.execAndGet(sql).getInt64(); }

[[noreturn]] void mismatch(const std::string& what) {
  throw std::runtime_error("The fresh database does not go on from the old one: " + what);
}

}  // namespace

void lay_split_file_schema(const std::string& fresh_path) {
  { Database schema(fresh_path); }  // the store's schema, laid down by the store itself
  {
    // The schema's additions of a split file (settings, indexes).
    SQLite::Database db = open_database(fresh_path, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const char* sql : kSplitFileSchema) db.exec(sql);
    tx.commit();
  }
  // The store takes the file with its additions as its own here, so that the check after the
  // rows are carried finds its schema known and does not run the start-up again.
  Database known(fresh_path);
}

SplitFileRows fill_split_file(const std::string& source_path, const std::string& fresh_path) {
  SQLite::Database db = open_database(fresh_path, SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
  // Nothing waits for the work file's writes on the disk: the split syncs the whole file once
  // before it renames it into place, and a crash before that leaves a work file the next
  // split removes.
  db.exec("PRAGMA synchronous = OFF");
  {
    // Read as it is: nothing is written to the source, not even a log beside it.
    SQLite::Statement attach(db, "ATTACH DATABASE ? AS old");
    attach.bind(1, immutable_file_uri(source_path));
    attach.exec();
  }
  SplitFileRows carried;
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const CarriedTable& t : kCarriedTables) {
      const std::int64_t n = carry(db, t.table, t.where);
      const std::string table = t.table;
      if (table == "products") carried.products = n;
      if (table == "customers") carried.customers = n;
      if (table == "issuers") carried.issuers = n;
    }
    if (has_table(db, "old", "invoices")) {
      carry_invoices(db, carried);
      // Every number the archive keeps and the fresh file does not (the records left in
      // the archive, and those an earlier split had already noted), so that issuing in the
      // fresh file still refuses them and numbering goes on after them.
      // The fresh file notes none yet: its table is not carried.
      std::string noted;
      if (has_table(db, "old", "archived_invoice_numbers")) {
        // Numbers noted by a version that did not tell test records apart are real ones.
        const bool kinds = db.execAndGet(
                                 "SELECT COUNT(*) FROM pragma_table_info('archived_invoice_numbers', 'old') "
                                 "WHERE name = 'test_records'")
                               .getInt() > 0;
        noted = kinds ? "old.archived_invoice_numbers"
                      : "(SELECT issuer_nif, invoice_series, first_number, last_number, number_text, 0 AS "
                        "test_records FROM old.archived_invoice_numbers)";
      }
      note_archived_numbers(db, "old.invoices", noted, true);
    }
    if (has_table(db, "old", "eventos")) carry_event_tails(db);
    // Row ids go on from the old file's counters: a new row never takes the id of an
    // archived one that a carried row still names.
    db.exec("DELETE FROM main.sqlite_sequence");
    db.exec(
        "INSERT INTO main.sqlite_sequence (name, seq) SELECT name, seq FROM old.sqlite_sequence "
        "WHERE name IN (SELECT name FROM main.sqlite_master WHERE type = 'table')");
    tx.commit();
  }
  db.exec("DETACH DATABASE old");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return carried;
}

void note_split_archive(const std::string& fresh_path, const std::string& archive_name) {
  SQLite::Database db = open_database(fresh_path, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA synchronous = OFF");  // a work file, as above
  note_archive(db, archive_name);
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void check_split_file(const std::string& source_path, const std::string& fresh_path) {
  SQLite::Database new_db = open_database(fresh_path, SQLite::OPEN_READONLY);
  const std::string integrity = new_db.execAndGet("PRAGMA integrity_check").getString();
  if (integrity != "ok") throw std::runtime_error("The fresh database is damaged: " + integrity);
  // The source as it is, on a connection of its own: the store's start-up never runs on it.
  SQLite::Database old_db = open_database(immutable_file_uri(source_path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
  const std::string awaiting = "SELECT COUNT(*) FROM invoices WHERE " + awaiting_aeat("");
  if (count(old_db, awaiting) != count(new_db, awaiting)) mismatch("records waiting for AEAT");
  if (count(old_db, "SELECT COUNT(*) FROM issuers") != count(new_db, "SELECT COUNT(*) FROM issuers")) {
    mismatch("issuers");
  }

  for (const std::string& nif : texts(
           old_db, std::string(invoice_sql("SELECT DISTINCT {issuer_nif} FROM invoices WHERE {issuer_nif} IS NOT NULL "
                                           "AND {issuer_nif} != ''")))) {
    if (storage_detail::read_chain_tail(old_db, nif).previous_hash !=
        storage_detail::read_chain_tail(new_db, nif).previous_hash)
      mismatch("the invoice chain tail of " + nif);
    // The fresh chain is the carried end of the old one behind a seed that links to nothing.
    // Should it not verify, the split broke it unless the old file's records it carries
    // were already broken (the seed's row of the old file first among them).
    if (!storage_detail::chain_links_hold(new_db, nif)) {
      SQLite::Statement first(new_db, invoice_sql("SELECT MIN({id}) FROM invoices WHERE {issuer_nif} = ? "
                                                  "AND {invoice_type} = 'SEED' AND {hash_value} IS NOT NULL"));
      first.bind(1, nif);
      const std::int64_t from = first.executeStep() && !first.getColumn(0).isNull() ? first.getColumn(0).getInt64() : 0;
      if (storage_detail::chain_links_hold(old_db, nif, from)) mismatch("the invoice chain of " + nif);
    }
  }
  for (const std::string& series :
       texts(old_db, std::string(invoice_sql("SELECT DISTINCT {invoice_series} FROM invoices")))) {
    if (series.empty()) continue;
    if (storage_detail::next_invoice_number(old_db, 2000, "F1", series) !=
        storage_detail::next_invoice_number(new_db, 2000, "F1", series))
      mismatch("the next number of series " + series);
  }
  // And each issuer's own numbering of each of its series, real and test records apart.
  SQLite::Statement scopes(old_db, invoice_sql("SELECT DISTINCT {invoice_series}, {issuer_nif}, "
                                               "{environment} = 'preproduction' FROM invoices WHERE {invoice_series} "
                                               "!= '' AND {issuer_nif} != ''"));
  while (scopes.executeStep()) {
    const std::string series = scopes.getColumn(0).getString();
    const storage_detail::NumberingScope scope{scopes.getColumn(1).getString(), scopes.getColumn(2).getInt() != 0};
    if (storage_detail::next_invoice_number(old_db, 2000, "F1", series, scope) !=
        storage_detail::next_invoice_number(new_db, 2000, "F1", series, scope))
      mismatch("the next number of series " + series + " of " + scope.issuer_nif);
  }
  const EventRowStore new_events{Database(fresh_path)};
  for (const std::string& nif :
       texts(old_db, "SELECT DISTINCT issuer_nif FROM eventos WHERE issuer_nif IS NOT NULL AND issuer_nif != ''")) {
    if (storage_detail::read_event_tail(old_db, nif) != storage_detail::read_event_tail(new_db, nif))
      mismatch("the event chain tail of " + nif);
    if (!new_events.verify_event_chain(nif)) mismatch("the event chain of " + nif);
  }
}

namespace {

// An archive opened only to be read, as a file nothing changes: no reader adds a log or its
// index beside it (the split leaves every archive whole in its one file).
SQLite::Database open_archive(const std::string& path) {
  return open_database(immutable_file_uri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
}

}  // namespace

std::int64_t archive_invoice_count(const std::string& archive_path) {
  SQLite::Database db = open_archive(archive_path);
  return db.execAndGet(invoice_sql("SELECT COUNT(*) FROM invoices WHERE {invoice_type} != 'SEED'")).getInt64();
}

std::vector<ArchivedRecord> archived_records(const std::string& archive_path) {
  SQLite::Database db = open_archive(archive_path);
  // An archive written before records kept their mode holds real records only.
  const bool modes =
      db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'environment'").getInt() > 0;
  SQLite::Statement q(db, std::string(invoice_sql("SELECT {id}, {issuer_nif}, {invoice_series}, {invoice_number}, ")) +
                              (modes ? "COALESCE(environment = 'preproduction', 0)" : "0") +
                              invoice_sql(" FROM invoices WHERE {invoice_series} IS NOT NULL AND {invoice_number} "
                                          "IS NOT NULL")
                                  .c_str());
  std::vector<ArchivedRecord> out;
  while (q.executeStep()) {
    const SQLite::Column nif = q.getColumn(1);
    out.push_back({q.getColumn(0).getInt64(), nif.isNull() ? std::nullopt : std::optional(nif.getString()),
                   q.getColumn(2).getString(), q.getColumn(3).getString(), q.getColumn(4).getInt() != 0});
  }
  return out;
}

std::vector<ArchivedInvoice> archive_invoices(const std::string& archive_path) {
  SQLite::Database db = open_archive(archive_path);
  SQLite::Statement q(db,
                      invoice_sql("SELECT {id}, {invoice_series}, {invoice_number}, {invoice_type}, {issue_date}, "
                                  "{total_amount}, {aeat_status}, {hash_value}, {full_invoice_number} FROM invoices "
                                  "WHERE {invoice_type} != 'SEED' ORDER BY {id} DESC"));
  const auto text = [&q](int i) { return storage_detail::column_optional_text(q.getColumn(i)); };
  std::vector<ArchivedInvoice> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getInt64(), text(1), text(2), text(3), storage_detail::column_value(q.getColumn(4)),
                   storage_detail::column_value(q.getColumn(5)), text(6), text(7), text(8)});
  }
  return out;
}

Json ArchivedInvoice::to_dict() const {
  using model_values::text_or_null;
  Json row = Json::object();
  row["id"] = id;
  row["invoice_series"] = text_or_null(invoice_series);
  row["invoice_number"] = text_or_null(invoice_number);
  row["invoice_type"] = text_or_null(invoice_type);
  row["issue_date"] = issue_date;
  row["total"] = total;
  row["aeat_status"] = text_or_null(aeat_status);
  row["hash_value"] = text_or_null(hash_value);
  row["full_invoice_number"] = text_or_null(full_invoice_number);
  return row;
}

std::set<std::string> noted_archive_names(const Database& live) {
  auto db = live.connect();
  std::set<std::string> noted;
  SQLite::Statement q(db, "SELECT archive_name FROM noted_archives");
  while (q.executeStep()) noted.insert(q.getColumn(0).getString());
  return noted;
}

void note_archive_numbers(const Database& live, const std::string& archive_name,
                          const std::vector<ArchivedRecord>& records) {
  auto db = live.connect();
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement noted(db, "SELECT 1 FROM noted_archives WHERE archive_name = ?");
  noted.bind(1, archive_name);
  if (noted.executeStep()) return;  // noted meanwhile
  db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS archive_records "
      "(id INTEGER, issuer_nif TEXT, invoice_series TEXT, invoice_number TEXT, environment TEXT)");
  db.exec("DELETE FROM temp.archive_records");
  SQLite::Statement ins(db, "INSERT INTO temp.archive_records VALUES (?, ?, ?, ?, ?)");
  for (const ArchivedRecord& r : records) {
    ins.reset();
    ins.bind(1, r.id);
    r.issuer_nif ? ins.bind(2, *r.issuer_nif) : ins.bind(2);
    ins.bind(3, r.series);
    ins.bind(4, r.number);
    ins.bind(5, r.test_record ? "preproduction" : "");
    ins.exec();
  }
  note_archived_numbers(db, "temp.archive_records", "");
  note_archive(db, archive_name);
  db.exec("DELETE FROM temp.archive_records");
  tx.commit();
}

}  // namespace nubelia
