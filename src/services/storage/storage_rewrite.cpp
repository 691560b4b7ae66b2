// The pending part of a chain read oldest first, and its fingerprints rewritten as one
// batch, so that records still waiting for AEAT can be chained anew before they go out.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/invoice_table.h"
#include "services/storage/store_error.h"
#include "services/storage/submission_store.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace nubelia {
namespace {
using storage_detail::kChainRecordColumns;
using storage_detail::kInvoicesTable;
using storage_detail::select_sql;
// The columns a re-chaining stamps on a record, in the order they are bound.
constexpr auto kChainStamp = storage_detail::invoice_columns({"generation_timestamp", "hash_value", "previous_hash"});

// The row an entry names; nullopt for an entry that names none (skipped).
std::optional<Json> entry_id(const Json& entry) {
  auto it = entry.find("id");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (it->is_number() && it->get<double>() == 0) return std::nullopt;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return std::nullopt;
  return *it;
}

bool has_value(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

std::vector<ChainedInvoiceRow> SubmissionStore::get_pending_invoice_chain(const std::string& issuer_nif) const try {
  std::string sql = select_sql(kInvoicesTable, kChainRecordColumns) +
                    storage_detail::invoice_sql(" WHERE {aeat_status} = 'pending' ");
  if (!issuer_nif.empty()) sql += storage_detail::invoice_sql("AND {issuer_nif} = ? ");
  sql += storage_detail::invoice_sql("ORDER BY {created_at} ASC, {id} ASC");
  auto db = db_.connect();
  SQLite::Statement q(db, sql);
  if (!issuer_nif.empty()) q.bind(1, issuer_nif);
  std::vector<ChainedInvoiceRow> out;
  while (q.executeStep()) {
    std::optional<ChainedInvoiceRow> r = storage_detail::chain_record(q);
    if (!r) continue;
    if (const SQLite::Column xml = q.getColumn(8); !xml.isNull()) r->xml_content = xml.getString();
    out.push_back(std::move(*r));
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool SubmissionStore::bulk_update_invoice_hashes(const std::vector<Json>& updates) const {
  if (updates.empty()) return true;
  // Checked before anything is written: a half-applied rewrite, or a record left without
  // its time stamp or fingerprint, would break the chain it belongs to.
  for (const Json& entry : updates) {
    if (!entry.is_object()) throw InvalidValueError("Each hash update must be a record");
    if (!entry_id(entry)) continue;
    if (!has_value(entry, "generation_timestamp") || !has_value(entry, "hash_value")) {
      throw InvalidValueError("Each hash update needs a generation timestamp and a hash value");
    }
  }

  try {
    auto db = db_.connect();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, storage_detail::invoice_update_sql(kChainStamp) +
                                storage_detail::invoice_sql(" WHERE {id} = ? AND {aeat_status} = 'pending'"));
    for (const Json& entry : updates) {
      const auto id = entry_id(entry);
      if (!id) continue;
      q.reset();
      q.clearBindings();
      storage_detail::bind_value(q, 1, entry.at("generation_timestamp"));
      storage_detail::bind_value(q, 2, entry.at("hash_value"));
      auto prev = entry.find("previous_hash");
      if (prev == entry.end() || prev->is_null())
        q.bind(3, std::string());
      else
        storage_detail::bind_value(q, 3, *prev);
      storage_detail::bind_value(q, 4, *id);
      q.exec();
    }
    tx.commit();
    return true;
  } catch (const std::runtime_error& e) {  // SQLite's failure, or the file would not open
    storage_detail::print_failure("Error bulk updating invoice hashes: ", e);
    return false;
  }
}

}  // namespace nubelia
