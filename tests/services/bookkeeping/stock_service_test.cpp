// Product stock: adjustments and their movements, corrections by hand, the low-stock
// test, the decrement of an invoice's lines matched by name, and concurrent changes.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "services/bookkeeping/bookkeeping_fixture.h"
#include "services/bookkeeping/stock_service.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Runs a StockService over the fixture's storage and compares what its calls return with what the
// product row and the stock_movements table hold afterwards. Adjustments, manual corrections and
// invoice lines all end in the same ledger, where a movement keeps its change and the balance it
// left. Several tests work step by step on one product, so an expected balance rests on the steps
// before it and their order matters. The last test lets threads compete for one product and then
// replays the ledger to find a lost change.
struct StockServiceTest : BookkeepingTest {
  StockService stock{StockStores::of(storage)};

  std::int64_t quantity(const std::string& code) const {
    return storage->products().get_product(code).value().stock_quantity;
  }
  std::int64_t movements() const { return count("SELECT COUNT(*) FROM stock_movements"); }
};

// Sets just the number and the lines; the other fields keep their defaults. The source id expected
// in the movements is the text passed to apply_invoice beside the invoice.
Invoice invoice_with(std::vector<InvoiceItem> items) {
  InvoiceFields f;
  f.invoice_number = "000001";
  f.items = std::move(items);
  return Invoice(f);
}

}  // namespace

TEST_F(StockServiceTest, AdjustmentsAndTheirMovements) {
  add_product("W1", "Widget", 10);
  add_product("U1", "Untracked", 0, false);
  // An unknown code comes back as a refusal, not as an exception, and leaves no movement behind.
  EXPECT_EQ(stock.adjust("NOPE", 1).code(), StockRefusal::product_not_found);
  EXPECT_EQ(movements(), 0);

  // The rows share W1's stock and must stay in this order: 10 - 3 = 7, - 2 = 5, - 2 = 3, + 1 = 4,
  // - 10 = -6. Stock may go below zero.
  struct Row {
    const char* name;
    // Held as a function so that the change happens inside the loop. Run while the table is being
    // built, all changes would be made before the first check.
    std::function<StockAdjusted()> act;
    const char* code;
    std::int64_t change, balance;
    const char* reason;
    const char* source_type;
    const char* source_id;
  } rows[] = {
      {"untracked product still moves", [&] { return stock.adjust("U1", 4, "count", "audit", "7"); }, "U1", 4, 4,
       "count", "audit", "7"},
      {"whole number as text", [&] { return stock.adjust("W1", " -3 "); }, "W1", -3, 7, "", "", ""},
      {"fraction cut toward zero", [&] { return stock.adjust("W1", -2.9); }, "W1", -2, 5, "", "", ""},
      {"manual with a note", [&] { return stock.manual_adjust("W1", -2, "rotura"); }, "W1", -2, 3, "manual:rotura",
       "manual", ""},
      {"manual without a note", [&] { return stock.manual_adjust("W1", 1); }, "W1", 1, 4, "manual", "manual", ""},
      {"a note of blanks is a note", [&] { return stock.manual_adjust("W1", -10, "  "); }, "W1", -10, -6,
       "manual:  ", "manual", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.act(), StockAdjusted(StockMove{row.balance})) << row.name;
    // With a limit of 1 the newest movement comes back, the one this row has just made.
    const StockMovement m = stock.get_movements(row.code, 1).at(0);
    EXPECT_EQ(m.quantity_change, row.change) << row.name;
    EXPECT_EQ(m.balance_after, row.balance) << row.name;
    EXPECT_EQ(m.reason, row.reason) << row.name;
    EXPECT_EQ(m.source_type, row.source_type) << row.name;
    EXPECT_EQ(m.source_id, row.source_id) << row.name;
  }
  EXPECT_EQ(stock.get_movements("W1").size(), 5u);
  EXPECT_TRUE(stock.get_movements("NOPE").empty());
  const std::int64_t before = movements();
  // A fraction is cut when it comes as a number, as -2.9 above, but refused when it comes as text.
  for (const Json& bad : {Json("x"), Json("1.5"), Json(nullptr), Json::array()}) {
    EXPECT_THROW(stock.adjust("W1", bad), InvalidValueError) << bad.dump();
  }
  EXPECT_EQ(movements(), before);
  EXPECT_EQ(quantity("W1"), -6);
}

TEST_F(StockServiceTest, LowStock) {
  // Low means tracked and at or below the threshold: 3 against 3 is low, 4 against 3 is not, and E
  // stays out at -1 because it is untracked.
  struct Row {
    const char* code;
    std::int64_t stock, threshold;
    bool tracked, low;
  } rows[] = {
      {"A", 3, 3, true, true},  {"B", 4, 3, true, false},   {"C", 0, 0, true, true},
      {"D", 1, 0, true, false}, {"E", -1, 0, false, false},
  };
  for (const Row& row : rows) {
    add_product(row.code, row.code, row.stock, row.tracked, row.threshold);
    EXPECT_EQ(stock.is_low(row.code), row.low) << row.code;
  }
  EXPECT_FALSE(stock.is_low("unknown"));
}

TEST_F(StockServiceTest, InvoiceLinesMatchProductsByExactName) {
  add_product("W1", "Widget", 10);
  add_product("G1", "Gadget ", 10);  // a stored trailing blank: no trimmed line matches it
  add_product("U1", "Untracked", 10, false);
  add_product("S1", "Screw", 1);
  // Ten lines give four outcomes, since a skipped line leaves no entry. Names are trimmed but
  // compared with their case, so "widget" finds nothing. W1 goes 10 - 2 = 8, 8 - 3 = 5, then 1.9
  // is cut to 1 and leaves 4; S1 goes 1 - 3 = -2. Quantities of 0 and -1, the untracked product
  // and the empty name change nothing.
  const std::vector<StockStepLine> results = stock.apply_invoice(invoice_with({{"  Widget  ", 2, 1.0},
                                                                               {"widget", 5, 1.0},
                                                                               {"Gadget", 1, 1.0},
                                                                               {"Untracked", 1, 1.0},
                                                                               {"Widget", 3, 1.0},
                                                                               {"Widget", 0, 1.0},
                                                                               {"Widget", -1, 1.0},
                                                                               {"Widget", 1.9, 1.0},
                                                                               {"", 1, 1.0},
                                                                               {"Screw", 3, 1.0}}),
                                                                 "F1-2026-000001");
  // Each line's outcome moved in: a copy (a braced list's) would be a second answer to read.
  const std::pair<const char*, std::int64_t> balances[] = {{"W1", 8}, {"W1", 5}, {"W1", 4}, {"S1", -2}};
  std::vector<StockStepLine> expected;
  for (const auto& [code, balance] : balances) expected.push_back({code, StockMove{balance}});
  EXPECT_EQ(results, expected);
  for (const StockMovement& m : stock.get_movements("W1")) {
    EXPECT_EQ(m.reason, "invoice");
    EXPECT_EQ(m.source_type, "invoice");
    EXPECT_EQ(m.source_id, "F1-2026-000001");
  }
  EXPECT_EQ(quantity("G1"), 10);
  EXPECT_EQ(quantity("U1"), 10);
  EXPECT_EQ(movements(), 4);
  EXPECT_TRUE(stock.apply_invoice(invoice_with({})).empty());
}

TEST_F(StockServiceTest, ConcurrentChangesApplyOneAfterAnother) {
  add_product("W1", "Widget", 100);
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest can be
    // captured by reference, as the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads correct by hand and odd ones apply invoices, so both ways of changing stock
        // meet on the same product.
        if (t % 2 == 0) {
          EXPECT_TRUE(stock.manual_adjust("W1", -1));
        } else {
          for (const StockStepLine& line :
               stock.apply_invoice(invoice_with({{"Widget", 1, 1.0}}), "T" + std::to_string(t)))
            EXPECT_TRUE(line.adjusted);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(quantity("W1"), 100 - kThreads * kEach);
  // Oldest first: every balance is the one before it plus its own change.
  std::vector<StockMovement> ledger = stock.get_movements("W1", 1000);
  ASSERT_EQ(ledger.size(), static_cast<size_t>(kThreads * kEach));
  std::int64_t balance = 100;
  // The ledger arrives newest first, hence the reverse walk. Two changes that had read the same
  // starting stock would break the running sum here, even if the number of rows were right.
  for (auto it = ledger.rbegin(); it != ledger.rend(); ++it) {
    balance += it->quantity_change;
    EXPECT_EQ(it->balance_after, balance);
  }
}
