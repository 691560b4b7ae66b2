// Batch-invoice rows: each check and its message, dates, grouping by reference, the
// agreement of invoice-level columns, amounts, and whole invoices refused for one bad row.
#include <gtest/gtest.h>

#include "services/imports/import_layouts.h"
#include "services/imports/imports_test_support.h"
#include "services/imports/invoice_rows.h"
#include "utils/timezone.h"

namespace nubelia::imports {
namespace {

// Pins down BatchInvoiceRows at three levels: the checks on one row, the building of one invoice
// from its rows, and the reading of a whole CSV file. The first two levels start from a row that
// passes the checks and change just the columns a case is about. Builder tests pass today's date
// as an argument, 2025-03-05, which the default issue date matches so that no notice appears. File
// tests write a real CSV, and the grouping test sets the clock instead. Most messages are compared
// in full, so their wording and order count as behaviour.
TabularRow good_row(const std::map<std::string, std::string>& changes = {}) {
  TabularRow row;
  // Columns a test does not set are present but blank, so optional fields go through the
  // empty-value path rather than the missing-key one.
  for (const auto& key : ImportLayouts::kInvoicesHeaders) row[key] = "";
  row["invoice_ref"] = "INV001";
  row["recipient_nif"] = "12345678Z";
  row["recipient_name"] = "Cliente S.L.";
  row["issue_date"] = "05/03/2025";
  row["item_description"] = "Servicio";
  row["quantity"] = "2";
  row["unit_price"] = "10.00";
  // Applied last so that a case can override a default, or blank a required column by giving "".
  for (const auto& [k, v] : changes) row[k] = v;
  return row;
}

// The first failing check decides the message: with both recipient_name and quantity blank, only
// recipient_name is reported. Accepted spellings matter as much as refusals. A decimal comma works
// in numbers, and payment_type is read as an integer, so "+4" and "001" pass while "1.0" does not.
// Some messages quote the value after conversion: VAT "7" comes back as 7.0, "r1" as R1 and
// "Correo" as 'correo'.
TEST(InvoiceRowChecks, EveryMessageInOrder) {
  struct Case {
    std::map<std::string, std::string> changes;
    std::string message;  // empty: passes
  } cases[] = {
      {{}, ""},
      {{{"recipient_name", ""}, {"quantity", ""}}, "'recipient_name' is required"},
      {{{"invoice_ref", "  "}}, "'invoice_ref' is required"},
      {{{"issue_date", "5/3/2025"}}, ""},
      {{{"issue_date", "05-03-2025"}}, ""},
      {{{"issue_date", "2025-03-05"}}, ""},
      {{{"issue_date", "2025/03/05"}},
       "Invalid issue_date format: 2025/03/05. Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"},
      {{{"issue_date", "05.03.2025"}},
       "Invalid issue_date format: 05.03.2025. Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"},
      {{{"issue_date", "31/02/2025"}},
       "Invalid issue_date format: 31/02/2025. Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"},
      {{{"issue_date", "5/3/25"}}, "Invalid issue_date format: 5/3/25. Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"},
      {{{"due_date", "30/02/2025"}}, "Invalid due_date format: 30/02/2025"},
      {{{"quantity", "2,0"}}, ""},
      {{{"quantity", "0"}}, "Quantity must be greater than 0"},
      {{{"quantity", "-3"}}, "Quantity must be greater than 0"},
      {{{"quantity", "0,4"}}, ""},
      {{{"quantity", "1.5"}}, ""},
      {{{"quantity", "dos"}}, "Invalid quantity: dos"},
      {{{"unit_price", "-1"}}, "Unit price cannot be negative"},
      {{{"unit_price", "gratis"}}, "Invalid unit_price: gratis"},
      {{{"vat_rate", "21%"}}, ""},
      {{{"vat_rate", "4"}}, ""},
      {{{"vat_rate", "7"}}, "Invalid VAT rate: 7.0. Must be 0, 4, 10, or 21"},
      {{{"vat_rate", "12,5"}}, "Invalid VAT rate: 12.5. Must be 0, 4, 10, or 21"},
      {{{"vat_rate", "IVA"}}, "Invalid vat_rate: IVA"},
      {{{"invoice_type", "f2"}}, ""},
      {{{"invoice_type", "F1 - Factura completa"}}, ""},
      {{{"invoice_type", "r1"}}, "Invalid invoice_type: R1. Must be F1, F2, or F3"},
      {{{"payment_type", "1"}}, ""},
      {{{"payment_type", "01 - Efectivo"}}, ""},
      {{{"payment_type", "05"}}, ""},
      {{{"payment_type", "+4"}}, ""},
      {{{"payment_type", "6"}}, "Invalid payment_type: 6. Must be 01-05"},
      {{{"payment_type", "00"}}, "Invalid payment_type: 00. Must be 01-05"},
      {{{"payment_type", "-1"}}, "Invalid payment_type: -1. Must be 01-05"},
      {{{"payment_type", "001"}}, ""},
      {{{"payment_type", "Efectivo"}}, "Invalid payment_type: Efectivo. Must be 01-05"},
      {{{"payment_type", "1.0"}}, "Invalid payment_type: 1.0. Must be 01-05"},
      {{{"recipient_nif", "12345678A"}}, "Invalid recipient_nif '12345678A': Invalid NIF checksum. Expected letter: Z"},
      {{{"shipping_channel", "Public"}}, ""},
      {{{"shipping_channel", "Correo"}},
       "Invalid shipping_channel 'correo'. Must be one of ('private', 'public') or empty."},
      {{{"recipient_type", "Empresa"}},
       "Invalid recipient_type 'empresa'. Must be one of ('company', 'individual') or empty."},
      {{{"clave_regimen", "7"}}, ""},
      {{{"clave_regimen", "07 - Criterio de caja"}}, ""},
      {{{"clave_regimen", "21"}}, "Invalid clave_regimen '21'. Must be 01..20."},
      {{{"clave_regimen", "caja"}}, "Invalid clave_regimen 'caja'. Must be a 2-digit code 01..20."},
      {{{"recipient_email", "cliente.es"}}, "Invalid recipient_email 'cliente.es': missing '@'"},
  };
  for (const auto& c : cases) {
    // The text expected here has no row prefix; in the file tests the same messages arrive behind
    // "Row 3: " and the like.
    const Check checked = BatchInvoiceRows::validate_invoice_row(good_row(c.changes), 2);
    EXPECT_EQ(checked.ok(), c.message.empty()) << c.message;
    EXPECT_EQ(checked.message(), c.message);
  }
}

// The two rows spell the same codes differently, "f2" against "F2 - Factura simplificada" and "7"
// against "7 - Criterio de caja", and must still count as agreeing. Item columns, the VAT rate
// among them, differ freely between rows.
TEST(InvoiceBuilder, MappingCodesDatesAndAmounts) {
  std::vector<std::string> errors;
  const auto invoice =
      BatchInvoiceRows::build_invoice_from_rows("INV001",
                                                {good_row({{"issue_date", "2025-03-05"},
                                                           {"payment_type", "01 - Efectivo"},
                                                           {"invoice_type", "f2"},
                                                           {"shipping_channel", "Public"},
                                                           {"clave_regimen", "7"},
                                                           {"quantity", "3"},
                                                           {"vat_rate", "21"}}),
                                                 good_row({{"issue_date", "2025-03-05"},
                                                           {"payment_type", "01"},
                                                           {"invoice_type", "F2 - Factura simplificada"},
                                                           {"shipping_channel", "public"},
                                                           {"clave_regimen", "7 - Criterio de caja"},
                                                           {"item_description", "Envío"},
                                                           {"quantity", "1"},
                                                           {"unit_price", "5"},
                                                           {"vat_rate", "10"}})},
                                                errors, "2025-03-05");
  EXPECT_TRUE(errors.empty());
  // Fatal on purpose: the reads by key below need an object, and a refused invoice is null.
  ASSERT_TRUE(invoice.is_object());
  std::vector<std::string> keys;
  for (auto it = invoice.begin(); it != invoice.end(); ++it) keys.push_back(it.key());
  // Compared as a sequence, so the order of the keys is fixed too, and columns left blank in the
  // rows, such as recipient_address, still get their key.
  EXPECT_EQ(keys, (std::vector<std::string>{"invoice_ref", "recipient_nif", "recipient_name", "recipient_address",
                                            "recipient_email", "issue_date", "due_date", "invoice_type", "payment_type",
                                            "shipping_channel", "recipient_type", "clave_regimen", "items", "subtotal",
                                            "total_vat", "total"}));
  EXPECT_EQ(invoice["issue_date"], "2025-03-05T00:00:00");
  // A blank due date becomes null, whereas a blank recipient_type further down stays an empty
  // string.
  EXPECT_TRUE(invoice["due_date"].is_null());
  EXPECT_EQ(invoice["invoice_type"], "F2");
  EXPECT_EQ(invoice["payment_type"], "01");
  EXPECT_EQ(invoice["shipping_channel"], "public");
  EXPECT_EQ(invoice["recipient_type"], "");
  EXPECT_EQ(invoice["clave_regimen"], "07");
  // The whole object is compared, so a further key in an item would fail here.
  EXPECT_EQ(invoice["items"][1],
            (Json{{"description", "Envío"}, {"quantity", 1}, {"unit_price", 5.0}, {"vat_rate", 10.0}}));
  // Lines are 3 x 10.00 = 30.00 at 21% and 1 x 5.00 = 5.00 at 10%. That makes a subtotal of 35.00,
  // VAT of 6.30 + 0.50 = 6.80 and a total of 41.80.
  EXPECT_EQ(invoice["subtotal"], 35.0);
  EXPECT_EQ(invoice["total_vat"], 6.8);
  EXPECT_EQ(invoice["total"], 41.8);

  // Rounded once: 1.044 at 10 gives 1.04 + 0.10 but a total of 1.15.
  const auto odd = BatchInvoiceRows::build_invoice_from_rows(
      "R", {good_row({{"quantity", "1"}, {"unit_price", "1.044"}, {"vat_rate", "10"}, {"issue_date", "2025-03-05"}})},
      errors, "2025-03-05");
  EXPECT_EQ(odd["subtotal"], 1.04);
  EXPECT_EQ(odd["total_vat"], 0.1);
  // The total comes from the unrounded sum, 1.044 + 0.1044 = 1.1484, hence 1.15. Adding the two
  // rounded figures would give 1.14, so subtotal plus VAT may differ from the total by a cent.
  EXPECT_EQ(odd["total"], 1.15);
  // Empty codes take their defaults; an empty VAT rate is 21.
  const auto plain = BatchInvoiceRows::build_invoice_from_rows("P", {good_row()}, errors, "2025-03-05");
  EXPECT_EQ(plain["invoice_type"], "F1");
  EXPECT_EQ(plain["payment_type"], "01");
  // Unlike the two codes above, this one has no default and stays blank.
  EXPECT_EQ(plain["clave_regimen"], "");
  EXPECT_EQ(plain["items"][0]["vat_rate"], 21.0);
  // Both builds above append to the same list, so one check covers them.
  EXPECT_TRUE(errors.empty());
  // With no rows there is nothing to take the invoice columns from, and the result is null.
  EXPECT_TRUE(BatchInvoiceRows::build_invoice_from_rows("E", {}, errors, "2025-03-05").is_null());
}

// Agreement is judged on the text of a value, not its meaning. A description after the code is
// dropped, so "01 - Efectivo" matches "01", but "1" and "01" disagree although each is valid
// alone, as do 05/03/2025 and 5/3/2025. Letter case counts in names, and a blank disagrees with a
// filled cell. When name and date both differ, only the name is reported.
TEST(InvoiceBuilder, DisagreementsRefuseTheInvoiceNamingTheFirstColumn) {
  struct Case {
    std::map<std::string, std::string> first, second;
    const char* column;  // nullptr: they agree
  } cases[] = {
      {{{"payment_type", "01 - Efectivo"}}, {{"payment_type", "01"}}, nullptr},
      {{{"payment_type", "1"}}, {{"payment_type", "01"}}, "payment_type"},
      {{{"invoice_type", "f2"}}, {{"invoice_type", "F2 - Factura simplificada"}}, nullptr},
      {{{"recipient_name", "ACME"}}, {{"recipient_name", "Acme"}}, "recipient_name"},
      {{{"issue_date", "05/03/2025"}}, {{"issue_date", "5/3/2025"}}, "issue_date"},
      {{{"recipient_name", "A"}, {"issue_date", "06/03/2025"}}, {{"recipient_name", "B"}}, "recipient_name"},
      {{{"recipient_email", ""}}, {{"recipient_email", "a@b.es"}}, "recipient_email"},
      {{{"item_description", "uno"}, {"quantity", "1"}}, {{"item_description", "dos"}, {"quantity", "4"}}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    const auto invoice = BatchInvoiceRows::build_invoice_from_rows("INV9", {good_row(c.first), good_row(c.second)},
                                                                   errors, "2025-03-05");
    if (c.column) {
      EXPECT_TRUE(invoice.is_null());
      // The whole list is compared: the case dated 06/03/2025 gets its refusal alone, without a
      // notice about moving the date to today.
      EXPECT_EQ(errors, std::vector<std::string>{"Invoice INV9: Inconsistent '" + std::string(c.column) +
                                                 "' values across rows"});
    } else {
      EXPECT_TRUE(invoice.is_object());
      EXPECT_TRUE(errors.empty());
    }
  }
}

// A day early and a day late are treated alike. The invoice is still built although the error list
// is not empty, so callers must look at the returned invoice, not at the list, to tell a notice
// from a refusal.
TEST(InvoiceBuilder, AnIssueDateOtherThanTodayMovesToTodayWithANotice) {
  for (const char* given : {"04/03/2025", "06/03/2025"}) {
    std::vector<std::string> errors;
    const auto invoice = BatchInvoiceRows::build_invoice_from_rows(
        "INV1", {good_row({{"issue_date", given}, {"due_date", "01/01/2025"}})}, errors, "2025-03-05");
    EXPECT_EQ(invoice["issue_date"], "2025-03-05T00:00:00");
    // The due date now falls before the issue date, and this is accepted.
    EXPECT_EQ(invoice["due_date"], "2025-01-01T00:00:00");  // not moved
    // The notice quotes the given date as typed and writes today as DD/MM/YYYY, though it was
    // passed in as 2025-03-05.
    EXPECT_EQ(errors, std::vector<std::string>{"Invoice INV1: Issue date " + std::string(given) +
                                               " changed to today (05/03/2025) - AEAT requires today's date"});
  }
}

class ParseInvoices : public ::testing::Test {
 protected:
  // The header is row 1, so the first line of `body` is row 2 in messages. Each call overwrites
  // the same batch.csv, so parse one file before writing the next.
  std::string file(const std::string& body) {
    return test::write_text_file(dir_ / "batch.csv",
                                 "invoice_ref,recipient_nif,recipient_name,issue_date,"
                                 "item_description,quantity,unit_price\n" +
                                     body);
  }
  // The clock lives outside the fixture; without this, the fixed time set by one test would carry
  // over into later ones.
  void TearDown() override { set_clock_for_tests({}); }
  test::TempDir dir_;
};

// References are trimmed but keep their case: " INV001" joins INV001, while "inv001" is an invoice
// of its own. Five rows thus give three invoices, in order of first appearance, the first with
// three items.
TEST_F(ParseInvoices, GroupsByReferenceAndRefusesAWholeInvoiceForOneBadRow) {
  // 23:30 UTC on 4 March is already 5 March in Madrid: that is "today" for the notice.
  set_clock_for_tests(
      [] { return SysTime{date::sys_days{date::year{2025} / 3 / 4}} + std::chrono::minutes(23 * 60 + 30); });
  const std::string row = ",12345678Z,Cliente,05/03/2025,Servicio,1,10\n";
  auto [invoices, errors] = BatchInvoiceRows::parse_invoices_csv(
      file("INV001" + row + "INV001" + row + "INV002" + row + " INV001" + row + "inv001" + row));
  ASSERT_EQ(invoices.size(), 3u);
  EXPECT_EQ(invoices[0]["invoice_ref"], "INV001");
  EXPECT_EQ(invoices[0]["items"].size(), 3u);
  EXPECT_EQ(invoices[1]["invoice_ref"], "INV002");
  EXPECT_EQ(invoices[2]["invoice_ref"], "inv001");
  // Also proves the time zone: with a UTC date, today would be 4 March and the rows dated
  // 05/03/2025 would bring notices.
  EXPECT_TRUE(errors.empty());

  // Rows 3 and 5 of INV001 are refused: INV001 is not issued with lines missing. The count
  // of refused rows leaves out the notices about whole invoices.
  int refused = -1;
  // The blank line before INV003 is skipped without an error of its own.
  std::tie(invoices, errors) = BatchInvoiceRows::parse_invoices_csv(
      file("INV001" + row + "INV001,12345678Z,Cliente,05/03/2025,Servicio,1,-5\nINV002" + row +
           "INV001,12345678Z,Cliente,05/03/2025,Servicio,0,10\n\nINV003,12345678Z,Cliente,04/03/2025,Otro,1,1\n"),
      &refused);
  // The counter started at -1, so the parser must have set it. INV001's valid row 2 is lost with
  // its invoice but is not counted as refused.
  EXPECT_EQ(refused, 2);
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0]["invoice_ref"], "INV002");
  EXPECT_EQ(invoices[1]["invoice_ref"], "INV003");
  EXPECT_EQ(invoices[1]["issue_date"], "2025-03-05T00:00:00");
  // Row messages come first, in file order, followed by the lines about whole invoices; the one
  // for INV001 gathers both of its refused rows.
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "Row 3: Unit price cannot be negative",
                "Row 5: Quantity must be greater than 0",
                "Invoice INV001: not created because rows 3, 5 were refused",
                "Invoice INV003: Issue date 04/03/2025 changed to today (05/03/2025) - AEAT requires today's date",
            }));
}

TEST_F(ParseInvoices, FileFailuresEndWithOneLineAndNoInvoice) {
  const std::string missing = (dir_ / "none.csv").string();
  auto [invoices, errors] = BatchInvoiceRows::parse_invoices_csv(missing);
  EXPECT_TRUE(invoices.empty());
  EXPECT_EQ(errors, std::vector<std::string>{"File not found: " + missing});

  // Row 2 fails a check, then row 3 opens a quote that never closes. The message already collected
  // is kept, the CSV error follows it, and no "not created" line is added for invoice X.
  std::tie(invoices, errors) = BatchInvoiceRows::parse_invoices_csv(
      file("X,12345678Z,Cliente,05/03/2025,Servicio,1,-1\nINV1,12345678Z,\"Cliente,05/03/2025\n"));
  EXPECT_TRUE(invoices.empty());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Row 2: Unit price cannot be negative");
  // rfind from position 0 tests only the start of the text, leaving the detail after the prefix
  // free.
  EXPECT_EQ(errors[1].rfind("CSV error: ", 0), 0u) << errors[1];

  // A directory exists but cannot be read as a file, so it gets the general "Error: " prefix
  // rather than "File not found".
  std::tie(invoices, errors) = BatchInvoiceRows::parse_invoices_csv(dir_.path().string());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error: ", 0), 0u) << errors[0];

  // A file with just the header is no failure: callers get no invoices and no message either.
  std::tie(invoices, errors) = BatchInvoiceRows::parse_invoices_csv(file(""));
  EXPECT_TRUE(invoices.empty());
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace nubelia::imports
