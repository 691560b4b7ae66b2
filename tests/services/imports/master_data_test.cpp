// Imports of products, customers and bank accounts into a real database, their CSV
// exports read back by Python's csv module and imported again, and the simple templates
// checked from outside (unzip and xmllint) and imported back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <SQLiteCpp/Database.h>

#include "services/imports/import_layouts.h"
#include "services/imports/imports_test_support.h"
#include "services/imports/master_data.h"
#include "services/imports/master_export.h"
#include "services/imports/master_templates.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace nubelia::imports {
namespace {

using Lines = std::vector<std::string>;

// Every test gets its own folder and its own database file, so nothing stored by one test is seen
// by another. Cases inside one test do share the store, which is why several loops delete records
// first.
class MasterData : public ::testing::Test {
 protected:
  // With the default name each call replaces the previous input; a test that needs several files
  // at once must name them.
  std::string csv(const std::string& header, const std::string& body, const char* name = "in.csv") {
    return test::write_text_file(dir_ / name, header + "\n" + body);
  }
  // Makes a named pipe with no writer, on which a plain open for reading would block. EXPECT is
  // used because ASSERT cannot stand in a function that returns a value.
  std::string fifo(const char* name) {
    const auto path = (dir_ / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // The stored rows as dictionaries, so that a case can name the fields it checks.
  static Json figure(const StoredFigure& f) {
    // A stored figure is a variant: the empty alternative becomes a JSON null, and any other is
    // passed on with its own type, so a missing figure differs from a zero.
    return std::visit(
        [](const auto& v) -> Json {
          // The branch is chosen at compile time, because the empty alternative has no conversion
          // to JSON.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
            return nullptr;
          } else {
            return v;
          }
        },
        f);
  }
  static Json dict(const Product& p) {
    return {{"code", p.code},
            {"name", p.name},
            {"price", figure(p.price)},
            {"vat_rate", figure(p.vat_rate)},
            {"notes", p.notes},
            {"stock_enabled", p.stock_enabled},
            {"stock_quantity", p.stock_quantity},
            {"low_stock_threshold", p.low_stock_threshold}};
  }
  // An unknown code gives a null value, which the cases use to check that nothing was stored.
  Json product(const std::string& code) {
    const auto p = store_->products().get_product(code);
    return p ? dict(*p) : Json();
  }
  std::vector<Json> all_products() {
    std::vector<Json> rows;
    for (const Product& p : store_->products().get_all_products()) rows.push_back(dict(p));
    return rows;
  }
  std::vector<Json> all_customers() {
    std::vector<Json> rows;
    for (const Customer& c : store_->customers().get_all_customers()) {
      rows.push_back({{"nif", c.nif},
                      {"name", c.name},
                      {"address", c.address},
                      {"email", c.email},
                      {"phone", c.phone},
                      {"notes", c.notes}});
    }
    return rows;
  }
  // Lists the accounts of every issuer. Absent optional texts become "", so these rows cannot tell
  // an absent field from an empty one.
  std::vector<Json> accounts() {
    std::vector<Json> rows;
    for (const BankAccount& a : store_->bank_accounts().get_all_bank_accounts()) {
      rows.push_back({{"id", a.id},
                      {"label", a.label.value_or("")},
                      {"bank_name", a.bank_name.value_or("")},
                      {"iban", a.iban.value_or("")},
                      {"swift", a.swift.value_or("")},
                      {"issuer_nif", a.issuer_nif},
                      {"issuer_name", a.issuer_name}});
    }
    return rows;
  }
  // Declared before the store, so the folder exists when the database is opened and is removed
  // only after this fixture has let go of the store.
  test::TempDir dir_;
  std::shared_ptr<StorageService> store_ = std::make_shared<StorageService>((dir_ / "invoices.db").string());
};

// Nine columns, so a row needs eight commas; the rows below rely on this order.
constexpr const char* kProducts =
    "code,name,price,vat_rate,vat_included,stock_enabled,stock_quantity,"
    "low_stock_threshold,notes";

TEST_F(MasterData, ProductRowsAreCheckedAndStoredAsTheTableSays) {
  // With VAT included, the stored price is the net one: 121 at 21 % gives 121 / 1.21 = 100. An
  // empty rate counts as 21, so "121,,1" gives 100 as well, and an empty price is 0. A decimal
  // comma is accepted but has to be quoted in the file, or "12,5" would be two cells. The bounds 0
  // and 100 are themselves valid rates.
  struct Case {
    const char* row;
    const char* error;  // "" when stored
    double price;
    double vat_rate;
  } cases[] = {
      {"P1,Uno,-1,,,,,,", "Price cannot be negative", 0, 0},
      {"P1,Uno,abc,,,,,,", "Invalid price format", 0, 0},
      {",Uno,1,,,,,,", "Code is required", 0, 0},
      {"P1,  ,1,,,,,,", "Name is required", 0, 0},
      {"P1,Uno,1,x,,,,,", "Invalid VAT rate format", 0, 0},
      {"P1,Uno,1,100.5,,,,,", "VAT rate must be between 0 and 100", 0, 0},
      {"P1,Uno,1,-0.5,,,,,", "VAT rate must be between 0 and 100", 0, 0},
      {"P1,Uno,,,,,,,", "", 0, 21},
      {"P1,Uno,\"12,5\",0,,,,,", "", 12.5, 0},
      {"P1,Uno,7,100,,,,,", "", 7, 100},
      {"P1,Uno,121,21,yes,,,,", "", 100, 21},
      {"P1,Uno,100,21,sí,,,,", "", 82.644628, 21},
      {"P1,Uno,121,,1,,,,", "", 100, 21},
      {"P1,Uno,110,10,no,,,,", "", 110, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Clears what the previous case stored; otherwise a refused row would still find a P1.
    store_->products().delete_product("P1");
    const auto [count, errors] = MasterDataImport::import_products(csv(kProducts, c.row), store_->products());
    if (*c.error) {
      EXPECT_EQ(count, 0);
      // Rows are counted as in the file: the header is row 1, so the first data row is row 2.
      EXPECT_EQ(errors, Lines{std::string("Row 2: ") + c.error});
      EXPECT_TRUE(product("P1").is_null());
      continue;
    }
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(errors.empty());
    // 100 / 1.21 is 82.6446280991..., so this comparison holds only because the net price is
    // rounded to six decimals.
    EXPECT_DOUBLE_EQ(product("P1")["price"].get<double>(), c.price);
    EXPECT_DOUBLE_EQ(product("P1")["vat_rate"].get<double>(), c.vat_rate);
  }
}

TEST_F(MasterData, StockColumnsAreTakenOnlyWhenAllowed) {
  // Fractions are cut towards zero: "2,7" becomes 2 and -2.5 becomes -2, and negative values are
  // kept. Quantity and threshold count only when the enabled cell says yes ("x" does); with "no"
  // or an empty cell, the 9s are dropped and all three fields are 0.
  struct Case {
    const char* row;
    bool allow;
    std::int64_t enabled, quantity, threshold;
  } cases[] = {
      {"P1,Uno,1,,,yes,\"2,7\",3,", true, 1, 2, 3},  {"P1,Uno,1,,,x,-2.5,-1,", true, 1, -2, -1},
      {"P1,Uno,1,,,no,9,9,", true, 0, 0, 0},         {"P1,Uno,1,,,,9,9,", true, 0, 0, 0},
      {"P1,Uno,1,,,yes,lots,many,", false, 0, 0, 0},  // cells that would not convert are not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // P1 is not deleted between cases, because each import replaces the whole product.
    const auto [count, errors] = MasterDataImport::import_products(csv(kProducts, c.row), store_->products(), c.allow);
    // The message is built only when the check fails, and must not take the front of an empty
    // list.
    ASSERT_EQ(count, 1) << (errors.empty() ? "" : errors.front());
    const Json p = product("P1");
    EXPECT_EQ(p["stock_enabled"], c.enabled);
    EXPECT_EQ(p["stock_quantity"], c.quantity);
    EXPECT_EQ(p["low_stock_threshold"], c.threshold);
  }
  // With stock on, a quantity that does not convert fails the row before anything is stored.
  const auto [count, errors] =
      MasterDataImport::import_products(csv(kProducts, "P1,Otro,5,,,yes,lots,,\n"), store_->products());
  // Called without the third argument, the import does read the stock columns.
  EXPECT_EQ(count, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Row 2: could not convert string to float: 'lots'", 0), 0u) << errors[0];
  // The name still comes from the last case above; "Otro" never reached the store.
  EXPECT_EQ(product("P1")["name"], "Uno");
}

TEST_F(MasterData, GoodAndBadRowsMixedAndFileFailures) {
  const auto mixed = csv(kProducts,
                         "P1,Uno,10,,,,,,\n"
                         ",Sin código,10,,,,,,\n"
                         "\n"
                         "P2,Dos,-3,,,,,,\n"
                         "P3,Tres,30,4,,,,,nota\n");
  // The lines count as rows 2 (P1), 3 (no code), 4 (P2) and 5 (P3), so the good rows around the
  // bad ones are both stored.
  const auto [count, errors] = MasterDataImport::import_products(mixed, store_->products());
  EXPECT_EQ(count, 2);
  // The blank line takes no number.
  EXPECT_EQ(errors, (Lines{"Row 3: Code is required", "Row 4: Price cannot be negative"}));
  EXPECT_EQ(product("P3")["notes"], "nota");

  // A failure of the file itself gives one line without a row number. In broken.csv the quote
  // opened in Q3 is never closed, so the error comes after Q1 and Q2 were read and the count is 2.
  // The latin1 file holds the lone byte F3, which is not valid UTF-8, and nothing of it is stored.
  struct Case {
    std::string path;
    int count;
    // Only the start is compared, as the rest may be a library's own text; "" means that no line
    // is expected.
    std::string last_line_start;
  } cases[] = {
      {csv(kProducts, "", "header_only.csv"), 0, ""},
      {(dir_ / "missing.csv").string(), 0, "File not found: " + (dir_ / "missing.csv").string()},
      {csv(kProducts, "Q1,A,1,,,,,,\nQ2,B,2,,,,,,\nQ3,\"C,3,,,,,,\n", "broken.csv"), 2, "CSV error: "},
      {test::write_text_file(dir_ / "latin1.csv", std::string(kProducts) + "\nQ4,Cami\xF3n,1,,,,,,\n"), 0, "Error: "},
      {test::write_text_file(dir_ / "fake.xlsx", "not a workbook"), 0, "Error: "},
      // Only regular files are read: a pipe would block the reader, a device feed it
      // without end.
      {fifo("pipe.csv"), 0, "Error: Not a regular file: '" + (dir_ / "pipe.csv").string() + "'"},
      {fifo("pipe.xlsx"), 0, "Error: Not a regular file: '" + (dir_ / "pipe.xlsx").string() + "'"},
      {"/dev/zero", 0, "Error: Not a regular file: '/dev/zero'"},
      {dir_.path().string(), 0, "Error: Is a directory: '" + dir_.path().string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [n, lines] = MasterDataImport::import_products(c.path, store_->products());
    EXPECT_EQ(n, c.count);
    if (c.last_line_start.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.back().rfind(c.last_line_start, 0), 0u) << lines.back();
    }
  }
  EXPECT_EQ(product("Q2")["name"], "B");  // stored before the failure, and kept

  // A workbook is read the same way.
  const auto book = test::write_text_workbook(
      dir_ / "p.xlsx", {{"name", "code", "price"}, {"Libro", "W1", "4,5"}, {"Sin precio", "", "1"}});
  // The book has its columns in another order and lacks most of them: cells are found by header,
  // not by position, and absent columns act like empty ones.
  const auto [n, lines] = MasterDataImport::import_products(book, store_->products());
  EXPECT_EQ(n, 1);
  EXPECT_EQ(lines, Lines{"Row 3: Code is required"});
  EXPECT_DOUBLE_EQ(product("W1")["price"].get<double>(), 4.5);
}

// A savepoint per row: a row the store refuses is undone alone and listed while the others
// are stored; a failure that ends the transaction before anything was committed leaves
// nothing of the file stored and says so.
TEST_F(MasterData, ARowTheStoreRefusesGoesAloneAndAnEndedTransactionStoresNothing) {
  // In SQLite, RAISE(ABORT) undoes the current statement and leaves the transaction open, so P1
  // and P3 survive. RAISE(ROLLBACK) ends the whole transaction with its savepoints: P1, already
  // inserted, is lost too, P3 is not tried, and the file's own error line follows the row's.
  struct Case {
    const char* what;
    const char* raise;  // what the store does with row P2
    int count;
    Lines error_starts;
    std::vector<std::string> stored;
  } cases[] = {
      {"the row refused", "RAISE(ABORT, 'row refused')", 2, {"Row 3: row refused"}, {"P1", "P3"}},
      {"the transaction ended",
       "RAISE(ROLLBACK, 'transaction ended')",
       0,
       {"Row 3: transaction ended", "Error: nothing of the file was stored: transaction ended"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* code : {"P1", "P2", "P3"}) store_->products().delete_product(code);
    {
      // A second connection, closed at the end of this block before the import starts. The trigger
      // is part of the database file, so the import's connection meets it as well.
      SQLite::Database raw(store_->database().path(), SQLite::OPEN_READWRITE);
      // The trigger of the previous case is still in the file, and creating a second one under its
      // name would fail.
      raw.exec("DROP TRIGGER IF EXISTS refuse_p2");
      raw.exec(std::string("CREATE TRIGGER refuse_p2 BEFORE INSERT ON products WHEN NEW.code = 'P2' BEGIN SELECT ") +
               c.raise + "; END");
    }
    const auto [count, errors] = MasterDataImport::import_products(
        csv(kProducts, "P1,Uno,1,,,,,,\nP2,Dos,2,,,,,,\nP3,Tres,3,,,,,,\n"), store_->products());
    EXPECT_EQ(count, c.count);
    // Checked first because the loop indexes both lists by the same position.
    ASSERT_EQ(errors.size(), c.error_starts.size()) << (errors.empty() ? "" : errors.back());
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.error_starts[i], 0), 0u) << errors[i];
    std::vector<std::string> stored;
    for (const auto& p : all_products()) stored.push_back(p["code"]);
    // The test is about which codes are stored, not the order in which the store lists them.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.stored);
  }
}

// A long import commits in runs, so an issue beside it never waits out its busy timeout;
// a transaction ended past the first run keeps, and counts, exactly the rows committed.
TEST_F(MasterData, AnEndedTransactionAfterTheFirstRunKeepsTheCommittedRows) {
  // Ten rows past a full run, so that at least one commit has happened when the last row fails.
  const int rows = RowBatch::kCommitRows + 10;
  std::string body;
  for (int i = 1; i <= rows; ++i) body += "Q" + std::to_string(i) + ",Item,1,,,,,,\n";
  {
    SQLite::Database raw(store_->database().path(), SQLite::OPEN_READWRITE);
    // The trigger fires for the last code only; every row before it is accepted.
    raw.exec("CREATE TRIGGER end_at_last BEFORE INSERT ON products WHEN NEW.code = 'Q" + std::to_string(rows) +
             "' BEGIN SELECT RAISE(ROLLBACK, 'transaction ended'); END");
  }
  const auto [count, errors] = MasterDataImport::import_products(csv(kProducts, body), store_->products());
  const auto stored = static_cast<int>(all_products().size());
  // The reported count has to match what the table really holds, not the number of rows that were
  // accepted before the rollback.
  EXPECT_EQ(count, stored);
  // The exact number depends on where the runs end, so only its limits are checked: at least one
  // full run is kept, and the failing row is not.
  EXPECT_GE(stored, RowBatch::kCommitRows);
  EXPECT_LT(stored, rows);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("Error: the import stopped after " + std::to_string(stored) + " stored rows", 0), 0u)
      << errors.back();
}

TEST_F(MasterData, ARowForAStoredCodeReplacesTheProductAndItsStock) {
  ASSERT_EQ(MasterDataImport::import_products(csv(kProducts, "P1,Uno,10,10,,yes,5,2,vieja"), store_->products()).first,
            1);
  // The enabled cell is empty here, so the 7s are ignored and the stock of 5 from the first import
  // goes back to 0. The empty notes cell clears "vieja" in the same way: a row replaces, it does
  // not merge.
  ASSERT_EQ(MasterDataImport::import_products(csv(kProducts, "P1,Nuevo,12,4,,,7,7,"), store_->products()).first, 1);
  const Json p = product("P1");
  EXPECT_EQ(p["name"], "Nuevo");
  EXPECT_DOUBLE_EQ(p["price"].get<double>(), 12);
  EXPECT_DOUBLE_EQ(p["vat_rate"].get<double>(), 4);
  EXPECT_EQ(p["notes"], "");
  EXPECT_EQ(p["stock_enabled"], 0);
  EXPECT_EQ(p["stock_quantity"], 0);
  EXPECT_EQ(all_products().size(), 1u);
}

constexpr const char* kCustomers = "nif,name,address,email,phone,notes";

TEST_F(MasterData, CustomerRowsAreCheckedAndTheirNifsStoredInTheOneForm) {
  // The control letter of a Spanish NIF follows from its number: 12345678 leaves 14 when divided
  // by 23, which stands for Z, so the same number with an A is refused. The stored form is upper
  // case without spaces or hyphens, so "b-1234567-4" becomes B12345674.
  struct Case {
    const char* row;
    const char* error;
    const char* stored_nif;
  } cases[] = {
      {",Ana,,,,", "NIF is required", ""},
      {"12345678Z,,,,,", "Name is required", ""},
      {"12345678A,Ana,,,,", "Invalid NIF '12345678A': ", ""},
      {"12345678Z,Ana,,ana.example.com,,", "Invalid email format", ""},
      {"12345678Z,Ana,,,,", "", "12345678Z"},
      {"12345678z,Ana,,,,", "", "12345678Z"},
      {" 12345678-z ,Ana,,,,", "", "12345678Z"},
      {"b-1234567-4,Ana,,,,", "", "B12345674"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // The list is a copy, so deleting from the store while walking it is fine.
    for (const auto& stored : all_customers()) {
      store_->customers().delete_customer(stored["nif"]);
    }
    const auto [count, errors] = MasterDataImport::import_customers(csv(kCustomers, c.row), store_->customers());
    if (*c.error) {
      EXPECT_EQ(count, 0);
      ASSERT_EQ(errors.size(), 1u);
      // Compared by its start, because the NIF message goes on with a reason that is not pinned
      // here.
      EXPECT_EQ(errors[0].rfind(std::string("Row 2: ") + c.error, 0), 0u) << errors[0];
      continue;
    }
    EXPECT_EQ(count, 1);
    const auto all = all_customers();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["nif"], c.stored_nif);
  }
}

TEST_F(MasterData, TheSamePartyWrittenTwoWaysStaysOneCustomer) {
  // The stored customer has all its fields filled, so that the test can see which ones a later row
  // empties.
  store_->customers().save_customer("12345678Z", "Ana Ruiz", "Calle Luna 3", "ana@example.com", "600111222", "vip");
  const auto [count, errors] = MasterDataImport::import_customers(
      csv(kCustomers, "12345678-z,Ana Ruiz García,,,,\n12345678 Z,Ana R.,Calle Sol 1,a@b.es,,\n"), store_->customers());
  // The count is of accepted rows, not of customers: two rows wrote the same record.
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(errors.empty());
  const auto all = all_customers();
  // Both spellings reduce to 12345678Z, the key of the customer saved above.
  ASSERT_EQ(all.size(), 1u);
  // The last row replaced every field; its empty cells emptied the stored ones.
  EXPECT_EQ(all[0]["name"], "Ana R.");
  EXPECT_EQ(all[0]["address"], "Calle Sol 1");
  EXPECT_EQ(all[0]["phone"], "");
  EXPECT_EQ(all[0]["notes"], "");
}

constexpr const char* kBanks = "label,bank_name,iban,swift";

TEST_F(MasterData, BankRowsAreCheckedAndStoredForTheIssuer) {
  // These two have exactly the shortest and the longest accepted length, 15 and 34. One character
  // less on the first and one more on the second, 14 and 35, must be refused.
  const std::string iban15 = "NO9386011117947";
  const std::string iban34 = "MT84MALT011000012345MTLCAST001SABC";
  // Spaces and hyphens are taken out before the length is measured, so "- -" is not a blank cell
  // but an IBAN of length 0. Dots and slashes are not taken out and fail the format, as does a
  // digit among the first two characters. Letters there need not be ASCII: "ÑÁ" passes.
  struct Case {
    std::string row;
    std::string error;
    std::string stored_iban;
  } cases[] = {
      {",Banco,,", "Label is required", ""},
      {"Cuenta,Banco,   ,", "IBAN is required", ""},
      {"Cuenta,Banco,\"- -\",", "Invalid IBAN length: - -", ""},
      {"Cuenta,Banco," + iban15.substr(0, 14) + ",", "Invalid IBAN length: " + iban15.substr(0, 14), ""},
      {"Cuenta,Banco," + iban34 + "X,", "Invalid IBAN length: " + iban34 + "X", ""},
      {"Cuenta,Banco,1S9121000418450200051332,", "Invalid IBAN format: 1S9121000418450200051332", ""},
      {"Cuenta,Banco,ES91.2100.0418.4502.0005.1332,", "Invalid IBAN format: ES91.2100.0418.4502.0005.1332", ""},
      {"Cuenta,Banco,ES91/21000418450200051332,", "Invalid IBAN format: ES91/21000418450200051332", ""},
      {"Cuenta,Banco," + iban15 + ",", "", iban15},
      {"Cuenta,Banco," + iban34 + ",", "", iban34},
      {"Cuenta,Banco,es91 2100-0418 4502-0005 1332,", "", "ES9121000418450200051332"},
      {"Cuenta,Banco,ES0021000418450200051332,", "", "ES0021000418450200051332"},  // check digits not computed
      {"Cuenta,Banco,ÑÁ91210004184502,", "", "ÑÁ91210004184502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Starts each case without accounts, so a refused row can be checked against an empty list and
    // a stored one is the only entry.
    for (const auto& a : accounts()) store_->bank_accounts().delete_bank_account(a["id"]);
    const auto [count, errors] =
        MasterDataImport::import_banks(csv(kBanks, c.row), store_->bank_accounts(), "B12345674", "Taller Ruiz");
    if (!c.error.empty()) {
      EXPECT_EQ(count, 0);
      // The whole line is compared: the message quotes the IBAN as typed, not in its reduced form.
      EXPECT_EQ(errors, Lines{"Row 2: " + c.error});
      EXPECT_TRUE(accounts().empty());
      continue;
    }
    EXPECT_EQ(count, 1);
    ASSERT_EQ(accounts().size(), 1u);
    EXPECT_EQ(accounts()[0]["iban"], c.stored_iban);
    EXPECT_EQ(accounts()[0]["issuer_nif"], "B12345674");
    EXPECT_EQ(accounts()[0]["issuer_name"], "Taller Ruiz");
  }
}

TEST_F(MasterData, RepeatedIbansInAFileAndStoredOnesUpdated) {
  // Two issuers hold the same IBAN before the import. An account is identified by issuer and IBAN
  // together, so only this first one may change.
  store_->bank_accounts().save_bank_account("Vieja", "Banco Viejo", "ES9121000418450200051332", "OLDBIC", "B12345674",
                                            "Nombre viejo");
  store_->bank_accounts().save_bank_account("Otro emisor", "", "ES9121000418450200051332", "", "12345678Z", "");
  const auto [count, errors] =
      MasterDataImport::import_banks(csv(kBanks,
                                         "Principal,Santander,ES91 2100 0418 4502 0005 1332,bschesmm\n"
                                         "Copia,Caixa,es9121000418450200051332,\n"
                                         "Ahorro,,ES7621000813610123456789,\n"),
                                     store_->bank_accounts(), "B12345674", "Taller Ruiz");
  // The first row updates the stored account and the third adds one. The second is refused: once
  // spaces and case are levelled, its IBAN equals that of the first, and the earlier row wins.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(errors, Lines{"Row 3: Duplicate IBAN in file: ES9121000418450200051332"});
  // Keeps only the importing issuer's accounts, keyed by IBAN, since the other issuer has an
  // account with the same one.
  std::map<std::string, Json> mine;
  for (const auto& a : accounts()) {
    if (a["issuer_nif"] == "B12345674") mine[a["iban"].get<std::string>()] = a;
  }
  ASSERT_EQ(mine.size(), 2u);
  const Json updated = mine["ES9121000418450200051332"];
  EXPECT_EQ(updated["label"], "Principal");
  EXPECT_EQ(updated["bank_name"], "Santander");
  // The file has it in lower case; the code is stored in upper case and replaces OLDBIC.
  EXPECT_EQ(updated["swift"], "BSCHESMM");
  EXPECT_EQ(updated["issuer_name"], "Taller Ruiz");
  EXPECT_EQ(mine["ES7621000813610123456789"]["swift"], "");
  EXPECT_EQ(accounts().size(), 3u);  // the other issuer's account stays its own

  // Without an issuer nothing is stored.
  const auto refused = MasterDataImport::import_banks(csv(kBanks, "Nueva,,ES7621000813610123456789,"),
                                                      store_->bank_accounts(), "  ", "Taller Ruiz");
  // An issuer of spaces counts as none. The refusal is for the file as a whole, so it has no row
  // number.
  EXPECT_EQ(refused.first, 0);
  ASSERT_EQ(refused.second.size(), 1u);
  EXPECT_EQ(refused.second[0].rfind("Error: ", 0), 0u);
  EXPECT_EQ(accounts().size(), 3u);
}

// The import's connection keeps its statements prepared from row to row; they must be
// finalized before it closes, or SQLite keeps the connection (and the log) open. The log
// is emptied only when the file's last connection closes.
TEST_F(MasterData, AnImportLeavesNoConnectionOrLogBehind) {
  // The name SQLite gives to the write-ahead log of the fixture's invoices.db.
  const auto wal = dir_ / "invoices.db-wal";
  // Used by two cases in a row: the first run inserts the account, the second finds it and updates
  // it, so both paths are checked for leftover statements.
  const auto banks = [&] {
    return MasterDataImport::import_banks(csv(kBanks, "Cuenta,Banco,ES9121000418450200051332,\n"),
                                          store_->bank_accounts(), "B12345674", "Taller Ruiz");
  };
  // The cases run in this order on one store. The products file repeats W1, so that one import
  // both adds a product and replaces it.
  struct Case {
    const char* what;
    std::function<ImportResult()> import;
    int count;
  } cases[] = {
      {"products",
       [&] {
         return MasterDataImport::import_products(csv(kProducts, "W1,Uno,1,,,,,,\nW1,Otra vez,2,,,,,,\n"),
                                                  store_->products());
       },
       2},
      {"customers",
       [&] { return MasterDataImport::import_customers(csv(kCustomers, "12345678Z,Ana,,,,\n"), store_->customers()); },
       1},
      {"a bank account", banks, 1},
      {"the same bank account again", banks, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.import(), (ImportResult{c.count, {}}));
    // A look-up opens and closes a connection: the last one to close.
    all_products();
    // The log file itself stays; only its content goes. Its existence is asserted first because
    // file_size throws for a missing file.
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  }
}

TEST_F(MasterData, ExportsReadBackByPythonAndImportAgainUnchanged) {
  // The records carry what a CSV writer can get wrong: a comma, double quotes, a line break inside
  // a field, and accented letters.
  ProductData p;
  p.code = "P1";
  p.name = "Tornillo, largo";
  p.price = 82.644628;
  p.vat_rate = 21;
  p.notes = "dice \"ojo\"";
  p.stock_enabled = 1;
  p.stock_quantity = 40;
  store_->products().save_product(p);
  // Without this reset the second product would inherit the notes and the stock of the first.
  p = {};
  p.code = "P2";
  p.name = "Arandela";
  p.price = 60.5;
  p.vat_rate = 10;
  store_->products().save_product(p);
  store_->customers().save_customer("B12345674", "Taller, Ruiz", "Calle Mayor 1\nBajo", "", "", "");
  store_->customers().save_customer("12345678Z", "Ana Ñúñez", "", "ana@example.com", "600111222", "vip");

  const auto products_csv = (dir_ / "products.csv").string();
  // The text of a successful export is its summary line. The file leaves vat_included empty, which
  // matters below: the stored prices are net, and a "yes" would have the tax taken off 82.644628 a
  // second time.
  EXPECT_EQ(MasterDataExport::export_products(products_csv, store_->products()),
            CheckedText(std::string("Exported 2 products")));
  // Read by another program's parser, so a mistake shared by this project's writer and reader
  // cannot hide. Figures come without padding (60.5, 10), the stock columns are empty even for P1,
  // and the rows are not in the order they were saved.
  EXPECT_EQ(test::python_csv_rows(products_csv),
            Json::parse(R"([["code","name","price","vat_rate","vat_included","stock_enabled","stock_quantity",
                              "low_stock_threshold","notes"],
                             ["P2","Arandela","60.5","10","","","","",""],
                             ["P1","Tornillo, largo","82.644628","21","","","","","dice \"ojo\""]])"));
  const std::string raw = test::read_file(products_csv);
  EXPECT_EQ(raw.rfind("code,name,", 0), 0u);  // no byte-order mark
  // A field with a comma or a quote is quoted, and each quote inside it is doubled, so the note
  // ends in three quotes.
  EXPECT_NE(raw.find("\r\nP1,\"Tornillo, largo\",82.644628,21,,,,,\"dice \"\"ojo\"\"\"\r\n"), std::string::npos);

  const auto customers_csv = (dir_ / "customers.csv").string();
  EXPECT_EQ(MasterDataExport::export_customers(customers_csv, store_->customers()),
            CheckedText(std::string("Exported 2 customers")));
  EXPECT_EQ(test::python_csv_rows(customers_csv), Json::parse(R"([["nif","name","address","email","phone","notes"],
                             ["12345678Z","Ana Ñúñez","","ana@example.com","600111222","vip"],
                             ["B12345674","Taller, Ruiz","Calle Mayor 1\nBajo","","",""]])"));

  // Imported again: the same records, stock off since the file carries none.
  const auto products_before = all_products();
  // Both lists are taken before the import, which writes over the same records.
  const auto customers_before = all_customers();
  EXPECT_EQ(MasterDataImport::import_products(products_csv, store_->products()), (ImportResult{2, {}}));
  EXPECT_EQ(MasterDataImport::import_customers(customers_csv, store_->customers()), (ImportResult{2, {}}));
  // Works on a copy of the rows and drops the three stock fields, the only ones that the round
  // trip is allowed to change.
  auto without_volatile = [](std::vector<Json> rows) {
    for (auto& r : rows) r.erase("stock_enabled"), r.erase("stock_quantity"), r.erase("low_stock_threshold");
    return rows;
  };
  EXPECT_EQ(without_volatile(all_products()), without_volatile(products_before));
  // It was 1 with a quantity of 40 before: importing an exported file switches stock off.
  EXPECT_EQ(product("P1")["stock_enabled"], 0);
  EXPECT_EQ(all_customers(), customers_before);
}

TEST_F(MasterData, ExportsWithNothingStoredOrNowhereToWrite) {
  // An empty table is no failure: the file is written with its header line alone.
  const auto empty = (dir_ / "none.csv").string();
  EXPECT_EQ(MasterDataExport::export_products(empty, store_->products()),
            CheckedText(std::string("Exported 0 products")));
  EXPECT_EQ(test::read_file(empty),
            "code,name,price,vat_rate,vat_included,stock_enabled,stock_quantity,"
            "low_stock_threshold,notes\r\n");
  // Taken after the first export, so that the comparison at the end shows only what the failed
  // ones leave.
  const auto before = test::files_below(dir_.path());
  // The plus sign turns each captureless lambda into a plain function pointer; without it the two
  // would have different types and could not share one list.
  for (auto* exporter : {+[](const std::string&path, const StorageService&s) {
                           return MasterDataExport::export_products(path, s.products());
                         },
                         +[](const std::string&path, const StorageService&s) {
                           return MasterDataExport::export_customers(path, s.customers());
                         }}) {
    const CheckedText written = exporter((dir_ / "no/such/out.csv").string(), *store_);
    EXPECT_FALSE(written.ok());
    EXPECT_FALSE(written.message().empty());
  }
  // A failed export leaves neither a partial file nor a new folder.
  EXPECT_EQ(test::files_below(dir_.path()), before);
}

// One simple template and what it must produce. The headers are held by pointer and read only when
// a test runs, so this table does not need them to be constructed before it.
struct TemplateCase {
  const char* name;
  bool (*write)(const std::string&);
  const char* sheet;
  const std::vector<std::string>* headers;
  // The exact content of the CSV form, CRLF line ends included; there is no byte-order mark,
  // unlike in the invoice template.
  const char* csv_text;
};

// The last test of the file takes the products at index 0 and the customers at index 1, so new
// kinds belong at the end. In the second product, 60.50 with 21 % included gives 60.50 / 1.21 =
// 50.00 net, as its note says.
const TemplateCase kTemplates[] = {
    {"products", &MasterTemplates::create_products_template, "Productos", &ImportLayouts::kProductsHeaders,
     "code,name,price,vat_rate,vat_included,stock_enabled,stock_quantity,low_stock_threshold,notes\r\n"
     "PROD001,Example Product,100.00,21,no,yes,25,5,Sample product\r\n"
     "PROD002,Service Fee,60.50,21,yes,no,,,\"Monthly service, price is VAT-included (net 50.00)\"\r\n"},
    {"customers", &MasterTemplates::create_customers_template, "Clientes", &ImportLayouts::kCustomersHeaders,
     "nif,name,address,email,phone,notes\r\n"
     // A phone with a space after its "+" is no plain number: a spreadsheet would run it as
     // a formula, so it is written with the apostrophe that the import takes off again.
     "12345678Z,Example Company S.L.,\"Calle Mayor 1, Madrid\",contacto@example.com,'+34 912345678,VIP client\r\n"
     "B87654323,Another Client S.L.,\"Av. Principal 10, Barcelona\",facturas@example.org,'+34 933456789,\r\n"},
    {"banks", &MasterTemplates::export_bank_template, "Bancos", &ImportLayouts::kBanksHeaders,
     "label,bank_name,iban,swift\r\n"
     "Main account,Banco Santander,ES9121000418450200051332,BSCHESMM\r\n"
     "Backup account,CaixaBank,ES7621000813610123456789,CAIXESBB\r\n"},
};

// Joins the database fixture with a template case as parameter; each test of this suite runs once
// per entry of the table.
class SimpleTemplates : public MasterData, public ::testing::WithParamInterface<TemplateCase> {
 protected:
  ImportResult import(const std::string& path) {
    // Held as a std::string so that the comparisons below look at the text and not at the pointer.
    const std::string kind = GetParam().name;
    if (kind == "products") return MasterDataImport::import_products(path, store_->products());
    if (kind == "customers") return MasterDataImport::import_customers(path, store_->customers());
    // Every other kind is taken as banks, so a new kind needs its own branch here. Accounts also
    // need an issuer, which the template does not carry.
    return MasterDataImport::import_banks(path, store_->bank_accounts(), "B12345674", "Taller Ruiz");
  }
};

TEST_P(SimpleTemplates, TheSuffixChoosesCsvOrAWorkbookThatImportsBack) {
  const TemplateCase& t = GetParam();
  // Upper-case .CSV, other suffixes and no suffix at all give the same bytes.
  for (const char* name : {"t.csv", "t.CSV", "t.txt", "plantilla"}) {
    ASSERT_TRUE(t.write((dir_ / name).string())) << name;
    EXPECT_EQ(test::read_file(dir_ / name), t.csv_text) << name;
  }
  for (const char* name : {"t.xlsx", "t.XLSX", "t.xlsm"}) {
    ASSERT_TRUE(t.write((dir_ / name).string())) << name;
    EXPECT_EQ(test::read_file(dir_ / name).substr(0, 2), "PK") << name;
  }
  // As with the exports, a folder that is missing is refused and not created.
  EXPECT_FALSE(t.write((dir_ / "no/such/t.xlsx").string()));
  EXPECT_FALSE(t.write((dir_ / "no/such/t.csv").string()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));

  // Both forms import back as their two example rows, without a refusal. The products
  // example asks for stock on its first row.
  for (const char* name : {"t.csv", "t.xlsx"}) {
    // The workbook is imported over the records of the CSV form; they are replaced and counted
    // again, so the result is 2 both times.
    EXPECT_EQ(import((dir_ / name).string()), (ImportResult{2, {}})) << name;
  }
}

TEST_P(SimpleTemplates, TheWorkbookCheckedFromOutside) {
  const TemplateCase& t = GetParam();
  const auto path = (dir_ / "t.xlsx").string();
  ASSERT_TRUE(t.write(path));
  auto part = [&](const std::string& name) { return test::workbook_part(path, name); };
  auto xpath = [&](const std::string& xml, const std::string& expr) { return test::xpath_of(dir_.path(), xml, expr); };
  const std::string workbook = part("xl/workbook.xml");
  EXPECT_EQ(xpath(workbook, "count(//*[local-name()='sheet'])"), "1");
  EXPECT_EQ(xpath(workbook, "string(//*[local-name()='sheet']/@name)"), t.sheet);
  const std::string sheet = part("xl/worksheets/sheet1.xml");
  const std::string strings = part("xl/sharedStrings.xml");
  const auto& headers = *t.headers;
  // Turns the number of headers into the last column's letter: nine for products give I, six for
  // customers F. This works up to 26 columns.
  const std::string last_column(1, static_cast<char>('A' + headers.size() - 1));
  // Three rows: the header and the two examples.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dimension']/@ref)"), "A1:" + last_column + "3");
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='pane']/@topLeftCell)"), "A2");
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='row'][@r='1']/@ht)"), "24");
  // Every header column is 24 wide (libxlsxwriter adds the font's padding to the width).
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='col'][last()]/@max)"), std::to_string(headers.size()));
  // The padding is 5 pixels on characters of 7: (24 * 7 + 5) / 7 = 24.714..., cut to a whole
  // number of 256ths, gives 24.7109375.
  EXPECT_EQ(xpath(sheet, "count(//*[local-name()='col'][@width!='24.7109375'])"), "0");
  // The count above would also be 0 if no column had a width, so one width is read directly.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='col'][1]/@width)"), "24.7109375");
  // Unlike the invoice sheet, these have no filter and no drop-down lists.
  EXPECT_EQ(xpath(sheet, "count(//*[local-name()='autoFilter'] | //*[local-name()='dataValidation'])"), "0");
  // Every cell is text: the prices and quantities too.
  EXPECT_EQ(xpath(sheet, "count(//*[local-name()='c'][not(@t='s')])"), "0");
  // A text cell holds only an index into the shared strings. That index starts at 0 and XPath
  // positions at 1, hence the added 1: index 0 is the first entry.
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string index = xpath(sheet, "string(//*[local-name()='row'][@r='1']/*[local-name()='c'][" +
                                               std::to_string(i + 1) + "]/*[local-name()='v'])");
    EXPECT_EQ(xpath(strings, "string(//*[local-name()='si'][" + std::to_string(std::stoi(index) + 1) + "])"),
              headers[i]);
  }
  const std::string styles = part("xl/styles.xml");
  // The style number of a cell is a position in cellXfs, again from 0. The format found there
  // points in turn to its fill and its font, and the checks below follow that chain.
  const std::string header_style = xpath(sheet, "string(//*[local-name()='c'][@r='A1']/@s)");
  const std::string xf =
      "//*[local-name()='cellXfs']/*[local-name()='xf'][" + std::to_string(std::stoi(header_style) + 1) + "]";
  EXPECT_EQ(xpath(styles, "string(" + xf + "/*[local-name()='alignment']/@horizontal)"), "center");
  EXPECT_EQ(xpath(styles, "string(" + xf + "/*[local-name()='alignment']/@vertical)"), "center");
  EXPECT_EQ(xpath(styles, "string(" + xf + "/*[local-name()='alignment']/@wrapText)"), "1");
  // fillId counts from 0 as well, so the position in the path is one higher.
  const int fill = std::stoi(xpath(styles, "string(" + xf + "/@fillId)"));
  EXPECT_EQ(xpath(styles,
                  "string(//*[local-name()='fill'][" + std::to_string(fill + 1) + "]//*[local-name()='fgColor']/@rgb)"),
            "FF1F4E78");
  const int font = std::stoi(xpath(styles, "string(" + xf + "/@fontId)"));
  const std::string font_path = "//*[local-name()='font'][" + std::to_string(font + 1) + "]";
  // Bold has no value to compare: the presence of the element is what sets it.
  EXPECT_EQ(xpath(styles, "count(" + font_path + "/*[local-name()='b'])"), "1");
  EXPECT_EQ(xpath(styles, "string(" + font_path + "/*[local-name()='color']/@rgb)"), "FFFFFFFF");
}

// The kind becomes the end of each test's name, such as "products", so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, SimpleTemplates, ::testing::ValuesIn(kTemplates),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(MasterData, BothCsvTemplatesGoIntoOneFolder) {
  // Neither folder exists yet. This call creates the missing folders, whereas the writers of a
  // single template refuse them.
  const auto folder = (dir_ / "a/b").string();
  EXPECT_EQ(MasterTemplates::create_templates(folder), CheckedText(folder));
  EXPECT_EQ(test::read_file(dir_ / "a/b/products_template.csv"), kTemplates[0].csv_text);
  EXPECT_EQ(test::read_file(dir_ / "a/b/customers_template.csv"), kTemplates[1].csv_text);
  EXPECT_EQ(MasterTemplates::create_templates(folder), CheckedText(folder));  // overwritten

  // A regular file stands where a folder is needed, so "file/sub" cannot be created.
  test::write_text_file(dir_ / "file", "x");
  const CheckedText refused = MasterTemplates::create_templates((dir_ / "file/sub").string());
  EXPECT_FALSE(refused.ok());
  // A folder that cannot be created has a message of its own; the bare path is kept for the failed
  // write below.
  EXPECT_NE(refused.message(), (dir_ / "file/sub").string());
  // A folder that exists but where the products file cannot be written.
  std::filesystem::create_directories(dir_ / "c/products_template.csv");
  // The folder is there, but a directory occupies the name of the products file, so the write
  // fails. The refusal names the folder and not the file.
  EXPECT_EQ(MasterTemplates::create_templates((dir_ / "c").string()),
            (CheckedText{ImportRefusal::write_failed, (dir_ / "c").string()}));
}

}  // namespace
}  // namespace nubelia::imports
