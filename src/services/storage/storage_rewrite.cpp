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

bool SubmissionStore::bulk_update_invoice_hashes(const std::vector<ChainStamp>& updates) const {
  if (updates.empty()) return true;
  // Checked before anything is written: a half-applied rewrite, or a record left without
  // its time stamp or fingerprint, would break the chain it belongs to.
  for (const ChainStamp& entry : updates) {
    if (entry.id == 0) continue;
    if (entry.generation_timestamp.empty() || entry.hash_value.empty()) {
      throw InvalidValueError("Each hash update needs a generation timestamp and a hash value");
    }
  }

  try {
    auto db = db_.connect();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, storage_detail::invoice_update_sql(kChainStamp) +
                                storage_detail::invoice_sql(" WHERE {id} = ? AND {aeat_status} = 'pending'"));
    for (const ChainStamp& entry : updates) {
      if (entry.id == 0) continue;
      q.reset();
      q.clearBindings();
      q.bind(1, entry.generation_timestamp);
      q.bind(2, entry.hash_value);
      q.bind(3, entry.previous_hash);
      q.bind(4, entry.id);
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
