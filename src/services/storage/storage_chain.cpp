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

#include <memory>
#include <string_view>

#include "services/storage/chain_rows.h"
#include "services/storage/invoice_store.h"
#include "services/storage/store_error.h"

namespace nubelia {

using storage_detail::column_text;

namespace storage_detail {

std::optional<std::int64_t> chain_tail_id(SQLite::Database& db, const std::string& issuer_nif) {
  std::string sql = "SELECT id FROM invoices ";
  if (!issuer_nif.empty()) sql += "WHERE issuer_nif = ? ";
  sql += "ORDER BY id DESC LIMIT 1";
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

ChainTail read_chain_tail(SQLite::Database& db, const std::string& issuer_nif) {
  std::string sql = "SELECT hash_value, invoice_data, full_invoice_number, issue_date FROM invoices ";
  if (!issuer_nif.empty()) sql += "WHERE issuer_nif = ? ";
  sql += "ORDER BY id DESC LIMIT 1";
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  if (!q.executeStep()) return {std::string(), std::nullopt};

  std::optional<Json> data;
  const std::string text = column_text(q.getColumn(1));
  if (!text.empty()) {
    Json record = decode_record(text);
    if (record.is_object()) {
      // Older records may lack the number or date in their data; the columns hold them.
      for (const auto& [key, col] : {std::pair{"full_invoice_number", 2}, std::pair{"issue_date", 3}}) {
        auto it = record.find(key);
        if (it == record.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
          record[key] = column_text(q.getColumn(col));
        }
      }
    }
    if (!record.is_null()) data = std::move(record);
  }
  return {column_text(q.getColumn(0)), std::move(data)};
}

}  // namespace storage_detail

ChainTail InvoiceStore::get_last_invoice_hash(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  return storage_detail::read_chain_tail(db, issuer_nif);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool InvoiceStore::is_top_of_chain(std::int64_t invoice_id, const std::string& issuer_nif) const try {
  if (issuer_nif.empty()) return false;
  auto db = db_.connect();
  return storage_detail::chain_tail_id(db, issuer_nif) == invoice_id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace storage_detail {

bool chain_links_hold(SQLite::Database& db, const std::string& issuer_nif, std::int64_t from_id) {
  std::string sql = "SELECT hash_value, previous_hash FROM invoices WHERE 1 ";
  if (from_id > 0) sql += "AND id >= ? ";
  if (!issuer_nif.empty()) sql += "AND issuer_nif = ? ";
  sql += "ORDER BY id ASC";
  SQLite::Statement q(db, sql);
  int index = 1;
  if (from_id > 0) q.bind(index++, from_id);
  if (!issuer_nif.empty()) q.bind(index++, issuer_nif);

  // Compared in place, with one reused buffer: the check reads as fast as the rows come.
  bool first = true;
  std::string previous;
  while (q.executeStep()) {
    const SQLite::Column link = q.getColumn(1);
    if (link.isNull()) return false;  // a missing link is never a valid one
    const char* link_chars = link.getText();
    const std::string_view link_text(link_chars, static_cast<size_t>(link.getBytes()));
    if (first ? from_id <= 0 && !link_text.empty() : link_text != previous) return false;
    first = false;
    const SQLite::Column hash = q.getColumn(0);
    const char* hash_chars = hash.getText();
    previous.assign(hash_chars, static_cast<size_t>(hash.getBytes()));
  }
  return true;
}

}  // namespace storage_detail

bool InvoiceStore::verify_hash_chain(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  return storage_detail::chain_links_hold(db, issuer_nif);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void for_each_chain_row(const Database& database, const std::string& issuer_nif,
                        const std::function<void(const ChainRow&)>& visit, bool with_aeat_records) try {
  auto db = database.connect();
  std::string sql =
      "SELECT id, issuer_nif, hash_value, previous_hash, invoice_data, full_invoice_number, invoice_type, "
      "total_vat, total_amount, issue_date, generation_timestamp, timezone_offset";
  sql += with_aeat_records ? ", xml_content, signed_xml FROM invoices " : " FROM invoices ";
  if (!issuer_nif.empty()) sql += "WHERE issuer_nif = ? ";
  sql += "ORDER BY id ASC";
  // Read with SQLite's own interface: a full check reads every record, and each of the
  // wrapper's column objects takes a reference count.
  sqlite3* handle = db.getHandle();
  sqlite3_stmt* raw = nullptr;
  if (const int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw SQLite::Exception(handle, rc);
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (!issuer_nif.empty()) {
    const int rc = sqlite3_bind_text(raw, 1, issuer_nif.data(), static_cast<int>(issuer_nif.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
  }
  auto text = [raw](int i) {
    const auto* chars = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    return std::string_view(chars ? chars : "", static_cast<size_t>(sqlite3_column_bytes(raw, i)));
  };
  auto text_or_null = [&](int i) -> std::optional<std::string_view> {
    if (sqlite3_column_type(raw, i) == SQLITE_NULL) return std::nullopt;
    return text(i);
  };
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw SQLite::Exception(handle, rc);
    visit(ChainRow{.id = sqlite3_column_int64(raw, 0),
                   .issuer_nif = text(1),
                   .hash_value = text_or_null(2),
                   .previous_hash = text_or_null(3),
                   .invoice_data = text(4),
                   .full_invoice_number = text(5),
                   .invoice_type = text(6),
                   .total_vat = sqlite3_column_double(raw, 7),
                   .total_amount = sqlite3_column_double(raw, 8),
                   .issue_date = text_or_null(9),
                   .generation_timestamp = text_or_null(10),
                   .timezone_offset = text_or_null(11),
                   .xml_content = with_aeat_records ? text_or_null(12) : std::nullopt,
                   .signed_xml = with_aeat_records ? text_or_null(13) : std::nullopt});
  }
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
