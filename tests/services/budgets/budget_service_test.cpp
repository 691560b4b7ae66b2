// Storing, numbering and approving budgets, the status each step may reach, and the
// budget's PDF file.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/budgets/budget_document.h"
#include "services/budgets/budget_fixture.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Drives budgets through creation, approval, mailing, conversion and PDF writing, using the
// fixture's service, store and renderer. Tests build a budget with `quote`, store it through the
// service or with `stored`, then read the raw row back to compare its columns with the answer
// given. Table-driven cases carry both the expected answer and the status left behind, so a
// refusal is checked for its text and for its lack of effect. Statuses and invoice links are
// written straight into the store where a test needs a given starting point.
std::vector<InvoiceItem> one_line() { return {{"Reforma cocina", 1, 1000.0, 21.0}}; }

}  // namespace

// The first three rows each supply one thing the row before lacked. The first lacks number,
// customer and lines at once, yet the expected answer names the number, which fixes the order of
// the checks.
TEST_F(BudgetTest, CreateRefusesInOrderAndNumbersAreUniquePerSeries) {
  struct Case {
    const char* number;
    const char* series;
    const char* customer;
    bool lines;
    const char* message;  // empty: stored
    // Rows that fail on a missing field use this default; a row refused for another reason has to
    // name its own code.
    BudgetError code = BudgetError::incomplete;
  };
  // Row order matters: the fourth row stores the number that the last one repeats in the same
  // series, so that refusal comes from the database constraint and not from a field check.
  const Case cases[] = {
      {"", "PRES-2026", "", false, "Budget number is required"},
      {"0000001", "PRES-2026", "", false, "Customer name is required"},
      {"0000001", "PRES-2026", "Cliente", false, "At least one item is required"},
      {"0000001", "PRES-2026", "Cliente", true, ""},
      {"0000001", "PRES-2027", "Cliente", true, ""},  // the same number in another series
      {"0000001", "PRES-2026", "Cliente", true, "UNIQUE constraint failed", BudgetError::not_stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.number) + " " + c.series + " " + c.customer);
    Budget b = quote(c.lines ? one_line() : std::vector<InvoiceItem>{}, c.number, c.series);
    b.customer_name = c.customer;
    const BudgetCreated created = budgets->create_budget(b);
    if (*c.message == '\0') {
      ASSERT_TRUE(created) << created.message();
      EXPECT_TRUE(created->id);
      // The full number is series, hyphen and number, for example PRES-2026-0000001.
      EXPECT_EQ(budgets->get_budget(*created->id)->full_budget_number(), std::string(c.series) + "-" + c.number);
    } else {
      EXPECT_FALSE(created);
      EXPECT_EQ(created.code(), c.code);
      EXPECT_NE(created.message().find(c.message), std::string::npos) << created.message();
    }
  }
  // Six attempts leave two budgets, one in each series, so no refused attempt left a row.
  EXPECT_EQ(budgets->list_budgets().size(), 2u);
  // Each series counts for itself: PRES-2026 holds 0000001 and goes on to 0000002, while PRES-2028
  // holds nothing and starts at 0000001.
  EXPECT_EQ(store->budgets().get_next_budget_number("PRES-2026"), "0000002");
  EXPECT_EQ(store->budgets().get_next_budget_number("PRES-2028"), "0000001");
}

// What approval, the e-mail's status change and a full conversion do from each status.
TEST_F(BudgetTest, StatusesOnlyMoveForward) {
  struct Case {
    const char* status;
    bool deposit, final_invoice;  // invoice links the budget holds
    bool approved;                // mark_approved succeeds
    const char* after_mail;       // status after a sent e-mail
    const char* conversion;       // refusal of a full conversion; empty: issued
  };
  const Case cases[] = {
      {"draft", false, false, true, "sent", ""},
      {"sent", false, false, true, "sent", ""},
      {"approved", false, false, true, "approved", ""},
      {"initial_sent", true, false, false, "initial_sent", "Budget already has a deposit invoice"},
      {"final_sent", true, true, false, "final_sent", "Budget already converted (status final_sent)"},
      {"converted", false, true, false, "converted", "Budget already converted (status converted)"},
  };
  int number = 0;
  // Stores a fresh budget in the case's starting state. The counter gives each one its own number,
  // since a repeat within a series is refused by the unique constraint.
  auto budget_in = [&](const Case& c) {
    const std::int64_t id = stored(quote(one_line(), std::to_string(++number)));
    if (c.deposit) store->budgets().link_budget_to_invoice(id, 900, "initial");
    if (c.final_invoice) store->budgets().link_budget_to_invoice(id, 901, "final");
    // The status is written after the links, so the row starts from the case's status whatever
    // linking did to it.
    store->budgets().update_budget_status(id, c.status);
    return id;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Approval, mail and conversion each get their own budget, because a step that succeeds
    // changes the status the next one would start from.
    const std::int64_t approve = budget_in(c);
    const auto approved = budgets->mark_approved(approve);
    EXPECT_EQ(approved.ok(), c.approved) << approved.message();
    EXPECT_EQ(row(approve)["status"], c.approved ? "approved" : c.status);
    EXPECT_EQ(row(approve)["approved_at"].is_null(), !c.approved);

    const std::int64_t mail = budget_in(c);
    // Records the sending directly in the store, so the status rule is tested without a mail
    // service. Only a draft changes its status here; the later ones keep theirs but still get a
    // sent date.
    ASSERT_TRUE(store->budgets().record_budget_sent(mail));
    EXPECT_EQ(row(mail)["status"], c.after_mail);
    EXPECT_FALSE(row(mail)["sent_at"].is_null());

    const std::int64_t convert = budget_in(c);
    // Counting rows before the conversion lets the refused branch show that nothing was added, not
    // even an invoice without a link.
    const auto rows_before = count_rows();
    const BudgetConversion done = budgets->convert_to_invoice(convert, {.mode = "full"}, issuing_system());
    if (*c.conversion == '\0') {
      ASSERT_TRUE(done.invoice_id) << done.message;
      EXPECT_EQ(row(convert)["status"], "converted");
      EXPECT_EQ(row(convert)["final_invoice_id"], *done.invoice_id);
    } else {
      EXPECT_FALSE(done.invoice_id);
      EXPECT_NE(done.message.find(c.conversion), std::string::npos) << done.message;
      EXPECT_EQ(count_rows(), rows_before);
      EXPECT_EQ(row(convert)["status"], c.status);
    }
  }
  EXPECT_EQ(budgets->mark_approved(12345), (BudgetResult{BudgetError::not_found, "Budget not found"}));
}

TEST_F(BudgetTest, PdfFileNamesFollowTheInvoiceFilesStemRule) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"PRES-2026", "0000001", "presupuesto_PRES-2026-0000001.pdf"},
      {"A/B\\C", "0 1", "presupuesto_A_B_C-0 1.pdf"},
      {"", "0000002", "presupuesto_0000002.pdf"},
      {"", "", "presupuesto_SinNumero.pdf"},
  };
  // Slash and backslash become underscores while the space stays, so A/B\C with 0 1 gives A_B_C-0
  // 1. Without a series the hyphen goes too.
  for (const auto& [series, number, name] : cases) {
    Budget b = quote(one_line(), number, series);
    EXPECT_EQ(budget_pdf_name(b), name);
    const BudgetFile path = budgets->generate_pdf(b);  // never stored: the database is not touched
    ASSERT_TRUE(path) << path.message();
    EXPECT_EQ(path.value(), (budgets->budgets_dir() / name).string());
    EXPECT_TRUE(fs::exists(path.value()));
  }
}

TEST_F(BudgetTest, PdfPathIsRecordedAndKeptWhenRenderingFails) {
  Budget b = quote(one_line());
  b.id = stored(b);
  const BudgetFile path = budgets->generate_pdf(b, "en");
  ASSERT_TRUE(path) << path.message();
  EXPECT_EQ(row(*b.id)["pdf_path"], path.value());
  EXPECT_EQ(budgets->generate_pdf(b), path);  // again: the same file, replaced

  // Makes the renderer report two errors; the count reappears in the refusal text.
  renderer->errors = 2;
  EXPECT_EQ(budgets->generate_pdf(b), (BudgetFile{BudgetError::pdf_failed, "PDF generation failed with 2 errors"}));
  // The row still names the file from the earlier successful run.
  EXPECT_EQ(row(*b.id)["pdf_path"], path.value());
}

TEST_F(BudgetTest, SigningAndMailWithoutTheirServicesAreRefused) {
  const std::int64_t id = stored(quote(one_line()));
  EXPECT_EQ(budgets->sign_budget_pdf(id), (BudgetFile{BudgetError::no_signer, "Signature service not configured"}));
  EXPECT_EQ(budgets->send_budget_email(id, "cliente@example.org"),
            (BudgetSent{BudgetError::no_mailer, "Email service not configured"}));
  // Neither refusal moves the budget on: it is still a draft, not sent.
  EXPECT_EQ(row(id)["status"], "draft");
}
