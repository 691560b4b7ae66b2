// Contracts, the stock movement ledger and the payment ledger.
#include <gtest/gtest.h>

#include <thread>

#include "services/storage/store_error.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Checks what the store writes and hands back for contracts, stock movements and payments, by
// calling its methods and reading the rows again. Raw SQL on a connection to the same database
// sets up states such as fixed dates, a missing table or a NULL text, and reads a product's
// quantity apart from the ledger. The tests count whole tables, so they need them to start empty.
// keys_of keeps the order in which a record is iterated, so comparing its result pins the order of
// the keys as well as their names.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

using ContractTable = StorageTest;

TEST_F(ContractTable, SaveDefaultsAndRecordKeys) {
  const auto& contracts = store.contracts();
  const std::int64_t id = contracts.save_contract(Contract{});
  const Json row = contracts.get_contract(id)->to_dict();
  // The expected list isn't alphabetical, so the record has to keep the order its keys were put
  // in; a sorted map would fail here.
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "title", "counterparty_name", "counterparty_email",
                                                    "pdf_path", "signed_pdf_path", "final_pdf_path", "status",
                                                    "created_at", "signed_at", "sent_at", "completed_at", "notes"}));
  EXPECT_EQ(row["title"], "");
  EXPECT_EQ(row["pdf_path"], "");
  EXPECT_EQ(row["status"], "draft");
  // 19 characters is the length of "2026-01-01 00:00:00": a date, one separator and a time to the
  // second, with no fraction or offset.
  EXPECT_EQ(row["created_at"].get<std::string>().size(), 19u);
  // Unset title and pdf_path come back as empty text, while these columns come back as null, so a
  // reader can tell "not yet" from "empty".
  for (const char* k : {"signed_pdf_path", "final_pdf_path", "signed_at", "sent_at", "completed_at", "notes"}) {
    EXPECT_TRUE(row[k].is_null()) << k;
  }
  const std::string long_title(300, 't');
  Contract incoming;
  incoming.title = long_title;
  incoming.status = ContractStatus::RECEIVED;
  incoming.pdf_path = "/c/r.pdf";
  incoming.signed_pdf_path = "/c/r.pdf";
  // The id and the signing time are set to show that a save takes neither: the row gets an id of
  // its own and its three stamps stay null, although the status and the 300-character title are
  // stored as given.
  incoming.id = 77;
  incoming.signed_at = DateTime::local_now();
  const std::int64_t received = contracts.save_contract(incoming);
  const Json r = contracts.get_contract(received)->to_dict();
  EXPECT_EQ(r["title"], long_title);
  EXPECT_EQ(r["status"], "received");
  EXPECT_NE(received, 77);
  for (const char* k : {"signed_at", "sent_at", "completed_at"}) EXPECT_TRUE(r[k].is_null()) << k;
  EXPECT_FALSE(contracts.get_contract(9999).has_value());
}

// Each case saves a new contract, moves it to one status and checks the whole outcome: the one
// stamp that belongs to the status, the fields passed along and the columns that must not move.
TEST_F(ContractTable, StatusUpdateStampsAndWritesTheGivenFields) {
  const auto& contracts = store.contracts();
  struct Row {
    const char* status;
    // A field left unset keeps the stored value, while one that is set is written even when it is
    // empty: the notes "" of the fully_signed case replace "old".
    ContractStatusFields fields;
    const char* stamped;  // nullptr: none
  } rows[] = {
      {"user_signed", {.signed_pdf_path = "/c/s.pdf"}, "signed_at"},
      {"sent", {}, "sent_at"},
      {"fully_signed", {.final_pdf_path = "/c/f.pdf", .notes = ""}, "completed_at"},
      {"draft", {.notes = "n"}, nullptr},
      {"received", {.signed_pdf_path = "/c/s.pdf", .final_pdf_path = "/c/f.pdf", .notes = "m"}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Contract stored;
    stored.title = "T";
    stored.pdf_path = "/c/o.pdf";
    // Notes start with a value so that "kept", "replaced" and "emptied" give three different
    // results.
    stored.notes = "old";
    const std::int64_t id = contracts.save_contract(stored);
    EXPECT_TRUE(contracts.update_contract_status(id, row.status, row.fields));
    const Json c = contracts.get_contract(id)->to_dict();
    EXPECT_EQ(c["status"], row.status);
    EXPECT_EQ(c["pdf_path"], "/c/o.pdf");
    EXPECT_EQ(c["title"], "T");
    for (const char* stamp : {"signed_at", "sent_at", "completed_at"}) {
      // True for exactly the stamp the case names. For "sent", sent_at must be filled and the
      // other two null; for "draft" and "received", row.stamped is nullptr and all three must be
      // null.
      EXPECT_EQ(!c[stamp].is_null(), row.stamped && std::string(row.stamped) == stamp) << stamp;
    }
    // The saved contract had no signed or final path, so a path that isn't passed is expected as
    // null, whereas notes that aren't passed fall back to "old".
    const std::pair<const char*, Json> kept[] = {
        {"signed_pdf_path", row.fields.signed_pdf_path ? Json(*row.fields.signed_pdf_path) : Json(nullptr)},
        {"final_pdf_path", row.fields.final_pdf_path ? Json(*row.fields.final_pdf_path) : Json(nullptr)},
        {"notes", row.fields.notes.value_or("old")}};
    for (const auto& [key, value] : kept) EXPECT_EQ(c[key], value) << key;
  }
  // An id without a row is answered with false, not with an exception.
  EXPECT_FALSE(contracts.update_contract_status(9999, "sent"));
  EXPECT_FALSE(contracts.delete_contract(9999));
}

TEST_F(ContractTable, ListsAreNewestFirstAndStatusIsExact) {
  const auto& contracts = store.contracts();
  EXPECT_TRUE(contracts.get_all_contracts().empty());
  Contract first, second;
  first.title = "a";
  second.title = "b";
  second.status = ContractStatus::SENT;
  const std::int64_t a = contracts.save_contract(first);
  const std::int64_t b = contracts.save_contract(second);
  auto db = store.database().connect();
  // The time stamp goes down to the second only, so two saves in a row could tie. Fixed dates,
  // January for a and February for b, leave one possible order.
  db.exec("UPDATE contracts SET created_at = '2026-01-01 00:00:00' WHERE id = " + std::to_string(a));
  db.exec("UPDATE contracts SET created_at = '2026-02-01 00:00:00' WHERE id = " + std::to_string(b));
  const auto all = contracts.get_all_contracts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, b);
  EXPECT_EQ(contracts.get_contracts_by_status("draft").size(), 1u);
  // The status is compared with its case: a is stored as "draft" and "Draft" finds nothing.
  EXPECT_TRUE(contracts.get_contracts_by_status("Draft").empty());
  EXPECT_TRUE(contracts.delete_contract(a));
}

// Writes and reads products directly, so that the quantity the ledger leaves behind is checked
// without going through the ledger itself.
class StockLedger : public StorageTest {
 protected:
  void product(const std::string& code, std::optional<std::int64_t> quantity) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "INSERT INTO products (code, name, price, stock_quantity) VALUES (?, ?, 1, ?)");
    q.bind(1, code);
    q.bind(2, code);
    // Binding the index alone stores NULL, which is how a product without a quantity is set up; it
    // is a different start from 0.
    if (quantity)
      q.bind(3, *quantity);
    else
      q.bind(3);
    q.exec();
  }
  // The code must exist: with no row to step to, reading the column throws. A NULL quantity would
  // read as 0.
  std::int64_t quantity(const std::string& code) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT stock_quantity FROM products WHERE code = ?");
    q.bind(1, code);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
};

// Every adjustment has to agree in three places: the answer, the product's quantity and the one
// movement written. The cases are NULL + 5 = 5, 3 - 5 = -2 with no stop at zero, and 7 + 0 = 7,
// which still leaves a movement.
TEST_F(StockLedger, AdjustmentsMoveTheQuantityAndRecordTheBalance) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> start;
    std::int64_t delta;
    std::int64_t balance;
  } rows[] = {
      {"no value counts as 0", std::nullopt, 5, 5},
      {"below zero is kept", 3, -5, -2},
      {"zero is a movement", 7, 0, 7},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new code for each case (P1, P2, P3) keeps the movement list of a code at one entry.
    const std::string code = "P" + std::to_string(++n);
    product(code, row.start);
    auto db = store.database().connect();
    // Puts the product's time stamp far back, so the later check sees that the adjustment renewed
    // it even when all this happens within one second.
    db.exec("UPDATE products SET updated_at = '2000-01-01 00:00:00'");
    const StockAdjusted answer = store.stock_ledger().adjust_stock(code, row.delta, "manual", "manual", "");
    EXPECT_EQ(answer, StockAdjusted(StockMove{row.balance}));
    EXPECT_EQ(quantity(code), row.balance);
    const auto moves = store.stock_ledger().get_stock_movements(code);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].quantity_change, row.delta);
    EXPECT_EQ(moves[0].balance_after, row.balance);
    SQLite::Statement q(db, "SELECT updated_at FROM products WHERE code = ?");
    q.bind(1, code);
    q.executeStep();
    EXPECT_NE(q.getColumn(0).getString(), "2000-01-01 00:00:00");
  }
}

TEST_F(StockLedger, UnknownCodesChangeNothing) {
  product("ABC", 4);
  // A different case, a trailing space and an absent code: the match is exact, and a refusal
  // writes neither a quantity nor a movement.
  for (const char* code : {"abc", "ABC ", "XYZ"}) {
    const StockAdjusted answer = store.stock_ledger().adjust_stock(code, 1);
    EXPECT_FALSE(answer) << code;
    EXPECT_EQ(answer.code(), StockRefusal::product_not_found) << code;
  }
  EXPECT_EQ(quantity("ABC"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 0);
}

TEST_F(StockLedger, FailedMovementLeavesTheQuantity) {
  product("P", 10);
  auto db = store.database().connect();
  // Without this table the movement can't be written. The quantity must then stay at 10, not 13,
  // so both writes have to stand or fall together, and the failure comes as an exception, not as a
  // refusal.
  db.exec("DROP TABLE stock_movements");
  EXPECT_THROW(store.stock_ledger().adjust_stock("P", 3), StoreError);
  EXPECT_EQ(quantity("P"), 10);
}

TEST_F(StockLedger, ConcurrentAdjustmentsEndRightWithFollowingBalances) {
  product("P", 10);
  constexpr int kRounds = 25;
  {
    // The threads join when this vector is destroyed at the end of the block, so the quantity and
    // the movements are read after both have finished.
    std::vector<std::jthread> threads;
    for (std::int64_t delta : {4, -1}) {
      // delta is captured by value because the loop variable is gone before the thread may use it.
      threads.emplace_back([&, delta] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(store.stock_ledger().adjust_stock("P", delta, "t", "t", ""));
      });
    }
  }
  // 25 rounds of +4 and -1 add 75, so the stock ends at 85 whatever the interleaving; an update
  // lost between the threads would change the sum.
  EXPECT_EQ(quantity("P"), 10 + kRounds * 3);
  // Oldest first: each balance is the one before plus its own change.
  auto moves = store.stock_ledger().get_stock_movements("P", 1000);
  ASSERT_EQ(moves.size(), 2u * kRounds);
  std::int64_t balance = 10;
  // The list is newest first, hence the reverse walk. If the first two changes were +4 and -1, the
  // balances would have to be 14 and 13; a balance taken from an outdated quantity breaks the
  // sequence.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    balance += it->quantity_change;
    EXPECT_EQ(it->balance_after, balance);
  }
}

TEST_F(StockLedger, MovementListAndPlainRecords) {
  EXPECT_TRUE(store.stock_ledger().get_stock_movements("P").empty());
  product("P", 0);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(store.stock_ledger().adjust_stock("P", 1));
  const auto moves = store.stock_ledger().get_stock_movements("P");
  // Without a limit argument the list stops at the 200 newest movements: of the balances 1 to 250,
  // those from 250 down to 51 are left. A limit of 0 gives an empty list here.
  ASSERT_EQ(moves.size(), 200u);
  EXPECT_EQ(moves.front().balance_after, 250);
  EXPECT_EQ(moves.back().balance_after, 51);
  EXPECT_TRUE(store.stock_ledger().get_stock_movements("P", 0).empty());

  // A plain record needs no product of that code. It isn't tied to a quantity, so its balance
  // stays unset, not 0.
  const std::int64_t id = store.stock_ledger().record_stock_movement("GONE", -2);
  const auto plain = store.stock_ledger().get_stock_movements("GONE");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].id, id);
  EXPECT_EQ(plain[0].product_code, "GONE");
  EXPECT_EQ(plain[0].quantity_change, -2);
  for (const std::string* text : {&plain[0].reason, &plain[0].source_type, &plain[0].source_id}) EXPECT_EQ(*text, "");
  EXPECT_FALSE(plain[0].balance_after.has_value());
  EXPECT_TRUE(plain[0].created_at.has_value());
  auto db = store.database().connect();
  // NULL in a text column must read as empty text, the same as a text that was never given.
  db.exec("UPDATE stock_movements SET reason = NULL, source_id = NULL WHERE product_code = 'GONE'");
  EXPECT_EQ(store.stock_ledger().get_stock_movements("GONE")[0].source_id, "");
  // A product deleted and created again lists the movements of its code.
  db.exec("DELETE FROM products WHERE code = 'P'");
  product("P", 0);
  EXPECT_EQ(store.stock_ledger().get_stock_movements("P", 1000).size(), 250u);
}

class PaymentLedger : public StorageTest {
 protected:
  // Takes the direction from the type, "in" for an invoice and "out" for the rest, and returns the
  // id of the new row.
  std::int64_t pay(const std::string& type, std::int64_t source, double amount, const std::string& date) {
    return store.payments().save_payment(Payment({.source_type = type,
                                                  .source_id = source,
                                                  .direction = type == "invoice" ? "in" : "out",
                                                  .amount = amount,
                                                  .payment_date = date}));
  }
  std::vector<std::int64_t> ids(const std::vector<Payment>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id.value_or(0));
    return out;
  }
};

TEST_F(PaymentLedger, TotalsAndOrdersPerDocument) {
  const auto& payments = store.payments();
  // The later date is saved first and one date occurs twice, so that order by id and order by date
  // give different lists.
  const std::int64_t late = pay("invoice", 1, 60.0, "2026-03-05");
  const std::int64_t early = pay("invoice", 1, 40.0, "2026-03-01");
  const std::int64_t same_a = pay("invoice", 1, 0.10, "2026-03-05");
  const std::int64_t undated = pay("invoice", 1, 0.20, "");
  const std::int64_t other_kind = pay("spending", 1, 7.0, "2026-03-02");

  EXPECT_DOUBLE_EQ(payments.get_paid_total("invoice", 1), 60.0 + 40.0 + 0.10 + 0.20);
  // The spending shares source id 1 with the invoice; totals and lists must therefore go by type
  // and id together.
  EXPECT_DOUBLE_EQ(payments.get_paid_total("spending", 1), 7.0);
  EXPECT_DOUBLE_EQ(payments.get_paid_total("invoice", 2), 0.0);
  EXPECT_TRUE(payments.get_payments_for("invoice", 2).empty());
  // Per document the oldest date comes first and equal dates go by rising id. The full list is the
  // exact reverse of that rule. An empty date sorts before any real one, so undated is first here
  // and last there.
  EXPECT_EQ(ids(payments.get_payments_for("invoice", 1)), (std::vector<std::int64_t>{undated, early, late, same_a}));
  EXPECT_EQ(ids(payments.get_all_payments()), (std::vector<std::int64_t>{same_a, late, other_kind, early, undated}));

  struct Filter {
    std::string type, direction;
    // Empty type or direction means no filter, and a limit of 0 means no limit, unlike the stock
    // movement list, where 0 gives nothing.
    std::int64_t limit;
    std::vector<std::int64_t> expected;
  } filters[] = {
      {"", "out", 1000, {other_kind}},
      {"invoice", "in", 1000, {same_a, late, early, undated}},
      {"invoice", "out", 1000, {}},
      {"", "", 2, {same_a, late}},
      {"", "", 0, {same_a, late, other_kind, early, undated}},
  };
  for (const Filter& f : filters) {
    EXPECT_EQ(ids(payments.get_all_payments(f.type, f.direction, f.limit)), f.expected)
        << f.type << "/" << f.direction << "/" << f.limit;
  }
}

TEST_F(PaymentLedger, SaveWritesItsFieldsAndAlwaysAppends) {
  const auto& payments = store.payments();
  const std::int64_t first = payments.save_payment(Payment({.source_type = "invoice", .source_id = 42}));
  const Payment row = payments.get_payments_for("invoice", 42).at(0);
  EXPECT_EQ(row.id, first);
  EXPECT_EQ(row.source_type, "invoice");
  EXPECT_EQ(row.source_id, 42);
  EXPECT_EQ(row.direction, "in");
  EXPECT_EQ(row.amount, 0.0);
  for (const std::string* text : {&row.payment_date, &row.method, &row.reference, &row.notes}) EXPECT_EQ(*text, "");
  EXPECT_TRUE(row.created_at.has_value());

  // The id and time stamp a payment carries are not taken: a save always appends.
  const std::int64_t second = payments.save_payment(
      Payment({.source_type = "invoice", .source_id = 42, .amount = 5, .id = first, .created_at = "2020-01-01"}));
  EXPECT_NE(second, first);
  EXPECT_EQ(payments.get_payments_for("invoice", 42).size(), 2u);
  // Both payments lack a date, so they're listed by rising id and the second one stands at index
  // 1.
  EXPECT_NE(payments.get_payments_for("invoice", 42).at(1).created_at, "2020-01-01");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 2);

  EXPECT_TRUE(payments.delete_payment(first));
  EXPECT_FALSE(payments.delete_payment(first));
}

}  // namespace
