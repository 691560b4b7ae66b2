// Rectifying a stored invoice and issuing imported rows: numbering, the fields carried
// over, per-row failures and progress.
#include <gtest/gtest.h>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <SQLiteCpp/Statement.h>

#include "services/invoicing/batch_rows.h"
#include "services/invoicing/issuing_fixture.h"
#include "support/record_fingerprint.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/text.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Exercises rectification and batch issuing against a real store and reads the results back from
// it. RectifyTest issues an original, rectifies it by its row id and compares the two stored
// documents; BatchTest turns JSON rows into invoices and compares the outcomes, which keep the
// order of the rows, with what was stored. Numbers are drawn per series in the order of issuing,
// so the expected ones depend on what a test issued before. The year in those series is today's in
// Madrid, as worked out here. The last test checks the reading of dates alone, without a store.
std::string current_year() {
  return std::to_string(static_cast<int>(date::year_month_day(date::floor<date::days>(now_madrid().local)).year()));
}

struct RectifyTest : IssuingTest {
  // Issues an invoice with a positive, a negative and a zero quantity, so that a change of sign
  // can be checked on all three. The subtotal is 3 x 50 - 2 x 5 + 0 = 140. A refusal is reported
  // without stopping the test, as ASSERT cannot be used in a function that returns a value; the
  // caller then gets 0.
  std::int64_t issue_original(const std::string& series, const std::string& number, double irpf = 0.0) {
    Invoice invoice = issuing_invoice("B12345674", number, series);
    invoice.items = {{"Horas", 3, 50.0, 21.0}, {"Descuento", -2, 5.0, 21.0}, {"Regalo", 0, 1.0, 21.0}};
    invoice.irpf_rate = irpf;
    // Set here, with the recipient type, so that the test of the cancellation can look for both in
    // the rectifying invoice.
    invoice.clave_regimen = "07";
    invoice.recipient_type = kRecipientIndividual;
    IssueResult r = service->create_invoice(invoice, issuing_system());
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }
};

}  // namespace

TEST_F(RectifyTest, CancelsTheStoredInvoiceInANewSeries) {
  const std::int64_t id = issue_original("F1-2025", "000007", 15.0);
  RectifyResult r = rectifying().rectify(id, "R1", issuing_system(), "en");
  ASSERT_TRUE(r.ok()) << r.message();
  // The new series joins the rectifying type to the year in the original's series, F1-2025, and
  // its own numbering starts at 1.
  EXPECT_EQ(r->invoice_number, "R1-2025-000001");
  // The number comes first and the series second, the reverse of their order in the full number.
  auto stored = store->invoices().get_invoice_by_number("000001", "R1-2025");
  ASSERT_TRUE(stored);
  Invoice rect = Invoice::from_dict(stored->written_document());
  Invoice original = Invoice::from_dict(store->invoices().get_invoice_by_id(id)->row.written_document());
  EXPECT_EQ(rect.description, "Cancellation of invoice F1-2025-000007");
  EXPECT_EQ(rect.invoice_type, "R1");
  EXPECT_EQ(rect.original_invoice_series, "F1-2025");
  EXPECT_EQ(rect.original_invoice_number, "000007");
  EXPECT_EQ(rect.rectification_reason, "01");
  ASSERT_EQ(rect.items.size(), 3u);
  // Each quantity negated as it stands: the credited line is charged back.
  EXPECT_EQ(rect.items[0].quantity, -3);
  EXPECT_EQ(rect.items[1].quantity, 2);
  EXPECT_EQ(rect.items[2].quantity, 0);
  EXPECT_EQ(rect.items[1].unit_price, 5.0);
  // Tax treatment carried over, so the two records cancel out.
  EXPECT_EQ(rect.irpf_rate, 15.0);
  EXPECT_EQ(rect.clave_regimen, "07");
  EXPECT_EQ(rect.recipient_type, kRecipientIndividual);
  // The mirrored lines give -3 x 50 + 2 x 5 = -140, and 15 % of that is the IRPF of -21.
  EXPECT_DOUBLE_EQ(rect.subtotal(), -140.0);
  EXPECT_DOUBLE_EQ(rect.irpf_amount(), -21.0);
  // Read after the rectification: the original's own document keeps its amounts, and only the new
  // record carries the negative ones.
  EXPECT_DOUBLE_EQ(original.subtotal(), 140.0);
  // The rectified invoice's issue date names it beside its series and number.
  ASSERT_TRUE(rect.original_invoice_date);
  EXPECT_EQ(to_iso(*rect.original_invoice_date), to_iso(original.issue_date));
  // Original and rectification have the same issuer, so both are links of this one chain.
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));

  // The invoice is cancelled now: a second rectification is refused, and so is one of the
  // rectifying invoice itself.
  const auto rows = count_rows();
  // The two refusals have different codes: the original is already cancelled, while the rectifying
  // invoice cannot be rectified in turn. Neither attempt may add a row.
  EXPECT_EQ(rectifying().rectify(id, "R1", issuing_system(), "ca").code(), RectifyRefusal::already_cancelled);
  EXPECT_EQ(rectifying().rectify(stored->id, "R4", issuing_system()).code(), RectifyRefusal::already_rectified);
  EXPECT_EQ(count_rows(), rows);
}

// The year is the part of the series after its first dash, up to the next: FAC-2024-B gives 2024.
// A series without a dash takes the current year, and ABC- gives an empty part, hence R2- alone. A
// language without a text of its own, such as fr, gets the English one.
TEST_F(RectifyTest, SeriesYearAndTexts) {
  struct Case {
    const char* series;
    const char* language;
    std::string expected_series;
    const char* text;
  } cases[] = {
      {"A", "es", "R2-" + current_year(), "Anulación de factura A-000001"},
      {"", "fr", "R2-" + current_year(), "Cancellation of invoice 000002"},
      {"FAC-2024-B", "ca", "R2-2024", "Anul·lació de factura FAC-2024-B-000003"},
      {"ABC-", "es", "R2-", "Anulación de factura ABC--000004"},
  };
  // Counts across the cases, so the originals get 000001 to 000004, the numbers their expected
  // texts quote.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    char number[8];
    std::snprintf(number, sizeof number, "%06d", ++n);
    const std::int64_t id = issue_original(c.series, number);
    RectifyResult r = rectifying().rectify(id, "R2", issuing_system(), c.language);
    ASSERT_TRUE(r.ok()) << r.message();
    const std::string full = r->invoice_number;
    // The split is at the last dash because a series holds dashes itself: R2--000001 is the series
    // R2- and the number 000001. The number is taken from the result since the first two cases
    // share a series and the second gets 000002.
    EXPECT_EQ(full.substr(0, full.rfind('-')), c.expected_series);
    auto stored = store->invoices().get_invoice_by_number(full.substr(full.rfind('-') + 1), c.expected_series);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->written_document()["description"], c.text);
  }
}

// The submission record and the local record of a rectifying invoice name the rectified
// invoice (issuer, series and number, issue date), follow AEAT's schema, and keep the
// fingerprint of the record's own fields.
TEST_F(RectifyTest, RecordsNameTheRectifiedInvoice) {
  const auto schemas = aeat_schema_dir();
  NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  // Must come before the first invoice, so that both are issued under this mode; the loop below
  // needs signed_xml filled as well as xml_content.
  set_setting("verifactu_mode", "local_compliance");
  const std::int64_t id = issue_original("F1-2025", "000007");
  RectifyResult r = rectifying().rectify(id, "R1", issuing_system(), "es");
  ASSERT_TRUE(r.ok()) << r.message();
  const auto stored = store->invoices().get_invoice_by_number("000001", "R1-2025");
  ASSERT_TRUE(stored);
  const std::string hash = column(stored->id, "hash_value").get<std::string>();
  for (const char* name : {"xml_content", "signed_xml"}) {
    SCOPED_TRACE(name);
    const std::string xml = column(stored->id, name).get<std::string>();
    ASSERT_FALSE(xml.empty());
    // Searched without the opening bracket, so a namespace prefix on the tag does not matter. The
    // position found is where the lookups below start, which keeps them off the issuer and number
    // that the record states for itself further up.
    const size_t block = xml.find("FacturasRectificadas>");
    ASSERT_NE(block, std::string::npos) << xml;
    EXPECT_EQ(element(xml, "IDEmisorFactura", block), "B12345674");
    EXPECT_EQ(element(xml, "NumSerieFactura", block), "F1-2025-000007");
    EXPECT_EQ(element(xml, "FechaExpedicionFactura", block), "07-03-2025");
    // Two fingerprints joined by a bar, and both must equal the stored hash_value.
    EXPECT_EQ(fingerprint_from_xml(xml), hash + "|" + hash);
    const auto file = app.folder() / (std::string(name) + ".xml");
    write_file(file, xml);
    // With --nonet xmllint fetches nothing from the network, so whatever the schema includes has
    // to be found locally.
    const ProcessResult lint = run_process({which("xmllint").value_or("xmllint"), "--noout", "--nonet", "--schema",
                                            (*schemas / "aeat" / "all.xsd").string(), file.string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
  }
  // An invoice that is not rectifying names none.
  EXPECT_EQ(column(id, "xml_content").get<std::string>().find("FacturasRectificadas"), std::string::npos);
}

TEST_F(RectifyTest, MissingOriginal) {
  RectifyResult r = rectifying().rectify(999, "R1", issuing_system());
  // Compares code and message together; the store is empty, so no row can have the id 999.
  EXPECT_EQ(r, RectifyResult(RectifyRefusal::original_not_found, "Original invoice not found"));
  EXPECT_EQ(count_rows(), 0);
}

namespace {

// The refused rows of a batch, for a failure's message.
std::string refusals(const BatchResult& b) {
  std::string text;
  for (const BatchRow& row : b.results) {
    if (!row.outcome) text += row.invoice_ref + ": " + row.outcome.message() + "\n";
  }
  return text;
}

struct BatchTest : IssuingTest {
  Issuer issuer = [] {
    Issuer i;
    i.name = "Taller Ruiz S.L.";
    i.nif = "B12345674";
    return i;
  }();
  // A valid row worth 2 x 40 plus 21 % VAT, 96.8 in all, with the keys of extra laid over it. The
  // update works on whole top-level values: an items list in extra replaces the default line
  // entirely, so a key it leaves out, such as vat_rate, is really absent.
  Json row(Json extra = Json::object()) {
    Json r = {{"recipient_name", "Cliente"},
              {"recipient_nif", "12345678Z"},
              {"items", {{{"description", "Hora"}, {"quantity", 2}, {"unit_price", 40}, {"vat_rate", 21}}}}};
    r.update(extra);
    return r;
  }
  // Takes the IRPF rate as Json, so a test can pass it in the form an import would, and lets
  // batch_irpf_rate read it. The rate applies to rows that give none of their own.
  BatchResult run(const Json& rows, const std::string& override_series = {},
                  const BatchProgressObserver& progress = nullptr, Json irpf = 0.0, bool send_email = false) {
    return InvoiceBatch(*service).issue({.rows = read_batch_rows(rows),
                                         .send_email = send_email,
                                         .series_override = override_series,
                                         .irpf_rate = batch_irpf_rate(irpf)},
                                        issuing_system(), issuer, progress);
  }
  // Finds the row by its full number and rebuilds the invoice from its written document, not from
  // the listing columns. Gives nothing when no such invoice exists, so callers that dereference it
  // directly first check that the batch issued it.
  std::optional<Invoice> stored(const std::string& full_number) {
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT id FROM invoices WHERE full_invoice_number = ?");
    q.bind(1, full_number);
    if (!q.executeStep()) return std::nullopt;
    return Invoice::from_dict(store->invoices().get_invoice_by_id(q.getColumn(0).getInt64())->row.written_document());
  }
};

}  // namespace

TEST_F(BatchTest, EmptyList) {
  int reports = 0;
  BatchResult b = run(Json::array(), {}, [&](int, int, const std::string&) { ++reports; });
  EXPECT_EQ(b.issued, 0);
  EXPECT_EQ(b.failed, 0);
  EXPECT_TRUE(b.results.empty());
  EXPECT_EQ(reports, 0);
}

TEST_F(BatchTest, LabelsProgressAndResults) {
  std::vector<std::tuple<int, int, std::string, std::int64_t>> reports;
  BatchResult b =
      run(Json::array({row(), row({{"total", 96.8}}), row({{"invoice_ref", ""}})}), {},
          [&](int pos, int total, const std::string& label) { reports.emplace_back(pos, total, label, count_rows()); });
  ASSERT_EQ(b.issued, 3);
  const std::string series = "F1-" + current_year();
  EXPECT_EQ(reports, (std::vector<std::tuple<int, int, std::string, std::int64_t>>{
                         {1, 3, "INV-1", 0}, {2, 3, "INV-2", 1}, {3, 3, "", 2}}));
  // A row without invoice_ref is named after its position, INV-2 here, while a reference given as
  // empty stays empty, as the third report shows.
  EXPECT_EQ(b.results[1].invoice_ref, "INV-2");
  EXPECT_EQ(b.results[1].outcome,
            (Outcome<BatchInvoice, IssueFailure>(BatchInvoice{
                series + "-000002", (out / ("Factura_" + series + "-000002.pdf")).string(), 96.8, false, ""})));
  EXPECT_EQ(stored(series + "-000001")->description, "Import: INV-1");
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));
}

// The first two letters of an override, in either case, set the type if they name one: f2-2025
// turns F1 rows into F2 and keeps its spelling as the series. A-2025 names no type and leaves the
// row's own. A blank override counts as none, so the series is built from the row's type and the
// current year.
TEST_F(BatchTest, SeriesOverride) {
  struct Case {
    const char* override_series;
    const char* row_type;
    std::string expected_series;
    const char* expected_type;
  } cases[] = {
      // A row names no invoice it rectifies: a series that makes it a rectifying invoice
      // refuses every row, and nothing is stored in it.
      {"R1-2025", "F1", "R1-2025", nullptr},
      {"r4-2025", "F2", "r4-2025", nullptr},
      {"A-2025", "F2", "A-2025", "F2"},
      {"f2-2025", "F1", "f2-2025", "F2"},
      {"   ", "F3", "F3-" + current_year(), "F3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_series);
    // Two rows are sent so that the numbering within the series shows. The cases share one store
    // but not a series, so the second row gets 000002 in those that issue.
    BatchResult b =
        run(Json::array({row({{"invoice_type", c.row_type}}), row({{"invoice_type", c.row_type}})}), c.override_series);
    // A null expected_type marks a case whose rows are refused.
    if (!c.expected_type) {
      EXPECT_EQ(b.failed, 2);
      for (const auto& result : b.results) {
        ASSERT_FALSE(result.outcome.ok());
        EXPECT_EQ(result.outcome.code(), (IssueFailure{IssueFailure::record_rule, RecordRule::invalid_invoice_type}));
        // The message gives the type in capitals, R4 for the override r4-2025.
        EXPECT_EQ(result.outcome.message(),
                  "Invalid invoice_type: " + to_upper_ascii(std::string(c.override_series).substr(0, 2)) +
                      ". Must be F1, F2, or F3");
      }
      EXPECT_FALSE(stored(c.expected_series + "-000001").has_value());
      continue;
    }
    ASSERT_EQ(b.issued, 2) << refusals(b);
    EXPECT_EQ(b.results[1].outcome->invoice_number, c.expected_series + "-000002");
    EXPECT_EQ(stored(c.expected_series + "-000002")->invoice_type, c.expected_type);
  }
}

TEST_F(BatchTest, RowValues) {
  Issuer other;
  // The dated row first: a series runs in date order, and the others are dated today.
  BatchResult b = run(Json::array({
                          row({{"issue_date", "07/03/2025"}, {"due_date", "not a date"}, {"payment_type", "04"}}),
                          row({{"items", {{{"quantity", 2.5}, {"unit_price", "12.5"}}}}, {"irpf_rate", ""}}),
                          row({{"irpf_rate", 0}, {"recipient_type", "individual"}, {"clave_regimen", "05"}}),
                      }),
                      {}, nullptr, 15);
  ASSERT_EQ(b.issued, 3) << refusals(b);
  const std::string series = "F1-" + current_year() + "-";
  // The variable names do not follow the numbers: third holds the dated row, which was sent first
  // and so has 000001. Its series carries the current year although the row is dated 2025.
  Invoice third = *stored(series + "000001");
  Invoice first = *stored(series + "000002");
  EXPECT_EQ(first.items[0].quantity, 2.5);  // fractions are kept
  // The price was sent as the text 12.5 and is read as a number.
  EXPECT_EQ(first.items[0].unit_price, 12.5);
  // The line gave no vat_rate, so 21 is filled in.
  EXPECT_EQ(first.items[0].vat_rate, 21.0);
  // An empty rate takes the batch's 15; the 0 of the next row is a rate in its own right and stays
  // 0.
  EXPECT_EQ(first.irpf_rate, 15.0);
  Invoice second = *stored(series + "000003");
  EXPECT_EQ(second.irpf_rate, 0.0);
  EXPECT_EQ(second.recipient_type, "individual");
  EXPECT_EQ(second.clave_regimen, "05");
  EXPECT_EQ(iso_date(third.issue_date.local), "2025-03-07");
  // An unreadable due date is left out and the row is still issued, whereas an unreadable issue
  // date refuses the row.
  EXPECT_FALSE(third.due_date.has_value());
  EXPECT_EQ(third.payment_type, "04");
}

TEST_F(BatchTest, BadRowsFailAloneAndKeepTheirNumber) {
  BatchResult b = run(Json::array({
                          row({{"items", {{{"quantity", 1}, {"unit_price", "1.000,50"}}}}}),
                          row({{"issue_date", "31/02/2025"}}),
                          row(),
                      }),
                      {}, [](int pos, int, const std::string&) {
                        // Three rows are reported at positions 1 to 3, so this would throw only
                        // for a report past the end.
                        if (pos == 4) throw std::runtime_error("never");
                      });
  EXPECT_EQ(b.issued, 1);
  EXPECT_EQ(b.failed, 2);
  EXPECT_FALSE(b.results[0].outcome.ok());
  EXPECT_NE(b.results[0].outcome.message().find("unit_price"), std::string::npos);
  // The row number in the message is the position in the batch and counts refused rows too.
  EXPECT_EQ(b.results[1].outcome.message(), "Row 2: the issue date '31/02/2025' cannot be read");
  // The two refused rows used up no number, so the third row gets the first of the series.
  EXPECT_EQ(b.results[2].outcome->invoice_number, "F1-" + current_year() + "-000001");
}

TEST_F(BatchTest, UnreadableRowsAnswerWhyAtTheirPlace) {
  struct Case {
    const char* name;
    Json extra;
    std::string message;
  } cases[] = {
      {"items that are no list", {{"items", "x"}}, "Invalid items: not a list"},
      {"a line that is no record", {{"items", Json::array({5})}}, "Invalid line: not a record"},
      {"a quantity in words", {{"items", {{{"quantity", "abc"}}}}}, "Invalid quantity: abc"},
      {"a rate that is a record", {{"items", {{{"vat_rate", {{"a", 1}}}}}}}, R"(Invalid vat_rate: {"a":1})"},
      {"the lines before the date",
       {{"items", {{{"unit_price", "x"}}}}, {"issue_date", "31/02/2025"}},
       "Invalid unit_price: x"},
      {"a date that is a number", {{"issue_date", 5}}, "Row 1: the issue date '5' cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A batch of its own for each case, so the row is INV-1 in the results and Row 1 in the
    // messages. In the case with two faults the message names the price: the lines are read before
    // the date.
    const BatchResult b = run(Json::array({row(c.extra)}));
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.results[0].invoice_ref, "INV-1");
    EXPECT_EQ(b.results[0].outcome, (Outcome<BatchInvoice, IssueFailure>(IssueFailure::creation_failed, c.message)));
  }
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(BatchTest, FailingProgressReportFailsItsRowOnly) {
  BatchResult b = run(Json::array({row(), row(), row()}), {}, [](int pos, int, const std::string&) {
    if (pos == 2) throw std::runtime_error("progress broke");
  });
  EXPECT_EQ(b.issued, 2);
  EXPECT_EQ(b.results[1].invoice_ref, "INV-2");
  // The text of the exception becomes the row's message. The report comes before the row is
  // issued, so no number is lost and the third row gets 000002.
  EXPECT_EQ(b.results[1].outcome,
            (Outcome<BatchInvoice, IssueFailure>(IssueFailure::creation_failed, "progress broke")));
  EXPECT_EQ(b.results[2].outcome->invoice_number, "F1-" + current_year() + "-000002");
}

TEST_F(BatchTest, RowThatIsNotARecordStopsTheBatch) {
  // A value that is not a record has no result of its own to carry the failure, so the exception
  // leaves the batch. The row before it was already issued and stays stored, hence the count of 1;
  // the row after it is not reached.
  EXPECT_THROW(run(Json::array({row(), 7, row()})), InvalidValueError);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_THROW(run(Json::object()), InvalidValueError);
}

TEST_F(BatchTest, MailAddresses) {
  {
    // The connection lives only in this block and is closed before the batch writes. The address
    // is stored with blanks around it to show that they are trimmed.
    auto db = store->database().connect();
    db.exec("INSERT INTO customers (nif, name, email) VALUES ('12345678Z', 'Cliente', '  cliente@example.com ')");
  }
  // Without SMTP nothing is mailed and nothing is reported, but the stored address is used.
  BatchResult b = run(Json::array({row({{"recipient_email", "  "}})}), {}, nullptr, 0.0, true);
  ASSERT_EQ(b.issued, 1);
  EXPECT_EQ(b.results[0].outcome->email_error, "");
  EXPECT_EQ(stored("F1-" + current_year() + "-000001")->recipient->email, "cliente@example.com");

  set_setting("smtp", {{"host", "127.0.0.1"}, {"port", 1}, {"user", "u"}, {"password", "p"}, {"use_tls", true}});
  // No customer has this NIF and the row gives no address, so the reason reported is the missing
  // address, not a failed connection to the server set above. The invoice itself is still issued.
  b = run(Json::array({row({{"recipient_nif", "X0000000T"}})}), {}, nullptr, 0.0, true);
  EXPECT_EQ(b.results[0].outcome->email_sent, false);
  EXPECT_EQ(b.results[0].outcome->email_error, "no recipient email");
}

TEST_F(BatchTest, ADrawnNumberTheIssuerAlreadyHoldsIsRefusedAndLeavesNothingBehind) {
  // A hand-numbered "7x" tops the series but is no whole number, so the series' numbering
  // starts again at 000001, a number the issuer already holds.
  for (const char* number : {"000001", "7x"}) {
    Invoice held = issuing_invoice("B12345674", number, "F1-2025");
    ASSERT_TRUE(service->create_invoice(held, issuing_system()).ok()) << number;
  }
  // The chain's tail and the list of files are taken before the batch, to show afterwards that the
  // refused row neither moved the chain on nor left a file behind.
  const std::string tail = store->invoices().get_last_invoice_hash("B12345674").previous_hash;
  const auto files_before = files_below(out);

  BatchResult b = run(Json::array({row()}), "F1-2025");
  EXPECT_EQ(b.issued, 0);
  ASSERT_EQ(b.failed, 1);
  EXPECT_EQ(b.results[0].outcome.code(), IssueFailure::duplicate_number) << refusals(b);
  EXPECT_FALSE(b.results[0].outcome.ok());
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(store->invoices().get_last_invoice_hash("B12345674").previous_hash, tail);
  EXPECT_EQ(files_below(out), files_before);
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));
}

TEST_F(BatchTest, UndatedRowsAtNewYearTakeMadridsDayAndYear) {
  // 23:30 UTC on 31 December 2026 is already 00:30 on 1 January 2027 in Madrid.
  set_clock_for_tests(
      [] { return SysTime{date::sys_days{date::year{2026} / 12 / 31}} + std::chrono::minutes(23 * 60 + 30); });
  BatchResult b = run(Json::array({row()}));
  // The clock is shared by the whole process, so it is put back before the first ASSERT, which
  // would leave the test and let later tests run in 2026.
  set_clock_for_tests({});
  ASSERT_EQ(b.issued, 1) << refusals(b);
  // Both the year in the series and the issue date follow Madrid's day; UTC would have given 2026
  // for both.
  EXPECT_EQ(b.results[0].outcome->invoice_number, "F1-2027-000001");
  EXPECT_EQ(iso_date(stored("F1-2027-000001")->issue_date.local), "2027-01-01");
}

namespace {

// Four pages; each print waits (up to 20 s) until a second one is under way, so a batch
// that printed one row after another would be seen, and writes the invoice's own page into
// the file so each PDF can be matched to its record and row.
class FourPageRenderer : public PdfRenderer {
 public:
  // Prints may run on several threads, so the counters change only under the mutex. Waiting
  // releases it, which lets another print come in and raise inside_ to 2.
  PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string&) override {
    {
      std::unique_lock lock(mutex_);
      ++inside_;
      changed_.notify_all();
      // The test of done_ lets the first print go on when the second has already left the wait and
      // brought inside_ back to 1 before the first woke up.
      if (changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= 2 || done_; })) met_ = true;
      done_ = true;  // only the first prints wait
      --inside_;
    }
    // Written after the lock is released, so prints do not hold each other up here. The HTML goes
    // out unchanged, which is what lets the test search the file for its text.
    dest << html;
    return {};
  }
  int pages() const override { return 4; }
  bool met() {
    std::lock_guard guard(mutex_);
    return met_;
  }

 private:
  // Guards inside_, met_ and done_, which prints on different threads share.
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool met_ = false;
  bool done_ = false;
};

}  // namespace

TEST_F(BatchTest, RowsAreNumberedInFileOrderWhileTheirPdfsArePrintedSideBySide) {
  auto four_pages = std::make_shared<FourPageRenderer>();
  // Replaces the fixture's service before run() builds the batch on it, so the batch prints with
  // this renderer.
  service = issuing_service(four_pages);
  Json rows = Json::array();
  for (int i = 1; i <= 12; ++i) {
    rows.push_back(
        row({{"invoice_ref", "R" + std::to_string(i)}, {"recipient_name", "Cliente R" + std::to_string(i)}}));
  }
  // Index 4 is the fifth row, R5.
  rows[4]["issue_date"] = "31/02/2025";  // refused among rows being printed
  std::vector<int> reported;
  BatchResult b = run(rows, {}, [&](int pos, int, const std::string&) { reported.push_back(pos); });
  EXPECT_TRUE(four_pages->met()) << "no two PDFs of the batch were printed at the same time";
  // The reports keep the order of the rows and include the refused one.
  EXPECT_EQ(reported, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_EQ(b.issued, 11);
  ASSERT_EQ(b.failed, 1);
  ASSERT_EQ(b.results.size(), 12u);
  const std::string series = "F1-" + current_year() + "-";
  // Moves on only for issued rows: R4 has 000004, R5 none and R6 000005.
  int number = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.results[i].invoice_ref, "R" + std::to_string(i + 1));
    if (i == 4) {
      EXPECT_FALSE(b.results[i].outcome.ok());
      continue;
    }
    char full[32];
    std::snprintf(full, sizeof full, "%s%06d", series.c_str(), ++number);
    ASSERT_TRUE(b.results[i].outcome.ok()) << b.results[i].outcome.message();
    EXPECT_EQ(b.results[i].outcome->invoice_number, full);
    // The record keeps the path of its own PDF, which holds its own page.
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT pdf_path FROM invoices WHERE full_invoice_number = ?");
    q.bind(1, std::string(full));
    ASSERT_TRUE(q.executeStep());
    const std::string pdf = q.getColumn(0).getString();
    EXPECT_EQ(b.results[i].outcome->pdf_path, pdf);
    std::ifstream in(pdf, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The closing < ends the match at the full text; without it, Cliente R1 below would also be
    // found in the page of Cliente R10.
    EXPECT_NE(text.find(std::string("Número: ") + full + "<"), std::string::npos) << pdf;
    EXPECT_NE(text.find("Cliente R" + std::to_string(i + 1) + "<"), std::string::npos) << pdf;
  }
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));
}

TEST(BatchRows, ImportedDateValues) {
  // A date that no case spells out, so a result equal to it can only be the fallback.
  const DateTime fallback(LocalDateTime{date::local_days{date::year{2000} / 1 / 1}});
  const auto day = [](int y, unsigned m, unsigned d) {
    return DateTime(LocalDateTime{date::local_days{date::year{y} / date::month{m} / date::day{d}}});
  };
  struct Case {
    Json value;
    DateTime expected;
  } cases[] = {
      {nullptr, fallback},
      {"", fallback},
      {"  07/03/2025 ", day(2025, 3, 7)},
      {"07-03-2025", day(2025, 3, 7)},
      {"2025-03-07", day(2025, 3, 7)},
      {"2025-03-07T10:15:00+01:00",
       DateTime(day(2025, 3, 7).local + std::chrono::hours(10) + std::chrono::minutes(15), std::chrono::hours(1))},
      {"31/02/2025", fallback},
      {"mañana", fallback},
  };
  // With a fallback, an absent, an empty and an unreadable value all give the same answer. A time
  // with an offset keeps its local hour, 10:15, and the offset of one hour beside it.
  for (const auto& c : cases) EXPECT_EQ(as_datetime(c.value, fallback), c.expected) << c.value.dump();
  // Without a fallback, unreadable text gives no value, so a caller that must tell it from a real
  // date has to ask this way.
  EXPECT_FALSE(as_datetime("nonsense").has_value());
}
