// Recurring invoices and spendings generated from their templates on a real store: through
// the invoicing service, at most once per occurrence, also with two runs at once and after
// a failure between issuing and recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/evp.h>

#include "services/invoicing/default_issuer.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/maintenance/database_manager.h"
#include "services/recurring/recurring_forecast.h"
#include "services/recurring/recurring_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "support/record_fingerprint.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// The issuer SetUp stores. Its check character is valid, which the issue demands; B12345678, used
// further down, differs only in that last digit and is refused.
constexpr const char* kIssuerNif = "B12345674";

Day day_of(const std::string& text) { return parse_iso_day(text).value(); }

// The text of the verification QR code on a rendered invoice page, read by an outside
// decoder (zbarimg); nullopt when the page has no QR image.
std::optional<std::string> page_qr_text(const std::string& html, const std::filesystem::path& folder) {
  // The image is embedded as a data URI, so its base64 text runs from the end of the mark to the
  // closing quote of the attribute. Only the first such image on the page is read.
  const std::string mark = "data:image/png;base64,";
  const auto start = html.find(mark);
  if (start == std::string::npos) return std::nullopt;
  const auto from = start + mark.size();
  const std::string b64 = html.substr(from, html.find('"', from) - from);
  // Base64 decodes to three bytes for every four characters, so a buffer as long as the text is
  // large enough.
  std::string png(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for as real ones, so one byte is cut for
  // each '=' at the end. For "QQ==" it returns 3, and 3 - 2 leaves the single byte encoded.
  png.resize(static_cast<std::size_t>(n) - std::count(b64.end() - 2, b64.end(), '='));
  write_file(folder / "qr.png", png);
  // With --raw the decoder prints the code's text without the symbology name in front, so the
  // caller can search it as it is. If the program is not found, its bare name is still run.
  const ProcessResult read =
      run_process({which("zbarimg").value_or("zbarimg"), "--raw", "-q", "-Sbinary", (folder / "qr.png").string()});
  if (read.exit_code != 0) return std::nullopt;
  // Line breaks at the end come from the decoder's output and not from the code, so they are
  // stripped.
  std::string text = read.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Adds both recurring services to the store and invoicing service of IssuingTest. Templates go in
// through add_template, are generated by run_on for everything due or by generate and generate_row
// for one template, and are then read back from the store. Templates that carry their own invoice
// skip issuing() and pass the invoicing service to the recurring service directly.
struct RecurringTest : IssuingTest {
  // Initialised at construction, before SetUp runs, so the base class has to have its store ready
  // by then. Both services take their locks from this one store, which is what makes them wait for
  // each other's runs.
  RecurringService recurring{RecurringInvoiceStores::of(store)};
  RecurringSpendingService spendings{
      share_store(std::shared_ptr<const StorageService>(store), &StorageService::recurring_spendings),
      share_data_set_locks(store)};
  const SystemInfo system = issuing_system();
  // What the page is told, one entry per issued invoice.
  std::vector<std::string> told;
  // The callback in issuing() can run on two threads at once in the test with concurrent runs.
  // Tests read the list without the lock, after those threads have been joined.
  std::mutex told_lock;

  // Seeds the customer that add_template uses by default and the one issuer that generation
  // resolves. Tests that need a missing customer name a tax number not saved here.
  void SetUp() override {
    IssuingTest::SetUp();
    store->customers().save_customer("12345678Z", "Cliente Uno", "Calle Mayor 1", "uno@example.com");
    IssuerData issuer;
    issuer.nif = kIssuerNif;
    issuer.name = "Taller Ruiz S.L.";
    issuer.address = "Calle Sol 2";
    store->issuers().save_issuer(issuer);
  }

  // Puts together what a run needs to issue in the name of the default issuer. The callback
  // captures the fixture and writes "id number nif" for an invoice, with 0 in place of an absent
  // id.
  RecurringIssuing issuing() {
    return {*service,
            store->issuers(),
            *settings,
            system,
            "es",
            [this](std::optional<std::int64_t> id, const std::string& number, const std::string& nif) {
              std::lock_guard guard(told_lock);
              told.push_back(std::to_string(id.value_or(0)) + " " + number + " " + nif);
            }};
  }
  RecurringInvoiceRun run_on(const std::string& day) { return recurring.generate_all_due(issuing(), day_of(day)); }

  // A null data argument means the default template, 100 with the rate written as "4,0" to
  // exercise the decimal comma. An empty object is not null and is stored as given, so a test can
  // have a template without an amount. The day is Json so that text which is no day can be stored
  // too.
  std::int64_t add_template(const std::string& name, const std::string& next, const std::string& customer = "12345678Z",
                            Json data = nullptr, Json day = 1) {
    if (data.is_null()) data = {{"description", "Cuota"}, {"amount", 100}, {"vat_rate", "4,0"}};
    RecurringInvoice r;
    r.name = name;
    r.party_nif = customer;
    r.day_of_month = day;
    r.next_generation_date = next;
    r.template_data = data;
    return recurring.create_recurring(r);
  }
  RecurringInvoice stored(std::int64_t id) { return recurring.get_recurring(id).value(); }
  // The raw row from the store, which is what the overload behind generate_row takes; stored()
  // returns the service's own type instead.
  StoredRecurringTemplate stored_row(std::int64_t id) const {
    return store->recurring_invoices().get_recurring_invoice(id).value();
  }
  // Reads the row anew on each call, so it sees the current schedule. A test that wants an
  // outdated row keeps one and calls generate_row.
  std::optional<RecurringFailure> generate(std::int64_t id, const std::string& day) {
    return generate_row(stored_row(id), day);
  }
  // Holds the data set's recurring_generation lock for the whole call, since this overload handles
  // a single template outside a run. value() relies on a stored issuer, which SetUp provides. An
  // empty result means the invoice was issued; otherwise it tells why not.
  std::optional<RecurringFailure> generate_row(const StoredRecurringTemplate& row, const std::string& day) {
    std::lock_guard run(share_data_set_locks(store)->recurring_generation);
    return recurring.generate_invoice(row, resolve_default_issuer(*settings, store->issuers()).value(), issuing(),
                                      day_of(day));
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass literal
  // names only.
  std::int64_t count(const std::string& table) const {
    return store->database().connect().execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }
  // Taking a table away by renaming it makes writes to it fail while its rows stay intact. The
  // name has to be restored before the table is counted or used again.
  void rename_table(const std::string& from, const std::string& to) const {
    store->database().connect().exec("ALTER TABLE " + from + " RENAME TO " + to);
  }
};

}  // namespace

// Templates are added out of date order, so the expected A, B proves the sorting. B is due on the
// very day asked for, D one day later is not, and C would come first by date but is cancelled.
TEST_F(RecurringTest, DueListIsOrderedAndLeavesOutInactiveAndLaterTemplates) {
  const auto late = add_template("B", "2025-03-02");
  add_template("A", "2025-03-01");
  const auto off = add_template("C", "2025-02-01");
  EXPECT_TRUE(recurring.cancel_recurring(off));
  add_template("D", "2025-03-03");
  std::vector<std::string> names;
  for (const auto& r : recurring.get_due_for_generation(day_of("2025-03-02"))) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  // Cancelling keeps the template: all four are still listed, the cancelled one among them.
  EXPECT_EQ(recurring.get_all_recurring().size(), 4u);
  EXPECT_FALSE(recurring.cancel_recurring(999));
  RecurringInvoice unsaved = stored(late);
  // An id of 0 matches no stored template, so the update reports false instead of inserting one.
  unsaved.id = 0;
  EXPECT_FALSE(recurring.update_recurring(unsaved));
  // The two kinds differ on an empty date: an invoice template refuses it, a spending template
  // keeps it. The forecast test below depends on the second.
  EXPECT_THROW(RecurringInvoice::from_dict(Json{{"next_generation_date", ""}}), InvalidValueError);
  EXPECT_EQ(RecurringSpending::from_dict(Json{{"next_generation_date", ""}}).to_dict()["next_generation_date"], "");
}

// Generates one faulty template per row and checks the reason, and that the template stays due on
// its old date. The counts at the end cover all rows together: no invoice, no history entry, and
// nobody told.
TEST_F(RecurringTest, RefusalsStoreNothing) {
  const struct {
    const char* customer;
    Json data;
    Json day;
    const char* reason;
    // Tells a refusal by the generator's own reading of the template from one made by the issue. A
    // rate of "IVA" is not a number and fails the first; 150 is a number and gets as far as the
    // second.
    bool issue_refused;
  } rows[] = {
      {"99999999R", nullptr, 1, "customer_not_found", false},
      {"12345678Z", Json::object(), 1, "amount_invalid", false},
      {"12345678Z", Json{{"amount", "dos"}}, 1, "amount_invalid", false},
      {"12345678Z", Json{{"amount", -5}}, 1, "amount_invalid", false},
      {"12345678Z", Json{{"amount", 5}, {"vat_rate", "IVA"}}, 1, "vat_rate_invalid", false},
      {"12345678Z", Json{{"amount", 5}}, "abc", "schedule_invalid", false},
      // Refused by the issue's own checks, as a form with that rate would be.
      {"12345678Z", Json{{"amount", 5}, {"vat_rate", 150}}, 1, "invalid_vat_rate", true},
  };
  // Templates of earlier rows stay in the store and remain due. They do not disturb later rows,
  // because generate works on one id and not on everything due.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.dump());
    const auto id = add_template("T", "2025-03-01", row.customer, row.data, row.day);
    const auto failed = generate(id, "2025-03-15");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->reason, row.reason);
    EXPECT_EQ(failed->name, "T");
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->issue_refused, row.issue_refused);
    EXPECT_EQ(stored(id).next_generation_date, "2025-03-01");
  }
  EXPECT_EQ(count_rows(), 0);
  EXPECT_EQ(count("recurring_invoice_history"), 0);
  EXPECT_TRUE(told.empty());
}

TEST_F(RecurringTest, IssueRefusalsNameTheFieldTheIssueChecks) {
  // A customer whose tax number the issue refuses: the check of the recipient's number.
  store->customers().save_customer("B1234567X", "Mal NIF", "Calle 3");
  // The store accepted the customer's number, so the lookup succeeds and the refusal can only come
  // from the issue.
  const auto id = add_template("T", "2025-03-01", "B1234567X");
  const auto failed = generate(id, "2025-03-15");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->reason, "invalid_recipient_nif");
  EXPECT_TRUE(failed->issue_refused);
  // A refusal carries its reason alone. The error text is filled when something breaks while
  // generating, as in the test that takes the history table away.
  EXPECT_EQ(failed->error, std::nullopt);
  EXPECT_EQ(count_rows(), 0);
}

// Follows one template through the whole path: the history entry leads to the invoice, the invoice
// is compared with the template, customer and issuer, and then its QR code, hash and XML are
// checked against each other.
TEST_F(RecurringTest, GeneratedInvoiceIsIssuedNumberedChainedAndRecorded) {
  const auto id = add_template("Mantenimiento", "2025-03-15", "12345678Z", nullptr, 31);
  ASSERT_EQ(generate(id, "2025-03-15"), std::nullopt);
  const auto history = recurring.get_history(id);
  ASSERT_EQ(history.size(), 1u);
  const std::int64_t invoice_id = history[0].invoice_id.get<std::int64_t>();
  const auto row = store->invoices().get_invoice_with_status(invoice_id).value().row.written_document();
  const std::string number = row["full_invoice_number"].get<std::string>();
  // Compares the last seven characters, the dash and six digits, so the test does not depend on
  // which series was chosen.
  EXPECT_EQ(number.substr(number.size() - 7), "-000001") << number;
  EXPECT_EQ(history[0].invoice_number, number);
  EXPECT_EQ(told, (std::vector<std::string>{std::to_string(invoice_id) + " " + number + " " + kIssuerNif}));
  // Only the first ten characters, the day, are compared; whatever time follows is left open.
  EXPECT_EQ(row["issue_date"].get<std::string>().substr(0, 10), "2025-03-15");
  EXPECT_EQ(row["issuer"]["name"], "Taller Ruiz S.L.");
  EXPECT_EQ(row["recipient"]["email"], "uno@example.com");
  EXPECT_EQ(row["items"][0]["description"], "Cuota");
  EXPECT_EQ(row["items"][0]["quantity"], 1.0);
  EXPECT_EQ(row["items"][0]["vat_rate"], 4.0);  // "4,0" read, never 21
  const RecurringInvoice after = stored(id);
  // The template asks for day 31, and April ends on the 30th, so the schedule falls on its last
  // day. The overload for templates with their own invoice gives 28 for the same month, as checked
  // further down.
  EXPECT_EQ(after.next_generation_date, "2025-04-30");
  EXPECT_EQ(after.last_generated_date, "2025-03-15");

  // What an outside checker sees: the QR code on the page names the record, the
  // fingerprint follows from the record's own fields, the chain links, and the record
  // follows AEAT's schema.
  const auto qr = page_qr_text(renderer->last_html, app.folder());
  ASSERT_TRUE(qr.has_value());
  // The amount is 100 plus 4 % VAT, so 104.00, and the date is written day first. The parts are
  // searched one by one, so their order in the text does not matter.
  for (const std::string& part : {std::string("nif=B12345674"), "numserie=" + number, std::string("fecha=15-03-2025"),
                                  std::string("importe=104.00")}) {
    EXPECT_NE(qr->find(part), std::string::npos) << part << " in " << *qr;
  }
  const std::string xml = column(invoice_id, "xml_content").get<std::string>();
  const std::string hash = column(invoice_id, "hash_value").get<std::string>();
  // The helper gives two fingerprints joined by a bar, and both have to equal the hash stored in
  // the invoice's row.
  EXPECT_EQ(fingerprint_from_xml(xml), hash + "|" + hash);
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
  EXPECT_NE(xml.find("<sum1:NumSerieFactura>" + number + "</sum1:NumSerieFactura>"), std::string::npos) << xml;
  const auto schemas = aeat_schema_dir();
  // The schema check stands last so that everything above is verified whether or not the schemas
  // are found.
  NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  write_file(app.folder() / "record.xml", xml);
  // --nonet keeps xmllint from fetching anything, so the schemas have to resolve from the local
  // folder.
  const ProcessResult lint =
      run_process({which("xmllint").value_or("xmllint"), "--noout", "--nonet", "--schema",
                   (*schemas / "aeat" / "all.xsd").string(), (app.folder() / "record.xml").string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
}

// From 2024-11-01 to 2025-03-05 a monthly template fell due five times: on the first of November,
// December, January, February and March. One invoice is issued for them, which leaves 4 missed,
// and the next date is counted from the generation day, giving 2025-04-01.
TEST_F(RecurringTest, LateTemplateGivesOneInvoiceAndReportsTheMissedPeriods) {
  const auto id = add_template("Cuota", "2024-11-01");
  const RecurringInvoiceRun run = run_on("2025-03-05");
  EXPECT_EQ(run.due, 1u);
  EXPECT_EQ(run.generated, 1);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(stored(id).next_generation_date, "2025-04-01");
  ASSERT_EQ(run.missed.size(), 1u);
  EXPECT_EQ(run.missed[0], (Json{{"id", id}, {"name", "Cuota"}, {"due_since", "2024-11-01"}, {"missed", 4}}));
}

// The failing template lies between two good ones by date, so the second invoice shows that the
// run went on past it. It still counts as due: 3 due, 2 generated, 1 failure.
TEST_F(RecurringTest, FailingTemplateDoesNotStopTheRun) {
  add_template("A", "2025-03-01");
  const auto b = add_template("B", "2025-03-02", "00000000T");
  add_template("C", "2025-03-03");
  const RecurringInvoiceRun run = run_on("2025-03-05");
  EXPECT_EQ(run.due, 3u);
  EXPECT_EQ(run.generated, 2);
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].id, b);
  EXPECT_EQ(run.failures[0].reason, "customer_not_found");
  EXPECT_EQ(told.size(), 2u);
}

// Without an issuer the run still counts what is due, but sets no_issuer and issues nothing. The
// unchanged date lets a later run pick the template up once an issuer exists.
TEST_F(RecurringTest, RunWithoutIssuerLeavesTheTemplatesDue) {
  const auto id = add_template("A", "2025-03-01");
  store->database().connect().exec("DELETE FROM issuers");
  const RecurringInvoiceRun run = run_on("2025-03-05");
  EXPECT_TRUE(run.no_issuer);
  EXPECT_EQ(run.due, 1u);
  EXPECT_EQ(run.generated, 0);
  EXPECT_EQ(count_rows(), 0);
  EXPECT_EQ(stored(id).next_generation_date, "2025-03-01");
}

// Three templates, due on the first, second and third of March, are offered to two runs on the
// same store. How they share them is left open, 3 and 0 or 2 and 1; only the sum is fixed.
TEST_F(RecurringTest, TwoRunsAtOnceIssueEachOccurrenceOnce) {
  for (int i = 0; i < 3; ++i) add_template("T" + std::to_string(i), "2025-03-0" + std::to_string(i + 1));
  // Each thread writes its own element, so the array needs no lock.
  RecurringInvoiceRun runs[2];
  {
    // A jthread joins when it is destroyed, so the end of this block waits for both runs before
    // the results are read.
    std::jthread a([&] { runs[0] = run_on("2025-03-05"); });
    std::jthread b([&] { runs[1] = run_on("2025-03-05"); });
  }
  EXPECT_EQ(runs[0].generated + runs[1].generated, 3);
  // A run that finds an occurrence already taken by the other must not report it as a failure.
  EXPECT_TRUE(runs[0].failures.empty());
  EXPECT_TRUE(runs[1].failures.empty());
  EXPECT_EQ(count_rows(), 3);
  EXPECT_EQ(count("recurring_invoice_history"), 3);
  EXPECT_EQ(told.size(), 3u);
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
}

// The lock alone does not prevent a second invoice here: both calls take it in turn, but the
// second still holds a row that says the template is due. It has to be refused because the stored
// template has moved on since that row was read.
TEST_F(RecurringTest, StaleTemplateReadBeforeAnotherRunMovedItIsNotIssuedAgain) {
  const auto id = add_template("Cuota", "2025-03-01");
  const StoredRecurringTemplate read_by_both = stored_row(id);
  ASSERT_EQ(generate_row(read_by_both, "2025-03-05"), std::nullopt);
  const auto second = generate_row(read_by_both, "2025-03-05");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->issue_refused);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
}

// With the history table away, the invoice can be issued but not linked to its template. No
// invoice and an unchanged date afterwards show that issuing and recording succeed or fail
// together; otherwise the retry would issue the same occurrence twice.
TEST_F(RecurringTest, FailureBetweenIssuingAndRecordingStoresNeitherAndTheNextRunIssuesOnce) {
  const auto id = add_template("Cuota", "2025-03-01");
  rename_table("recurring_invoice_history", "history_away");
  const RecurringInvoiceRun failed = run_on("2025-03-05");
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_EQ(failed.failures[0].reason, "creation_failed");
  EXPECT_TRUE(failed.failures[0].error.has_value());
  EXPECT_EQ(count_rows(), 0);
  EXPECT_EQ(stored(id).next_generation_date, "2025-03-01");
  rename_table("history_away", "recurring_invoice_history");
  // The first of these runs issues the invoice still due, the second finds the template moved to
  // the next month and adds nothing.
  for (int run = 0; run < 2; ++run) run_on("2025-03-05");
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(count("recurring_invoice_history"), 1);
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
}

// ---- templates that carry their own invoice ---------------------------------------------

namespace {

// A template with issuer, lines and bank details of its own. The issuer's number is written in
// lower case with a dash and a space to show that it is normalised. The lines give less and less:
// the first has a quantity as text, the second a price with a decimal comma and no rate, the third
// a description only.
Json own_invoice_data() {
  return {{"issuer",
           {{"name", "Taller Ruiz S.L."},
            {"nif", "b-1234567 4"},
            {"address", "Calle Sol 2"},
            {"email", "taller@example.com"},
            {"phone", "600000000"}}},
          {"items", Json::array({
                        {{"description", "Revisión"}, {"quantity", "2.5"}, {"unit_price", 40}, {"vat_rate", 10}},
                        {{"description", "Piezas"},
                         {"quantity", 3},
                         {"unit_price", "12,50"},
                         {"regime_code", "05"},
                         {"operation_type", "S2"}},
                        {{"description", "Desplazamiento"}},
                    })},
          {"banking", {{"bank_name", "Banco Uno"}, {"iban", "ES9121000418450200051332"}, {"swift", "CAIXESBBXXX"}}},
          {"invoice_series", "MANT"},
          {"description", "Mantenimiento mensual"},
          {"payment_type", "02"}};
}

}  // namespace

// Covers the overload that takes the invoicing service and builds the invoice from the template's
// own data, with the recipient from the customer store. It checks the document, then the history
// and schedule, then that the occurrence cannot be issued again, and last what the history shows
// once the invoice is gone.
TEST_F(RecurringTest, TemplateWithItsOwnInvoiceIssuesThatInvoiceAndMovesOn) {
  const auto id = add_template("Mantenimiento", "2025-03-01", "12345678Z", own_invoice_data(), 31);
  const TemplateInvoiceOutcome issued =
      recurring.generate_invoice(stored(id), *service, system, "es", day_of("2025-03-15"));
  ASSERT_TRUE(issued) << issued.message();
  EXPECT_FALSE(issued->message.empty());
  const Json doc = store->invoices().get_invoice_with_status(issued->invoice_id).value().row.written_document();
  EXPECT_EQ(doc["full_invoice_number"], "MANT-000001");
  EXPECT_EQ(doc["invoice_type"], "F1");
  EXPECT_EQ(doc["payment_type"], "02");
  EXPECT_EQ(doc["description"], "Mantenimiento mensual");
  EXPECT_EQ(doc["issue_date"].get<std::string>().substr(0, 10), "2025-03-15");
  // Due 30 days after the issue: 16 days remain in March after the 15th, and 14 more reach 14
  // April.
  EXPECT_EQ(doc["due_date"].get<std::string>().substr(0, 10), "2025-04-14");
  // The template has "b-1234567 4"; the document holds the normalised number, so the issuer's
  // numbering and chain are found under one spelling.
  EXPECT_EQ(doc["issuer"]["nif"], kIssuerNif);
  EXPECT_EQ(doc["issuer"]["email"], "taller@example.com");
  EXPECT_EQ(doc["recipient"]["name"], "Cliente Uno");
  EXPECT_EQ(doc["banking"],
            (Json{{"bank_name", "Banco Uno"}, {"iban", "ES9121000418450200051332"}, {"swift", "CAIXESBBXXX"}}));
  // What the template leaves out is filled in line by line: quantity 1, price 0, VAT 21, regime
  // "01" and operation "S1". The second line keeps its own "05" and "S2" and takes only the rate
  // from the defaults.
  const struct {
    const char* description;
    double quantity, unit_price, vat_rate;
    const char *regime, *operation;
  } lines[] = {
      {"Revisión", 2.5, 40, 10, "01", "S1"},
      {"Piezas", 3, 12.5, 21, "05", "S2"},
      {"Desplazamiento", 1, 0, 21, "01", "S1"},
  };
  ASSERT_EQ(doc["items"].size(), std::size(lines));
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(lines[i].description);
    const Json& item = doc["items"][i];
    EXPECT_EQ(item["description"], lines[i].description);
    EXPECT_EQ(item["quantity"], lines[i].quantity);
    EXPECT_EQ(item["unit_price"], lines[i].unit_price);
    EXPECT_EQ(item["vat_rate"], lines[i].vat_rate);
    EXPECT_EQ(item["regime_code"], lines[i].regime);
    EXPECT_EQ(item["operation_type"], lines[i].operation);
  }
  // Chained as every record is, and its documents written.
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
  EXPECT_FALSE(column(issued->invoice_id, "xml_content").get<std::string>().empty());
  EXPECT_NE(renderer->last_html.find("ES9121000418450200051332"), std::string::npos);
  const auto history = recurring.get_history(id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].invoice_id, issued->invoice_id);
  EXPECT_EQ(history[0].invoice_number, "MANT-000001");
  const RecurringInvoice after = stored(id);
  EXPECT_EQ(after.last_generated_date, "2025-03-15");
  EXPECT_EQ(after.next_generation_date, "2025-04-28");  // day 31 pinned to 28 in April

  // Read before it moved on: not issued a second time.
  RecurringInvoice stale = after;
  // Only the date is set back, as if this copy had been read before the generation. The stored
  // template already stands at 2025-04-28, and that difference is what gets the copy refused.
  stale.next_generation_date = "2025-03-01";
  const TemplateInvoiceOutcome again = recurring.generate_invoice(stale, *service, system, "es", day_of("2025-03-15"));
  EXPECT_EQ(again.code(), TemplateInvoiceRefusal::not_issued);
  EXPECT_EQ(count_rows(), 1);

  // The link outlives its invoice, with nothing left to show of it.
  store->database().connect().exec("DELETE FROM invoices");
  // The entry keeps the invoice's id, while number, total and status depend on the invoice's row
  // and come back empty once it is deleted.
  const auto kept = recurring.get_history(id);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].invoice_id, issued->invoice_id);
  EXPECT_EQ(kept[0].invoice_number, std::nullopt);
  EXPECT_TRUE(kept[0].total_amount.is_null());
  EXPECT_EQ(kept[0].aeat_status, std::nullopt);
}

// The series falls back to type and year, "F1-2025", the description to the template's name, and
// the payment type to "01".
TEST_F(RecurringTest, TemplateWithoutSeriesOrDescriptionTakesTheDefaults) {
  Json data = own_invoice_data();
  data.erase("invoice_series");
  data.erase("description");
  data.erase("payment_type");
  data.erase("banking");
  // An invoice numbered 000007 already stands in the default series, so 000008 below proves that
  // the template joins the existing numbering instead of starting its own.
  Invoice earlier = issuing_invoice(kIssuerNif, "000007", "F1-2025");
  ASSERT_TRUE(service->create_invoice(earlier, system));
  const auto id = add_template("Cuota", "2025-03-01", "12345678Z", data);
  const TemplateInvoiceOutcome issued =
      recurring.generate_invoice(stored(id), *service, system, "es", day_of("2025-12-20"));
  ASSERT_TRUE(issued) << issued.message();
  const Json doc = store->invoices().get_invoice_with_status(issued->invoice_id).value().row.written_document();
  EXPECT_EQ(doc["full_invoice_number"], "F1-2025-000008");
  EXPECT_EQ(doc["description"], "Generated from: Cuota");
  EXPECT_EQ(doc["payment_type"], "01");
  // Thirty days from 20 December cross the year: 11 to the end of December and 19 into January.
  EXPECT_EQ(doc["due_date"].get<std::string>().substr(0, 10), "2026-01-19");
  // Missing bank details are written as empty fields, so readers of the document find the three
  // keys either way.
  EXPECT_EQ(doc["banking"], (Json{{"bank_name", ""}, {"iban", ""}, {"swift", ""}}));
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
}

TEST_F(RecurringTest, TemplateThatGivesNoInvoiceStoresNothing) {
  // Replaces whole top-level entries without merging. A row that gives an issuer with name and
  // number therefore also drops the address, e-mail and phone of the base template.
  const auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json data = own_invoice_data();
    for (const auto& [key, value] : changes) data[key] = value;
    return data;
  };
  // A missing list of items and an empty one are two separate rows below and must give the same
  // refusal.
  Json no_items = own_invoice_data();
  no_items.erase("items");
  // The code tells where generation stopped: the customer lookup, the lines, an error while
  // reading the template, or the issue. An error is reported behind "Error generating invoice: ",
  // while the issue's own text is passed on unchanged.
  const struct {
    const char* customer;
    Json data;
    TemplateInvoiceRefusal refused;
    const char* message;  // whole, or its beginning
    bool whole;
  } rows[] = {
      {"99999999R", own_invoice_data(), TemplateInvoiceRefusal::customer_not_found, "Customer not found: 99999999R",
       true},
      {"12345678Z", no_items, TemplateInvoiceRefusal::no_items, "No items in recurring template", true},
      {"12345678Z", with({{"items", Json::array()}}), TemplateInvoiceRefusal::no_items,
       "No items in recurring template", true},
      {"12345678Z", with({{"items", Json::array({{{"quantity", "dos"}}})}}), TemplateInvoiceRefusal::failed,
       "Error generating invoice: Invalid quantity: \"dos\"", true},
      {"12345678Z", with({{"items", "Revisión"}}), TemplateInvoiceRefusal::failed, "Error generating invoice: ", false},
      {"12345678Z", with({{"banking", "ES91"}}), TemplateInvoiceRefusal::failed,
       "Error generating invoice: banking must be a dictionary, not \"ES91\"", true},
      {"12345678Z", with({{"issuer", nullptr}}), TemplateInvoiceRefusal::failed,
       "Error generating invoice: issuer must be a dictionary, not null", true},
      // Refused by the issue's own rules, with its own text.
      {"12345678Z", with({{"issuer", {{"name", "Taller"}, {"nif", "XYZ"}}}}), TemplateInvoiceRefusal::not_issued,
       "IDEmisorFactura: the issuer's NIF 'XYZ' is not a valid tax number", true},
      {"12345678Z", with({{"invoice_type", "F9"}}), TemplateInvoiceRefusal::not_issued, "", false},
      // A CIF's check character, the issuer's and the recipient's (B12345674 is valid).
      {"12345678Z", with({{"issuer", {{"name", "Taller"}, {"nif", "B12345678"}}}}), TemplateInvoiceRefusal::not_issued,
       "IDEmisorFactura: the issuer's NIF 'B12345678' is not a valid tax number", true},
      {"B87654321", own_invoice_data(), TemplateInvoiceRefusal::not_issued,
       "Destinatarios NIF: 'B87654321' is not a valid tax number", true},
      // A template names no invoice its invoice would rectify.
      {"12345678Z", with({{"invoice_type", "R1"}}), TemplateInvoiceRefusal::not_issued,
       "FacturasRectificadas: a rectifying invoice (R1) names the invoice it rectifies by its number and issue date; "
       "this one names none",
       true},
  };
  // The store takes this number although its check character is wrong, so that row gets past the
  // customer lookup and is refused by the issue.
  store->customers().save_customer("B87654321", "Cliente CIF", "Calle 4");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const auto id = add_template("T", "2025-03-01", row.customer, row.data);
    const TemplateInvoiceOutcome outcome =
        recurring.generate_invoice(stored(id), *service, system, "es", day_of("2025-03-15"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.code(), row.refused);
    if (row.whole) {
      EXPECT_EQ(outcome.message(), row.message);
    } else {
      // rfind from position 0 tests for a prefix. An empty expected message fits every text, so
      // the row with type F9 is judged by its code alone.
      EXPECT_EQ(outcome.message().rfind(row.message, 0), 0u) << outcome.message();
    }
    EXPECT_EQ(stored(id).next_generation_date, "2025-03-01");
    EXPECT_EQ(stored(id).last_generated_date, std::nullopt);
  }
  EXPECT_EQ(count_rows(), 0);
  EXPECT_EQ(count("recurring_invoice_history"), 0);
}

// A and C are issued, B fails for lack of a customer, and D, due one day after the run, is counted
// neither way.
TEST_F(RecurringTest, RunOverTemplatesWithTheirOwnInvoiceCountsEachOutcome) {
  add_template("A", "2025-01-01", "12345678Z", own_invoice_data());
  add_template("B", "2025-03-02", "00000000T", own_invoice_data());
  add_template("C", "2025-03-03", "12345678Z", own_invoice_data());
  add_template("D", "2025-03-06", "12345678Z", own_invoice_data());  // not due yet
  const GenerationRun run = recurring.generate_all_due(*service, system, "es", day_of("2025-03-05"));
  EXPECT_EQ(run.generated, 2);
  EXPECT_EQ(run.failed, 1);
  // Each error starts with the template's name, since the text alone would not say which one
  // failed.
  EXPECT_EQ(run.errors, (std::vector<std::string>{"B: Customer not found: 00000000T"}));
  EXPECT_EQ(count_rows(), 2);
  // A late template gives one invoice, not one per period it missed.
  EXPECT_EQ(count("recurring_invoice_history"), 2);
  EXPECT_TRUE(store->invoices().verify_hash_chain(kIssuerNif));
  // Repeating the run on the same day issues nothing, because A and C have moved on. B never
  // moved, so it is tried and fails again.
  const GenerationRun second = recurring.generate_all_due(*service, system, "es", day_of("2025-03-05"));
  EXPECT_EQ(second.generated, 0);
  EXPECT_EQ(second.failed, 1);
}

// The run refuses what the record check refuses, each template on its own: nothing of them
// is issued, and they stay due.
TEST_F(RecurringTest, RunOverTemplatesRefusesWhatTheRecordCheckRefuses) {
  // An R2 invoice has to name the invoice it rectifies, and a template has no place for that, so
  // this one can never be issued as it stands.
  Json rectifying = own_invoice_data();
  rectifying["invoice_type"] = "R2";
  add_template("R", "2025-03-01", "12345678Z", rectifying);
  Json wrong_cif = own_invoice_data();
  wrong_cif["issuer"]["nif"] = "B12345678";
  add_template("CIF", "2025-03-02", "12345678Z", wrong_cif);
  add_template("Bien", "2025-03-03", "12345678Z", own_invoice_data());
  const GenerationRun run = recurring.generate_all_due(*service, system, "es", day_of("2025-03-05"));
  EXPECT_EQ(run.generated, 1);
  EXPECT_EQ(run.failed, 2);
  ASSERT_EQ(run.errors.size(), 2u);
  // The errors come in the order the templates fell due, so the one of 1 March is first and the
  // one of 2 March second.
  EXPECT_TRUE(run.errors[0].starts_with("R: FacturasRectificadas: ")) << run.errors[0];
  EXPECT_TRUE(run.errors[1].starts_with("CIF: IDEmisorFactura: ")) << run.errors[1];
  EXPECT_EQ(count_rows(), 1);
  // Together with the single row counted above, this shows that the stored invoice is the one from
  // the valid template.
  EXPECT_EQ(store->database()
                .connect()
                .execAndGet("SELECT COUNT(*) FROM invoices WHERE invoice_type LIKE 'R%' "
                            "OR issuer_nif = 'B12345678'")
                .getInt64(),
            0);
  // The two refused templates are still due and fail again, while the valid one has moved on and
  // is not tried.
  EXPECT_EQ(recurring.generate_all_due(*service, system, "es", day_of("2025-03-05")).failed, 2);
}

// ---- recurring spendings ----------------------------------------------------------------

namespace {

// The supplier's number has the check character that the issue refuses for invoices; a spending is
// stored with it all the same. The day of the month stays at its default.
std::int64_t add_spending_template(RecurringSpendingService& service, const std::string& name, Json data,
                                   const std::string& next = "2025-03-01") {
  RecurringSpending r;
  r.name = name;
  r.party_nif = "B12345678";
  r.next_generation_date = next;
  r.template_data = std::move(data);
  return service.create_recurring(r);
}

}  // namespace

// The spending is dated on the generation day and not on the overdue 2024-11-01, and falls due 30
// days later, on 4 April. The rate defaults to 21, so 500 becomes 605. Supplier number and notes
// come from the template's party and name, as its data gives neither.
TEST_F(RecurringTest, SpendingFromATemplateAndTheScheduleMovedFromTheGenerationDay) {
  const auto id = add_spending_template(
      spendings, "Rent", {{"supplier_name", "Fincas"}, {"concept", "Alquiler"}, {"base", 500}}, "2024-11-01");
  const GenerationRun run = spendings.generate_all_due(day_of("2025-03-05"));
  ASSERT_EQ(run.generated, 1) << (run.errors.empty() ? "" : run.errors[0]);
  const auto rows = store->spendings().get_spendings();
  ASSERT_EQ(rows.size(), 1u);
  const Json s = rows[0].to_dict();
  EXPECT_EQ(s["supplier_nif"], "B12345678");
  EXPECT_EQ(s["issue_date"], "2025-03-05");
  EXPECT_EQ(s["due_date"], "2025-04-04");
  EXPECT_EQ(s["vat_rate"], 21.0);
  EXPECT_EQ(s["total"], 605.0);
  EXPECT_EQ(s["source"], "recurring");
  EXPECT_EQ(s["notes"], "Generated from: Rent");
  const auto after = spendings.get_recurring(id).value();
  EXPECT_EQ(after.last_generated_date, "2025-03-05");
  EXPECT_EQ(after.next_generation_date, "2025-04-01");
  // Counted as for invoices: five months fell due from November to March, one spending was stored,
  // four were missed.
  EXPECT_EQ(run.missed.at(0)["missed"], 4);
}

// Each row has to be refused with its code and message and leave the template due. A supplier
// number given as empty text is not replaced by the template's party, so it counts as missing. Of
// the large figures, 999999999999 is within twelve digits itself, but its total with 21 % VAT is
// not, and 999999999999.995 lies just above 999999999999.99.
TEST_F(RecurringTest, SpendingRefusalsKeepTheTemplateDue) {
  const struct {
    Json data;
    GenerationRefusal refused;
    const char* message;
  } rows[] = {
      {Json{{"supplier_name", "Luz"}}, GenerationRefusal::amount_required, "amount_required"},
      {Json{{"base", 10}, {"vat_rate", "IVA"}}, GenerationRefusal::template_refused, "vat_rate_invalid"},
      {Json{{"base", 10}, {"supplier_nif", ""}}, GenerationRefusal::supplier_required, "supplier_required"},
      // No expense is stored with a figure past 12 whole digits, given or derived.
      {Json{{"base", 1e15}}, GenerationRefusal::template_refused, "amount_out_of_range"},
      {Json{{"base", 999999999999.0}}, GenerationRefusal::template_refused, "amount_out_of_range"},
      {Json{{"base", 10}, {"total", 999999999999.995}}, GenerationRefusal::template_refused, "amount_out_of_range"},
      {Json{{"base", 10}, {"due_days", "pronto"}}, GenerationRefusal::failed,
       "Error generating spending: due_days is not an integer: \"pronto\""},
  };
  for (const auto& row : rows) {
    const auto id = add_spending_template(spendings, "T", row.data);
    const auto outcome = spendings.generate_spending(spendings.get_recurring(id).value(), day_of("2025-03-05"));
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.code(), row.refused) << row.message;
    EXPECT_EQ(outcome.message(), row.message);
    EXPECT_EQ(spendings.get_recurring(id)->next_generation_date, "2025-03-01");
  }
  EXPECT_EQ(count("spendings"), 0);
}

// "10,5" is read as 10.5, so a base of 100 gives 10.5 of VAT. The template's own due_days of 10
// replaces the usual 30 and moves the due date to 15 March.
TEST_F(RecurringTest, SpendingVatWithADecimalCommaIsRead) {
  add_spending_template(spendings, "T", {{"base", 100}, {"vat_rate", "10,5"}, {"due_days", 10}});
  ASSERT_EQ(spendings.generate_all_due(day_of("2025-03-05")).generated, 1);
  const Json s = store->spendings().get_spendings().at(0).to_dict();
  EXPECT_EQ(s["vat_rate"], 10.5);
  EXPECT_EQ(s["vat_amount"], 10.5);
  EXPECT_EQ(s["due_date"], "2025-03-15");
}

// First every write fails, then two runs compete for the same three templates. Both situations
// must end with one spending per template.
TEST_F(RecurringTest, SpendingRunsAtOnceAndAfterAFailureStoreEachOccurrenceOnce) {
  for (int i = 0; i < 3; ++i) add_spending_template(spendings, "T" + std::to_string(i), {{"base", 10 + i}});
  rename_table("spendings", "spendings_away");
  // All three fail because their table is away. They have to stay due, or the runs below would
  // find nothing to store.
  EXPECT_EQ(spendings.generate_all_due(day_of("2025-03-05")).failed, 3);
  rename_table("spendings_away", "spendings");
  EXPECT_EQ(count("spendings"), 0);
  {
    // Both threads are joined at the end of the block, so the count after it sees the work of
    // both; 6 would mean that each run stored every template.
    std::jthread a([&] { spendings.generate_all_due(day_of("2025-03-05")); });
    std::jthread b([&] { spendings.generate_all_due(day_of("2025-03-05")); });
  }
  EXPECT_EQ(count("spendings"), 3);
  // A template read before the others moved it is not stored again.
  const auto stale = spendings.get_all_recurring().at(0);
  // A copy with its date set back stands for a template read before the runs; the stored one has
  // already moved on.
  RecurringSpending before = stale;
  before.next_generation_date = "2025-03-01";
  EXPECT_FALSE(spendings.generate_spending(before, day_of("2025-03-05")));
  EXPECT_EQ(count("spendings"), 3);
}

// Rows are sorted by date, with an empty date last. On the shared date of 1 May the incoming Zeta
// stands before the outgoing Luz, though not in order of name. The cancelled template is left out
// despite having the earliest date.
TEST_F(RecurringTest, ForecastListsActiveTemplatesSoonestFirst) {
  add_template("Zeta", "2025-05-01");
  const auto off = add_template("Off", "2025-01-01");
  recurring.cancel_recurring(off);
  add_spending_template(spendings, "Luz", {{"total", 0}, {"base", 50}}, "2025-05-01");
  add_spending_template(spendings, "Agua", {{"base", 50}}, "2025-04-01");
  add_spending_template(spendings, "Gas", Json::object(), "");
  const Json rows = get_recurring_forecast(store->recurring_invoices(), store->recurring_spendings());
  // The amount is the template's total if there is one, even 0 as for Luz, otherwise its base, as
  // for Agua. Zeta and Gas have neither key, so theirs is null.
  const Json expected = Json::array({
      {{"direction", "out"},
       {"name", "Agua"},
       {"next_date", "2025-04-01"},
       {"schedule_type", "monthly"},
       {"amount", 50},
       {"source", "recurring_spending"}},
      {{"direction", "in"},
       {"name", "Zeta"},
       {"next_date", "2025-05-01"},
       {"schedule_type", "monthly"},
       {"amount", nullptr},
       {"source", "recurring_invoice"}},
      {{"direction", "out"},
       {"name", "Luz"},
       {"next_date", "2025-05-01"},
       {"schedule_type", "monthly"},
       {"amount", 0},
       {"source", "recurring_spending"}},
      {{"direction", "out"},
       {"name", "Gas"},
       {"next_date", ""},
       {"schedule_type", "monthly"},
       {"amount", nullptr},
       {"source", "recurring_spending"}},
  });
  EXPECT_EQ(rows, expected);
}

// A template that carries another issuer's invoice is issued while this one is active: the
// file then holds two issuers' numberings of the series DO, the other issuer's in a form of
// its own ("7") and behind this one's last number, with its chain's tail in another series.
// A split carries each issuer's numbering and chain; both go on in the fresh file.
TEST_F(RecurringTest, ASplitAfterATemplateOfAnotherIssuerCarriesEachIssuersNumberingAndChain) {
  // Neither a stored issuer nor a customer: this number comes in only through the typed invoice
  // and the template's data.
  constexpr const char* kOther = "00000000T";
  Invoice typed = issuing_invoice(kOther, "7", "DO");
  ASSERT_TRUE(service->create_invoice(typed, system));
  // The gap before 000009 matters: the next number has to follow the highest one, 000010, and not
  // the count of invoices, which would give 000004.
  for (const char* number : {"000001", "000002", "000009"}) {
    Invoice own = issuing_invoice(kIssuerNif, number, "DO");
    ASSERT_TRUE(service->create_invoice(own, system));
  }
  Json data = own_invoice_data();
  data["issuer"]["nif"] = kOther;
  // Without a series the template falls back to F1-2025, so this issuer's latest invoice lies
  // outside the series DO while its number there still has to be carried over.
  data.erase("invoice_series");
  const auto other_template = add_template("Otro", "2025-03-01", "12345678Z", data);
  // Guards the premise of the test: the other issuer is not the default one, so its numbering and
  // chain have to be carried for its own sake.
  ASSERT_EQ(resolve_default_issuer(*settings, store->issuers()).value()["nif"], kIssuerNif);
  const GenerationRun run = recurring.generate_all_due(*service, system, "es", day_of("2025-03-15"));
  ASSERT_EQ(run.generated, 1) << (run.errors.empty() ? "" : run.errors[0]);
  const auto tail_of = [&](const std::string& nif) { return store->invoices().get_last_invoice_hash(nif); };
  ASSERT_EQ(tail_of(kOther).full_invoice_number, "F1-2025-000001");
  // Taken before the split, to be compared with the first invoice that each issuer gets after it.
  // The tail's previous_hash is the value that the next invoice has to carry as its own.
  const ChainTail own_tail = tail_of(kIssuerNif), other_tail = tail_of(kOther);
  const auto next_do = [&](const std::string& nif) {
    return store->numbering().get_next_invoice_number(2025, "F1", "DO", nif, false).number;
  };
  // The "7" counts as a number despite its form, and the next one is padded to six digits.
  ASSERT_EQ(next_do(kOther), "000008");
  ASSERT_EQ(next_do(kIssuerNif), "000010");

  DatabaseManager manager(store->database().path());
  const Json result = manager.check_and_split_if_needed({}, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  EXPECT_EQ(next_do(kOther), "000008");
  EXPECT_EQ(next_do(kIssuerNif), "000010");
  // Without an issuer's number the question is answered for the default issuer, so 000010 and not
  // the other's 000008.
  EXPECT_EQ(store->numbering().get_next_invoice_number(2025, "F1", "DO").number, "000010");

  // Each chain goes on from its tail: the template's next invoice, and each issuer's next
  // one in the series DO.
  store->database().connect().exec("UPDATE recurring_invoices SET next_generation_date = '2025-03-20' WHERE id = " +
                                   std::to_string(other_template));
  // The template had moved on to April, so its date was set back for this run. The number 000002
  // below shows that the series F1-2025 goes on after the split too.
  ASSERT_EQ(recurring.generate_all_due(*service, system, "es", day_of("2025-03-20")).generated, 1);
  const ChainTail after_template = tail_of(kOther);
  EXPECT_EQ(after_template.full_invoice_number, "F1-2025-000002");
  // Reads the link of the issuer's newest invoice straight from its row. EXPECT is used because
  // the ASSERT macros return without a value and cannot stand in a function that returns one.
  const auto previous_of = [&](const std::string& nif) {
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT previous_hash FROM invoices WHERE issuer_nif = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, nif);
    EXPECT_TRUE(q.executeStep());
    return q.getColumn(0).getString();
  };
  // The first invoice after the split links to the tail recorded before it, although that tail was
  // written before the fresh file existed.
  EXPECT_EQ(previous_of(kOther), other_tail.previous_hash);
  Invoice own_next = issuing_invoice(kIssuerNif, next_do(kIssuerNif), "DO");
  ASSERT_TRUE(service->create_invoice(own_next, system));
  EXPECT_EQ(previous_of(kIssuerNif), own_tail.previous_hash);
  // The chain runs per issuer and not per series: this invoice is in DO, yet it has to link to the
  // template's second one in F1-2025.
  Invoice other_next = issuing_invoice(kOther, next_do(kOther), "DO");
  ASSERT_TRUE(service->create_invoice(other_next, system));
  EXPECT_EQ(previous_of(kOther), after_template.previous_hash);
  for (const char* nif : {kIssuerNif, kOther}) EXPECT_TRUE(store->invoices().verify_hash_chain(nif)) << nif;
  // And the next split goes through as well.
  const Json again = manager.check_and_split_if_needed({}, true);
  EXPECT_TRUE(again["split_performed"].get<bool>()) << again.dump();
}
