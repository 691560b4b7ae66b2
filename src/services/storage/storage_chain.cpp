// Reading and checking an issuer's invoice record chain.
//
// Chain order is the order of appending, the row id: it is what each append linked to.
// The generation time stamps are local Madrid wall-clock texts, and their text order
// repeats itself in the autumn hour (and differs for seeds written in another form), so
// ordering by them could pick a tail other than the last record appended and fork the
// chain.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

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

bool InvoiceStore::verify_hash_chain(const std::string& issuer_nif) const try {
  auto db = db_.connect();
  std::string sql = "SELECT hash_value, previous_hash FROM invoices ";
  if (!issuer_nif.empty()) sql += "WHERE issuer_nif = ? ";
  sql += "ORDER BY id ASC";
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);

  // Compared in place, with one reused buffer: the check reads as fast as the rows come.
  bool first = true;
  std::string previous;
  while (q.executeStep()) {
    const SQLite::Column link = q.getColumn(1);
    if (link.isNull()) return false;  // a missing link is never a valid one
    const char* link_chars = link.getText();
    const std::string_view link_text(link_chars, static_cast<size_t>(link.getBytes()));
    if (first ? !link_text.empty() : link_text != previous) return false;
    first = false;
    const SQLite::Column hash = q.getColumn(0);
    const char* hash_chars = hash.getText();
    previous.assign(hash_chars, static_cast<size_t>(hash.getBytes()));
  }
  return true;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

std::string_view view_of(const SQLite::Column& column) {
  const char* chars = column.getText();
  return {chars, static_cast<size_t>(column.getBytes())};
}

std::optional<std::string_view> view_or_null(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return view_of(column);
}

}  // namespace

void for_each_chain_row(const Database& database, const std::string& issuer_nif,
                        const std::function<void(const ChainRow&)>& visit) try {
  auto db = database.connect();
  std::string sql =
      "SELECT id, issuer_nif, hash_value, previous_hash, invoice_data, full_invoice_number, invoice_type, "
      "total_vat, total_amount FROM invoices ";
  if (!issuer_nif.empty()) sql += "WHERE issuer_nif = ? ";
  sql += "ORDER BY id ASC";
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  while (q.executeStep()) {
    visit(ChainRow{.id = q.getColumn(0).getInt64(),
                   .issuer_nif = view_of(q.getColumn(1)),
                   .hash_value = view_or_null(q.getColumn(2)),
                   .previous_hash = view_or_null(q.getColumn(3)),
                   .invoice_data = view_of(q.getColumn(4)),
                   .full_invoice_number = view_of(q.getColumn(5)),
                   .invoice_type = view_of(q.getColumn(6)),
                   .total_vat = q.getColumn(7).getDouble(),
                   .total_amount = q.getColumn(8).getDouble()});
  }
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
