// Bank accounts saved for reuse, one per IBAN and issuer.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/bank_account_store.h"
#include "services/storage/store_error.h"

namespace nubelia {

using storage_detail::column_text;

namespace {
// Text as stored; null stays null.
std::optional<std::string> nullable_column(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Both save_bank_account overloads come here. The pair of IBAN and issuer decides between
// rewriting the saved row and inserting a new one, so an update never touches those two columns.
// It opens no transaction of its own: the caller must keep the look-up and the write together.
std::int64_t save_bank_account_on(PreparedStatements& sql, const std::string& label, const std::string& bank_name,
                                  const std::string& iban, const std::string& swift, const std::string& issuer_nif,
                                  const std::string& issuer_name) {
  SQLite::Statement& find = sql("SELECT id FROM saved_bank_accounts WHERE iban = ? AND issuer_nif = ?");
  find.bind(1, iban);
  find.bind(2, issuer_nif);
  std::int64_t id = 0;
  if (find.executeStep()) {
    id = find.getColumn(0).getInt64();
    // The id is copied out before this, because a reset statement has no current row. SQLite also
    // refuses new binds on a statement that was stepped and not reset, so both branches reset the
    // look-up.
    find.reset();
    SQLite::Statement& q =
        sql("UPDATE saved_bank_accounts SET label=?, bank_name=?, swift=?, issuer_name=? WHERE id=?");
    q.bind(1, label);
    q.bind(2, bank_name);
    q.bind(3, swift);
    q.bind(4, issuer_name);
    q.bind(5, id);
    q.exec();
  } else {
    find.reset();
    SQLite::Statement& q =
        sql("INSERT INTO saved_bank_accounts (label, bank_name, iban, swift, issuer_nif, issuer_name) "
            "VALUES (?, ?, ?, ?, ?, ?)");
    int i = 1;
    // The values are bound by position, so this list must keep the order of the INSERT's column
    // list.
    for (const std::string* v : {&label, &bank_name, &iban, &swift, &issuer_nif, &issuer_name}) q.bind(i++, *v);
    q.exec();
    // This is the connection's latest insert, so it must be read before anything else inserts on
    // it.
    id = sql.database().getLastInsertRowid();
  }
  return id;
}
}  // namespace

std::int64_t BankAccountStore::save_bank_account(const std::string& label, const std::string& bank_name,
                                                 const std::string& iban, const std::string& swift,
                                                 const std::string& issuer_nif, const std::string& issuer_name) const
    try {
  auto db = db_.connect();
  // The write lock is taken before the look-up, so two saves of one pair make one row.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  PreparedStatements sql(db);
  const std::int64_t id = save_bank_account_on(sql, label, bank_name, iban, swift, issuer_nif, issuer_name);
  // Leaving before this line rolls the transaction back. The handler below runs after the locals
  // are gone, so by the time StoreError is thrown the write lock is released.
  tx.commit();
  return id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// The batch supplies the statements, so this overload neither connects nor commits. The id comes
// out through the captured reference.
std::int64_t BankAccountStore::save_bank_account(RowBatch& rows, const std::string& label, const std::string& bank_name,
                                                 const std::string& iban, const std::string& swift,
                                                 const std::string& issuer_nif, const std::string& issuer_name) const
    try {
  std::int64_t id = 0;
  rows.row([&](PreparedStatements& sql) {
    id = save_bank_account_on(sql, label, bank_name, iban, swift, issuer_nif, issuer_name);
  });
  return id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<BankAccount> BankAccountStore::get_all_bank_accounts() const try {
  auto db = db_.connect();
  // The sort uses the raw column, not the COALESCE, so accounts with a NULL issuer come first,
  // ahead of those with an empty one, though both are given as empty text.
  SQLite::Statement q(db,
                      "SELECT id, label, bank_name, iban, swift, COALESCE(issuer_nif,''), COALESCE(issuer_name,'') "
                      "FROM saved_bank_accounts ORDER BY issuer_nif ASC, label ASC");
  std::vector<BankAccount> rows;
  while (q.executeStep()) {
    rows.push_back({.id = q.getColumn(0).getInt64(),
                    .label = nullable_column(q.getColumn(1)),
                    .bank_name = nullable_column(q.getColumn(2)),
                    .iban = nullable_column(q.getColumn(3)),
                    .swift = nullable_column(q.getColumn(4)),
                    .issuer_nif = column_text(q.getColumn(5)),
                    .issuer_name = column_text(q.getColumn(6))});
  }
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool BankAccountStore::delete_bank_account(std::int64_t account_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "DELETE FROM saved_bank_accounts WHERE id = ?");
  q.bind(1, account_id);
  // exec gives the number of rows deleted, so an unknown id answers false and is not an error.
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
