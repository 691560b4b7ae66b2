// The fresh database after a split: the store's own schema, the master data and open work
// carried whole (ids kept, so references into the archive stay unambiguous), and per
// issuer the end of its invoice chain: one seed row, then every row from the first one
// still waiting for AEAT to the tail, carried whole so that the chain verifies and
// submissions go on; and a number holder for each of its series (its real and its test
// records apart) whose last number lies further back, so that each issuer's numbering of
// every series goes on.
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
#include "utils/timezone.h"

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
    // The fills of added columns still under way go on in the fresh file (ids are kept).
    {"column_fills", ""},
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

// The numbers the file attached as `schema` notes, in rows of today's layout: numbers noted
// by a version that did not tell test records apart are real ones.
std::string noted_numbers_of(SQLite::Database& db, const std::string& schema) {
  SQLite::Statement q(db,
                      "SELECT COUNT(*) FROM pragma_table_info('archived_invoice_numbers', ?) "
                      "WHERE name = 'test_records'");
  q.bind(1, schema);
  const bool kinds = q.executeStep() && q.getColumn(0).getInt() > 0;
  return "(SELECT issuer_nif, invoice_series, first_number, last_number, number_text, " +
         std::string(kinds ? "test_records" : "0 AS test_records") + " FROM " + schema + ".archived_invoice_numbers)";
}

// The columns that main's table and the one of the file attached as `from` both have, in
// main's order, as a list for SQL; without `with_id`, the row id is left to main.
std::string shared_columns(SQLite::Database& db, const std::string& table, const std::string& from = "old",
                           bool with_id = true) {
  SQLite::Statement q(db,
                      "SELECT name FROM pragma_table_info(?1, 'main') WHERE name IN "
                      "(SELECT name FROM pragma_table_info(?1, ?2)) AND (?3 OR name != 'id') ORDER BY cid");
  q.bind(1, table);
  q.bind(2, from);
  q.bind(3, with_id ? 1 : 0);
  std::string out;
  while (q.executeStep()) out += (out.empty() ? "" : ", ") + quoted(q.getColumn(0).getString());
  return out;
}

// Copies the rows of the attached file's table that `where` selects (it may use `?` for
// `nif`, then for `ids`) into main; the number of rows copied.
std::int64_t carry_from(SQLite::Database& db, const std::string& from, bool with_id, const std::string& table,
                        const std::string& where, const std::vector<std::int64_t>& ids = {}, const Nif* nif = nullptr) {
  if (!has_table(db, from.c_str(), table)) return 0;
  const std::string columns = shared_columns(db, table, from, with_id);
  if (columns.empty()) return 0;
  SQLite::Statement q(db, "INSERT INTO main." + quoted(table) + " (" + columns + ") SELECT " + columns + " FROM " +
                              from + "." + quoted(table) + " " + where);
  int i = 1;
  if (nif) *nif ? q.bind(i++, **nif) : q.bind(i++);
  for (std::int64_t id : ids) q.bind(i++, id);
  return q.exec();
}

// The same from the split's source, ids kept.
std::int64_t carry(SQLite::Database& db, const std::string& table, const std::string& where,
                   const std::vector<std::int64_t>& ids = {}, const Nif* nif = nullptr) {
  return carry_from(db, "old", true, table, where, ids, nif);
}

std::optional<std::int64_t> optional_id(SQLite::Statement& q) {
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

void bind_nif(SQLite::Statement& q, int index, const Nif& nif) { nif ? q.bind(index, *nif) : q.bind(index); }

// The row that holds the last number of each numbering the file holds (each issuer's own
// numbering of each series, its test records apart from its real ones, and that of the
// records naming no issuer), by issuer: what numbering reads, whichever issuer was active
// when each record was made, so that each one goes on in the fresh file from its own last
// number, typed in any form. The series' last number over every record is among them.
std::map<Nif, std::vector<std::int64_t>> series_last_rows(SQLite::Database& db) {
  struct Numbering {
    Nif nif;
    std::string series;
    int test = 0;
  };
  std::vector<Numbering> numberings;
  {
    SQLite::Statement q(db, invoice_sql("SELECT DISTINCT {issuer_nif}, {invoice_series}, "
                                        "({environment} = 'preproduction') FROM old.invoices "
                                        "WHERE {invoice_series} IS NOT NULL"));
    while (q.executeStep()) {
      numberings.push_back({q.getColumn(0).isNull() ? Nif() : Nif(q.getColumn(0).getString()),
                            q.getColumn(1).getString(), q.getColumn(2).getInt()});
    }
  }
  std::map<Nif, std::vector<std::int64_t>> out;
  SQLite::Statement q(db, invoice_sql("SELECT {id} FROM old.invoices WHERE {issuer_nif} IS ? AND {invoice_series} = ? "
                                      "AND ({environment} = 'preproduction') = ? "
                                      "ORDER BY CAST({invoice_number} AS INTEGER) DESC, {id} DESC LIMIT 1"));
  for (const Numbering& n : numberings) {
    q.reset();
    bind_nif(q, 1, n.nif);
    q.bind(2, n.series);
    q.bind(3, n.test);
    if (q.executeStep()) out[n.nif].push_back(q.getColumn(0).getInt64());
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
// Where a seed row comes from and what it links to: by default a split's, read from its
// source under the source row's id and linked to nothing. A store put in another's place
// takes the replaced store's tail as a seed after its own rows (a new id), linked to its own
// tail of that chain, so that the chain goes on where the replaced store left it.
struct SeedSource {
  std::string from = "old";
  bool keep_id = true;
  std::string link;
  std::string origin = "database_split";
};

void insert_seed(SQLite::Database& db, std::int64_t id, bool number_holder, const SeedSource& source = {}) {
  const std::string id_column = source.keep_id ? std::string(invoice_sql("{id}, ")) : std::string();
  SQLite::Statement ins(
      db, "INSERT INTO main.invoices (" + id_column +
              invoice_sql("{invoice_series}, {invoice_number}, "
                          "{full_invoice_number}, {issue_date}, {invoice_type}, {record_type}, {issuer_nif}, "
                          "{issuer_name}, {environment}, {subtotal}, {total_vat}, {total_amount}, "
                          "{hash_value}, {previous_hash}, {generation_timestamp}, {timezone_offset}, "
                          "{invoice_data}, {aeat_status}) SELECT ") +
              id_column +
              invoice_sql("{invoice_series}, {invoice_number}, {full_invoice_number}, "
                          "{issue_date}, 'SEED', 'S0', {issuer_nif}, {issuer_name}, {environment}, ") +
              (number_holder ? std::string("0, 0, 0, NULL, ")
                             : std::string(invoice_sql("{subtotal}, {total_vat}, {total_amount}, {hash_value}, "))) +
              invoice_sql("?3, {generation_timestamp}, {timezone_offset}, "
                          "json_object('is_seed', json('true'), 'imported_from', ?4, "
                          "'holds_series_number', json(?1), 'original_invoice', {full_invoice_number}, "
                          "'original_date', {issue_date}), 'imported' FROM ") +
              source.from + invoice_sql(".invoices WHERE {id} = ?2"));
  ins.bind(1, number_holder ? "true" : "false");
  ins.bind(2, id);
  ins.bind(3, source.link);
  ins.bind(4, source.origin);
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
      if (has_table(db, "old", "archived_invoice_numbers")) noted = noted_numbers_of(db, "old");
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

// A "YYYY-MM-DD" text, which compares as the date it names.
bool is_day_text(const std::optional<std::string>& text) {
  if (!text || text->size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = (*text)[i];
    if (i == 4 || i == 7 ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// Per issuer and series, the replaced store's last number where main's is lower or missing.
std::vector<CarriedSeries> series_gone_further(SQLite::Database& db) {
  SQLite::Statement q(
      db, invoice_sql("SELECT o.nif, o.series, o.full_number FROM "
                      "(SELECT COALESCE({issuer_nif}, '') AS nif, {invoice_series} AS series, "
                      "MAX(CAST({invoice_number} AS INTEGER)) AS last, {full_invoice_number} AS full_number "
                      "FROM replaced.invoices WHERE {invoice_series} IS NOT NULL GROUP BY 1, 2) AS o LEFT JOIN "
                      "(SELECT COALESCE({issuer_nif}, '') AS nif, {invoice_series} AS series, "
                      "MAX(CAST({invoice_number} AS INTEGER)) AS last FROM main.invoices "
                      "WHERE {invoice_series} IS NOT NULL GROUP BY 1, 2) AS n ON n.nif = o.nif AND n.series = o.series "
                      "WHERE n.last IS NULL OR n.last < o.last ORDER BY 1, 2"));
  std::vector<CarriedSeries> out;
  while (q.executeStep()) {
    out.push_back(
        {q.getColumn(0).getString(), q.getColumn(1).getString(), storage_detail::column_text(q.getColumn(2))});
  }
  return out;
}

// Every number of the replaced store's records and of its noted archives that main does
// not hold, noted as an archive's are.
void note_replaced_numbers(SQLite::Database& db) {
  std::string noted;
  if (has_table(db, "replaced", "archived_invoice_numbers")) {
    // The runs main notes already (a store of the same history) are not noted again.
    noted = "(SELECT * FROM " + noted_numbers_of(db, "replaced") +
            " AS o WHERE NOT EXISTS (SELECT 1 FROM "
            "main.archived_invoice_numbers AS m WHERE m.issuer_nif = o.issuer_nif AND m.invoice_series = "
            "o.invoice_series AND m.number_text IS o.number_text AND m.first_number <= o.first_number "
            "AND m.last_number >= o.last_number))";
  }
  note_archived_numbers(db, "replaced.invoices", noted);
  // The archives whose numbers those are stay listed as read.
  if (has_table(db, "replaced", "noted_archives")) {
    db.exec(
        "INSERT OR IGNORE INTO main.noted_archives (archive_name, noted_at) "
        "SELECT archive_name, noted_at FROM replaced.noted_archives");
  }
}

struct InvoiceTail {
  std::int64_t id = 0;
  std::string hash;
  std::string stamp;
  std::string number;
};

// The issuer's tail of one chain in `schema`, as issuing reads it (read_chain_tail).
std::optional<InvoiceTail> invoice_tail(SQLite::Database& db, const std::string& schema, const std::string& nif,
                                        bool test_chain) {
  SQLite::Statement q(
      db, invoice_sql("SELECT {id}, {hash_value}, {generation_timestamp}, {full_invoice_number} FROM ") + schema +
              invoice_sql(".invoices WHERE {issuer_nif} = ? AND ({environment} = 'preproduction') = ? "
                          "ORDER BY {id} DESC LIMIT 1"));
  q.bind(1, nif);
  q.bind(2, test_chain ? 1 : 0);
  if (!q.executeStep()) return std::nullopt;
  return InvoiceTail{q.getColumn(0).getInt64(), storage_detail::column_text(q.getColumn(1)),
                     storage_detail::column_text(q.getColumn(2)), storage_detail::column_text(q.getColumn(3))};
}

bool holds_invoice_hash(SQLite::Database& db, const std::string& schema, const std::string& nif,
                        const std::string& hash) {
  SQLite::Statement q(
      db, "SELECT 1 FROM " + schema + invoice_sql(".invoices WHERE {hash_value} = ? AND {issuer_nif} = ? LIMIT 1"));
  q.bind(1, hash);
  q.bind(2, nif);
  return q.executeStep();
}

std::vector<std::string> issuers_of(SQLite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  for (std::string& nif : texts(db, sql))
    if (!nif.empty()) out.push_back(std::move(nif));
  return out;
}

// Each chain (real and preproduction) whose replaced tail is later than main's gets that
// tail as a seed linked to main's tail. Later: main's tail is a record of the replaced
// chain, or main has none; when neither file holds the other's tail (files of different
// histories), the later generation time decides. A tail main holds itself went no further.
void carry_invoice_tails(SQLite::Database& db, const std::string& origin, std::vector<CarriedChain>& chains) {
  for (const std::string& nif :
       issuers_of(db, std::string(invoice_sql("SELECT DISTINCT {issuer_nif} FROM replaced.invoices")))) {
    for (const bool test_chain : {false, true}) {
      const auto gone = invoice_tail(db, "replaced", nif, test_chain);
      if (!gone || gone->hash.empty() || holds_invoice_hash(db, "main", nif, gone->hash)) continue;
      const auto here = invoice_tail(db, "main", nif, test_chain);
      const bool later = !here || holds_invoice_hash(db, "replaced", nif, here->hash) || gone->stamp > here->stamp;
      if (!later) continue;
      insert_seed(db, gone->id, false, SeedSource{"replaced", false, here ? here->hash : std::string(), origin});
      chains.push_back({nif, test_chain ? "preproduction_invoices" : "invoices", gone->number});
    }
  }
}

struct EventTail {
  std::int64_t id = 0;
  std::string hash;
  std::string label;  // type and time
};

std::optional<EventTail> event_tail(SQLite::Database& db, const std::string& schema, const std::string& nif) {
  SQLite::Statement q(db, "SELECT id, hash_value, event_type || ' ' || generation_timestamp FROM " + schema +
                              ".eventos WHERE issuer_nif = ? ORDER BY id DESC LIMIT 1");
  q.bind(1, nif);
  if (!q.executeStep()) return std::nullopt;
  return EventTail{q.getColumn(0).getInt64(), storage_detail::column_text(q.getColumn(1)),
                   storage_detail::column_text(q.getColumn(2))};
}

// Each issuer's event chain goes on where the replaced store's ended: the events it holds
// after main's last one are carried whole (signed records, each linked to the one before),
// so the chain verifies unchanged. Main's events come first; ids are main's.
void carry_event_chains(SQLite::Database& db, std::vector<CarriedChain>& chains) {
  for (const std::string& nif : issuers_of(db, "SELECT DISTINCT issuer_nif FROM replaced.eventos")) {
    const auto gone = event_tail(db, "replaced", nif);
    if (!gone) continue;
    {
      SQLite::Statement held(db, "SELECT 1 FROM main.eventos WHERE hash_value = ?");
      held.bind(1, gone->hash);
      if (held.executeStep()) continue;  // main holds it: it went no further there
    }
    const auto here = event_tail(db, "main", nif);
    std::int64_t after = 0;
    if (here) {
      SQLite::Statement q(db, "SELECT id FROM replaced.eventos WHERE issuer_nif = ? AND hash_value = ?");
      q.bind(1, nif);
      q.bind(2, here->hash);
      if (!q.executeStep()) {
        // Two histories: main's last event is none of the replaced chain, which stays whole
        // in the replaced file.
        logger()->warn(
            "The event chain of {} in the replaced database does not go on from this one's; it is kept there", nif);
        continue;
      }
      after = q.getColumn(0).getInt64();
    }
    const Nif issuer(nif);
    carry_from(db, "replaced", false, "eventos", "WHERE issuer_nif IS ? AND id > ? ORDER BY id", {after}, &issuer);
    if (!here && has_table(db, "replaced", "event_chain_starts")) {
      // The replaced chain began with an event carried by a split: it begins so here too.
      SQLite::Statement start(db,
                              "INSERT OR REPLACE INTO main.event_chain_starts (issuer_nif, hash_value) "
                              "SELECT issuer_nif, hash_value FROM replaced.event_chain_starts WHERE issuer_nif = ?");
      start.bind(1, nif);
      start.exec();
    }
    chains.push_back({nif, "events", gone->label});
  }
}

struct Binding {
  std::optional<std::string> commitment;
  std::optional<std::string> until;
  bool operator==(const Binding&) const = default;
};

std::optional<Binding> binding_in(SQLite::Database& db, const std::string& schema, const std::string& nif) {
  SQLite::Statement q(
      db, "SELECT verifactu_commitment, verifactu_commitment_until FROM " + schema + ".issuers WHERE nif = ?");
  q.bind(1, nif);
  if (!q.executeStep()) return std::nullopt;
  return Binding{storage_detail::column_optional_text(q.getColumn(0)),
                 storage_detail::column_optional_text(q.getColumn(1))};
}

// Each issuer the replaced store holds bound to production (its commitment, or an end date
// that has not passed) is bound here at least as long: the later end date holds, and an
// open binding replaces one whose date has passed (as a new confirmation would).
void carry_bindings(SQLite::Database& db, std::vector<CarriedBinding>& carried) {
  const std::string today = date::format("%F", date::floor<date::days>(system_now()));
  SQLite::Statement bound(db,
                          "SELECT nif FROM replaced.issuers WHERE verifactu_commitment = 'production' OR "
                          "(verifactu_commitment_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND "
                          "verifactu_commitment_until >= ?) ORDER BY nif");
  bound.bind(1, today);
  std::vector<std::string> nifs;
  while (bound.executeStep()) nifs.push_back(bound.getColumn(0).getString());
  for (const std::string& nif : nifs) {
    const Binding gone = *binding_in(db, "replaced", nif);
    const std::optional<Binding> here = binding_in(db, "main", nif);
    if (!here) {
      const Nif issuer(nif);
      carry_from(db, "replaced", false, "issuers", "WHERE nif IS ?", {}, &issuer);
      carried.push_back({nif, gone.commitment, gone.until});
      continue;
    }
    Binding now = *here;
    if (gone.commitment == "production") now.commitment = "production";
    const bool open_here = !here->until || here->until->empty();
    if (is_day_text(gone.until) && (open_here || (is_day_text(here->until) && *here->until < *gone.until))) {
      now.until = gone.until;
    } else if (gone.commitment == "production" && (!gone.until || gone.until->empty()) && is_day_text(here->until) &&
               *here->until < today) {
      now.until.reset();
    }
    if (now == *here) continue;
    SQLite::Statement q(db,
                        "UPDATE main.issuers SET verifactu_commitment = ?, verifactu_commitment_until = ?, "
                        "updated_at = CURRENT_TIMESTAMP WHERE nif = ?");
    now.commitment ? q.bind(1, *now.commitment) : q.bind(1);
    now.until ? q.bind(2, *now.until) : q.bind(2);
    q.bind(3, nif);
    q.exec();
    carried.push_back({nif, now.commitment, now.until});
  }
}

// The replaced store's issuers main does not hold, oldest first.
std::vector<CarriedIssuer> issuers_main_lacks(SQLite::Database& db) {
  SQLite::Statement q(db,
                      "SELECT nif, name FROM replaced.issuers AS o WHERE NOT EXISTS "
                      "(SELECT 1 FROM main.issuers AS m WHERE m.nif = o.nif) ORDER BY o.id");
  std::vector<CarriedIssuer> out;
  while (q.executeStep())
    out.push_back({storage_detail::column_text(q.getColumn(0)), storage_detail::column_text(q.getColumn(1))});
  return out;
}

// Each of `lacking` main still lacks (carry_bindings carries a bound one's) is carried whole,
// as its numbers and chains are: the active issuer is read from the roster, and an issuer
// missing there draws no numbers of its own. Main's Manager stays the only one.
void carry_issuer_profiles(SQLite::Database& db, const std::vector<CarriedIssuer>& lacking, bool main_has_manager) {
  for (const CarriedIssuer& issuer : lacking) {
    const Nif nif(issuer.issuer_nif);
    carry_from(db, "replaced", false, "issuers",
               "AS o WHERE nif IS ? AND NOT EXISTS (SELECT 1 FROM main.issuers AS m WHERE m.nif = o.nif)", {}, &nif);
    if (!main_has_manager) continue;
    SQLite::Statement q(db, "UPDATE main.issuers SET is_manager = 0 WHERE nif = ?");
    q.bind(1, issuer.issuer_nif);
    q.exec();
  }
}

// The record of each binding's start and end is kept whole: the entries main lacks.
void carry_lifecycle_log(SQLite::Database& db) {
  db.exec(
      "INSERT INTO main.verifactu_lifecycle_log (issuer_nif, action, timestamp, reason) "
      "SELECT issuer_nif, action, timestamp, reason FROM replaced.verifactu_lifecycle_log AS o WHERE NOT EXISTS "
      "(SELECT 1 FROM main.verifactu_lifecycle_log AS m WHERE m.issuer_nif = o.issuer_nif AND m.action = o.action "
      "AND m.timestamp = o.timestamp AND m.reason IS o.reason) ORDER BY o.id");
}

}  // namespace

ReplacedStoreCarry carry_replaced_store(const std::string& replaced_path, const std::string& new_path,
                                        const std::string& origin) {
  SQLite::Database db = open_database(new_path, SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
  {
    SQLite::Statement attach(db, "ATTACH DATABASE ? AS replaced");
    attach.bind(1, immutable_file_uri(replaced_path));
    attach.exec();
  }
  ReplacedStoreCarry out;
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (has_table(db, "replaced", "invoices")) {
      out.series = series_gone_further(db);
      note_replaced_numbers(db);
      carry_invoice_tails(db, origin, out.chains);
    }
    if (has_table(db, "replaced", "eventos")) carry_event_chains(db, out.chains);
    if (has_table(db, "replaced", "issuers")) {
      out.issuers = issuers_main_lacks(db);
      const bool main_has_manager =
          db.execAndGet("SELECT EXISTS (SELECT 1 FROM main.issuers WHERE is_manager = 1)").getInt() != 0;
      carry_bindings(db, out.production_bindings);
      carry_issuer_profiles(db, out.issuers, main_has_manager);
    }
    if (has_table(db, "replaced", "verifactu_lifecycle_log")) carry_lifecycle_log(db);
    tx.commit();
  }
  db.exec("DETACH DATABASE replaced");
  // The file alone holds the store before it is put in place.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return out;
}

std::string ReplacedStoreCarry::text() const {
  if (empty()) return {};
  std::vector<std::string> parts;
  for (const auto& s : series) {
    parts.push_back("series " + (s.series.empty() ? std::string("(none)") : s.series) + " of " +
                    (s.issuer_nif.empty() ? std::string("(no issuer)") : s.issuer_nif) + " after " + s.last_number);
  }
  for (const auto& c : chains) {
    const std::string what = c.chain == "events"                   ? "the event chain"
                             : c.chain == "preproduction_invoices" ? "the preproduction invoice chain"
                                                                   : "the invoice chain";
    parts.push_back(what + " of " + c.issuer_nif + " after " + c.last_record);
  }
  for (const auto& b : production_bindings) {
    parts.push_back("the production binding of " + b.issuer_nif +
                    (b.commitment_until ? " until " + *b.commitment_until : std::string(" (open)")));
  }
  for (const auto& i : issuers) parts.push_back("the issuer profile of " + i.issuer_nif + " (" + i.name + ")");
  std::string out = "Carried over from the replaced database, which had gone further: ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out + ".";
}

Json ReplacedStoreCarry::to_dict() const {
  using model_values::text_or_null;
  Json s = Json::array(), c = Json::array(), b = Json::array(), i = Json::array();
  for (const auto& x : series)
    s.push_back({{"issuer_nif", x.issuer_nif}, {"series", x.series}, {"goes_on_after", x.last_number}});
  for (const auto& x : chains)
    c.push_back({{"issuer_nif", x.issuer_nif}, {"chain", x.chain}, {"goes_on_after", x.last_record}});
  for (const auto& x : production_bindings) {
    b.push_back({{"issuer_nif", x.issuer_nif},
                 {"commitment", text_or_null(x.commitment)},
                 {"commitment_until", text_or_null(x.commitment_until)}});
  }
  for (const auto& x : issuers) i.push_back({{"issuer_nif", x.issuer_nif}, {"name", x.name}});
  return Json{{"series", s}, {"chains", c}, {"production_bindings", b}, {"issuers", i}};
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
