// Reading and checking an issuer's invoice record chain.
//
// Chain order is the order of appending, the row id: it is what each append linked to.
// The generation time stamps are local Madrid wall-clock texts, and their text order
// repeats itself in the autumn hour (and differs for seeds written in another form), so
// ordering by them could pick a tail other than the last record appended and fork the
// chain.
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "models/value_readers.h"
#include "services/storage/chain_rows.h"
#include "services/storage/invoice_store.h"
#include "services/storage/invoice_table.h"
#include "services/storage/store_error.h"

namespace nubelia {

using storage_detail::column_text;
using storage_detail::invoice_sql;
using storage_detail::kChainTailColumns;
using storage_detail::kInvoicesTable;
using storage_detail::select_sql;

namespace storage_detail {

// Without an issuer the last row of the whole table counts, whoever it belongs to. No matching row
// gives an empty optional, which is different from any id.
std::optional<std::int64_t> chain_tail_id(SQLite::Database& db, const std::string& issuer_nif) {
  std::string sql(invoice_sql("SELECT {id} FROM invoices "));
  if (!issuer_nif.empty()) sql += invoice_sql("WHERE {issuer_nif} = ? ");
  sql += invoice_sql("ORDER BY {id} DESC LIMIT 1");
  SQLite::Statement q(db, sql);
  // The same test adds the placeholder above and binds it here; the two must change together, or
  // the bind fails on a parameter that does not exist.
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

// Takes the last matching row and joins two sources for its number and date: the stored record
// first, then the row's own columns where the record lacks them. Without a matching row the caller
// gets a default ChainTail; an unset `test_chain` looks at both environments together.
ChainTail read_chain_tail(SQLite::Database& db, const std::string& issuer_nif, std::optional<bool> test_chain) {
  // The constant condition lets each optional filter below start with AND, whichever of them are
  // present.
  std::string sql = select_sql(kInvoicesTable, kChainTailColumns) + " WHERE 1 ";
  if (!issuer_nif.empty()) sql += invoice_sql("AND {issuer_nif} = ? ");
  // The inner comparison yields 1 or 0, so binding 1 keeps the preproduction rows and 0 the
  // others. A row whose environment is NULL matches neither.
  if (test_chain) sql += invoice_sql("AND ({environment} = 'preproduction') = ? ");
  sql += invoice_sql("ORDER BY {id} DESC LIMIT 1");
  SQLite::Statement q(db, sql);
  int index = 1;
  if (!issuer_nif.empty()) q.bind(index++, issuer_nif);
  // With an issuer this is placeholder 2, without one it is placeholder 1, because `index` moves
  // on only when the NIF was bound.
  if (test_chain) q.bind(index, *test_chain ? 1 : 0);
  if (!q.executeStep()) return {};

  ChainTail tail{column_text(q.getColumn(0)), false, {}, {}};
  // Columns are read by position, so kChainTailColumns must keep the order hash, record text,
  // number, date.
  const std::string text = column_text(q.getColumn(1));
  if (!text.empty()) {
    Json record = decode_record(text);
    if (record.is_object()) {
      // Older records may lack the number or date in their data; the columns hold them.
      for (const auto& [key, col] : {std::pair{"full_invoice_number", 2}, std::pair{"issue_date", 3}}) {
        auto it = record.find(key);
        // A missing key, a null and an empty string all count as lacking; any other value in the
        // record wins over the column.
        if (it == record.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
          record[key] = column_text(q.getColumn(col));
        }
      }
    }
    // When the stored text is empty or decodes to null, only the hash is returned and `has_record`
    // stays false, so a caller can tell a tail without data from one with an empty number.
    if (!record.is_null()) {
      tail.full_invoice_number = model_values::stored_text(record, "full_invoice_number");
      tail.issue_date = model_values::stored_text(record, "issue_date");
      tail.has_record = true;
    }
  }
  return tail;
}

}  // namespace storage_detail

// Only SQLite errors become StoreError here; an exception of another type, such as one from
// decoding the record, passes through unchanged.
ChainTail InvoiceStore::get_last_invoice_hash(const std::string& issuer_nif) const try {
  auto db = db_.pooled();
  return storage_detail::read_chain_tail(db, issuer_nif);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool InvoiceStore::is_top_of_chain(std::int64_t invoice_id, const std::string& issuer_nif) const try {
  // chain_tail_id would take an empty NIF to mean all issuers, so it is refused before the lookup.
  if (issuer_nif.empty()) return false;
  auto db = db_.pooled();
  // An issuer without rows yields an empty optional, which compares unequal to every id, so the
  // answer is false.
  return storage_detail::chain_tail_id(db, issuer_nif) == invoice_id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace storage_detail {

// Walks the rows in append order and stops at the first link that does not hold. It compares
// stored hashes with stored links and does not recompute a hash from the invoice data. No rows at
// all counts as holding.
bool chain_links_hold(SQLite::Database& db, const std::string& issuer_nif, std::int64_t from_id) {
  std::string sql(
      invoice_sql("SELECT {hash_value}, {previous_hash}, {environment} = 'preproduction' FROM invoices WHERE 1 "));
  if (from_id > 0) sql += invoice_sql("AND {id} >= ? ");
  if (!issuer_nif.empty()) sql += invoice_sql("AND {issuer_nif} = ? ");
  sql += invoice_sql("ORDER BY {id} ASC");
  SQLite::Statement q(db, sql);
  int index = 1;
  if (from_id > 0) q.bind(index++, from_id);
  if (!issuer_nif.empty()) q.bind(index++, issuer_nif);

  // Starting from a given id means the records before it are not read, so the first link met in
  // each environment has nothing to be compared with and is let through if it is not null.
  IssuerChainLinks links(from_id > 0);
  while (q.executeStep()) {
    const SQLite::Column link = q.getColumn(1);
    const SQLite::Column hash = q.getColumn(0);
    std::optional<std::string_view> link_text;
    // The view points into SQLite's buffer for the current row and ends with the next step; take()
    // copies the hash it has to remember.
    if (!link.isNull()) link_text = std::string_view(link.getText(), static_cast<size_t>(link.getBytes()));
    const std::string_view hash_text(hash.getText(), static_cast<size_t>(hash.getBytes()));
    if (!links.take(q.getColumn(2).getInt() != 0, link_text, hash_text)) return false;
  }
  return true;
}

}  // namespace storage_detail

// Keeps one tail per environment plus the last record of either, and accepts a link to its own
// environment's tail or to that last record. For example, after production "A" and then test "T",
// a production record may link to "A" (its tail) or to "T" (the last one). The first record of an
// environment may also carry an empty link.
bool IssuerChainLinks::take(bool test_chain, std::optional<std::string_view> previous_hash,
                            std::string_view hash_value) {
  std::optional<std::string>& tail = tails_[test_chain ? 1 : 0];
  bool linked = false;
  if (previous_hash) {  // a missing link is never a valid one
    // This holds once per environment, since the tail is set from then on.
    if (!tail && open_start_)
      linked = true;
    else
      linked = *previous_hash == tail.value_or(std::string()) || (last_ && *previous_hash == *last_);
  }
  // Assigned in place: a full check takes every record through here.
  for (std::optional<std::string>* slot : {&tail, &last_}) {
    // Both slots move to this record even when its link failed, and only after the comparison,
    // which needs their former values.
    if (*slot)
      (*slot)->assign(hash_value);
    else
      slot->emplace(hash_value);
  }
  return linked;
}

bool InvoiceStore::verify_hash_chain(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  return storage_detail::chain_links_hold(db, issuer_nif);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

// visit_chain_rows reads these by number, 0 to 14, so a change of order here needs the same change
// there. The IRPF column must stay last: for_each_chain_row replaces its last occurrence, and the
// AEAT texts follow at 15 and 16.
constexpr auto kChainRowColumns = invoice_sql(
    "SELECT {id}, {issuer_nif}, {hash_value}, {previous_hash}, {invoice_data}, {full_invoice_number}, {invoice_type}, "
    "{total_vat}, {total_amount}, {issue_date}, {generation_timestamp}, {timezone_offset}, "
    "{environment} = 'preproduction', {environment} = 'local_compliance', {irpf_withheld}");
// The AEAT texts a full read adds after them.
constexpr auto kChainRowAeatColumns = invoice_sql(", {xml_content}, {signed_xml}");

using StatementHandle = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Read with SQLite's own interface: a full check reads every record, and each of the
// wrapper's column objects takes a reference count.
StatementHandle prepare(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
    // After a failed prepare `raw` is null, and finalizing null does nothing.
    sqlite3_finalize(raw);
    throw SQLite::Exception(handle, rc);
  }
  return StatementHandle(raw, sqlite3_finalize);
}

void bind_text(sqlite3* handle, sqlite3_stmt* raw, int index, const std::string& value) {
  // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so `value` must stay alive and
  // unchanged until the statement is bound anew or finalized. A temporary must not be passed here.
  const int rc = sqlite3_bind_text(raw, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
}

// Steps the statement (its columns those of kChainRowColumns, then the AEAT texts when
// `with_aeat_records`) to its end, each row to `visit`.
void visit_chain_rows(sqlite3* handle, sqlite3_stmt* raw, bool with_aeat_records,
                      const std::function<void(const ChainRow&)>& visit) {
  // NULL reads as an empty view. The text is fetched before its length, so the byte count belongs
  // to the form of the text just returned.
  auto text = [raw](int i) {
    const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    return std::string_view(chars ? chars : "", static_cast<size_t>(sqlite3_column_bytes(raw, i)));
  };
  // For columns where NULL and an empty text mean different things to the visitor, as with a
  // missing previous hash.
  auto text_or_null = [&](int i) -> std::optional<std::string_view> {
    if (sqlite3_column_type(raw, i) == SQLITE_NULL) return std::nullopt;
    return text(i);
  };
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    // An error halfway must throw: taken for the end, it would make a cut-off chain look like a
    // complete one.
    if (rc != SQLITE_ROW) throw SQLite::Exception(handle, rc);
    // The text views last only until the next step, so a visitor that keeps any of them must copy
    // it. SQLite reads a NULL number as 0.0, which is why the IRPF amount has its type checked
    // first, while the two totals do not tell NULL from zero.
    visit(ChainRow{.id = sqlite3_column_int64(raw, 0),
                   .issuer_nif = text(1),
                   .hash_value = text_or_null(2),
                   .previous_hash = text_or_null(3),
                   .invoice_data = text(4),
                   .full_invoice_number = text(5),
                   .invoice_type = text(6),
                   .total_vat = sqlite3_column_double(raw, 7),
                   .total_amount = sqlite3_column_double(raw, 8),
                   .irpf_withheld = sqlite3_column_type(raw, 14) == SQLITE_NULL
                                        ? std::nullopt
                                        : std::optional(sqlite3_column_double(raw, 14)),
                   .issue_date = text_or_null(9),
                   .generation_timestamp = text_or_null(10),
                   .timezone_offset = text_or_null(11),
                   .xml_content = with_aeat_records ? text_or_null(15) : std::nullopt,
                   .signed_xml = with_aeat_records ? text_or_null(16) : std::nullopt,
                   .test_chain = sqlite3_column_int(raw, 12) != 0,
                   .local_record = sqlite3_column_int(raw, 13) != 0,
                   .aeat_texts_read = with_aeat_records});
  }
}

}  // namespace

// Both id limits are inclusive and independent of each other: first 5 and last 9 visit ids 5 to 9.
// An exception thrown by `visit` ends the reading and, unless it is an SQLite one, reaches the
// caller as it is.
void for_each_chain_row(SQLite::Database& db, const std::string& issuer_nif,
                        const std::function<void(const ChainRow&)>& visit, bool with_aeat_records,
                        std::optional<std::int64_t> first_id, std::optional<std::int64_t> last_id) try {
  std::string sql(kChainRowColumns);
  // A file written before the IRPF copy was kept (an old archive) reads it as not filled in.
  {
    constexpr std::string_view kIrpf = storage_detail::invoice_column("irpf_withheld");
    SQLite::Statement held(db, "SELECT 1 FROM pragma_table_info('invoices') WHERE name = ?");
    held.bind(1, std::string(kIrpf));
    // A literal NULL takes the column's place, so the positions after it do not shift and the
    // reader sees an unset amount. This has to come before the AEAT columns are appended.
    if (!held.executeStep()) sql.replace(sql.rfind(kIrpf), kIrpf.size(), "NULL");
  }
  if (with_aeat_records) sql += kChainRowAeatColumns;
  sql += " FROM invoices WHERE 1 ";
  if (!issuer_nif.empty()) sql += invoice_sql("AND {issuer_nif} = ? ");
  if (first_id) sql += invoice_sql("AND {id} >= ? ");
  if (last_id) sql += invoice_sql("AND {id} <= ? ");
  sql += invoice_sql("ORDER BY {id} ASC");
  sqlite3* handle = db.getHandle();
  const StatementHandle stmt = prepare(handle, sql);
  int index = 1;
  if (!issuer_nif.empty()) bind_text(handle, stmt.get(), index++, issuer_nif);
  // The order follows the placeholders above: NIF, first id, last id. With a NIF and only a last
  // id, the NIF is 1 and the last id is 2.
  for (const auto& bound : {first_id, last_id}) {
    if (!bound) continue;
    if (const int rc = sqlite3_bind_int64(stmt.get(), index++, *bound); rc != SQLITE_OK)
      throw SQLite::Exception(handle, rc);
  }
  visit_chain_rows(handle, stmt.get(), with_aeat_records, visit);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void for_each_chain_row(const Database& database, const std::string& issuer_nif,
                        const std::function<void(const ChainRow&)>& visit, bool with_aeat_records,
                        std::optional<std::int64_t> first_id) {
  // The connection lives for the whole visit, as the statement and the views given to `visit`
  // depend on it.
  auto db = database.connect();
  for_each_chain_row(db, issuer_nif, visit, with_aeat_records, first_id, std::nullopt);
}

// Each reader has its own connection and prepared statement; the NIF and the id range are common
// to all. The NIF is declared before the readers so that it outlives their statements, which point
// at its text without a copy.
struct ChainRowReaders::State {
  struct Reader {
    std::unique_ptr<Connection> db;
    StatementHandle range{nullptr, sqlite3_finalize};  // finalized before its connection closes
  };
  std::string issuer_nif;
  std::vector<Reader> readers;
  std::optional<std::pair<std::int64_t, std::int64_t>> ids;
};

ChainRowReaders::ChainRowReaders(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the moves and the destructor need State complete, and it is completed only
// in this file.
ChainRowReaders::ChainRowReaders(ChainRowReaders&&) noexcept = default;
ChainRowReaders& ChainRowReaders::operator=(ChainRowReaders&&) noexcept = default;
ChainRowReaders::~ChainRowReaders() = default;

// Gives every reader a transaction on the same commit, so that ranges read by different readers
// fit together as one chain. An empty result means the write lock could not be taken, and the
// caller has to read another way.
std::optional<ChainRowReaders> ChainRowReaders::open(const Database& database, const std::string& issuer_nif,
                                                     std::size_t count) try {
  auto state = std::make_unique<State>();
  state->issuer_nif = issuer_nif;
  // A count of 0 still makes one reader, which front() below relies on.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    State::Reader reader;
    // Made in place: a connection is neither copied nor moved (it holds the file's lock).
    reader.db = std::unique_ptr<Connection>(new Connection(database.connect()));
    state->readers.push_back(std::move(reader));
  }
  {
    // No commit lands while the write lock is held, so every read transaction begun
    // meanwhile sees the last commit, the same one.
    auto writer = database.connect();
    try {
      // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write and hold
      // nobody back.
      writer.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
      // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
      // which is SQLITE_BUSY.
      const int code = e.getErrorCode() & 0xff;
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_READONLY) return std::nullopt;
      throw;
    }
    std::string ids_sql(invoice_sql("SELECT min({id}), max({id}) FROM invoices"));
    if (!issuer_nif.empty()) ids_sql += invoice_sql(" WHERE {issuer_nif} = ?");
    for (State::Reader& reader : state->readers) {
      // A plain BEGIN takes no snapshot until the first read. The id query therefore runs on every
      // reader while the lock is held, even though only the first reader's answer is kept.
      reader.db->exec("BEGIN");
      sqlite3* handle = reader.db->getHandle();
      const StatementHandle q = prepare(handle, ids_sql);
      if (!issuer_nif.empty()) bind_text(handle, q.get(), 1, issuer_nif);
      // An aggregate without GROUP BY returns one row even when nothing matches, with NULL in it,
      // so anything but a row is an error.
      if (const int rc = sqlite3_step(q.get()); rc != SQLITE_ROW) throw SQLite::Exception(handle, rc);
      if (&reader == &state->readers.front() && sqlite3_column_type(q.get(), 0) != SQLITE_NULL)
        state->ids = std::pair{sqlite3_column_int64(q.get(), 0), sqlite3_column_int64(q.get(), 1)};
    }
    // Nothing was written; this only lets other writers go on. The readers keep their snapshots,
    // as their own transactions stay open.
    writer.exec("ROLLBACK");
  }
  std::string range_sql(kChainRowColumns);
  range_sql += kChainRowAeatColumns;
  // Here the range comes first, as 1 and 2, and the NIF is 3, unlike in for_each_chain_row;
  // for_each_row binds by these numbers.
  range_sql += invoice_sql(" FROM invoices WHERE {id} BETWEEN ? AND ?");
  if (!issuer_nif.empty()) range_sql += invoice_sql(" AND {issuer_nif} = ?");
  range_sql += invoice_sql(" ORDER BY {id} ASC");
  for (State::Reader& reader : state->readers) reader.range = prepare(reader.db->getHandle(), range_sql);
  return ChainRowReaders(std::move(state));
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::size_t ChainRowReaders::count() const { return state_->readers.size(); }

std::optional<std::pair<std::int64_t, std::int64_t>> ChainRowReaders::ids() const { return state_->ids; }

// Runs the reader's prepared statement over an inclusive id range, within the snapshot taken in
// open(). A reader number out of range throws std::out_of_range, not StoreError.
void ChainRowReaders::for_each_row(std::size_t reader, std::int64_t first, std::int64_t last,
                                   const std::function<void(const ChainRow&)>& visit) try {
  State::Reader& r = state_->readers.at(reader);
  sqlite3* handle = r.db->getHandle();
  sqlite3_stmt* raw = r.range.get();
  // If an earlier `visit` threw, the statement is still in mid-run, and SQLite refuses to bind to
  // it until it is reset.
  sqlite3_reset(raw);
  for (const auto& [index, value] : {std::pair{1, first}, std::pair{2, last}}) {
    if (const int rc = sqlite3_bind_int64(raw, index, value); rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
  }
  // The text belongs to the State on the heap, so moving the ChainRowReaders does not invalidate
  // the bound pointer.
  if (!state_->issuer_nif.empty()) bind_text(handle, raw, 3, state_->issuer_nif);
  visit_chain_rows(handle, raw, true, visit);
  // Ends the statement's run but not the transaction, so the next range is read from the same
  // snapshot.
  sqlite3_reset(raw);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
