// Issuing one invoice: the stored and chained row, the files of each mode, the message,
// the follow-up steps that must never fail an issue, and the date and file-name helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "services/invoicing/issuing_fixture.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/record_fingerprint.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Stands in for the event log a service reports failed signings and writes to. Each call is kept
// before the optional throw, so a test can count calls that failed as well as those that answered.
struct RecordedFailures : SigningFailureLog {
  std::vector<std::pair<std::string, std::string>> calls;
  bool throws = false;
  EventOutcome record_signing_failure(const std::string& context, const std::string& error) override {
    calls.emplace_back(context, error);
    if (throws) throw std::runtime_error("event log down");
    return EventWritten{};
  }
};

// Stands in for the stock ledger. With steps left empty it answers no lines, so nothing is
// refused; with throws set it still records the source id first.
struct RecordedStock : InvoiceStock {
  std::vector<std::string> sources;
  bool throws = false;
  // What the ledger answers for the lines: each product's code and the balance it left, none
  // for a product it does not hold. Each answer is made afresh (an Outcome is read once).
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> steps;
  // The invoice itself is not looked at: the answer depends on steps alone, so a test's refusals
  // need not match the invoice's lines.
  std::vector<StockStepLine> apply_invoice(const Invoice&, const std::string& source_id) override {
    sources.push_back(source_id);
    if (throws) throw std::runtime_error("no such product table");
    std::vector<StockStepLine> lines;
    for (const auto& [code, balance] : steps) {
      // A balance becomes a completed move, so {"CONS", 8} answers a StockMove of 8. An empty
      // optional becomes a product_not_found refusal under the same code.
      lines.push_back({code, balance ? StockAdjusted(StockMove{*balance})
                                     : StockAdjusted(StockRefusal::product_not_found, "No product has the code")});
    }
    return lines;
  }
};

}  // namespace

// An ISO date loses its time after the T and gets its day and month padded, so 2025-3-7 gives
// 07-03-2025. Whatever does not parse comes back untouched: slashes, a space before the time, the
// empty text, and impossible dates such as 31 February or month 13.
TEST(IssuingHelpers, PreviousDatesAsAeatWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-07T10:15:00", "07-03-2025"},
      {"2025-03-07", "07-03-2025"},
      {"2025-3-7", "07-03-2025"},
      {"07-03-2025", "07-03-2025"},
      {"07/03/2025", "07/03/2025"},
      {"2025-03-07 10:15:00", "2025-03-07 10:15:00"},
      {"", ""},
      {"2025-02-31", "2025-02-31"},
      {"2025-13-01T00:00:00", "2025-13-01T00:00:00"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(parse_date_to_ddmmyyyy(in), expected) << in;
}

// Both kinds of slash become underscores, since either could be read as a folder in a path. Dashes
// stay, and an empty number still gets a usable stem.
TEST(IssuingHelpers, FileStems) {
  EXPECT_EQ(invoice_file_stem("F1/2025/000007"), "F1_2025_000007");
  EXPECT_EQ(invoice_file_stem("A\\B-1"), "A_B-1");
  EXPECT_EQ(invoice_file_stem(""), "SinNumero");
  EXPECT_EQ(invoice_file_stem("F1-2025-000001"), "F1-2025-000001");
}

TEST_F(IssuingTest, FirstLocalInvoiceIsStoredChainedAndDocumented) {
  Invoice invoice = issuing_invoice();
  IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok()) << r.message();
  const std::string stem = "Factura_F1-2025-000001";
  EXPECT_EQ(r->pdf_path, (out / (stem + ".pdf")).string());
  EXPECT_EQ(r->xml_path, (out / "local_xml" / (stem + ".xml")).string());
  EXPECT_TRUE(fs::exists(out / (stem + ".pdf")));
  EXPECT_TRUE(fs::exists(out / (stem + ".html")));
  // The aeat_xml folder gets a file only in the two modes that send, as
  // ModeDecidesFileStatusAndSignedText checks.
  EXPECT_FALSE(fs::exists(out / "aeat_xml" / (stem + ".xml")));

  EXPECT_EQ(column(r->invoice_id, "aeat_status"), "Local");
  EXPECT_EQ(column(r->invoice_id, "previous_hash"), "");
  EXPECT_EQ(column(r->invoice_id, "hash_value"), r->hash_value);
  EXPECT_EQ(column(r->invoice_id, "pdf_path"), r->pdf_path);
  // The docx_path column holds the path of the HTML document, whatever its name says.
  EXPECT_EQ(column(r->invoice_id, "docx_path"), (out / (stem + ".html")).string());
  // Without a certificate the standalone record is kept unsigned, on disk and in the row.
  const std::string local_record = read_file(r->xml_path);
  EXPECT_EQ(column(r->invoice_id, "signed_xml"), local_record);
  EXPECT_NE(local_record.find("RegistroAlta"), std::string::npos);
  EXPECT_EQ(local_record.find("Signature"), std::string::npos);
  // The row keeps two forms of the record: xml_content has it inside the envelope, while
  // signed_xml has the standalone text that is also on disk.
  EXPECT_NE(column(r->invoice_id, "xml_content").get<std::string>().find("Envelope"), std::string::npos);

  // The fingerprint is recomputed from what was stored; the time stamp was taken now.
  EXPECT_EQ(r->hash_value, HashService().generate_invoice_hash(invoice, ""));
  // The row must hold the very moment the fingerprint was made with; another one would make the
  // stored hash impossible to recompute.
  EXPECT_EQ(column(r->invoice_id, "generation_timestamp"), to_iso(*invoice.generation_timestamp));
  EXPECT_TRUE(service->verify_chain_integrity("B12345674"));
  EXPECT_EQ(service->get_last_invoice_hash("B12345674"), r->hash_value);

  // The message must begin with this text, as rfind from position 0 matches nowhere else. It shows
  // only the first 16 characters of the hash; the full one is in hash_value.
  const std::string head = "Invoice generated successfully!\nHTML: " + (out / (stem + ".html")).string() +
                           "\nPDF: " + r->pdf_path + "\nHash: " + r->hash_value.substr(0, 16) + "...";
  EXPECT_EQ(r->message.rfind(head, 0), 0u) << r->message;
  EXPECT_NE(r->message.find("FIRST invoice (PrimerRegistro=S)"), std::string::npos);
  // Nothing was signed, and the answer says so.
  ASSERT_TRUE(r->unsigned_warning);
  // The plural "were" goes with two unsigned items, the record and the PDF. WithoutDocuments
  // expects the singular form for the record alone.
  EXPECT_NE(r->unsigned_warning->find("local record (XML) and the PDF were not signed"), std::string::npos)
      << *r->unsigned_warning;
  EXPECT_NE(r->message.find("⚠️ " + *r->unsigned_warning), std::string::npos);
}

// The first invoice's hash is stored in the second row and is also an input to the second hash, so
// altering the first record breaks everything after it.
TEST_F(IssuingTest, SecondInvoiceLinksToTheFirst) {
  Invoice first = issuing_invoice("B12345674", "000001");
  Invoice second = issuing_invoice("B12345674", "000002");
  IssueResult a = service->create_invoice(first, issuing_system());
  IssueResult b = service->create_invoice(second, issuing_system());
  ASSERT_TRUE(a.ok() && b.ok()) << a.message() << b.message();
  EXPECT_EQ(column(b->invoice_id, "previous_hash"), a->hash_value);
  EXPECT_EQ(b->hash_value, HashService().generate_invoice_hash(second, a->hash_value));
  EXPECT_EQ(b->message.find("FIRST invoice"), std::string::npos);
  // Equal is allowed: two quick issues can carry the same time stamp, but the later record must
  // never be stamped earlier.
  EXPECT_LE(first.generation_timestamp->local, second.generation_timestamp->local);
  const std::string local_record = read_file(b->xml_path);
  // This invoice is number 000002, so a 000001 in its record can only come from the link to the
  // previous one. The link names that invoice by number and by date, in the dd-mm-yyyy form.
  EXPECT_NE(local_record.find("<sum1:NumSerieFactura>F1-2025-000001</sum1:NumSerieFactura>"), std::string::npos);
  EXPECT_NE(local_record.find("<sum1:FechaExpedicionFactura>07-03-2025</sum1:FechaExpedicionFactura>"),
            std::string::npos);
}

// The two sending modes leave the row pending and write to aeat_xml. The disabled mode still
// stores the invoice, as Local, but writes no XML file. None of the three fills signed_xml or
// warns about a missing signature.
TEST_F(IssuingTest, ModeDecidesFileStatusAndSignedText) {
  struct Case {
    const char* mode;
    const char* status;
    bool aeat_file, local_file;
  } cases[] = {
      {"preproduction", "pending", true, false},
      {"production", "pending", true, false},
      {"disabled", "Local", false, false},
  };
  // Each case needs its own number, as all three invoices go to the same issuer and series in one
  // database.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_setting("verifactu_mode", c.mode);
    Invoice invoice = issuing_invoice("B12345674", "00000" + std::to_string(++n));
    IssueResult r = service->create_invoice(invoice, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();
    const std::string name = "Factura_" + invoice.full_invoice_number() + ".xml";
    EXPECT_EQ(fs::exists(out / "aeat_xml" / name), c.aeat_file);
    EXPECT_EQ(fs::exists(out / "local_xml" / name), c.local_file);
    if (c.aeat_file) {
      // The file and the column must hold the same text, so that either one can be taken as the
      // record.
      EXPECT_EQ(read_file(out / "aeat_xml" / name), column(r->invoice_id, "xml_content"));
    }
    EXPECT_EQ(column(r->invoice_id, "aeat_status"), c.status);
    EXPECT_TRUE(column(r->invoice_id, "signed_xml").is_null());
    EXPECT_FALSE(r->unsigned_warning) << "only a local issue signs";
  }
}

// Preproduction records went to AEAT's test service: the issuer's first production record
// starts the chain AEAT's production service sees, and every record stays in a valid
// local chain.
TEST_F(IssuingTest, FirstProductionRecordStartsItsOwnChain) {
  // Production and preproduction each follow their own chain. Step 2, the first production record,
  // links to nothing although two records precede it; step 4 returns to preproduction and links to
  // step 1, passing over both production records. The final local_compliance record continues from
  // step 3, the last production one.
  struct Step {
    const char* mode;
    const char* links_to;  // the step whose record it links to; empty: none
  } steps[] = {{"preproduction", ""}, {"preproduction", "0"}, {"production", ""},
               {"production", "2"},   {"preproduction", "1"}, {"local_compliance", "3"}};
  // All results are kept, because a later step looks up the hash of the earlier step it links to.
  std::vector<IssueResult> issued;
  for (const auto& step : steps) {
    set_setting("verifactu_mode", step.mode);
    Invoice invoice = issuing_invoice("B12345674", "00000" + std::to_string(issued.size() + 1));
    issued.push_back(service->create_invoice(invoice, issuing_system()));
    // The reference points into the vector and holds only until the next push_back, so it is not
    // used beyond this pass.
    const IssueResult& r = issued.back();
    ASSERT_TRUE(r.ok()) << r.message();
    SCOPED_TRACE(std::to_string(issued.size()) + " " + step.mode);
    // An empty links_to means no previous record and gives an empty hash. The test of its first
    // character comes first, as std::stoul throws on empty text.
    const std::string previous = *step.links_to ? issued[std::stoul(step.links_to)]->hash_value : std::string();
    EXPECT_EQ(column(r->invoice_id, "previous_hash"), previous);
    EXPECT_EQ(r->hash_value, HashService().generate_invoice_hash(invoice, previous));
  }
  // The production record AEAT receives first says it is the first of its chain.
  const std::string first_production = column(issued[2]->invoice_id, "xml_content").get<std::string>();
  EXPECT_NE(first_production.find("<sum1:PrimerRegistro>S</sum1:PrimerRegistro>"), std::string::npos)
      << first_production;
  // The helper answers two fingerprints joined by a bar, and both must equal the stored hash.
  EXPECT_EQ(fingerprint_from_xml(first_production), issued[2]->hash_value + "|" + issued[2]->hash_value);
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));
  const ChainCheckReport report = check_invoice_chains(store->database(), "B12345674");
  // One check covers the issuer's records of every mode, so all six are counted and not just those
  // of one chain.
  EXPECT_EQ(report.records, 6);
  EXPECT_TRUE(report.faults.empty());
}

// Records stored before the two chains were kept apart link to the issuer's previous
// record whatever its mode; their chain still holds, and a broken link is still found.
TEST_F(IssuingTest, RecordsChainedAcrossModesBeforeStillVerify) {
  // Issues one record in each mode, then rewrites the production row so that it links to the
  // preproduction one. The new hash is computed with that link, so the row stays consistent in
  // itself.
  set_setting("verifactu_mode", "preproduction");
  Invoice first = issuing_invoice("B12345674", "000001");
  IssueResult test = service->create_invoice(first, issuing_system());
  set_setting("verifactu_mode", "production");
  Invoice real = issuing_invoice("B12345674", "000002");
  IssueResult production = service->create_invoice(real, issuing_system());
  ASSERT_TRUE(test.ok() && production.ok());
  // As an earlier version stored it: the production record chained to the test one.
  const std::string legacy = HashService().generate_invoice_hash(real, test->hash_value);
  {
    // The connection lives in its own block and is closed before the checks below read the table.
    auto db = store->database().connect();
    SQLite::Statement q(db, "UPDATE invoices SET previous_hash = ?, hash_value = ? WHERE id = ?");
    q.bind(1, test->hash_value);
    q.bind(2, legacy);
    q.bind(3, production->invoice_id);
    q.exec();
  }
  // The links only: the stored XML still holds the record as issued, not as rewritten here.
  auto link_faults = [&] {
    // Counts link faults and leaves out the other kinds, which the rewritten row may well raise
    // because its XML no longer matches its hash.
    int n = 0;
    for (const ChainFault& f : check_invoice_chains(store->database(), "B12345674").faults)
      n += f.kind == ChainFaultKind::link ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));
  EXPECT_EQ(link_faults(), 0);
  {
    auto db = store->database().connect();
    // No record has the hash 'x', so this row loses its predecessor. The verification turns false
    // and exactly one link fault is counted.
    db.exec("UPDATE invoices SET previous_hash = 'x' WHERE id = " + std::to_string(production->invoice_id));
  }
  EXPECT_FALSE(store->invoices().verify_hash_chain("B12345674"));
  EXPECT_EQ(link_faults(), 1);
}

TEST_F(IssuingTest, WithoutDocuments) {
  Invoice invoice = issuing_invoice();
  // The fourth argument turns the documents off. The language is given only because it stands
  // before it.
  IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pdf_path, "");
  // The labels stay in the message with nothing after them, so its layout is the same with and
  // without documents.
  EXPECT_NE(r->message.find("\nHTML: \nPDF: \n"), std::string::npos);
  EXPECT_EQ(column(r->invoice_id, "pdf_path"), "");
  EXPECT_EQ(column(r->invoice_id, "docx_path"), "");
  EXPECT_FALSE(fs::exists(out / "Factura_F1-2025-000001.html"));
  // Without a PDF only the local record is named as unsigned.
  ASSERT_TRUE(r->unsigned_warning);
  EXPECT_NE(r->unsigned_warning->find("local record (XML) was not signed"), std::string::npos) << *r->unsigned_warning;
}

TEST_F(IssuingTest, FailedPdfIsAWarningOfAStoredInvoice) {
  // Makes the conversion to PDF fail; the same count appears in the message checked below.
  renderer->errors = 2;
  auto stock = std::make_shared<RecordedStock>();
  service->set_stock_service(stock);
  Invoice invoice = issuing_invoice();
  IssueResult r = service->create_invoice(invoice, issuing_system());
  // The record is chained: a failure answer would invite a second, chained issue.
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->pdf_path, "");
  EXPECT_NE(r->message.find("Invoice created but PDF conversion failed:\nPDF generation failed with 2 errors"),
            std::string::npos)
      << r->message;
  // A single row shows that the failed PDF neither undid the stored invoice nor led to a second
  // one.
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(column(r->invoice_id, "pdf_path"), "");
  // The HTML path is kept though the PDF path is empty, so the document can still be found from
  // the row.
  EXPECT_EQ(column(r->invoice_id, "docx_path"), (out / "Factura_F1-2025-000001.html").string());
  // The stock step still runs after a failed PDF, with the full invoice number as its source id.
  EXPECT_EQ(stock->sources, std::vector<std::string>{"F1-2025-000001"});
}

TEST_F(IssuingTest, UnwritableLocalRecordIsReportedToTheEventLog) {
  auto events = std::make_shared<RecordedFailures>();
  service->set_event_log_service(events);
  // A plain file takes the place of the folder, so writing any record beneath it must fail. The
  // folder has to go first, or the file could not be created under that name.
  fs::remove_all(out / "local_xml");
  write_file(out / "local_xml", "a file where the folder should be");
  // The series holds a slash, which shows the two uses of the number apart: the event context
  // keeps F1/2025 as it is, while the PDF's name gets F1_2025.
  InvoiceFields f = issuing_invoice("B12345674", "000007", "F1/2025");
  Invoice invoice(f);
  IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->xml_path, "");
  ASSERT_EQ(events->calls.size(), 1u);
  EXPECT_EQ(events->calls[0].first, "invoice_xml:F1/2025-000007");
  EXPECT_FALSE(events->calls[0].second.empty());
  // The record is still in the row when its file could not be written, so the text is not lost.
  EXPECT_NE(column(r->invoice_id, "signed_xml").get<std::string>().find("RegistroAlta"), std::string::npos);
  EXPECT_TRUE(fs::exists(out / "Factura_F1_2025-000007.pdf"));

  // A failing event log changes nothing for the issue.
  events->throws = true;
  // The folder is still blocked, so this issue fails to write its record as well and reports to a
  // log that now throws. The invoice must be issued all the same.
  Invoice next = issuing_invoice("B12345674", "000008");
  EXPECT_TRUE(service->create_invoice(next, issuing_system()).ok());
}

TEST_F(IssuingTest, FailingStockKeepsTheIssue) {
  auto stock = std::make_shared<RecordedStock>();
  stock->throws = true;
  service->set_stock_service(stock);
  Invoice invoice = issuing_invoice();
  EXPECT_TRUE(service->create_invoice(invoice, issuing_system()).ok());
  // Exactly one call: the step was really tried, and its exception did not cause a second attempt
  // that could move stock twice.
  EXPECT_EQ(stock->sources.size(), 1u);
}

// Only refused lines are named. In the second case CONS moves and leaves 8, so the warning lists
// MAT alone; in the third both are refused and are joined by a semicolon.
TEST_F(IssuingTest, RefusedStockLinesAreNamedInTheWarning) {
  // An optional without a value, which RecordedStock turns into a product_not_found refusal.
  const std::optional<std::int64_t> refused;
  const struct {
    const char* number;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> steps;
    std::optional<std::string> warning;
  } cases[] = {
      {"000001", {{"CONS", 8}}, std::nullopt},
      {"000002",
       {{"CONS", 8}, {"MAT", refused}},
       "Stock not updated for invoice F1-2025-000002: MAT: product_not_found"},
      {"000003",
       {{"CONS", refused}, {"MAT", refused}},
       "Stock not updated for invoice F1-2025-000003: CONS: product_not_found; MAT: product_not_found"},
  };
  for (const auto& c : cases) {
    // A fresh ledger for each case keeps one case's steps out of the next.
    auto stock = std::make_shared<RecordedStock>();
    stock->steps = c.steps;
    service->set_stock_service(stock);
    Invoice invoice = issuing_invoice("B12345674", c.number);
    const IssueResult r = service->create_invoice(invoice, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();
    // Both sides are optionals, so the first case passes only when there is no warning at all, not
    // when there is an empty one.
    EXPECT_EQ(r->stock_warning, c.warning) << c.number;
  }
}

// Both issuers write into one output folder, and numbers are unique only within an issuer. The
// second invoice therefore gets the suffix _2, and without it the first issuer's files would be
// overwritten.
TEST_F(IssuingTest, EqualNumbersOfTwoIssuersKeepTheirOwnFiles) {
  Invoice a = issuing_invoice("B12345674", "000001");
  Invoice b = issuing_invoice("A58818501", "000001");
  IssueResult ra = service->create_invoice(a, issuing_system());
  IssueResult rb = service->create_invoice(b, issuing_system());
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_NE(ra->pdf_path, rb->pdf_path);
  EXPECT_EQ(rb->pdf_path, (out / "Factura_F1-2025-000001_2.pdf").string());
  // The row must hold the name with the suffix, as the number alone would lead to the other
  // issuer's PDF.
  EXPECT_EQ(column(rb->invoice_id, "pdf_path"), rb->pdf_path);
  // Each issuer's first record starts its own chain.
  EXPECT_EQ(column(rb->invoice_id, "previous_hash"), "");
}

// A file name another issue of the data set holds (its files not written yet) is taken;
// the issue lets go of its own once its files are written.
TEST_F(IssuingTest, AFileNameHeldByAnIssueInProgressIsNotTaken) {
  // The locks come from the same store the service uses, so a name held here looks to the service
  // like one held by another issue.
  const auto locks = share_data_set_locks(store);
  HeldNames& stems = locks->invoice_file_stems;
  // What is held is the bare stem, without the Factura_ prefix or an extension, so one hold covers
  // all the files of an invoice.
  ASSERT_TRUE(stems.try_hold("F1-2025-000001"));
  Invoice invoice = issuing_invoice("B12345674", "000001");
  const IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok()) << r.message();
  // No file of the plain name has been written in this test, so the suffix can come only from the
  // hold.
  EXPECT_EQ(r->pdf_path, (out / "Factura_F1-2025-000001_2.pdf").string());
  EXPECT_TRUE(fs::exists(out / "Factura_F1-2025-000001_2.pdf"));
  stems.release("F1-2025-000001");
  // This hold succeeds only if the issue has released its own stem. It is released again at once
  // so that nothing stays held.
  ASSERT_TRUE(stems.try_hold("F1-2025-000001_2"));
  stems.release("F1-2025-000001_2");
}

TEST_F(IssuingTest, StoreFailureIsAFailedIssueWithNothingWritten) {
  const fs::path bad = app.folder() / "not-a-db";
  // The storage is built while its folder can still exist, and the folder is replaced afterwards.
  // This way the failure comes while issuing and not in the constructor.
  auto broken = std::make_shared<StorageService>((bad / "invoices.db").string());
  fs::remove_all(bad);
  write_file(bad, "x");  // the database's folder is now a file
  const auto failing_issuing =
      issuing_with_delivery(InvoiceStores::of(broken), (app.folder() / "out2").string(), settings, renderer);
  InvoiceIssuing& failing = *failing_issuing;
  Invoice invoice = issuing_invoice();
  IssueResult r = failing.create_invoice(invoice, issuing_system());
  EXPECT_FALSE(r.ok());
  // The failure is answered as a message with this prefix and does not leave create_invoice as an
  // exception.
  EXPECT_EQ(r.message().rfind("Error creating invoice: ", 0), 0u) << r.message();
  // std::filesystem::is_empty throws on a missing path, so this also shows that the folder was
  // made and that no record was left in it.
  EXPECT_TRUE(fs::is_empty(app.folder() / "out2" / "local_xml"));
  EXPECT_FALSE(fs::exists(app.folder() / "out2" / "Factura_F1-2025-000001.pdf"));
}

TEST_F(IssuingTest, LockHolderIsNotBlocked) {
  // The calling thread already holds the issuing lock, so an issue that waited for it to be free
  // would hang here instead of failing. Callers that wrap several steps in the lock depend on
  // this.
  std::lock_guard hold(issuing_lock());
  Invoice invoice = issuing_invoice();
  EXPECT_TRUE(service->create_invoice(invoice, issuing_system()).ok());
}

// The issuing lock knows its holder through nested holds, and only on that thread.
TEST(IssuingLockTest, KnowsWhetherTheCallingThreadHoldsIt) {
  // The lock is shared by the whole process, so the first check also shows that no earlier test on
  // this thread left it held.
  IssuingLock& lock = issuing_lock();
  EXPECT_FALSE(lock.held_by_this_thread());
  {
    std::lock_guard outer(lock);
    {
      std::lock_guard inner(lock);
      EXPECT_TRUE(lock.held_by_this_thread());
    }
    // Releasing the inner hold must not end the outer one: the lock is free only after as many
    // releases as holds.
    EXPECT_TRUE(lock.held_by_this_thread());
    // Starts as true, so the check below passes only if the other thread really wrote false.
    bool other_thread_holds = true;
    // The join comes before the value is read, which keeps the two threads from touching it at the
    // same time.
    std::thread([&] { other_thread_holds = lock.held_by_this_thread(); }).join();
    EXPECT_FALSE(other_thread_holds);
  }
  EXPECT_FALSE(lock.held_by_this_thread());
}

TEST_F(IssuingTest, LocalSigningAndMailSkipWithoutSettings) {
  Invoice invoice = issuing_invoice();
  IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(r->pdf_path + ".pades_tmp"));
  // Without mail settings the message says nothing about mail, unlike MailStatusWithoutAnAddress,
  // where they are set and a reason is given.
  EXPECT_EQ(r->message.find("Email"), std::string::npos);
  // An empty path and a missing file both answer false rather than throw.
  EXPECT_FALSE(service->delivery().pades_sign_pdf_in_place(""));
  EXPECT_FALSE(service->delivery().pades_sign_pdf_in_place((out / "missing.pdf").string()));

  // A certificate that cannot be read leaves the PDF as it was and no temporary copy.
  write_file(app.folder() / "bad.p12", "not a certificate");
  set_setting("certificate_path", (app.folder() / "bad.p12").string());
  set_setting("certificate_password", "pw");
  // Taken before the attempt, as signing works on the PDF in place and a half-done attempt would
  // show as a difference.
  const std::string before = read_file(r->pdf_path);
  EXPECT_FALSE(service->delivery().pades_sign_pdf_in_place(r->pdf_path));
  EXPECT_EQ(read_file(r->pdf_path), before);
  EXPECT_FALSE(fs::exists(r->pdf_path + ".pades_tmp"));
}

TEST_F(IssuingTest, WithACertificateTheLocalIssueCarriesNoUnsignedWarning) {
  // The PDF itself gets signed here, so real ones are printed, and this has to be set before the
  // invoice is issued.
  print_real_pdfs();
  TestPki pki(app.folder() / "pki");
  const auto holder = pki.issue("holder", CertSpec{.subject = {{"CN", "Taller Ruiz"}}, .key_type = "rsa"});
  // The password given to make_p12 must be the one stored in certificate_password, or the
  // certificate could not be opened.
  set_setting("certificate_path", pki.make_p12(holder, "holder.p12", "pw").string());
  set_setting("certificate_password", "pw");
  Invoice invoice = issuing_invoice();
  IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok()) << r.message();
  // The text after << is evaluated only when the check fails, that is, when there is a warning, so
  // the optional is never read while empty.
  EXPECT_FALSE(r->unsigned_warning) << *r->unsigned_warning;
  EXPECT_EQ(r->message.find("No certificate configured"), std::string::npos) << r->message;
}

// A certificate that is configured but does not sign (the other certificate's password, a
// file that is no certificate) leaves the invoice issued, chained and with its PDF, and the
// answer names what was left unsigned and why, as an issue without a certificate does.
TEST_F(IssuingTest, AConfiguredCertificateThatDoesNotSignIsToldInTheAnswer) {
  print_real_pdfs();
  TestPki pki(app.folder() / "pki");
  const auto holder = pki.issue("holder", CertSpec{.subject = {{"CN", "Taller Ruiz"}}, .key_type = "rsa"});
  const fs::path p12 = pki.make_p12(holder, "holder.p12", "pw");
  write_file(app.folder() / "bad.p12", "not a certificate");
  // Two ways for a configured certificate to fail: the file is good but its password is wrong, or
  // the file cannot be read as a certificate at all.
  struct Row {
    const char* what;
    fs::path path;
    const char* password;
  };
  const std::vector<Row> rows = {
      {"the other certificate's password", p12, "not-its-password"},
      {"a file that is no certificate", app.folder() / "bad.p12", "pw"},
  };
  int number = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    set_setting("certificate_path", row.path.string());
    set_setting("certificate_password", row.password);
    Invoice invoice = issuing_invoice("B12345674", "00000" + std::to_string(number++));
    IssueResult r = service->create_invoice(invoice, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(r->unsigned_warning) << r->message;
    const std::string& warning = *r->unsigned_warning;
    // The warning begins with the cause, "Signing failed", which tells this case from an issue
    // where no certificate is configured.
    EXPECT_EQ(warning.rfind("Signing failed: the local record (XML)", 0), 0u) << warning;
    EXPECT_NE(warning.find("PDF"), std::string::npos) << warning;
    EXPECT_NE(r->message.find(warning), std::string::npos) << r->message;
    // The PDF is kept, unsigned: a failed signature must not remove its path, empty the file or
    // leave the temporary copy behind.
    ASSERT_TRUE(!r->pdf_path.empty());
    EXPECT_FALSE(read_file(r->pdf_path).empty());
    EXPECT_FALSE(fs::exists(r->pdf_path + ".pades_tmp"));
  }
  // The right password signs again, and the warning goes.
  set_setting("certificate_path", p12.string());
  set_setting("certificate_password", "pw");
  // The rows above used 000001 and 000002, so this number is still free.
  Invoice invoice = issuing_invoice("B12345674", "000009");
  IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->unsigned_warning) << *r->unsigned_warning;
}

TEST_F(IssuingTest, MailStatusWithoutAnAddress) {
  // With mail configured, the missing address is the reason left for not sending, and the message
  // must name it.
  set_setting("smtp", {{"host", "127.0.0.1"}, {"port", 1}, {"user", "u"}, {"password", "p"}, {"use_tls", true}});
  // A simplified invoice to a recipient without a NIF, so no stored customer gives an address.
  Invoice invoice = issuing_invoice();
  invoice.invoice_type = "F2";
  invoice.recipient->nif = "";
  IssueResult r = service->create_invoice(invoice, issuing_system());
  ASSERT_TRUE(r.ok()) << r.message();
  // The status stands between the issue's own lines and the block of warnings, with one blank line
  // after it.
  EXPECT_NE(r->message.find("\nEmail not sent: recipient has no email\n\n⚠️ IMPORTANT"), std::string::npos)
      << r->message;

  // Batch issuing mails itself: no status from issuing.
  Invoice quiet = issuing_invoice("B12345674", "000002");
  quiet.invoice_type = "F2";
  quiet.recipient->nif = "";
  // The fifth argument turns the mail status off, while the fourth keeps the documents on.
  EXPECT_EQ(service->create_invoice(quiet, issuing_system(), "es", true, false).value().message.find("Email"),
            std::string::npos);
}

TEST_F(IssuingTest, ConcurrentIssuingKeepsChainsAndNumbers) {
  // Eight threads issue rows numbered inside the append, for one issuer and for two.
  for (int issuers : {1, 2}) {
    SCOPED_TRACE(issuers);
    std::vector<std::jthread> threads;
    // Atomic because all eight threads add to it.
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t) {
      // The thread number is copied, since the loop changes t while the thread runs. The rest is
      // captured by reference and outlives the threads, which are joined before the pass ends.
      threads.emplace_back([&, t] {
        Issuer issuer;
        issuer.name = "Emisor";
        // With two issuers the odd threads take the second one, so each issuer gets four threads
        // of four rows, 16 invoices.
        issuer.nif = (issuers == 2 && t % 2) ? "A58818501" : "B12345674";
        Json rows = Json::array();
        // The rows carry no invoice number; each gets its number while it is being stored, which
        // is the step the threads compete for.
        for (int i = 0; i < 4; ++i) {
          rows.push_back({{"recipient_name", "C"},
                          {"recipient_nif", "12345678Z"},
                          {"items", {{{"description", "x"}, {"quantity", 1}, {"unit_price", 10}}}}});
        }
        BatchResult b = InvoiceBatch(*service).issue(
            {.rows = read_batch_rows(rows), .series_override = "T" + std::to_string(issuers)}, issuing_system(),
            issuer);
        failed += b.failed;
      });
    }
    // Destroying a std::jthread joins it, so this waits for all eight. Reading the counter or the
    // table any earlier would catch rows still on their way.
    threads.clear();
    EXPECT_EQ(failed, 0);
    // Each issuer numbers the series on its own: 1..n without gaps or repeats.
    auto db = store->database().connect();
    // Each pass has its own series, T1 or T2, so the second pass does not count the rows of the
    // first in the same database.
    const std::string series = "T" + std::to_string(issuers);
    // Equal total and distinct counts rule out repeats, and a highest number equal to the count
    // then rules out gaps: 16 different numbers with a maximum of 16 are 1 to 16. The cast makes
    // MAX compare numbers and not text.
    SQLite::Statement q(db,
                        "SELECT COUNT(*), COUNT(DISTINCT invoice_number), MAX(CAST(invoice_number AS INTEGER)) "
                        "FROM invoices WHERE invoice_series = ? GROUP BY issuer_nif");
    q.bind(1, series);
    int groups = 0;
    std::int64_t rows = 0;
    while (q.executeStep()) {
      ++groups;
      rows += q.getColumn(0).getInt64();
      EXPECT_EQ(q.getColumn(1).getInt64(), q.getColumn(0).getInt64());
      EXPECT_EQ(q.getColumn(2).getInt64(), q.getColumn(0).getInt64());
    }
    EXPECT_EQ(groups, issuers);
    // Eight threads of four rows make 32, however many issuers share them.
    EXPECT_EQ(rows, 32);
  }
  // A chain runs across series: the first issuer's covers the 32 records of T1 and its 16 of T2,
  // the second issuer's only its 16 of T2.
  EXPECT_TRUE(store->invoices().verify_hash_chain("B12345674"));
  EXPECT_TRUE(store->invoices().verify_hash_chain("A58818501"));
}
