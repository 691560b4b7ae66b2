// The rows the store writes for the records its callers hand it: every column's type and
// stored text, so a change in how a write is called cannot change what lands on disk.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "models/budget.h"
#include "models/contract.h"
#include "models/payment.h"
#include "models/spending.h"
#include "storage_fixture.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Columns the database stamps with the clock; only their type is compared.
const std::set<std::string> kClockColumns = {"created_at", "updated_at",   "signed_at",
                                             "sent_at",    "completed_at", "approved_at"};

// Turns a stored row into text that can be compared whole. Reading through the store's own getters
// could hide a changed column type, or the difference between NULL and ''; SQLite's typeof and
// quote show both.
class StoreWrites : public StorageTest {
 protected:
  // "column=type:quoted value" for each column of the row, in the table's order.
  std::vector<std::string> row_text(const std::string& table, std::int64_t id) {
    auto db = store.database().connect();
    std::vector<std::string> names;
    // The column names come from the table itself, so a column added to the schema appears in the
    // result and makes the comparison fail until the expected rows list it.
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    while (info.executeStep()) names.push_back(info.getColumn(0).getString());
    std::string select;
    // Each column yields two results, its type and its quoted value, so column i of the table is
    // read back at positions 2i and 2i + 1. For the third column, i = 2, these are 4 and 5.
    for (const std::string& n : names) select += (select.empty() ? "" : ", ") + ("typeof(" + n + "), quote(" + n + ")");
    SQLite::Statement q(db, "SELECT " + select + " FROM " + table + " WHERE id = ?");
    q.bind(1, id);
    std::vector<std::string> out;
    // A missing row gives an empty list, which cannot equal an expected row, so a write that
    // stored nothing fails in the comparison.
    if (!q.executeStep()) return out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string type = q.getColumn(static_cast<int>(2 * i)).getString();
      // A clock column that is NULL still shows its value. That keeps sent_at=null:NULL apart from
      // created_at=text, so a stamp set too early or not at all is noticed even though the time
      // itself is not compared.
      const bool clock = kClockColumns.contains(names[i]) && type != "null";
      out.push_back(names[i] + "=" + type + (clock ? "" : ":" + q.getColumn(static_cast<int>(2 * i + 1)).getString()));
    }
    return out;
  }
};

// Fills nearly every field, with accented letters and a euro sign in the texts to show that they
// reach the disk unchanged. Some values are there to be ignored: a new budget must not take over
// the signed PDF or the initial invoice given here.
Budget sample_budget() {
  Budget b;
  b.budget_number = "0000007";
  b.series = "PRES-2026";
  b.issue_date = *safe_parse_date("2026-03-01T10:00:00");
  b.valid_until = safe_parse_date("2026-04-01");
  b.customer_nif = "B12345678";
  b.customer_name = "Señora Núñez";
  b.customer_address = "Calle 1";
  b.customer_email = "a@b.es";
  // The first item gives no VAT rate and gets 21; the second sets 10. The price of 10.005 has
  // three decimals, so the line sum, 2 x 10.005 = 20.01, shows that the unit price is not rounded
  // first.
  b.items = {InvoiceItem::from_dict({{"description", "Diseño €"}, {"quantity", 2}, {"unit_price", 10.005}}),
             InvoiceItem::from_dict({{"description", "Otro"}, {"quantity", 1}, {"unit_price", 3}, {"vat_rate", 10}})};
  b.banking = BankingInfo::from_dict({{"iban", "ES9121000418450200051332"}, {"bank_name", "Caja"}});
  b.irpf_rate = 15;
  b.payment_terms = "30 días";
  b.notes = "nota";
  b.pdf_path = "/p/old.pdf";
  // Neither this path nor the invoice id below is stored by save_budget; both columns are expected
  // to be NULL.
  b.signed_pdf_path = "/p/signed.pdf";
  b.initial_invoice_id = 4;
  return b;
}

// The row of sample_budget() saved as the id-th budget, its PDF at `pdf`.
std::vector<std::string> saved_budget_row(int id, const std::string& pdf) {
  // The totals follow from the two items: 20.01 + 3 = 23.01 before tax and 4.20 + 0.30 = 4.50 VAT.
  // IRPF is 15% of 23.01, 3.4515, rounded to 3.45, and is subtracted: 23.01 + 4.50 - 3.45 = 24.06.
  return {
      "id=integer:" + std::to_string(id),
      R"(budget_number=text:'0000007')",
      R"(series=text:'PRES-2026')",
      R"(issue_date=text:'2026-03-01T10:00:00')",
      R"(valid_until=text:'2026-04-01T00:00:00')",
      R"(customer_nif=text:'B12345678')",
      R"(customer_name=text:'Señora Núñez')",
      R"(customer_address=text:'Calle 1')",
      R"(customer_email=text:'a@b.es')",
      R"(items_json=text:'[{"description": "Diseño €", "quantity": 2, "unit_price": 10.005, "vat_rate": 21.0, "regime_code": "01", "operation_type": "S1", "sum_no_vat": 20.01, "vat_amount": 4.2, "total_with_vat": 24.21}, {"description": "Otro", "quantity": 1, "unit_price": 3.0, "vat_rate": 10.0, "regime_code": "01", "operation_type": "S1", "sum_no_vat": 3.0, "vat_amount": 0.3, "total_with_vat": 3.3}]')",
      R"(subtotal=real:23.01)",
      R"(iva_total=real:4.5)",
      R"(irpf_rate=real:15.0)",
      R"(irpf_total=real:3.45)",
      R"(total_amount=real:24.06)",
      R"(payment_terms=text:'30 días')",
      R"(notes=text:'nota')",
      R"(status=text:'draft')",
      "pdf_path=text:'" + pdf + "'",
      R"(signed_pdf_path=null:NULL)",
      R"(initial_invoice_id=null:NULL)",
      R"(final_invoice_id=null:NULL)",
      R"(created_at=text)",
      R"(sent_at=null:NULL)",
      R"(approved_at=null:NULL)",
      R"(payment_method=text:'01')",
      R"(banking_json=text:'{"bank_name": "Caja", "iban": "ES9121000418450200051332", "swift": ""}')"};
}

// One write and the row it must leave behind. The function returns the id of the row to read, and
// may make several store calls first when the case is about an edit.
struct Case {
  const char* name;
  const char* table;
  std::function<std::int64_t(const StorageService&)> write;
  std::vector<std::string> row;
};

TEST_F(StoreWrites, EachWriteStoresTheSameColumns) {
  // Order matters among the cases of one table. The rows are deleted between cases but the ids
  // keep counting, so the three budget cases expect ids 1, 2 and 3; inserting or moving a case
  // shifts the ids after it.
  const std::vector<Case> cases = {
      {"a new budget", "budgets", [](const StorageService& s) { return s.budgets().save_budget(sample_budget()); },
       saved_budget_row(1, "/p/old.pdf")},
      {"a budget edited by the form",
       "budgets",
       [](const StorageService& s) {
         // An edit needs a stored budget, so the sample is saved first and the edit starts from
         // the same values; what differs in the expected row comes from the changes below.
         const std::int64_t id = s.budgets().save_budget(sample_budget());
         Budget edit = sample_budget();
         edit.customer_name = "Otro";
         // With only the first item left, the totals must be worked out again: 20.01 + 4.20 VAT -
         // 3.00 IRPF = 21.21.
         edit.items.pop_back();
         // Missing banking details are stored as a JSON object with empty texts, whereas the
         // missing date and series become NULL.
         edit.banking.reset();
         edit.valid_until.reset();
         // The form's edit does not carry the status over: the row is expected to stay draft, and
         // approved_at to stay NULL.
         edit.status = "approved";
         edit.series.reset();
         EXPECT_EQ(s.budgets().edit_budget(id, edit), BudgetEditOutcome::updated);
         return id;
       },
       {R"(id=integer:2)",
        R"(budget_number=text:'0000007')",
        R"(series=null:NULL)",
        R"(issue_date=text:'2026-03-01T10:00:00')",
        R"(valid_until=null:NULL)",
        R"(customer_nif=text:'B12345678')",
        R"(customer_name=text:'Otro')",
        R"(customer_address=text:'Calle 1')",
        R"(customer_email=text:'a@b.es')",
        R"(items_json=text:'[{"description": "Diseño €", "quantity": 2, "unit_price": 10.005, "vat_rate": 21.0, "regime_code": "01", "operation_type": "S1", "sum_no_vat": 20.01, "vat_amount": 4.2, "total_with_vat": 24.21}]')",
        R"(subtotal=real:20.01)",
        R"(iva_total=real:4.2)",
        R"(irpf_rate=real:15.0)",
        R"(irpf_total=real:3.0)",
        R"(total_amount=real:21.21)",
        R"(payment_terms=text:'30 días')",
        R"(notes=text:'nota')",
        R"(status=text:'draft')",
        R"(pdf_path=text:'/p/old.pdf')",
        R"(signed_pdf_path=null:NULL)",
        R"(initial_invoice_id=null:NULL)",
        R"(final_invoice_id=null:NULL)",
        R"(created_at=text)",
        R"(sent_at=null:NULL)",
        R"(approved_at=null:NULL)",
        R"(payment_method=text:'01')",
        R"(banking_json=text:'{"bank_name": "", "iban": "", "swift": ""}')"}},
      {"a budget's new PDF", "budgets",
       [](const StorageService& s) {
         const std::int64_t id = s.budgets().save_budget(sample_budget());
         // The expected row is that of a freshly saved budget apart from the path, so this call
         // must leave the other columns alone.
         EXPECT_TRUE(s.budgets().set_pdf_path(id, "/p/nuevo.pdf"));
         return id;
       },
       saved_budget_row(3, "/p/nuevo.pdf")},
      {"a payment",
       "payments",
       [](const StorageService& s) {
         // The amount is rounded to cents on its way in: 12.345 is stored as 12.35.
         const Payment p({.source_type = "spending",
                          .source_id = 3,
                          .direction = "out",
                          .amount = 12.345,
                          .payment_date = "2026-03-02",
                          .method = "transfer",
                          .reference = "ref ñ",
                          .notes = ""});
         return s.payments().save_payment(p);
       },
       {R"(id=integer:1)", R"(source_type=text:'spending')", R"(source_id=integer:3)", R"(direction=text:'out')",
        R"(amount=real:12.35)", R"(payment_date=text:'2026-03-02')", R"(method=text:'transfer')",
        R"(reference=text:'ref ñ')", R"(notes=text:'')", R"(created_at=text)"}},
      {"a whole-euro payment",
       "payments",
       [](const StorageService& s) {
         // A whole amount lands as an integer, not as 100.0, and the fields left out are stored as
         // empty texts, not as NULL.
         const Payment p({.source_type = "invoice", .source_id = 1, .direction = "in", .amount = 100});
         return s.payments().save_payment(p);
       },
       {R"(id=integer:2)", R"(source_type=text:'invoice')", R"(source_id=integer:1)", R"(direction=text:'in')",
        R"(amount=integer:100)", R"(payment_date=text:'')", R"(method=text:'')", R"(reference=text:'')",
        R"(notes=text:'')", R"(created_at=text)"}},
      {"a contract taken in",
       "contracts",
       [](const StorageService& s) {
         Contract c;
         c.title = "Título";
         c.counterparty_name = "Ana";
         c.counterparty_email = "ana@x.es";
         c.pdf_path = "/c/a.pdf";
         // A received contract may come with its signed PDF, here the same file. Having that path
         // does not count as signing: signed_at must stay NULL.
         c.signed_pdf_path = "/c/a.pdf";
         c.status = ContractStatus::RECEIVED;
         return s.contracts().save_contract(c);
       },
       {R"(id=integer:1)", R"(title=text:'Título')", R"(counterparty_name=text:'Ana')",
        R"(counterparty_email=text:'ana@x.es')", R"(pdf_path=text:'/c/a.pdf')", R"(signed_pdf_path=text:'/c/a.pdf')",
        R"(final_pdf_path=null:NULL)", R"(status=text:'received')", R"(created_at=text)", R"(signed_at=null:NULL)",
        R"(sent_at=null:NULL)", R"(completed_at=null:NULL)", R"(notes=null:NULL)"}},
      {"a contract with notes, signed",
       "contracts",
       [](const StorageService& s) {
         Contract c;
         c.title = "T";
         c.counterparty_name = "B";
         // An empty address stays '' in the row, while notes that were never set, as in the case
         // above, are NULL.
         c.counterparty_email = "";
         c.pdf_path = "/c/b.pdf";
         c.notes = "n";
         const std::int64_t id = s.contracts().save_contract(c);
         // The move to user_signed stores the signed path and stamps signed_at in one call;
         // sent_at and completed_at must remain NULL.
         EXPECT_TRUE(s.contracts().update_contract_status(id, "user_signed", {.signed_pdf_path = "/c/b-s.pdf"}));
         return id;
       },
       {R"(id=integer:2)", R"(title=text:'T')", R"(counterparty_name=text:'B')", R"(counterparty_email=text:'')",
        R"(pdf_path=text:'/c/b.pdf')", R"(signed_pdf_path=text:'/c/b-s.pdf')", R"(final_pdf_path=null:NULL)",
        R"(status=text:'user_signed')", R"(created_at=text)", R"(signed_at=text)", R"(sent_at=null:NULL)",
        R"(completed_at=null:NULL)", R"(notes=text:'n')"}},
      {"a new expense",
       "spendings",
       [](const StorageService& s) {
         // Only the base and the rates are given, so the amounts are computed. The base is rounded
         // to 100, VAT at the default 21% is 21, IRPF at 15% is 15, and the total is 100 + 21 - 15
         // = 106. The 50% deductible share is stored but does not lower the VAT amount.
         Spending row = Spending({.supplier_nif = "B12345678",
                                  .supplier_name = "Proveedor",
                                  .invoice_number = "P-1",
                                  .issue_date = "2026-03-01",
                                  .concept_ = "Luz",
                                  .base = 100.004,
                                  .irpf_rate = 15,
                                  .vat_deductible_pct = 50,
                                  .source = "facturae",
                                  .source_format = "xml",
                                  .raw_xml = "<x/>"});
         // If no id comes back, 0 is used, which matches no row here, so the case fails on an
         // empty result.
         return s.spendings().save_spending(row).value_or(0);
       },
       {R"(id=integer:1)",
        R"(supplier_nif=text:'B12345678')",
        R"(supplier_name=text:'Proveedor')",
        R"(invoice_number=text:'P-1')",
        R"(issue_date=text:'2026-03-01')",
        R"(due_date=text:'')",
        R"(concept=text:'Luz')",
        R"(category=text:'')",
        R"(base=integer:100)",
        R"(vat_rate=integer:21)",
        R"(vat_amount=integer:21)",
        R"(irpf_rate=integer:15)",
        R"(irpf_amount=integer:15)",
        R"(total=integer:106)",
        R"(vat_deductible_pct=integer:50)",
        R"(currency=text:'EUR')",
        R"(status=text:'pending')",
        R"(source=text:'facturae')",
        R"(source_format=text:'xml')",
        R"(source_path=text:'')",
        R"(raw_xml=text:'<x/>')",
        R"(notes=text:'')",
        R"(created_at=text)",
        R"(updated_at=text)"}},
      {"an expense with given amounts, edited",
       "spendings",
       [](const StorageService& s) {
         // VAT and total are given by hand here and do not match the default rate, so the edit
         // below can show whether they linger.
         const std::int64_t id =
             s.spendings()
                 .save_spending(Spending({.supplier_name = "P", .base = 10, .vat_amount = 3, .total = 13}))
                 .value_or(0);
         // Carrying the id makes this save an update of the same row. It gives no amounts, so they
         // are computed anew: 10% of 20 is 2 and the total is 22, with nothing left of the earlier
         // 3 and 13.
         const Spending edit(
             {.supplier_name = "Q", .base = 20, .vat_rate = 10, .status = "paid", .notes = "n", .id = id});
         EXPECT_EQ(s.spendings().save_spending(edit), id);
         return id;
       },
       {R"(id=integer:2)",           R"(supplier_nif=text:'')", R"(supplier_name=text:'Q')",
        R"(invoice_number=text:'')", R"(issue_date=text:'')",   R"(due_date=text:'')",
        R"(concept=text:'')",        R"(category=text:'')",     R"(base=integer:20)",
        R"(vat_rate=integer:10)",    R"(vat_amount=integer:2)", R"(irpf_rate=integer:0)",
        R"(irpf_amount=integer:0)",  R"(total=integer:22)",     R"(vat_deductible_pct=integer:100)",
        R"(currency=text:'EUR')",    R"(status=text:'paid')",   R"(source=text:'manual')",
        R"(source_format=text:'')",  R"(source_path=text:'')",  R"(raw_xml=text:'')",
        R"(notes=text:'n')",         R"(created_at=text)",      R"(updated_at=text)"}},
      {"a recurring invoice, then edited",
       "recurring_invoices",
       [](const StorageService& s) {
         RecurringTemplateRecord record = {.name = "Cuota",
                                           .party_nif = "B12345678",
                                           .schedule_type = "custom",
                                           .custom_days = Json::array({1, 15}),
                                           .next_generation_date = "2026-04-01",
                                           .template_data = {{"items", Json::array({{{"description", "Cuota ñ"}}})}}};
         const std::int64_t id = s.recurring_invoices().save_recurring_invoice(record);
         // The edit passes the whole record again, so the fields not touched here, such as the
         // days and the template, must come out as they were first saved.
         record.name = "Cuota nueva";
         record.last_generated_date = "2026-03-01";
         record.is_active = false;
         EXPECT_TRUE(s.recurring_invoices().update_recurring_invoice(id, record));
         return id;
       },
       {R"(id=integer:1)", R"(name=text:'Cuota nueva')", R"(customer_nif=text:'B12345678')",
        R"(schedule_type=text:'custom')", R"(custom_days=text:'[1, 15]')", R"(day_of_month=integer:1)",
        R"(next_generation_date=text:'2026-04-01')", R"(last_generated_date=text:'2026-03-01')",
        R"(is_active=integer:0)", R"(template_data=text:'{"items": [{"description": "Cuota \u00f1"}]}')",
        R"(created_at=text)", R"(updated_at=text)"}},
      {"a recurring expense, then cancelled",
       "recurring_spendings",
       [](const StorageService& s) {
         // Leaves the schedule to its default, monthly, and the custom days unset, which gives
         // NULL. The empty next date is kept as ''.
         const RecurringTemplateRecord record = {
             .name = "Alquiler", .day_of_month = 5, .next_generation_date = "", .template_data = {{"base", 500.0}}};
         const std::int64_t id = s.recurring_spendings().save_recurring_spending(record);
         // Cancelling keeps the row and only turns is_active to 0, so the template can still be
         // read afterwards.
         EXPECT_TRUE(s.recurring_spendings().deactivate_recurring_spending(id));
         return id;
       },
       {R"(id=integer:1)", R"(name=text:'Alquiler')", R"(supplier_nif=text:'')", R"(schedule_type=text:'monthly')",
        R"(custom_days=null:NULL)", R"(day_of_month=integer:5)", R"(next_generation_date=text:'')",
        R"(last_generated_date=null:NULL)", R"(is_active=integer:0)", R"(template_data=text:'{"base": 500.0}')",
        R"(created_at=text)", R"(updated_at=text)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table through a connection that closes at the end of this statement, before the
    // case writes. The store itself is shared by all the cases, which is why the ids run on.
    store.database().connect().exec(std::string("DELETE FROM ") + c.table);
    const std::int64_t id = c.write(store);
    // A mismatch does not stop the loop, so one run reports every case that differs, each under
    // its name from the trace.
    EXPECT_EQ(row_text(c.table, id), c.row);
  }
}

}  // namespace
