// The contracts table.
#include "services/storage/contract_store.h"
#include "services/storage/store_error.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"
#include "utils/json.h"

namespace nubelia {
namespace {

using namespace storage_detail;

// Keeps contracts as rows of one table and hands them back as Contract values. Saving and updating
// run inside db_.in_transaction, while the reads open a connection of their own and share this
// SELECT. Rows come back keyed by column name through row_by_name, and Contract::from_dict builds
// the object from them. A contract's progress lives in its status, and certain statuses also stamp
// a time column. Each method turns a SQLite::Exception into a StoreError, so callers handle one
// storage error type.
constexpr const char* kContractSelect =
    "SELECT id, title, counterparty_name, counterparty_email, pdf_path, signed_pdf_path, final_pdf_path, "
    "status, created_at, signed_at, sent_at, completed_at, notes FROM contracts ";

}  // namespace

std::int64_t ContractStore::save_contract(const Contract& contract) const try {
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  // The order here must follow the INSERT's column list, since values are bound by position. A
  // missing title, counterparty or pdf_path is stored as empty text, while missing signed and
  // final paths and notes are stored as NULL.
  const Json values[] = {contract.title.value_or(""),
                         contract.counterparty_name.value_or(""),
                         contract.counterparty_email.value_or(""),
                         contract.pdf_path.value_or(""),
                         text_or_null(contract.signed_pdf_path),
                         text_or_null(contract.final_pdf_path),
                         contract_status_value(contract.status),
                         text_or_null(contract.notes)};
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO contracts (title, counterparty_name, counterparty_email, pdf_path, "
                        "signed_pdf_path, final_pdf_path, status, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    int i = 1;
    for (const Json& value : values) bind_value(q, i++, value);
    q.exec();
    // Read on the same connection and before the transaction ends, because SQLite keeps the last
    // row id per connection and a later insert would replace it.
    return db.getLastInsertRowid();
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Contract> ContractStore::get_contract(std::int64_t contract_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string(kContractSelect) + "WHERE id = ?");
  q.bind(1, contract_id);
  if (!q.executeStep()) return std::nullopt;
  return Contract::from_dict(row_by_name(q));
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Contract> ContractStore::list(const std::optional<std::string>& status) const try {
  auto db = db_.connect();
  // A status that is present but empty still filters, matching rows whose status is ''. Only
  // std::nullopt lists everything.
  SQLite::Statement q(db,
                      std::string(kContractSelect) + (status ? "WHERE status = ? " : "") + "ORDER BY created_at DESC");
  if (status) q.bind(1, *status);
  std::vector<Contract> rows;
  while (q.executeStep()) rows.push_back(Contract::from_dict(row_by_name(q)));
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Contract> ContractStore::get_all_contracts() const try {
  return list(std::nullopt);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Contract> ContractStore::get_contracts_by_status(const std::string& status) const try {
  return list(status);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool ContractStore::update_contract_status(std::int64_t contract_id, const std::string& status,
                                           const ContractStatusFields& files) const try {
  // The SET list and the bound values grow together. Status "sent" with only notes given yields
  // "status = ?, sent_at = CURRENT_TIMESTAMP, notes = ?", so the values take indexes 1 and 2 and
  // the id takes 3. The time stamps use no placeholder.
  std::string sets = "status = ?";
  if (status == "user_signed")
    sets += ", signed_at = CURRENT_TIMESTAMP";
  else if (status == "sent")
    sets += ", sent_at = CURRENT_TIMESTAMP";
  else if (status == "fully_signed")
    sets += ", completed_at = CURRENT_TIMESTAMP";
  std::vector<Json> values = {status};
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"signed_pdf_path", &files.signed_pdf_path}, {"final_pdf_path", &files.final_pdf_path}, {"notes", &files.notes}};
  for (const auto& [column, value] : given) {
    // An absent field leaves its column as it was; a present but empty one overwrites it with ''.
    if (!*value) continue;
    sets += std::string(", ") + column + " = ?";
    values.emplace_back(**value);
  }
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE contracts SET " + sets + " WHERE id = ?");
    int i = 1;
    for (const Json& v : values) bind_value(q, i++, v);
    q.bind(i, contract_id);
    // False means that no contract has this id.
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool ContractStore::delete_contract(std::int64_t contract_id) const try {
  return delete_by_id(db_, "contracts", contract_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
