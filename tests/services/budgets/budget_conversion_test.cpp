// Budgets converted into invoices through the real issuing road: the stored invoices, their
// place in the issuer's chain, their totals, and the budget's links and status.
#include <gtest/gtest.h>

#include "services/budgets/budget_fixture.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Converts stored budgets into full, deposit and final invoices and reads the results back from
// the database. A test stores a budget, calls convert_to_invoice on it once or more, and compares
// the returned id, message and warnings with the invoice rows and with the budget's status and
// links. The order of calls matters: a final invoice needs an earlier deposit, and a converted
// budget refuses another conversion. Refusals are checked for leaving the number of invoices as it
// was, and issued invoices for continuing the hash chain.
struct Step {
  ConversionRequest request;
  const char* refusal;          // empty: an invoice is issued
  double subtotal, vat, total;  // of the issued invoice
  const char* status;           // of the budget afterwards
};

// One budget is stored for a case and its steps run on it in order, so a step meets the status and
// links left by the one before.
struct Case {
  const char* name;
  std::vector<InvoiceItem> items;
  double irpf_rate;
  std::vector<Step> steps;
  // Refused steps add nothing to this sum. A deposit and its final invoice must reach the VAT of
  // the whole budget: 63 + 147 = 210.
  double vat_of_all;  // VAT of the case's invoices together
};

// Both values may be given at once, and the percentage then decides: 30 with 500 yields a base of
// 300. To test an amount alone, pass std::nullopt first.
ConversionRequest initial(std::optional<double> pct, std::optional<double> amount = std::nullopt) {
  return {.mode = "initial", .deposit_pct = pct, .deposit_amount = amount};
}

const ConversionRequest kFull{.mode = "full"};
const ConversionRequest kFinal{.mode = "final"};

}  // namespace

TEST_F(BudgetTest, ConversionTable) {
  // The first budget comes to 1000 + 210 = 1210. The second has 100 at 21 % and 2 x 50 at 10 %, so
  // its VAT is 21 + 10 = 31 and half of it 15.5.
  const std::vector<InvoiceItem> thousand = {{"Reforma", 1, 1000.0, 21.0}};
  const std::vector<InvoiceItem> mixed = {{"Obra", 1, 100.0, 21.0}, {"Libros", 2, 50.0, 10.0}};
  // A deposit given as an amount includes VAT: 500 / 1.21 = 413.22, which leaves 86.78 of VAT.
  // IRPF is taken from the base, so half of 1000 at 15 % gives 500 + 105 - 75 = 530.
  const Case cases[] = {
      {"full", thousand, 0, {{kFull, "", 1000, 210, 1210, "converted"}}, 210},
      {"deposit 30 % and final",
       thousand,
       0,
       {{initial(30), "", 300, 63, 363, "initial_sent"}, {kFinal, "", 700, 147, 847, "final_sent"}},
       210},
      {"mixed rates, 50 % deposit and final",
       mixed,
       0,
       {{initial(50), "", 100, 15.5, 115.5, "initial_sent"}, {kFinal, "", 100, 15.5, 115.5, "final_sent"}},
       31},
      {"21 % and 10 %, half deposit and final",
       {{"Obra", 1, 300.0, 21.0}, {"Libros", 1, 100.0, 10.0}},
       0,
       {{initial(50), "", 200, 36.5, 236.5, "initial_sent"}, {kFinal, "", 200, 36.5, 236.5, "final_sent"}},
       73},
      {"deposit by amount", thousand, 0, {{initial(std::nullopt, 500), "", 413.22, 86.78, 500, "initial_sent"}}, 86.78},
      {"percentage wins over amount", thousand, 0, {{initial(30, 500), "", 300, 63, 363, "initial_sent"}}, 63},
      {"IRPF kept in the deposit", thousand, 15, {{initial(50), "", 500, 105, 530, "initial_sent"}}, 105},
      {"final without deposit",
       thousand,
       0,
       {{kFinal, "No initial invoice recorded; use mode='full' or create an initial invoice first", 0, 0, 0, "draft"}},
       0},
      {"deposit equal to the total",
       thousand,
       0,
       {{initial(100), "Deposit cannot be >= total; use 'full' instead", 0, 0, 0, "draft"}},
       0},
      {"no deposit given", thousand, 0, {{initial(-5), "Provide deposit_pct or deposit_amount", 0, 0, 0, "draft"}}, 0},
      {"second deposit",
       thousand,
       0,
       {{initial(10), "", 100, 21, 121, "initial_sent"},
        {initial(10), "Budget already has a deposit invoice", 0, 0, 0, "initial_sent"},
        {kFull, "Budget already has a deposit invoice", 0, 0, 0, "initial_sent"}},
       21},
      {"unknown mode", thousand, 0, {{{.mode = "partial"}, "Unknown mode: partial", 0, 0, 0, "draft"}}, 0},
  };
  const std::string series = "F1-" + std::to_string(madrid_year());
  // The hash and the counter live outside the loop because the invoices of all cases form one
  // chain. The first one expects an empty previous hash.
  std::string last_hash;
  int issued_count = 0, number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b = quote(c.items, std::to_string(++number));
    b.irpf_rate = c.irpf_rate;
    const std::int64_t id = stored(b);
    double vat_of_all = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.request.mode);
      const auto rows_before = count_rows();
      const BudgetConversion done = budgets->convert_to_invoice(id, step.request, issuing_system());
      // Checked before the outcomes part ways: a refused step must leave the status that the
      // previous step set, or "draft" if there was none.
      EXPECT_EQ(row(id)["status"], step.status);
      // An empty text means that the step must succeed. For a refusal the message only has to
      // contain the text, and the number of invoices must not change.
      if (*step.refusal) {
        EXPECT_FALSE(done.invoice_id);
        EXPECT_NE(done.message.find(step.refusal), std::string::npos) << done.message;
        EXPECT_EQ(count_rows(), rows_before);
        continue;
      }
      ASSERT_TRUE(done.invoice_id) << done.message;
      const std::int64_t invoice = *done.invoice_id;
      EXPECT_EQ(done.message, "");
      // The tolerance is far below a cent. It absorbs the error of binary doubles and would not
      // hide a wrong rounding.
      EXPECT_NEAR(amount(invoice, "subtotal"), step.subtotal, 1e-9);
      EXPECT_NEAR(amount(invoice, "total_vat"), step.vat, 1e-9);
      EXPECT_NEAR(amount(invoice, "total_amount"), step.total, 1e-9);
      vat_of_all += amount(invoice, "total_vat");
      // Numbered in the type's series of the year and chained like any other invoice.
      EXPECT_EQ(column(invoice, "invoice_series"), series);
      char expected_number[16];
      // The counter rises only for issued invoices, so a refused step that used up a number would
      // show as a gap. The first invoice is 000001.
      std::snprintf(expected_number, sizeof expected_number, "%06d", ++issued_count);
      EXPECT_EQ(column(invoice, "invoice_number"), expected_number);
      EXPECT_EQ(column(invoice, "previous_hash"), last_hash);
      EXPECT_EQ(column(invoice, "issuer_nif"), "B12345674");
      EXPECT_EQ(column(invoice, "recipient_nif"), "12345678Z");
      last_hash = column(invoice, "hash_value").get<std::string>();
      // Only a deposit fills the initial link; full and final conversions both write
      // final_invoice_id.
      EXPECT_EQ(row(id)[step.request.mode == "initial" ? "initial_invoice_id" : "final_invoice_id"], invoice);
    }
    EXPECT_NEAR(vat_of_all, c.vat_of_all, 1e-9);
  }
}

// A deposit invoice carries one line per VAT rate of the budget (no invented average rate,
// which AEAT refuses), the lines' bases adding up to the deposit's base to the cent; the
// final invoice deducts each of them at its own rate.
TEST_F(BudgetTest, DepositLinesKeepTheBudgetsRates) {
  // The operation type defaults to "S1", so that a row names it only where it differs.
  struct Line {
    double base, rate;
    const char* operation = "S1";
  };
  struct Case {
    const char* name;
    std::vector<InvoiceItem> items;
    ConversionRequest deposit;
    // The share is shown as a whole percentage even when the deposit was given as an amount: 100
    // of a total of 336.04 is 29.76 %, written as "30".
    const char* percent;              // as the deposit lines name it
    std::vector<Line> deposit_lines;  // also what the final invoice deducts, negated
  };
  // The operation type has to be carried along with the rate; a deposit line that kept only the 0
  // % would fall back to the default type.
  InvoiceItem exempt{"Formación", 1, 200.0, 0.0};
  exempt.operation_type = "E1";
  // Lines of equal rate are merged: (300 + 100) x 30 % = 120. In the case with three rates the
  // share of the base 301 is 89.57, but the parts rounded one by one are 29.76 + 29.76 + 30.06 =
  // 89.58, so the last line gives up a cent and becomes 30.05.
  const Case cases[] = {
      {"21 % and 10 %, half",
       {{"Obra", 1, 300.0, 21.0}, {"Libros", 1, 100.0, 10.0}},
       initial(50),
       "50",
       {{150.0, 21.0}, {50.0, 10.0}}},
      {"one rate over two lines",
       {{"Obra", 1, 300.0, 21.0}, {"Pintura", 2, 50.0, 21.0}},
       initial(30),
       "30",
       {{120.0, 21.0}}},
      {"cents shared so the lines add up",
       {{"A", 1, 100.0, 21.0}, {"B", 1, 100.0, 10.0}, {"C", 1, 101.0, 4.0}},
       initial(std::nullopt, 100),
       "30",
       {{29.76, 21.0}, {29.76, 10.0}, {30.05, 4.0}}},
      {"exempt line keeps its operation type",
       {{"Obra", 1, 200.0, 21.0}, exempt},
       initial(50),
       "50",
       {{100.0, 21.0}, {100.0, 0.0, "E1"}}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string budget_number = std::to_string(++number);
    const std::int64_t id = stored(quote(c.items, budget_number));
    const auto deposit = budgets->convert_to_invoice(id, c.deposit, issuing_system());
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    const auto final_invoice = budgets->convert_to_invoice(id, kFinal, issuing_system());
    ASSERT_TRUE(final_invoice.invoice_id) << final_invoice.message;

    // Both invoices are rebuilt from their stored documents, so the checks below see what was
    // written and not what the service held in memory.
    const Invoice first =
        Invoice::from_dict(store->invoices().get_invoice_by_id(*deposit.invoice_id)->row.written_document());
    const Invoice last =
        Invoice::from_dict(store->invoices().get_invoice_by_id(*final_invoice.invoice_id)->row.written_document());
    // The sizes are asserted first because the loop indexes both lists. A mismatch ends the test
    // instead of reading past the end.
    ASSERT_EQ(first.items.size(), c.deposit_lines.size());
    ASSERT_EQ(last.items.size(), c.items.size() + c.deposit_lines.size());
    double deposit_base = 0;
    for (size_t i = 0; i < c.deposit_lines.size(); ++i) {
      const Line& want = c.deposit_lines[i];
      const InvoiceItem& line = first.items[i];
      EXPECT_EQ(line.description, "Señal presupuesto " + budget_number + " (" + c.percent + "%)");
      EXPECT_NEAR(line.sum_no_vat(), want.base, 1e-9);
      EXPECT_EQ(line.vat_rate, want.rate);
      EXPECT_EQ(line.operation_type, want.operation);
      deposit_base += line.sum_no_vat();
      // The final invoice lists the budget's own lines first and the deductions after them, in the
      // order of the deposit lines, hence the offset.
      const InvoiceItem& deducted = last.items[c.items.size() + i];
      EXPECT_EQ(deducted.description, "Descuento señal (factura inicial)");
      EXPECT_NEAR(deducted.sum_no_vat(), -want.base, 1e-9);
      EXPECT_EQ(deducted.vat_rate, want.rate);
      EXPECT_EQ(deducted.operation_type, want.operation);
    }
    EXPECT_NEAR(deposit_base, amount(*deposit.invoice_id, "subtotal"), 1e-9);
    // Deposit and final invoice together charge the budget's base.
    EXPECT_NEAR(amount(*deposit.invoice_id, "subtotal") + amount(*final_invoice.invoice_id, "subtotal"),
                compute_figures(c.items, 0).subtotal.to_double(), 1e-9);
    EXPECT_EQ(first.description, "Pago inicial presupuesto " + budget_number);
    EXPECT_EQ(last.description, "Factura final presupuesto " + budget_number);
  }
  // Runs over the deposit and final invoices of all the cases, which were issued one after another
  // into the same store.
  EXPECT_TRUE(store->invoices().verify_hash_chain());
}

// A deposit is a share of the figures the customer was quoted, as the row keeps them (an
// older file may hold totals its lines no longer come to to the cent), not of the lines
// worked out again.
TEST_F(BudgetTest, TheDepositIsAShareOfTheStoredFigures) {
  const std::int64_t id = stored(quote({{"Reforma", 1, 1000.0, 21.0}}));
  // Written straight to the table so that the row and its lines disagree: the lines still come to
  // 1000 and 1210. Half of the stored figures is 400 + 84 = 484, whereas the lines would give 500
  // + 105 = 605.
  store->database().connect().exec("UPDATE budgets SET subtotal = 800, total_amount = 968 WHERE id = " +
                                   std::to_string(id));
  const auto deposit = budgets->convert_to_invoice(id, initial(50), issuing_system());
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  EXPECT_NEAR(amount(*deposit.invoice_id, "subtotal"), 400, 1e-9);
  EXPECT_NEAR(amount(*deposit.invoice_id, "total_vat"), 84, 1e-9);
  EXPECT_NEAR(amount(*deposit.invoice_id, "total_amount"), 484, 1e-9);
}

TEST_F(BudgetTest, UnreadableDepositInvoiceRefusesTheFinalInvoice) {
  const std::int64_t id = stored(quote({{"Reforma", 1, 1000.0, 21.0}}));
  const auto deposit = budgets->convert_to_invoice(id, initial(30), issuing_system());
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  // The budget keeps its link to the deleted invoice, so the final conversion knows there was a
  // deposit but cannot tell what to deduct.
  ASSERT_TRUE(store->invoices().delete_invoice_by_id(*deposit.invoice_id));

  // Counted after the deletion, so that the comparison below concerns the refused conversion
  // alone.
  const auto rows_before = count_rows();
  const auto refused = budgets->convert_to_invoice(id, kFinal, issuing_system());
  EXPECT_FALSE(refused.invoice_id);
  EXPECT_EQ(refused.message, "The deposit invoice (id " + std::to_string(*deposit.invoice_id) +
                                 ") cannot be read; the final invoice was not issued, so the deposit is not "
                                 "charged twice");
  EXPECT_EQ(count_rows(), rows_before);
  EXPECT_EQ(row(id)["status"], "initial_sent");
  EXPECT_TRUE(row(id)["final_invoice_id"].is_null());
}

TEST_F(BudgetTest, FailureAfterTheIssueIsAWarningAndARetryIssuesNothing) {
  const std::int64_t id = stored(quote({{"Reforma", 1, 1000.0, 21.0}}));
  renderer->errors = 1;  // the invoice PDF cannot be produced
  // The PDF comes after the invoice is stored, so its failure cannot undo the issue: the id is
  // returned, the message stays empty and the problem is reported as a warning.
  const auto done = budgets->convert_to_invoice(id, kFull, issuing_system());
  ASSERT_TRUE(done.invoice_id) << done.message;
  EXPECT_EQ(done.message, "");
  ASSERT_FALSE(done.warnings.empty());
  EXPECT_NE(done.warnings[0].find("was issued but its PDF could not be produced"), std::string::npos)
      << done.warnings[0];
  EXPECT_EQ(row(id)["status"], "converted");
  EXPECT_EQ(row(id)["final_invoice_id"], *done.invoice_id);

  // With the renderer working again, the refusal below can only come from the budget's status.
  renderer->errors = 0;
  const auto retry = budgets->convert_to_invoice(id, kFull, issuing_system());
  EXPECT_FALSE(retry.invoice_id);
  EXPECT_EQ(retry.message, "Budget already converted (status converted); it cannot be converted again");
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(BudgetTest, ABudgetThatCannotBeUpdatedStopsTheIssueAndARetryIssuesOnce) {
  const std::int64_t id = stored(quote({{"Reforma", 1, 1000.0, 21.0}}));
  // The budget's move is refused by the database: the invoice must not be stored without it.
  store->database().connect().exec(
      "CREATE TRIGGER refuse_budget_moves BEFORE UPDATE ON budgets BEGIN SELECT RAISE(ABORT, 'locked'); END");
  // The budget's update and the invoice's insert must stand or fall together. An invoice left
  // behind here would be issued a second time by the retry.
  const auto refused = budgets->convert_to_invoice(id, kFull, issuing_system());
  EXPECT_FALSE(refused.invoice_id);
  EXPECT_FALSE(refused.message.empty());
  EXPECT_EQ(count_rows(), 0);
  EXPECT_NE(row(id)["status"], "converted");
  EXPECT_TRUE(row(id)["final_invoice_id"].is_null());

  store->database().connect().exec("DROP TRIGGER refuse_budget_moves");
  const auto done = budgets->convert_to_invoice(id, kFull, issuing_system());
  ASSERT_TRUE(done.invoice_id) << done.message;
  EXPECT_EQ(row(id)["status"], "converted");
  EXPECT_EQ(row(id)["final_invoice_id"], *done.invoice_id);
  // Once the budget has moved, a further attempt issues nothing and the count stays at one.
  EXPECT_FALSE(budgets->convert_to_invoice(id, kFull, issuing_system()).invoice_id);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_TRUE(store->invoices().verify_hash_chain());
}

TEST_F(BudgetTest, IssuerGoesThroughTheInvoiceFormChecks) {
  struct Case {
    Json issuer_data;
    bool active;             // an active issuer exists
    const char* refusal;     // empty: issued
    const char* issuer_nif;  // of the issued invoice
  };
  // The given NIF is normalised before its check: "b-1234567 4" is stored as B12345674. Once a
  // name or a NIF is given, the missing one is not filled in from the active issuer. Data with
  // neither, such as an empty logo path alone, falls back to the active issuer, and without one
  // the conversion is refused.
  const Case cases[] = {
      {{{"name", "Otra S.L."}, {"nif", "b-1234567 4"}, {"address", "Calle 2"}}, true, "", "B12345674"},
      {{{"name", "Otra S.L."}, {"nif", "B1234"}},
       true,
       "Issuer NIF 'B1234' is not valid (checksum/format mismatch).",
       ""},
      {{{"nif", "B12345674"}}, true, "Issuer name is required", ""},
      {{{"name", "Otra S.L."}}, true, "Issuer NIF is required", ""},
      {nullptr, true, "", "B12345674"},  // the active issuer
      {{{"logo_path", ""}}, true, "", "B12345674"},
      {nullptr, false, "No issuer for the invoice: none was given and no issuer is active", ""},
  };
  // Keeps a copy because the loop empties active_issuer for one case. The service asks for the
  // issuer through a callback, so the change takes effect without building it again.
  const std::optional<Issuer> active = active_issuer;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issuer_data.dump());
    active_issuer = c.active ? active : std::nullopt;
    const std::int64_t id = stored(quote({{"Reforma", 1, 100.0, 21.0}}, std::to_string(++number)));
    const auto rows_before = count_rows();
    const auto done = budgets->convert_to_invoice(id, {.mode = "full", .issuer_data = c.issuer_data}, issuing_system());
    if (*c.refusal) {
      EXPECT_FALSE(done.invoice_id);
      EXPECT_EQ(done.message, c.refusal);
      EXPECT_EQ(count_rows(), rows_before);
    } else {
      ASSERT_TRUE(done.invoice_id) << done.message;
      EXPECT_EQ(column(*done.invoice_id, "issuer_nif"), c.issuer_nif);
    }
  }
}

TEST_F(BudgetTest, CustomerChecksByInvoiceType) {
  struct Case {
    const char* nif;
    const char* email;
    const char* type;
    const char* refusal;  // empty: issued
  };
  // F2 may go without a NIF, but one that is given is checked there too. It is trimmed first, so
  // the message quotes '1234' without its blanks.
  const Case cases[] = {
      {"", "", "F1", "F1 invoices require the customer's NIF. Fill it in the budget form or use F2 (ticket)."},
      {"", "", "F2", ""},
      {" 1234 ", "", "F2", "Customer NIF '1234' is not valid (checksum/format mismatch)."},
      {"12345678Z", "no-es-correo", "F1", "Customer email 'no-es-correo' is not valid."},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.nif + "'");
    Budget b = quote({{"Reforma", 1, 100.0, 21.0}}, std::to_string(++number));
    b.customer_nif = c.nif;
    b.customer_email = c.email;
    // The budget itself is stored with the bad NIF or email; these checks apply when it is
    // converted.
    const auto done =
        budgets->convert_to_invoice(stored(b), {.mode = "full", .invoice_type = c.type}, issuing_system());
    if (*c.refusal) {
      EXPECT_EQ(done.message, c.refusal);
    } else {
      ASSERT_TRUE(done.invoice_id) << done.message;
      EXPECT_EQ(column(*done.invoice_id, "invoice_type"), c.type);
    }
  }
}
