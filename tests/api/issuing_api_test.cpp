// Issuing one invoice from the invoice form through the dispatcher (JSON in and out) on a
// real store in a temporary data folder: the form's checks, the build, the answers, the
// Facturae file, the page event and the queue's pass; and the default issuer.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "api/invoice_form_payload.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "services/documents/recording_renderer.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"
#include "support/record_fingerprint.h"
#include "support/stored_invoice_form.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using test::keys_of;
using test::RecordingPage;

// Drives the dispatcher's page methods with whole invoice forms and checks each answer against
// what the issue leaves behind: database rows, the hash chain, files on disk, printed HTML and
// scripts sent to the page. Most tests start from one complete form, change a few fields, and hand
// it to the fixture's call(), which wraps it as the single argument. Refused forms must leave
// rows, chain and events as they were, so those tests read the state before and after. The last
// group builds on the same fixture but skips the form: it writes issuers and settings straight to
// the store and asks which issuer is the default.
constexpr const char* kIssuerNif = "B12345674";
// The recipient in its stored form; the letter is the check letter of the digits (12345678 mod 23
// is 14, which gives Z), so 12345678A in the cases below fails.
constexpr const char* kRecipientNif = "12345678Z";

// A complete form: both parties with their postal details, one line.
Json form(const std::string& series = "A", const std::string& number = "0001") {
  // The defaults are a valid invoice, so a case that changes one field tests that field alone.
  return test::invoice_form(series, number);
}

using test::with;

// Adds to the page fixture a form-shaped call() and readers of the state an issue may change. The
// readers look at the store or the page anew at each call, so a test can call them before and
// after a step and compare.
class IssuingApi : public test::BridgePageTest {
 protected:
  // Page methods of the form take the payload as their one argument.
  Json call(const std::string& method, const Json& payload) {
    // The base class must be named here: this call() hides the base's, and a bare call would
    // convert the text to Json and come back to this method without end.
    return BridgeTest::call(method, Json::array({payload}).dump());
  }
  // Counts the invoices of all issuers together, so a row stored under the wrong issuer shows up
  // too.
  std::int64_t rows() { return store().database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64(); }
  fs::path facturae_dir() const { return fs::path(api_->folders().data("facturae")); }
  // Returns the whole script texts in the order the page got them. Tests can therefore compare
  // them with what EventEmitter::event_script builds, payload included, and back() is the latest
  // event.
  std::vector<std::string> created_events() const {
    std::vector<std::string> out;
    for (const auto& s : page_->scripts())
      if (s.find("invoice:created") != std::string::npos) out.push_back(s);
    return out;
  }

  // The documents are "printed" by a stand-in; the bridge is built after it is in place.
  std::shared_ptr<test::RecordingRenderer> renderer_ = std::make_shared<test::RecordingRenderer>();
  // The test keeps its own pointer to the same renderer, which is how it can read last_html after
  // an issue.
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

// Checked apart from the other tests so that a lost registration is reported by the method's name
// and not as a wrong answer somewhere else.
TEST_F(IssuingApi, BothMethodsAreRegistered) {
  for (const char* name : {"create_invoice", "generate_and_send_invoice"})
    EXPECT_NE(api_->registry().find(name), nullptr) << name;
}

// The errors list holds each failed check, while the reason is one pick from it. A wrong issuer
// letter comes before missing lines, missing lines come before missing names, and plain omissions
// give validation_failed. For example, a wrong issuer letter without lines answers
// invalid_issuer_nif but still lists no_items.
TEST_F(IssuingApi, FormsThatFailTheirChecksAreRefusedWithTheMostTellingReason) {
  // Shared by the cases that need a second fault beside the missing lines, to show which of the
  // two becomes the reason.
  const Json no_lines = with(form(), {{"items", Json::array()}});
  struct Case {
    const char* what;
    Json payload;
    const char* reason;
    // Compared as a JSON array, so the order counts: issuer, invoice type, recipient, lines,
    // number.
    std::vector<std::string> errors;
  } cases[] = {
      {"empty form",
       Json::object(),
       "no_items",
       {"issuer_name_required", "issuer_nif_required", "recipient_name_required", "recipient_nif_required", "no_items",
        "invoice_number_required"}},
      {"null form",
       nullptr,
       "no_items",
       {"issuer_name_required", "issuer_nif_required", "recipient_name_required", "recipient_nif_required", "no_items",
        "invoice_number_required"}},
      {"wrong issuer letter, no lines",
       with(no_lines, {{"issuer", {{"nif", "12345678A"}}}}),
       "invalid_issuer_nif",
       {"invalid_issuer_nif", "no_items"}},
      {"issuer name missing",
       with(form(), {{"issuer", {{"name", nullptr}}}}),
       "validation_failed",
       {"issuer_name_required"}},
      {"issuer name of blanks",
       with(form(), {{"issuer", {{"name", "   "}}}}),
       "validation_failed",
       {"issuer_name_required"}},
      {"issuer nif of blanks",
       with(form(), {{"issuer", {{"nif", "  "}}}}),
       "validation_failed",
       {"issuer_nif_required"}},
      {"no lines, no names",
       with(no_lines, {{"issuer", {{"name", ""}}}, {"recipient", {{"name", ""}}}}),
       "no_items",
       {"issuer_name_required", "recipient_name_required", "no_items"}},
      {"wrong recipient letter",
       with(form(), {{"recipient", {{"nif", "12345678A"}}}}),
       "invalid_recipient_nif",
       {"invalid_recipient_nif"}},
      {"both letters wrong",
       with(form(), {{"issuer", {{"nif", "12345678A"}}}, {"recipient", {{"nif", "87654321A"}}}}),
       "invalid_issuer_nif",
       {"invalid_issuer_nif", "invalid_recipient_nif"}},
      {"recipient missing on a standard invoice",
       with(form(), {{"recipient", nullptr}}),
       "validation_failed",
       {"recipient_name_required", "recipient_nif_required"}},
      {"unknown invoice type", with(form(), {{"invoice_type", " x9 "}}), "validation_failed", {"invalid_invoice_type"}},
      {"unknown type does not spare the recipient",
       with(form(), {{"invoice_type", "F4"}, {"recipient", nullptr}}),
       "validation_failed",
       {"invalid_invoice_type", "recipient_name_required", "recipient_nif_required"}},
  };
  for (const auto& c : cases) {
    for (const char* method : {"create_invoice", "generate_and_send_invoice"}) {
      // The whole answer is compared, so an extra key such as an invoice id or a submit part would
      // fail the case as well.
      Json expected = {{"ok", false}, {"reason", c.reason}, {"errors", c.errors}};
      EXPECT_EQ(call(method, c.payload), expected) << c.what << " / " << method;
    }
  }
  // Checked once after all 24 calls (twelve forms, two methods); a single row stored by any of
  // them fails here.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(created_events().empty());
}

TEST_F(IssuingApi, FormsOfTheWrongShapeAreAnsweredAsFailures) {
  // Here a part has the wrong JSON type: text in place of an object, or a number in place of text.
  // These are answered as creation_failed with an error text, and not with the list of codes that
  // a form with missing or wrong values gets.
  const Json cases[] = {"a form as text", with(form(), {{"issuer", "Taller"}}), with(form(), {{"invoice_type", 1}}),
                        with(form(), {{"recipient", {{"nif", 12345678}}}})};
  for (const auto& payload : cases) {
    const Json answer = call("create_invoice", payload);
    // The keys are compared as a list, so their order matters too, and there must be no errors
    // key.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "reason", "error"})) << payload.dump();
    EXPECT_EQ(answer["reason"], "creation_failed") << payload.dump();
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(IssuingApi, FormsThatCannotBeBuiltAreRefusedBeforeAnythingIsStored) {
  // These forms pass the checks on names and tax numbers and fail when the invoice is built from
  // them: a quantity or rate that cannot be read as a number, a null price, a line that is no
  // object, a date given as a number, bank details given as text.
  const Json cases[] = {
      with(form(), {{"items", Json::array({{{"quantity", "1.000,50"}}})}}),
      with(form(), {{"items", Json::array({{{"unit_price", nullptr}}})}}),
      with(form(), {{"items", Json::array({"one line"})}}),
      with(form(), {{"items", "one line"}}),
      with(form(), {{"irpf_rate", "7,5"}}),
      with(form(), {{"invoice_date", 20250307}}),
      with(form(), {{"banking", "ES91 2100"}}),
  };
  for (const auto& payload : cases) {
    // build_failed comes alone, without an error text or codes; comparing the whole answer keeps
    // it apart from creation_failed.
    EXPECT_EQ(call("create_invoice", payload), (Json{{"ok", false}, {"reason", "build_failed"}})) << payload.dump();
  }
  EXPECT_EQ(rows(), 0);
}

// Joins the text to itself the given number of times; zero or fewer gives an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// One line of the form at the given VAT rate.
Json rated(const Json& vat_rate) {
  // The rate is taken as Json and not as a number so that a case can also pass it as text, such as
  // "21,00".
  return Json{{"items",
               Json::array({{{"description", "Pieza"}, {"quantity", 1}, {"unit_price", 10}, {"vat_rate", vat_rate}}})}};
}

// Each of these would have been issued as something the issuer never wrote: a series or
// number that is not text (stored as "True" or JSON text), an empty number, a date that
// names no day (dated today instead). Refused with their own code; no row, the chain
// untouched. (What the record may hold is the issue's check: record_rules_api_test.)
TEST_F(IssuingApi, FormsWithUnusableNumbersRatesOrDatesAreRefusedAndNothingIsStored) {
  // One good invoice goes first so that the issuer has a chain: with an empty store there would be
  // no tail that a refused form could move.
  const Json first = call("create_invoice", form("A", "0001"));
  ASSERT_EQ(first["ok"], true) << first.dump();
  // Reads the store at each call, so the same lambda serves for the value before and the value
  // after.
  const auto tail = [&] { return store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash; };
  const std::string tail_before = tail();
  // Two empty hashes would compare equal and the check at the end would prove nothing, so the test
  // stops here if there is no tail.
  ASSERT_FALSE(tail_before.empty());
  Json no_number = form();
  // A key that is absent is a different input from a key set to null; both have a case below and
  // must give the same code.
  no_number.erase("invoice_number");
  struct Case {
    const char* what;
    Json payload;
    // One code is enough because each form has a single fault; the expected errors list is built
    // from it with exactly one entry.
    const char* code;
  } cases[] = {
      {"series true", with(form(), {{"invoice_series", true}}), "invalid_invoice_series"},
      {"series a number", with(form(), {{"invoice_series", 2025}}), "invalid_invoice_series"},
      {"series an object", with(form(), {{"invoice_series", {{"a", 1}}}}), "invalid_invoice_series"},
      {"number false", with(form(), {{"invoice_number", false}}), "invalid_invoice_number"},
      {"number a fraction", with(form(), {{"invoice_number", 1.5}}), "invalid_invoice_number"},
      {"number a list", with(form(), {{"invoice_number", Json::array({"0001"})}}), "invalid_invoice_number"},
      {"number empty", form("A", ""), "invoice_number_required"},
      {"number of blanks", form("A", " \t "), "invoice_number_required"},
      {"number null", with(form(), {{"invoice_number", nullptr}}), "invoice_number_required"},
      {"number missing", no_number, "invoice_number_required"},
      {"date of no day", with(form(), {{"invoice_date", "31/04/2025"}}), "invalid_invoice_date"},
      {"date of words", with(form(), {{"invoice_date", "mañana"}}), "invalid_invoice_date"},
      {"date of month 13", with(form(), {{"invoice_date", "2025-13-01"}}), "invalid_invoice_date"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"create_invoice", "generate_and_send_invoice"}) {
      const Json expected = {{"ok", false}, {"reason", "validation_failed"}, {"errors", Json::array({c.code})}};
      EXPECT_EQ(call(method, c.payload), expected) << c.what << " / " << method;
    }
  }
  // The one row, the unchanged tail and the one event all belong to the first invoice; the 26
  // refused calls add nothing to them.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(tail(), tail_before);
  EXPECT_EQ(created_events().size(), 1u);
}

// The accepted side of the checks on number, rate and date. The longest number is counted as the
// record states it, hyphen included: 29 + 1 + 30 = 60. Without a series there is no hyphen, so the
// number itself may take all 60.
TEST_F(IssuingApi, FormsAtTheLimitsAreIssued) {
  struct Case {
    const char* what;
    Json payload;
    std::string number;  // NumSerieFactura as the record states it
  } cases[] = {
      {"60 characters with the hyphen", form(repeat("S", 29), repeat("0", 30)),
       repeat("S", 29) + "-" + repeat("0", 30)},
      {"60 characters without a series", form("", repeat("1", 60)), repeat("1", 60)},
      {"VAT 0", with(form("B", "1"), rated(0)), "B-1"},
      {"VAT 21 as text", with(form("B", "2"), rated("21,00")), "B-2"},
      {"blank date is today", with(form("B", "3"), {{"invoice_date", "  "}}), "B-3"},
  };
  for (const auto& c : cases) {
    const Json answer = call("create_invoice", c.payload);
    // Stops the test on a refusal, because the query below needs the invoice id from the answer.
    ASSERT_EQ(answer["ok"], true) << c.what << ": " << answer.dump();
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT xml_content FROM invoices WHERE id = ?");
    q.bind(1, answer["invoice_id"].get<std::int64_t>());
    ASSERT_TRUE(q.executeStep()) << c.what;
    // Read from the stored XML and not from the answer, so a number shortened or changed on its
    // way into the record is caught.
    EXPECT_EQ(test::element(q.getColumn(0).getString(), "NumSerieFactura"), c.number) << c.what;
  }
}

// Lines whose VAT adds up to 64,056,953.07 with compensation but .06 without: the records
// state the very totals the stored fingerprint covers, and a total of 100,000,000 or more
// carries Macrodato "S", in the submission text and in the local record alike.
TEST_F(IssuingApi, AVeryLargeInvoiceStatesTheTotalsItsFingerprintCovers) {
  // The VAT is 64,056,884.887 + 11.948 + 56.23 = 64,056,953.065, exactly on a half cent, so a tiny
  // error in the floating-point sum decides between .07 and .06. The bases add up to
  // 640,569,709.87, which with .07 gives the total 704,626,662.94. The lines give no quantity and
  // count as one each.
  const Json lines = Json::array({{{"description", "Obra"}, {"unit_price", "640568848.87"}, {"vat_rate", 10}},
                                  {{"description", "Pieza"}, {"unit_price", "298.70"}, {"vat_rate", 4}},
                                  {{"description", "Pieza"}, {"unit_price", "562.30"}, {"vat_rate", 10}}});
  const Json answer = call("create_invoice", with(form(), {{"items", lines}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  auto db = store().database().connect();
  SQLite::Statement q(db, "SELECT hash_value, xml_content, signed_xml FROM invoices WHERE id = ?");
  q.bind(1, answer["invoice_id"].get<std::int64_t>());
  ASSERT_TRUE(q.executeStep());
  const std::string hash = q.getColumn(0).getString();
  // Columns 1 and 2 are the two XML texts; column 0 is the hash both must agree with.
  for (int column : {1, 2}) {
    const std::string xml = q.getColumn(column).getString();
    ASSERT_FALSE(xml.empty()) << column;
    // The helper's result has two parts joined by a bar, and both must equal the hash in the row.
    // A record whose totals differ from those that were hashed fails here.
    EXPECT_EQ(test::fingerprint_from_xml(xml), hash + "|" + hash) << column;
    EXPECT_EQ(test::element(xml, "CuotaTotal"), "64056953.07") << column;
    EXPECT_EQ(test::element(xml, "ImporteTotal"), "704626662.94") << column;
    EXPECT_EQ(test::element(xml, "Macrodato"), "S") << column;
  }
}

// The series and number are joined for people but stored apart: the answer and the event say
// "A-0001", while the row's invoice_number is "0001".
TEST_F(IssuingApi, IssuesTheInvoiceAndAnswersWithItsStoredRow) {
  const Json answer = call("create_invoice", form("A", "0001"));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // No certificate is configured: the answer names what was left unsigned.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "invoice_id", "invoice_number", "pdf_path", "hash_short",
                                                       "message", "warning"}));
  EXPECT_NE(answer["warning"].get<std::string>().find("local record (XML) and the PDF were not signed"),
            std::string::npos)
      << answer.dump();
  EXPECT_EQ(answer["invoice_number"], "A-0001");
  // The row is fetched by the id in the answer, so this also shows that the id points to the
  // invoice just issued.
  const auto row = stored_form(store().invoices().get_invoice_by_id(answer["invoice_id"].get<std::int64_t>()));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["invoice_number"], "0001");
  EXPECT_EQ((*row)["issuer"]["nif"], kIssuerNif);
  const std::string hash = (*row)["hash_value"];
  // The short hash is the first 16 characters of the stored one.
  EXPECT_EQ(answer["hash_short"], hash.substr(0, 16));
  EXPECT_EQ(answer["pdf_path"], (*row)["pdf_path"]);
  EXPECT_TRUE(fs::exists(answer["pdf_path"].get<std::string>()));
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves the rest free.
  EXPECT_EQ(answer["message"].get<std::string>().rfind("Invoice generated successfully!", 0), 0u);
  EXPECT_EQ((*row)["aeat_status"], "Local");

  const Json event = {{"invoice_id", answer["invoice_id"]}, {"invoice_number", "A-0001"}, {"issuer_nif", kIssuerNif}};
  // Comparing the whole list requires exactly one event with this exact payload; a second event
  // would fail it.
  EXPECT_EQ(created_events(), std::vector<std::string>{EventEmitter::event_script("invoice:created", event)});
  // A private channel writes no Facturae file.
  EXPECT_FALSE(fs::exists(facturae_dir() / "FacturaE_A-0001.xml"));
}

// A number is unique within one issuer, not across the store. The second invoice repeats A-0001
// under another tax number, and reading each row back by its answered id shows that no answer took
// its id from the other issuer's invoice of the same number.
TEST_F(IssuingApi, EachIssueNamesItsOwnRowWhenAnotherIssuerUsesTheSameNumber) {
  const Json first = call("create_invoice", form("A", "0001"));
  Json other = with(form("A", "0001"), {{"issuer", {{"nif", "87654321X"}, {"name", "Otra"}}}});
  const Json second = call("create_invoice", other);
  const Json third = call("create_invoice", form("A", "0002"));
  ASSERT_EQ(second["ok"], true) << second.dump();
  const auto nif_of = [&](const Json& answer) {
    return (
        *stored_form(store().invoices().get_invoice_by_id(answer["invoice_id"].get<std::int64_t>())))["issuer"]["nif"];
  };
  EXPECT_EQ(nif_of(first), kIssuerNif);
  EXPECT_EQ(nif_of(second), "87654321X");
  EXPECT_EQ(nif_of(third), kIssuerNif);
  EXPECT_NE(first["invoice_id"], third["invoice_id"]);
}

TEST_F(IssuingApi, ANumberTheIssuerAlreadyHoldsIsRefusedAndLeavesNothingBehind) {
  const Json first = call("create_invoice", form("A", "0001"));
  ASSERT_EQ(first["ok"], true) << first.dump();
  // The chain tail, the files and the event count are all taken after the first issue, so that any
  // trace of the refused calls shows up as a difference.
  const std::string tail = store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash;
  const auto files = [this] { return test::files_below(api_->folders().data("invoices")); };
  const auto files_before = files();
  const std::size_t events_before = created_events().size();

  // The same number again, given in another form of the same tax number.
  for (const char* method : {"create_invoice", "generate_and_send_invoice"}) {
    // Blanks and the hyphen are dropped and the letter is raised, so " b-1234567 4 " becomes
    // B12345674. If the duplicate check compared the text as typed, this would pass as a new
    // issuer.
    const Json again = call(method, with(form("A", "0001"), {{"issuer", {{"nif", " b-1234567 4 "}}}}));
    EXPECT_EQ(keys_of(again), (std::vector<std::string>{"ok", "reason", "error"})) << method;
    EXPECT_EQ(again["reason"], "duplicate_number") << again.dump();
    EXPECT_NE(again["error"].get<std::string>().find("A-0001"), std::string::npos) << again.dump();
  }
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(store().invoices().get_last_invoice_hash(kIssuerNif).previous_hash, tail);
  // An unchanged tail does not show that the links still hold, so the chain is verified as well.
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
  // The refusal must not leave a document of the rejected invoice in the invoices folder, nor
  // remove one of the first.
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(created_events().size(), events_before);
}

// The chain is kept per tax number, so two spellings stored as they came would split one issuer's
// invoices into two chains.
TEST_F(IssuingApi, TaxNumbersAreStoredInOneFormSoTheIssuerKeepsOneChain) {
  const Json first = call("create_invoice", form("A", "0001"));
  const Json second =
      call("create_invoice",
           with(form("A", "0002"), {{"issuer", {{"nif", " b-1234567 4 "}}}, {"recipient", {{"nif", "12345678-z"}}}}));
  ASSERT_EQ(second["ok"], true) << second.dump();
  const auto row_of = [&](const Json& answer) {
    return *stored_form(store().invoices().get_invoice_by_id(answer["invoice_id"].get<std::int64_t>()));
  };
  const auto row = row_of(second);
  EXPECT_EQ(row["issuer"]["nif"], kIssuerNif);
  EXPECT_EQ(row["recipient"]["nif"], kRecipientNif);
  // This link exists only if the second form was matched to the first one's issuer before the tail
  // was looked up.
  EXPECT_EQ(row["previous_hash"], row_of(first)["hash_value"]);
  const Json event = {{"invoice_id", second["invoice_id"]}, {"invoice_number", "A-0002"}, {"issuer_nif", kIssuerNif}};
  // The event carries the stored form of the tax number, not the text typed in the form.
  EXPECT_EQ(created_events().back(), EventEmitter::event_script("invoice:created", event));
}

TEST_F(IssuingApi, AFailingStoreIsAnsweredWithTheServiceMessage) {
  // The trigger is saved in the database itself, so it also acts on the connections the API opens
  // later. It stops inserts into invoices and leaves reads and other tables working, so the
  // failure comes at the moment of storing.
  store().database().connect().exec(
      "CREATE TRIGGER refuse_invoices BEFORE INSERT ON invoices BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const Json answer = call("generate_and_send_invoice", form());
  // There is no submit key even though the sending method was called: nothing was issued that
  // could be sent.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "reason", "error"}));
  EXPECT_EQ(answer["reason"], "creation_failed");
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Error creating invoice: ", 0), 0u) << answer.dump();
  // The store's own reason has to come through in the answer, after the fixed prefix.
  EXPECT_NE(answer["error"].get<std::string>().find("disk full"), std::string::npos);
  EXPECT_TRUE(created_events().empty());
}

TEST_F(IssuingApi, SubmissionAfterTheIssueDependsOnTheMode) {
  // Local-compliance mode keeps the invoice local.
  Json answer = call("generate_and_send_invoice", form("A", "0001"));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(keys_of(answer).back(), "submit");
  // Here ok means that nothing went wrong, not that something was sent; attempted is what tells
  // the two apart.
  EXPECT_EQ(answer["submit"], (Json{{"ok", true}, {"attempted", false}, {"queued", true}}));

  // A submitting mode without a certificate still issues; the record waits in the queue.
  ASSERT_FALSE(api_->queue()->certificate_configured());
  // The mode is changed on the running API, and the next call already follows it.
  api_->secure_config()->set("verifactu_mode", "preproduction");
  answer = call("generate_and_send_invoice", form("A", "0002"));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The outer ok stays true while the inner one is false: the issue and the submission are
  // answered separately, and a failed submission does not undo the invoice.
  EXPECT_EQ(answer["submit"],
            (Json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "no_certificate"}}));
  EXPECT_EQ(
      (*stored_form(store().invoices().get_invoice_by_id(answer["invoice_id"].get<std::int64_t>())))["aeat_status"],
      "pending");

  // The form's own method never asks for a pass, in any mode.
  for (const char* mode : {"preproduction", "local_compliance"}) {
    api_->secure_config()->set("verifactu_mode", mode);
    // The mode is part of the number ("01preproduction", "01local_compliance"), so neither round
    // is refused as a duplicate.
    answer = call("create_invoice", form("A", std::string("01") + mode));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_FALSE(answer.contains("submit")) << mode;
  }
}

// With a certificate but no network the pass cannot start: the invoice is issued and waits.
// The bridge's probe is the loopback one, which always finds no network, so nothing is sent.
TEST_F(IssuingApi, WithACertificateButNoNetworkThePassIsNotStarted) {
  api_->secure_config()->set("verifactu_mode", "preproduction");
  // No such file exists, yet the answer changes from no_certificate to trigger_failed: naming a
  // certificate is enough to get past that check, and the pass then stops at the missing network.
  api_->queue()->update_certificate("/nonexistent/certificate.p12", "secret");
  const Json answer = call("generate_and_send_invoice", form("A", "0001"));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["submit"],
            (Json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "trigger_failed"}}));
  // The record keeps the status of one that waits, the same as without a certificate, so the
  // failed start does not mark it as rejected.
  EXPECT_EQ(
      (*stored_form(store().invoices().get_invoice_by_id(answer["invoice_id"].get<std::int64_t>())))["aeat_status"],
      "pending");
}

TEST_F(IssuingApi, ALogoThatIsNoImageFileIsLeftOutWithAWarningAndNeverBlocksTheIssue) {
  test::TempDir files;
  // Opening a FIFO for reading waits until someone opens it for writing, which nobody does here.
  // Code that opens the path before looking at its kind would hang.
  ASSERT_EQ(::mkfifo((files / "pipe.png").c_str(), 0600), 0);
  // The link itself is not a FIFO, only its target is, so a check that does not follow links would
  // miss it.
  fs::create_symlink(files / "pipe.png", files / "pipe-link.png");
  // The name ends in .png but the content is text, so the extension alone must not be enough to
  // accept a file.
  test::write_file(files / "notes.png", "root:x:0:0:root:/root:/bin/bash\n");
  // The one usable logo, needed to show that the others are left out for what they are and not
  // because logos are dropped altogether. The buffer holds three bytes for each of the 360 by 80
  // pixels, 86,400 in all.
  test::write_png(files / "logo.png", 360, 80, 2, std::vector<unsigned char>(360 * 80 * 3, 90));
  struct Case {
    const char* name;
    std::string path;
    bool logo;
  };
  const std::vector<Case> cases = {
      {"a FIFO", (files / "pipe.png").string(), false},
      {"a link to a FIFO", (files / "pipe-link.png").string(), false},
      {"a device", "/dev/zero", false},
      {"a text file", (files / "notes.png").string(), false},
      {"a folder", files.path().string(), false},
      {"a real PNG", (files / "logo.png").string(), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Made anew for each case, so a warning from an earlier path cannot count for this one.
    test::LogCapture log("services.document_logo");
    Json answer;
    {
      // The block ends the watchdog right after the call, so it covers the issue and not the
      // checks that follow.
      test::HangWatchdog watchdog(std::string("issuing with ") + c.name);
      answer = call("create_invoice", with(form("L", "000" + std::to_string(++n)), {{"logo_path", c.path}}));
    }
    ASSERT_EQ(answer["ok"], true) << c.name << ": " << answer.dump();
    EXPECT_TRUE(fs::exists(answer["pdf_path"].get<std::string>())) << c.name;
    // An accepted logo is embedded in the HTML as a JPEG data URI, although the file is a PNG; the
    // search must look for the JPEG form.
    EXPECT_EQ(renderer_->last_html.find("<img src=\"data:image/jpeg;base64,") != std::string::npos, c.logo) << c.name;
    const auto lines = log.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("warning - Logo left out of the document: " + c.path, 0) == 0;
    });
    EXPECT_EQ(warned, !c.logo) << c.name;
  }
  // Each case, with or without its logo, must have issued its invoice.
  EXPECT_EQ(rows(), static_cast<std::int64_t>(cases.size()));
}

TEST_F(IssuingApi, PublicAdministrationInvoicesGetAFacturaeFile) {
  const Json dir3 = {{"shipping_channel", "public"},
                     {"oficina_contable", "L01280796"},
                     {"organo_gestor", "L01280796"},
                     {"unidad_tramitadora", "L01280796"}};
  Json answer = call("create_invoice", with(form("FP/2025", "0001"), {{"facturae_data", dir3}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The slash of the series FP/2025 becomes an underscore in the file name; left in, it would be
  // read as a folder.
  const fs::path file = facturae_dir() / "FacturaE_FP_2025-0001.xml";
  ASSERT_TRUE(fs::exists(file));
  const std::string xml = test::read_file(file);
  EXPECT_NE(xml.find("Facturae"), std::string::npos);
  EXPECT_NE(xml.find("L01280796"), std::string::npos);

  // Without the recipient's postal code no Facturae file can be made: the invoice is
  // refused before it is chained, saying why.
  Json missing = with(form("FP", "0002"), {{"facturae_data", dir3}});
  missing["recipient"].erase("postal_code");
  answer = call("create_invoice", missing);
  // The text names the field by its path in the form, and the refusal comes with its own reason,
  // facturae_invalid.
  EXPECT_EQ(answer, (Json{{"ok", false},
                          {"reason", "facturae_invalid"},
                          {"error", "Missing required FacturaE fields: recipient.postal_code"}}));
  EXPECT_FALSE(fs::exists(facturae_dir() / "FacturaE_FP-0002.xml"));
  // The one row is the first invoice; the refused one must not have been stored before its
  // Facturae data was checked.
  EXPECT_EQ(rows(), 1);
}

// Values over the Facturae 3.2.2 schema's limits are refused before the invoice is chained,
// naming the field and the limit; values at the limits give a file the schema accepts.
TEST_F(IssuingApi, FacturaeLimitsAreCheckedBeforeTheInvoiceIsIssued) {
  const Json dir3 = {{"shipping_channel", "public"},
                     {"oficina_contable", "L01280796"},
                     {"organo_gestor", "L01280796"},
                     {"unidad_tramitadora", "L01280796"}};
  const std::string person(43, 'n');   // the recipient 12345678Z is a natural person
  const std::string company(92, 'c');  // an issuer B... is a legal entity
  const std::string address = std::string(102, 'a');
  struct Case {
    const char* name;
    Json changes;
    std::string error_part;  // "" : issued, and the file validates
  };
  const std::vector<Case> cases = {
      {"recipient name of 43",
       {{"recipient", {{"name", person}}}},
       "recipient name (Name) has 43 characters; at most 40"},
      {"issuer name of 92",
       {{"issuer", {{"name", company}}}},
       "issuer name (CorporateName) has 92 characters; at most 80"},
      {"address of 102",
       {{"recipient", {{"address", address}}}},
       "recipient address (Address) has 102 characters; at most 80"},
      {"post code of four digits",
       {{"recipient", {{"postal_code", "4100"}}}},
       "recipient postal code (PostCode) must be five digits"},
      {"province of 21",
       {{"issuer", {{"province", std::string(21, 'p')}}}},
       "issuer province (Province) has 21 characters; at most 20"},
      {"DIR3 code of 11",
       {{"facturae_data", {{"organo_gestor", "L0128079612"}}}},
       "organo_gestor (CentreCode) has 11 characters; at most 10"},
      {"town of 51",
       {{"recipient", {{"town", std::string(51, 't')}}}},
       "recipient town (Town) has 51 characters; at most 50"},
      {"invoice number of 21",
       {{"invoice_series", "FACTURAS-2025-PUB"}, {"invoice_number", "0001"}},
       "invoice number (InvoiceNumber) has 22 characters; at most 20"},
      {"at the limits",
       {{"recipient", {{"name", std::string(40, 'n')}, {"address", std::string(80, 'a')}}},
        {"issuer", {{"name", std::string(80, 'c')}, {"province", std::string(20, 'p')}}},
        {"invoice_series", "FP-2025-PUBLICA"}},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = with(form("FP", "000" + std::to_string(++n)), {{"facturae_data", dir3}});
    // The changes go on top of the finished form, so a case may replace one DIR3 code, or the
    // series and number set just above, and keep the rest.
    payload = with(payload, c.changes);
    const auto before = rows();
    const Json answer = call("create_invoice", payload);
    if (!c.error_part.empty()) {
      EXPECT_EQ(answer["ok"], false);
      EXPECT_EQ(answer["reason"], "facturae_invalid");
      // A missing error key reads as empty text, so the case fails with the answer printed and
      // does not throw.
      EXPECT_NE(answer.value("error", "").find(c.error_part), std::string::npos) << answer.dump();
      EXPECT_EQ(rows(), before);
      // The folder may not exist yet, which counts as empty. This check looks at the whole folder,
      // so the case that is issued has to stay last: its file would make any refusal after it fail
      // here.
      EXPECT_TRUE(!fs::exists(facturae_dir()) || fs::is_empty(facturae_dir()));
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_FALSE(answer.contains("facturae_warning"));
    // The answered number can be used in the file name as it is, because this series has no slash.
    const fs::path file = facturae_dir() / ("FacturaE_" + answer["invoice_number"].get<std::string>() + ".xml");
    ASSERT_TRUE(fs::exists(file));
    const auto schemas = test::aeat_schema_dir();
    NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    // --nonet keeps xmllint from fetching anything over the network, so the schema folder must
    // hold whatever the schema refers to. If xmllint is not found, its plain name is tried.
    const auto lint = test::run_process({test::which("xmllint").value_or("xmllint"), "--noout", "--nonet", "--schema",
                                         (*schemas / "facturae" / "all.xsd").string(), file.string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
  }
  // Only the case at the limits may have left a row.
  EXPECT_EQ(rows(), 1);
}

// ---- default issuer ----------------------------------------------------------------------

class DefaultIssuer : public IssuingApi {
 protected:
  // Saves directly to the store, without the page's checks. The address is made from the name, so
  // a test can tell from it which issuer was read.
  void add_issuer(const std::string& nif, const std::string& name, const std::string& regime = "01") {
    IssuerData d;
    d.nif = nif;
    d.name = name;
    d.address = "Calle " + name;
    d.default_clave_regimen = regime;
    store().issuers().save_issuer(d);
  }
  std::string chosen_nif() {
    auto record = api_->default_issuer();
    auto model = api_->default_issuer_object();
    EXPECT_EQ(record.has_value(), model.has_value());
    if (!record) return "<none>";
    EXPECT_EQ(model->nif, (*record)["nif"].get<std::string>());
    return (*record)["nif"];
  }
};

TEST_F(DefaultIssuer, ProfileThenActiveThenOldest) {
  EXPECT_EQ(chosen_nif(), "<none>");
  // The order of these two calls matters: the first one saved is the oldest and so the last resort
  // when neither setting gives an issuer.
  add_issuer("B12345674", "Antigua");
  add_issuer("87654321X", "Nueva");
  auto& config = *api_->secure_config();
  struct Case {
    Json profile;
    Json active;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "B12345674"},
      {nullptr, "", "B12345674"},
      {nullptr, "87654321x", "87654321X"},
      {nullptr, "87654321X ", "B12345674"},
      {nullptr, "8765-4321X", "B12345674"},
      {nullptr, "Z0000000T", "B12345674"},
      {{{"nif", "12345678Z"}, {"name", "Perfil"}}, "87654321X", "12345678Z"},
      {{{"nif", ""}, {"name", "Perfil"}}, "87654321X", "87654321X"},
  };
  for (const auto& c : cases) {
    // Both settings are written in each round, null included, so no case inherits a value from the
    // one before.
    config.set("issuer_profile", c.profile);
    config.set("active_issuer_nif", c.active);
    EXPECT_EQ(chosen_nif(), c.expected) << c.profile.dump() << " / " << c.active.dump();
  }
}

TEST_F(DefaultIssuer, ModelFormKeepsItsOwnDefaults) {
  // The regime is saved as "03" on purpose, to differ from the "01" expected below.
  add_issuer("B12345674", "Antigua", "03");
  auto issuer = api_->default_issuer_object();
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->name, "Antigua");
  EXPECT_EQ(issuer->address, "Calle Antigua");
  // Name and address come from the stored row but the regime does not: the model form keeps its
  // own "01", so code that needs the issuer's saved regime cannot take it from here.
  EXPECT_EQ(issuer->default_clave_regimen, "01");
  EXPECT_FALSE(issuer->is_manager);
  EXPECT_EQ(issuer->country_code, std::optional<std::string>("ESP"));

  // A profile without postal code and e-mail: null postal code, empty e-mail.
  api_->secure_config()->set("issuer_profile", Json{{"nif", "12345678Z"}, {"name", "Perfil"}});
  issuer = api_->default_issuer_object();
  ASSERT_TRUE(issuer);
  // Absent fields are not all alike in the model: the postal code has no value, while e-mail and
  // address are empty texts. Callers that test for a value will see the e-mail as present.
  EXPECT_EQ(issuer->postal_code, std::nullopt);
  EXPECT_EQ(issuer->email, std::optional<std::string>(""));
  EXPECT_EQ(issuer->address, "");
}

TEST_F(DefaultIssuer, AnUnreadableIssuerTableGivesNone) {
  add_issuer("B12345674", "Antigua");
  // With an active issuer set, the test also shows that this setting alone is not enough to make
  // an issuer when the table cannot be read.
  api_->secure_config()->set("active_issuer_nif", "B12345674");
  // Renaming the table makes each query on issuers fail while the database stays open and sound.
  store().database().connect().exec("ALTER TABLE issuers RENAME TO issuers_gone");
  // Both forms must answer with no issuer; an exception leaving either call would fail the test.
  EXPECT_EQ(api_->default_issuer(), std::nullopt);
  EXPECT_EQ(api_->default_issuer_object(), std::nullopt);
}

}  // namespace
}  // namespace nubelia::api
