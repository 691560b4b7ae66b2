// Customers and the product catalogue on a real database file.
#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>

#include "storage_fixture.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Helpers for customers, products and bank accounts: direct SQL reaches states that the stores'
// own calls do not produce here, such as NULL columns and backdated stamps.
class StorageParties : public StorageTest {
 protected:
  // Table and column names are joined into the SQL because only values can be bound. A missing row
  // gives a marker text, so a comparison fails visibly instead of reading a column that is not
  // there.
  Json updated_at(const std::string& table, const std::string& key, const std::string& value) {
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT updated_at FROM " + table + " WHERE " + key + " = ?");
    q.bind(1, value);
    return q.executeStep() ? storage_detail::column_value(q.getColumn(0)) : Json("<no row>");
  }
  void exec(const std::string& sql) {
    auto db = store.database().connect();
    db.exec(sql);
  }
  // Works for any row type with a name and keeps the order of the rows, so comparing the result
  // checks sorting as well as content.
  template <class Row>
  std::vector<std::string> names(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }
};

}  // namespace

TEST_F(StorageParties, CustomerSaveIsAnUpsertByNifThatRewritesEveryField) {
  const auto id = store.customers().save_customer("B1", "Uno", "Calle 1", "a@b.es", "600", "nota");
  // Both stamps are moved to the past so that the next save shows clearly: updated_at must change
  // even if the two saves fall within the same second, while created_at must survive, which a
  // delete followed by an insert would not give.
  exec("UPDATE customers SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  // Email, phone and notes are left out here and must come back empty; a save replaces the whole
  // record and does not merge with the old one.
  EXPECT_EQ(store.customers().save_customer("B1", "Uno bis", "Calle 2"), id);
  EXPECT_EQ(*store.customers().get_customer("B1"),
            (Customer{.id = id, .nif = "B1", .name = "Uno bis", .address = "Calle 2"}));
  EXPECT_NE(updated_at("customers", "nif", "B1"), "2020-01-01 00:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE created_at = '2020-01-01 00:00:00'"), 1);
}

// The NIF is neither trimmed nor folded to one case, so b1, B1 and B1 with a leading blank are
// three customers.
TEST_F(StorageParties, CustomerNifsAreExactAndNullColumnsReadEmpty) {
  store.customers().save_customer("b1", "lower");
  store.customers().save_customer("B1", "upper");
  store.customers().save_customer(" B1", "blank");
  EXPECT_EQ(store.customers().get_all_customers().size(), 3u);
  // Written by direct SQL to get real NULLs into the optional columns, which then read as empty
  // strings.
  exec("INSERT INTO customers (nif, name, address, email, phone, notes) VALUES ('N', 'n', NULL, NULL, NULL, NULL)");
  auto n = *store.customers().get_customer("N");
  EXPECT_EQ(n.address, "");
  EXPECT_EQ(n.notes, "");
  EXPECT_FALSE(store.customers().get_customer("Z"));
}

// An empty NIF is a key that many unrelated people could share, so the upsert is limited for it:
// another name is refused and leaves the stored row as it was, while the same name updates that
// row and keeps its id.
TEST_F(StorageParties, ASecondCustomerWithoutNifDoesNotReplaceTheFirst) {
  const auto id = store.customers().save_customer("", "Ana", "Calle 1");
  EXPECT_THROW(store.customers().save_customer("", "Luis"), InvalidValueError);
  EXPECT_EQ(store.customers().get_customer("")->name, "Ana");
  EXPECT_EQ(store.customers().get_customer("")->address, "Calle 1");
  // The same customer can still be edited.
  EXPECT_EQ(store.customers().save_customer("", "Ana", "Calle 2"), id);
  EXPECT_EQ(store.customers().get_customer("")->address, "Calle 2");
}

TEST_F(StorageParties, CustomerListingAndNameLookupCompareExactly) {
  EXPECT_TRUE(store.customers().get_all_customers().empty());
  store.customers().save_customer("1", "ana");
  store.customers().save_customer("2", "Zoe");
  store.customers().save_customer("3", "Ana López");
  // Sorting goes by bytes, where capitals come before small letters: Ana López, then Zoe, then
  // ana.
  EXPECT_EQ(names(store.customers().get_all_customers()), (std::vector<std::string>{"Ana López", "Zoe", "ana"}));
  EXPECT_EQ(store.customers().get_customer_by_name("ana")->nif, "1");
  // The lookup wants the whole name in the same case: Ana matches neither ana nor the longer Ana
  // López.
  EXPECT_FALSE(store.customers().get_customer_by_name("Ana"));
  EXPECT_FALSE(store.customers().get_customer_by_name("ANA"));
}

TEST_F(StorageParties, CustomerDeleteAndInvoiceStats) {
  store.customers().save_customer("B1", "Uno");
  EXPECT_TRUE(store.customers().delete_customer("B1"));
  // A second delete finds no row and reports false rather than throwing.
  EXPECT_FALSE(store.customers().delete_customer("B1"));
  using Stats = CustomerStore::InvoiceStats;
  EXPECT_EQ(store.customers().get_customer_invoice_stats("B1"), (Stats{.invoice_count = 0, .total_amount = 0.0}));
  // The figures come from invoices by recipient, whoever issued them, and need no customer row: B1
  // was deleted above.
  insert_row({{"recipient_nif", "B1"}, {"issuer_nif", "X"}, {"total_amount", 10.5}, {"hash_value", fake_hash("1")}});
  // A NULL total counts as an invoice but adds nothing to the sum, hence 2 invoices and 10.5.
  insert_row({{"recipient_nif", "B1"}, {"issuer_nif", "Y"}, {"total_amount", nullptr}, {"hash_value", fake_hash("2")}});
  EXPECT_EQ(store.customers().get_customer_invoice_stats("B1"), (Stats{.invoice_count = 2, .total_amount = 10.5}));
}

TEST_F(StorageParties, CustomerWithoutNameFailsAndStoresNothing) {
  auto db = store.database().connect();
  // Plain SQL is used so that the table's own constraint is what refuses the missing name.
  EXPECT_THROW(db.exec("INSERT INTO customers (nif, name) VALUES ('B1', NULL)"), SQLite::Exception);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 0);
}

// ---- products ----------------------------------------------------------------------------

TEST_F(StorageParties, ProductSaveIsAnUpsertByCodeThatResetsOmittedFields) {
  const auto id = store.products().save_product({.code = "P1",
                                                 .name = "Tornillo",
                                                 .price = 1.5,
                                                 .vat_rate = 10.0,
                                                 .notes = "n",
                                                 .stock_enabled = 1,
                                                 .stock_quantity = 5,
                                                 .low_stock_threshold = 2});
  exec("UPDATE products SET updated_at = '2020-01-01 00:00:00'");
  // The id stays, so rows that refer to the product would still find it. Omitted fields go back to
  // their defaults and not to the earlier values: the rate from 10.0 to 21, the stock figures to 0
  // and the notes to empty.
  EXPECT_EQ(store.products().save_product({.code = "P1", .name = "Tuerca", .price = 2.25}), id);
  // A whole rate comes back as the integer SQLite keeps it as.
  EXPECT_EQ(*store.products().get_product("P1"), (Product{.id = id,
                                                          .code = "P1",
                                                          .name = "Tuerca",
                                                          .price = 2.25,
                                                          .vat_rate = std::int64_t{21},
                                                          .notes = "",
                                                          .stock_enabled = 0,
                                                          .stock_quantity = 0,
                                                          .low_stock_threshold = 0}));
  EXPECT_NE(updated_at("products", "code", "P1"), "2020-01-01 00:00:00");
}

TEST_F(StorageParties, StockValuesAreWholeNumbers) {
  // Fractions are cut towards zero, not rounded or floored: 2.9 gives 2 and -2.5 gives -2. Null
  // and false both count as 0, and true as 1.
  const std::pair<Json, std::int64_t> cases[] = {{nullptr, 0}, {false, 0}, {true, 1}, {0, 0},
                                                 {2.9, 2},     {-2.5, -2}, {7, 7}};
  for (const auto& [given, stored] : cases) EXPECT_EQ(storage_detail::stock_value(given), stored) << given;
  // Text is refused even when it spells a number.
  EXPECT_THROW(storage_detail::stock_value("3"), InvalidValueError);
  EXPECT_THROW(storage_detail::stock_value(Json::array()), InvalidValueError);
}

TEST_F(StorageParties, ProductNullColumnsReadAsDefaultsAndNullPriceFails) {
  exec(
      "INSERT INTO products (code, name, price, vat_rate, notes, stock_enabled, stock_quantity, low_stock_threshold) "
      "VALUES ('P', 'p', 3, NULL, NULL, NULL, NULL, NULL)");
  auto p = *store.products().get_product("P");
  // The figure keeps the kind of number SQLite returns, so 3 compares equal to an integer and not
  // to a double.
  EXPECT_EQ(p.price, StoredFigure(std::int64_t{3}));
  // A NULL rate stays recognisable as no rate; it becomes neither 0 nor the default 21.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.vat_rate));
  EXPECT_EQ(p.notes, "");
  EXPECT_EQ(p.stock_quantity, 0);
  // The missing price makes the save fail as a whole, and the lookup below finds no trace of Q.
  EXPECT_THROW(store.products().save_product({.code = "Q", .name = "q", .price = std::nullopt}), StoreError);
  EXPECT_FALSE(store.products().get_product("Q"));
}

TEST_F(StorageParties, ProductLookupsListingAndSearch) {
  EXPECT_TRUE(store.products().get_all_products().empty());
  store.products().save_product({.code = "AB-1", .name = "tornillo", .price = 1.0});
  store.products().save_product({.code = "X", .name = "Zapata", .price = 1.0});
  store.products().save_product({.code = "Y", .name = "Ábaco", .price = 1.0});
  // Names may repeat, since only the code identifies a product.
  store.products().save_product({.code = "Z", .name = "tornillo", .price = 9.0});

  // The oldest of the two of that name.
  EXPECT_EQ(store.products().get_product_by_name("tornillo")->code, "AB-1");
  EXPECT_FALSE(store.products().get_product_by_name("Tornillo"));

  // Bytewise order again: Z comes before t, and Á comes last because its UTF-8 bytes lie above all
  // ASCII letters.
  EXPECT_EQ(names(store.products().get_all_products()),
            (std::vector<std::string>{"Zapata", "tornillo", "tornillo", "Ábaco"}));
  // Search looks for a fragment in name or code and ignores case for ASCII letters only, unlike
  // the exact lookup by name.
  EXPECT_EQ(names(store.products().search_products("TOR")), (std::vector<std::string>{"tornillo", "tornillo"}));
  EXPECT_EQ(names(store.products().search_products("ab")), (std::vector<std::string>{"tornillo"}));  // by its code AB-1
  EXPECT_EQ(names(store.products().search_products("á")).size(), 0u);  // accented letters match case exactly
  EXPECT_EQ(names(store.products().search_products("Á")), (std::vector<std::string>{"Ábaco"}));
  // An empty search text matches all four products.
  EXPECT_EQ(store.products().search_products("").size(), 4u);
  // The underscore acts as a one-character wildcard, so Z_p finds the Zap in Zapata.
  EXPECT_EQ(names(store.products().search_products("Z_p")), (std::vector<std::string>{"Zapata"}));
}

TEST_F(StorageParties, ProductDelete) {
  store.products().save_product({.code = "P", .name = "p", .price = 1.0});
  EXPECT_FALSE(store.products().delete_product("Q"));
  EXPECT_TRUE(store.products().delete_product("P"));
  EXPECT_FALSE(store.products().get_product("P"));
}

// ---- saved bank accounts -------------------------------------------------------------------

TEST_F(StorageParties, BankAccountSaveUpdatesThePairAndKeepsItsRow) {
  EXPECT_TRUE(store.bank_accounts().get_all_bank_accounts().empty());
  // The pair that identifies an account is IBAN and issuer NIF; the saves below change one part at
  // a time to show it.
  const auto id = store.bank_accounts().save_bank_account("Main", "Banco", "ES00 1234", "BICX", "B1", "Uno");
  // Done while the table holds a single row, so the old date later marks that row alone.
  exec("UPDATE saved_bank_accounts SET created_at = '2020-01-01 00:00:00'");
  EXPECT_EQ(store.bank_accounts().save_bank_account("Nueva", "", "ES00 1234", "", "B1", "Uno bis"), id);
  EXPECT_NE(store.bank_accounts().save_bank_account("Main", "Banco", "ES00 1234", "", "B2"), id);
  // The IBAN is compared as written: without its blank it is a different account.
  EXPECT_NE(store.bank_accounts().save_bank_account("Main", "Banco", "ES001234", "", "B1"), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_bank_accounts"), 3);
  // All the new values, the emptied ones included, sit in the old row beside its old creation
  // date, which shows an update in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_bank_accounts WHERE id = " + std::to_string(id) +
                  " AND label = 'Nueva' AND bank_name = '' AND swift = '' AND issuer_name = 'Uno bis' "
                  "AND created_at = '2020-01-01 00:00:00'"),
            1);
}

TEST_F(StorageParties, BankAccountsListByIssuerThenLabelAndDelete) {
  store.bank_accounts().save_bank_account("b-lower", "", "I1", "", "A");
  store.bank_accounts().save_bank_account("C-upper", "", "I2", "", "A");
  store.bank_accounts().save_bank_account("a", "", "I3", "", "B");
  // Without an issuer the NIF is empty and sorts ahead of A.
  store.bank_accounts().save_bank_account("z", "", "I4");
  // Direct SQL leaves issuer_name NULL, which must read as an empty string.
  exec("INSERT INTO saved_bank_accounts (label, iban, issuer_nif, issuer_name) VALUES ('n', 'I5', 'C', NULL)");
  std::vector<std::string> labels;
  for (const auto& r : store.bank_accounts().get_all_bank_accounts()) labels.push_back(r.label.value_or("<null>"));
  // Issuer first, then label by bytes: within A, C-upper precedes b-lower because capitals sort
  // lower.
  EXPECT_EQ(labels, (std::vector<std::string>{"z", "C-upper", "b-lower", "a", "n"}));
  EXPECT_EQ(store.bank_accounts().get_all_bank_accounts().back().issuer_name, "");

  const auto id = store.bank_accounts().get_all_bank_accounts().front().id;
  EXPECT_TRUE(store.bank_accounts().delete_bank_account(id));
  EXPECT_FALSE(store.bank_accounts().delete_bank_account(id));
  EXPECT_FALSE(store.bank_accounts().delete_bank_account(9999));
}
