// Rectifying, cancelling and deleting stored invoices through the dispatcher, and the
// e-mail step after AEAT accepts a record, on a real store in a temporary data folder.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/storage/storage_service.h"
#include "support/stored_invoice_form.h"
#include "support/test_support.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using test::RecordingPage;

// The one issuer of the invoices in these tests. Hash chains and event chains are checked per NIF,
// so the chain checks below cover the whole store.
constexpr const char* kIssuerNif = "B12345674";

// The tests drive the dispatcher and then read the store underneath it, so an answer and its
// effect are checked separately. GoogleTest builds a new fixture for each test: the store starts
// without invoices and the n-th invoice issued is F1-2025 number n, which several expected values
// below write out as text.
class InvoiceActionsApi : public test::BridgePageTest {
 protected:
  // Compared as a whole object, so an answer with a further key, such as an error text, does not
  // match it.
  static Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

  // Issues an invoice through the issuing service; its row id.
  std::int64_t issue(const std::string& type = "F1", const std::string& email = "cliente@example.org") {
    // issued_ is raised before use, so right after a call it still holds the number just given;
    // tests read it back with number_of(issued_).
    Invoice invoice = test::issuing_invoice(kIssuerNif, number_of(++issued_), "F1-2025");
    invoice.invoice_type = type;
    // A rectifying invoice names the one it rectifies.
    if (type.starts_with('R')) {
      // The reference is fixed to the first number the fixture gives out, whichever rectifying
      // type is asked for.
      invoice.original_invoice_series = "F1-2025";
      invoice.original_invoice_number = "000001";
      invoice.original_invoice_date = invoice.issue_date;
    }
    // The sample invoice must come with a recipient, since the optional is dereferenced without a
    // check. An empty address is stored as given, for the tests of skipped mails.
    invoice.recipient->email = email;
    auto r = api_->invoices()->create_invoice(invoice, api_->system_identity());
    // ASSERT macros need a function returning void, so a failure is only recorded here and the
    // caller goes on with id 0.
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }
  // Pads to six digits: 7 becomes "000007". The number must not have more than six digits, because
  // 6 - s.size() is unsigned and would wrap to a huge count.
  static std::string number_of(int n) {
    std::string s = std::to_string(n);
    return std::string(6 - s.size(), '0') + s;
  }
  // Changes a row beneath the services, to reach states the page methods do not produce
  // themselves. The statement needs a parameter for the row id; SQLite counts parameters from 1.
  void sql(const std::string& statement, std::int64_t id) {
    auto db = store().database().connect();
    SQLite::Statement q(db, statement);
    q.bind(1, id);
    q.exec();
  }
  // A missing row and a row without a type give different texts, so a failed comparison tells
  // which of the two happened.
  std::string stored_type(std::int64_t id) {
    auto row = stored_form(store().invoices().get_invoice_by_id(id));
    return row ? row->value("invoice_type", std::string("<none>")) : std::string("<no row>");
  }
  // The documents and records of the data folder (PDF, HTML, XML), by path.
  std::vector<std::string> files_in_data_folder() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(api_->folders().data())) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".pdf" || ext == ".html" || ext == ".xml"))
        out.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting lets two snapshots be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t rows() { return store().database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64(); }

  // The payloads of the page events sent on `channel`, in order.
  std::vector<Json> events(const std::string& channel) const {
    const std::string head = "window.pyEvents && window.pyEvents.emit(\"" + channel + "\", ";
    std::vector<Json> out;
    for (const auto& s : page_->scripts()) {
      // rfind from position 0 matches at the very start only, so this is a prefix test: scripts
      // for other channels are passed over.
      if (s.rfind(head, 0) != 0) continue;
      // What follows the head is the JSON payload and the two characters that close the call;
      // those are cut off before parsing.
      out.push_back(Json::parse(s.substr(head.size(), s.size() - head.size() - 2)));
    }
    return out;
  }

  std::shared_ptr<test::StandInRenderer> renderer_ = std::make_shared<test::StandInRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
  int issued_ = 0;
};

// ---- create_rectificative ----------------------------------------------------------------

TEST_F(InvoiceActionsApi, RectifyingTypesAreNormalisedOrRefused) {
  // The arguments are a function because the row id exists only once the case has issued its
  // invoice.
  struct Case {
    std::function<Json(std::int64_t)> args;  // from the row id of a fresh invoice
    std::string type;                        // the issued type, or the refusal
  };
  const std::vector<Case> cases = {
      {[](std::int64_t id) { return Json{id}; }, "R1"},
      {[](std::int64_t id) {
         // An explicit null counts as a type left out: both give R1.
         return Json{id, nullptr};
       },
       "R1"},
      {[](std::int64_t id) {
         // Blanks around the type are dropped and its case is raised before it is checked.
         return Json{id, " r2 "};
       },
       "R2"},
      {[](std::int64_t id) {
         return Json{std::to_string(id), "R2"};
       },
       "invalid_id"},  // JSON whole numbers only
      {[](std::int64_t) {
         // A boolean is not taken for the number 1, even though row 1 exists by then.
         return Json{true, "R2"};
       },
       "invalid_id"},
      {[](std::int64_t id) {
         return Json{id, "R6"};
       },
       "invalid_rect_type"},
      {[](std::int64_t id) {
         return Json{id, "   "};
       },
       "invalid_rect_type"},
      {[](std::int64_t) {
         return Json{"abc", "R6"};
       },
       "invalid_rect_type"},  // the type is checked first
      {[](std::int64_t) {
         return Json{999, "R3"};
       },
       "not_found"},
  };
  for (const auto& c : cases) {
    // A new invoice for each case: one that an earlier case rectified would be refused as already
    // cancelled, whatever the arguments.
    const auto original = issue();
    const std::string original_number = number_of(issued_);
    const Json args = c.args(original);
    SCOPED_TRACE(args.dump());
    const auto before = rows();
    const Json answer = call("create_rectificative", args);
    // The expected text serves two uses. Issued types start with a capital R, while the refusal
    // reasons are lower case, so the first letter tells which one the case holds.
    if (c.type[0] != 'R') {
      EXPECT_EQ(answer, refused(c.type.c_str()));
      EXPECT_EQ(rows(), before);
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(test::keys_of(answer), (std::vector<std::string>{"ok", "invoice_number", "pdf_path", "message"}));
    const std::string number = answer["invoice_number"];
    EXPECT_EQ(number.rfind(c.type + "-2025-", 0), 0u) << number;
    EXPECT_TRUE(fs::exists(answer["pdf_path"].get<std::string>()));
    // The full number is series, dash, number, and the series has a dash of its own. Cutting at
    // the last dash turns "R2-2025-000001" into "000001"; the series is rebuilt from the type.
    auto row = store().invoices().get_invoice_by_number(number.substr(number.rfind('-') + 1), c.type + "-2025");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->written_document()["invoice_type"], c.type);
    EXPECT_EQ(row->written_document()["original_invoice_number"], original_number);
    // One row more: the rectifying invoice is added and the original stays.
    EXPECT_EQ(rows(), before + 1);
  }
}

TEST_F(InvoiceActionsApi, RectifyingFailuresAreCreationFailed) {
  // No type is given, so the default passes the type check and the id is what gets refused.
  EXPECT_EQ(call("create_rectificative", Json{"abc"}), refused("invalid_id"));

  // The issuing service's own failure: an invoice whose stored lines cannot be read.
  const auto broken = issue();
  // The row is still found, but its items are now a text instead of a list, so the failure comes
  // while the rectifying invoice is being built and not from the lookup.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items', 'none') WHERE id = ?", broken);
  const Json failed = call("create_rectificative", Json{broken});
  // Compared key by key, because the error text is free wording and only has to be there.
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "creation_failed");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

// The stored amounts of a row: subtotal, VAT and AEAT total (base plus VAT).
struct Amounts {
  double subtotal = 0, vat = 0;
};
// A missing amount reads as 0, so two documents without amounts would seem to cancel out. The
// check against expected_total rules that out, as no case expects 0.
Amounts amounts_of(const Json& document) { return {document.value("subtotal", 0.0), document.value("total_vat", 0.0)}; }

TEST_F(InvoiceActionsApi, ARectifyingInvoiceCancelsEachLineExactly) {
  struct Case {
    const char* name;
    std::vector<InvoiceItem> lines;
    double expected_total;  // of the rectifying invoice, base plus VAT
  };
  // First case: base 100 - 10 = 90, VAT 18.90, so -108.90. Second: base 60 + 0 + 19.98 = 79.98,
  // VAT 12.60 + 0.80 = 13.40, so -93.38. Third: base -10 + 60 = 50, VAT 10.50, so -60.50.
  const std::vector<Case> cases = {
      {"a credited line", {{"Servicio", 1, 100.0, 21.0}, {"Abono", -1, 10.0, 21.0}}, -108.90},
      {"a zero and a fraction",
       {{"Horas", 1.5, 40.0, 21.0}, {"Regalo", 0, 5.0, 10.0}, {"Libro", 2, 9.99, 4.0}},
       -93.38},
      {"a negative price", {{"Descuento", 2, -5.0, 21.0}, {"Pieza", 3, 20.0, 21.0}}, -60.50},
  };
  for (const char* method : {"create_rectificative", "cancel_invoice"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      // Built here and not with issue(), as the lines must be replaced before the invoice is
      // created. The counter still has to move on, or the number would repeat.
      Invoice invoice = test::issuing_invoice(kIssuerNif, number_of(++issued_), "F1-2025");
      invoice.items = c.lines;
      const auto issued = api_->invoices()->create_invoice(invoice, api_->system_identity());
      ASSERT_TRUE(issued.ok()) << issued.message();
      const Json answer = call(method, Json{issued->invoice_id});
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      // The two methods return the new number under different keys; the nested defaults pick
      // whichever is present.
      const std::string number = answer.value("invoice_number", answer.value("rectificative_number", ""));
      const auto rectifying = store().invoices().get_invoice_by_number(number.substr(number.rfind('-') + 1),
                                                                       number.substr(0, number.rfind('-')));
      ASSERT_TRUE(rectifying);
      const Json& lines = rectifying->written_document()["items"];
      ASSERT_EQ(lines.size(), c.lines.size());
      for (size_t i = 0; i < c.lines.size(); ++i) {
        // The sign moves to the quantity and the unit price stays: -1 at 10.00 becomes 1 at 10.00,
        // and 2 at -5.00 becomes -2 at -5.00. A quantity of 0 passes too, since -0.0 equals 0.0.
        EXPECT_EQ(lines[i]["quantity"].get<double>(), -c.lines[i].quantity) << i;
        EXPECT_EQ(lines[i]["unit_price"].get<double>(), c.lines[i].unit_price) << i;
      }
      const Amounts original =
          amounts_of(stored_form(store().invoices().get_invoice_by_id(issued->invoice_id)).value());
      const Amounts cancel = amounts_of(rectifying->written_document());
      // The tolerance takes in binary rounding of the sums but is well under a cent, so a total
      // that is one cent off fails.
      EXPECT_NEAR(cancel.subtotal + cancel.vat, c.expected_total, 0.001);
      EXPECT_NEAR(original.subtotal + cancel.subtotal, 0.0, 0.001);
      EXPECT_NEAR(original.vat + cancel.vat, 0.0, 0.001);
    }
  }
}

// However an invoice was cancelled, it is not cancelled again, and a rectifying invoice is
// not rectified: nothing is chained or written, and the next issue works.
TEST_F(InvoiceActionsApi, AnInvoiceIsCancelledInFullOnlyOnce) {
  struct Case {
    const char* first;   // the call that cancels the invoice
    const char* second;  // the call that must be refused
    // True aims the second call at the invoice the first call created, false at the original
    // again.
    bool on_the_rectifying_invoice;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"cancel_invoice", "create_rectificative", false, "already_cancelled"},
      {"create_rectificative", "create_rectificative", false, "already_cancelled"},
      {"create_rectificative", "cancel_invoice", false, "already_cancelled"},
      {"cancel_invoice", "cancel_invoice", false, "already_cancelled"},
      {"cancel_invoice", "create_rectificative", true, "already_rectified"},
      {"create_rectificative", "cancel_invoice", true, "already_rectified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second + (c.on_the_rectifying_invoice ? " of the R1" : ""));
    const auto id = issue();
    const Json first = call(c.first, Json{id});
    ASSERT_EQ(first["ok"], true) << first.dump();
    const std::string number = first.value("invoice_number", first.value("rectificative_number", ""));
    const auto rectifying = store().invoices().get_invoice_by_number(number.substr(number.rfind('-') + 1),
                                                                     number.substr(0, number.rfind('-')));
    ASSERT_TRUE(rectifying);
    // The snapshots are taken after the first call, which rightly adds a row, a chain link and
    // files; from here on nothing may change.
    const auto before = rows();
    const std::string tail = api_->invoices()->get_last_invoice_hash(kIssuerNif);
    const auto files = files_in_data_folder();

    EXPECT_EQ(call(c.second, Json{c.on_the_rectifying_invoice ? rectifying->id : id}), refused(c.reason));
    EXPECT_EQ(rows(), before);
    // An unchanged last hash shows that the refused call did not append a record to the chain,
    // which the row count alone would not tell.
    EXPECT_EQ(api_->invoices()->get_last_invoice_hash(kIssuerNif), tail);
    EXPECT_EQ(files_in_data_folder(), files);
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
  }
  // After all the refusals a new invoice can still be issued and rectified, so a refused call
  // leaves nothing behind that blocks later ones.
  const auto next = issue();
  EXPECT_EQ(call("create_rectificative", Json{next})["ok"], true);
}

// Two clicks at once on either command, or one on each: one rectifying invoice.
TEST_F(InvoiceActionsApi, ConcurrentRectificationsIssueOne) {
  const std::vector<std::pair<const char*, const char*>> pairs = {{"create_rectificative", "create_rectificative"},
                                                                  {"cancel_invoice", "create_rectificative"},
                                                                  {"cancel_invoice", "cancel_invoice"}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " and " + b);
    const auto id = issue();
    const auto before = rows();
    // Each thread writes its own element, and both are read only after the joins, so the answers
    // need no lock.
    Json answers[2];
    std::thread first([&] { answers[0] = call(a, Json{id}); });
    std::thread second([&] { answers[1] = call(b, Json{id}); });
    first.join();
    second.join();
    // The comparisons count as 0 or 1, so the sum is the number of calls that succeeded. Which
    // thread wins is left open; that exactly one does is not.
    const int issued = (answers[0]["ok"] == true) + (answers[1]["ok"] == true);
    EXPECT_EQ(issued, 1) << answers[0].dump() << answers[1].dump();
    for (const Json& answer : answers) {
      if (answer["ok"] != true) {
        // The loser gets the same refusal as a call made later would, not a creation failure or a
        // locking error.
        EXPECT_EQ(answer, refused("already_cancelled"));
      }
    }
    EXPECT_EQ(rows(), before + 1);
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
  }
}

// ---- cancel_invoice ----------------------------------------------------------------------

TEST_F(InvoiceActionsApi, CancellingTypeFollowsTheCancelledInvoice) {
  struct Case {
    std::string type;  // "" removes the stored type
    std::string expected;
  };
  // F2 is cancelled by an R5; F1, F3 and an invoice with no stored type by an R1. The empty
  // expected type on R4 means that a rectifying invoice is refused.
  for (const Case& c : std::vector<Case>{{"F2", "R5"}, {"F3", "R1"}, {"F1", "R1"}, {"", "R1"}, {"R4", ""}}) {
    SCOPED_TRACE(c.type);
    // The invoice is issued as F1 and loses its type afterwards through SQL, so only the stored
    // document lacks it.
    const auto id = issue(c.type.empty() ? "F1" : c.type);
    if (c.type.empty())
      sql("UPDATE invoices SET invoice_data = json_remove(invoice_data, '$.invoice_type') WHERE id = ?", id);
    const auto before = rows();
    const Json answer = call("cancel_invoice", Json{id});
    if (c.expected.empty()) {
      EXPECT_EQ(answer, refused("already_rectified"));
      EXPECT_EQ(rows(), before);
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(test::keys_of(answer), (std::vector<std::string>{"ok", "rectificative_number", "rectificative_id"}));
    // The answered id and number are checked against the stored row, so they must belong to the
    // same new invoice.
    const auto new_id = answer["rectificative_id"].get<std::int64_t>();
    EXPECT_EQ(stored_type(new_id), c.expected);
    EXPECT_EQ(stored_form(store().invoices().get_invoice_by_id(new_id))->value("full_invoice_number", ""),
              answer["rectificative_number"]);
  }
}

TEST_F(InvoiceActionsApi, AnInvoiceIsCancelledOnlyOnce) {
  const auto id = issue();
  ASSERT_EQ(call("cancel_invoice", Json{id})["ok"], true);
  // Counted after the first cancellation, which added a row of its own; the refused one must add
  // none.
  const auto after_first = rows();
  EXPECT_EQ(call("cancel_invoice", Json{id}), refused("already_cancelled"));
  EXPECT_EQ(rows(), after_first);
  // Another invoice of the same issuer is still cancelled.
  const auto other = issue();
  EXPECT_EQ(call("cancel_invoice", Json{other})["ok"], true);
}

TEST_F(InvoiceActionsApi, CancellingWithoutAStoredInvoice) {
  EXPECT_EQ(call("cancel_invoice", Json{999}), refused("not_found"));
  EXPECT_EQ(call("cancel_invoice", Json{"abc"}), refused("invalid_id"));

  const auto broken = issue();
  // The same broken lines as in the create_rectificative test: both methods report them as
  // creation_failed with an error text.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.items', 'none') WHERE id = ?", broken);
  const Json failed = call("cancel_invoice", Json{broken});
  EXPECT_EQ(failed["reason"], "creation_failed");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

// ---- delete_invoice ----------------------------------------------------------------------

TEST_F(InvoiceActionsApi, AcceptedStatusesBlockDeletion) {
  struct Case {
    // Held as Json so that null can stand for an SQL NULL in the column.
    Json status;
    bool blocks;
  };
  // An accepted status is recognised by the exact word before any colon: "AceptadoConErrores:1100"
  // blocks. The match is neither by substring nor regardless of case, so "Incorrect",
  // "NotAccepted" and "correcto" do not block.
  const std::vector<Case> cases = {
      {"Correcto", true},
      {"AceptadoConErrores", true},
      {"Correct", true},
      {"Accepted", true},
      {"AceptadoConErrores:1100", true},
      {"Accepted:x", true},
      {"Local", false},
      {"pending", false},
      {"imported", false},
      {"Rechazado:4102", false},
      {"Unknown", false},
      {"", false},
      {nullptr, false},
      {"Incorrect", false},
      {"NotAccepted", false},
      {"correcto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    // The newest invoice is the last of the chain, so its deletion is never refused for its place
    // there, even though blocked invoices of earlier cases remain stored.
    const auto id = issue();
    {
      // The inner scope ends the statement and its connection before delete_invoice works on the
      // same database.
      auto db = store().database().connect();
      SQLite::Statement q(db, "UPDATE invoices SET aeat_status = ? WHERE id = ?");
      // bind with an index and no value binds NULL.
      if (c.status.is_null())
        q.bind(1);
      else
        q.bind(1, c.status.get<std::string>());
      q.bind(2, id);
      q.exec();
    }
    const Json answer = call("delete_invoice", Json{id});
    if (c.blocks) {
      EXPECT_EQ(answer, refused("aeat_accepted"));
      EXPECT_TRUE(stored_form(store().invoices().get_invoice_by_id(id)));
    } else {
      EXPECT_EQ(answer, (Json{{"ok", true}}));
      EXPECT_FALSE(stored_form(store().invoices().get_invoice_by_id(id)));
    }
  }
}

// A record the queue sent to AEAT whose reply was lost (its sending noted, no answer stored)
// may be held by AEAT as an accepted one is: it stays, so the next record chains to it and
// AEAT never sees a first record of the chain again. AEAT's refusal, once read, lets it go.
TEST_F(InvoiceActionsApi, ARecordSentWhoseReplyWasLostIsNotDeleted) {
  // With this mode set, new records start as "pending"; without it they are "Local", as the event
  // log test below shows.
  api_->secure_config()->set("verifactu_mode", "preproduction");
  const auto first = issue();
  const auto stored = [&](std::int64_t id, const char* key) {
    auto form = stored_form(store().invoices().get_invoice_by_id(id));
    return form ? form->value(key, std::string("<none>")) : std::string("<no row>");
  };
  ASSERT_EQ(stored(first, "aeat_status"), "pending");
  // The row's own hash in aeat_attempt_hash is what marks this very record as sent.
  sql("UPDATE invoices SET aeat_attempt_hash = hash_value WHERE id = ?", first);

  struct Case {
    const char* status;
    Json answer;
  } cases[] = {
      {"pending", refused("aeat_unanswered")},
      {"Correcto", refused("aeat_accepted")},
  };
  // The attempt hash stays set through both cases, so only the status decides the reason: an
  // accepted status is reported as such, ahead of the missing reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    {
      auto db = store().database().connect();
      SQLite::Statement q(db, "UPDATE invoices SET aeat_status = ? WHERE id = ?");
      q.bind(1, c.status);
      q.bind(2, first);
      q.exec();
    }
    EXPECT_EQ(call("delete_invoice", Json{first}), c.answer);
    EXPECT_EQ(stored(first, "aeat_status"), c.status);
  }
  // Back to the unanswered state, so that the next invoice is issued while the fate of this one is
  // open.
  sql("UPDATE invoices SET aeat_status = 'pending' WHERE id = ?", first);

  // The next record follows it, as AEAT may hold it.
  const auto second = issue();
  EXPECT_EQ(stored(second, "previous_hash"), stored(first, "hash_value"));
  EXPECT_EQ(call("delete_invoice", Json{second}), (Json{{"ok", true}}));  // never sent

  sql("UPDATE invoices SET aeat_status = 'Rechazado:4102' WHERE id = ?", first);
  // The attempt hash is still there, yet the stored refusal releases the record. Deleting the
  // second invoice beforehand matters too, as it made this one the end of the chain again.
  EXPECT_EQ(call("delete_invoice", Json{first}), (Json{{"ok", true}}));
  EXPECT_EQ(rows(), 0);
}

TEST_F(InvoiceActionsApi, OnlyTheNewestRecordOfTheChainIsDeleted) {
  const auto first = issue();
  const auto second = issue();
  // The second record holds the hash of the first, so removing the first would leave a link to
  // nothing.
  EXPECT_EQ(call("delete_invoice", Json{first}), refused("not_chain_tail"));
  EXPECT_TRUE(stored_form(store().invoices().get_invoice_by_id(first)));
  EXPECT_EQ(call("delete_invoice", Json{second}), (Json{{"ok", true}}));
  // Row ids must be JSON numbers here as well; the text "1" is refused although such a row exists.
  EXPECT_EQ(call("delete_invoice", Json{std::to_string(first)}), refused("invalid_id"));
  // The same call that was refused above now succeeds, because the first invoice has become the
  // newest.
  EXPECT_EQ(call("delete_invoice", Json{first}), (Json{{"ok", true}}));
  // The store is empty by now, and a chain without records counts as valid.
  EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuerNif));
  EXPECT_EQ(rows(), 0);
}

TEST_F(InvoiceActionsApi, DeletingWithoutAStoredInvoice) {
  EXPECT_EQ(call("delete_invoice", Json{999}), refused("not_found"));
  EXPECT_EQ(call("delete_invoice", Json{"abc"}), refused("invalid_id"));
}

TEST_F(InvoiceActionsApi, ADeletionIsWrittenToTheEventLog) {
  ASSERT_EQ(call("save_issuer", Json::array({Json{{"nif", kIssuerNif}, {"name", "Taller Ruiz S.L."}}}))["ok"], true);
  ASSERT_EQ(call("set_active_issuer", Json{kIssuerNif})["ok"], true);
  const auto first = issue();
  const auto second = issue();
  ASSERT_EQ(call("delete_invoice", Json{first}), refused("not_chain_tail"));
  // No event after a refused deletion. It also shows that saving and activating the issuer wrote
  // none of this type, so the single event expected below comes from the deletion.
  EXPECT_TRUE(store().events().get_events(kIssuerNif, "CAMBIO_CONFIG_OT").empty());

  ASSERT_EQ(call("delete_invoice", Json{second})["ok"], true);
  const auto logged = store().events().get_events(kIssuerNif, "CAMBIO_CONFIG_OT");
  // Must stop the test on failure, since the next line reads element 0.
  ASSERT_EQ(logged.size(), 1u);
  const Json& detail = logged[0].event_detail;
  EXPECT_EQ(detail["path"], "delete_invoice");
  EXPECT_EQ(detail["invoice_id"], second);
  EXPECT_EQ(detail["invoice_number"], "F1-2025-000002");
  EXPECT_EQ(detail["issuer_nif"], kIssuerNif);
  // The event keeps the status the row had when it was deleted, which can no longer be read from
  // the store.
  EXPECT_EQ(detail["aeat_status"], "Local");
  EXPECT_TRUE(store().events().verify_event_chain(kIssuerNif));
}

// ---- e-mail after acceptance -------------------------------------------------------------

class AcceptanceEmail : public InvoiceActionsApi {
 protected:
  // SMTP settings complete for the settings store; port 0 makes the e-mail service refuse
  // them before any connection, which tells what it was asked to send.
  void smtp(const std::string& password = "pw", int port = 0) {
    api_->secure_config()->set_smtp_config(Json{
        {"host", "127.0.0.1"}, {"port", port}, {"user", "u@example.com"}, {"password", password}, {"use_tls", true}});
  }
  // The invoice:emailed payloads after accepting `id`; invoice:accepted always comes first.
  std::vector<Json> accept(std::int64_t id, const std::string& state = "Correcto") {
    // A new page for each call, so events of earlier calls are not counted. It has to be in place
    // before the emitter is bound, as the emitter writes to the page that events() reads.
    page_ = std::make_shared<RecordingPage>();
    api_->bind_emitter(std::make_shared<EventEmitter>(page_));
    // The number passed here lacks the second dash of the stored "F1-2025-000001". The accepted
    // event repeats the passed number, so a mail event with the stored one shows where it was read
    // from.
    api_->on_invoice_accepted(id, "F1-2025000001", state);
    const auto accepted = events("invoice:accepted");
    EXPECT_EQ(accepted.size(), 1u);
    if (!accepted.empty()) {
      EXPECT_EQ(accepted[0], (Json{{"invoice_id", id}, {"invoice_number", "F1-2025000001"}, {"status", state}}));
    }
    return events("invoice:emailed");
  }
  // The payload of a mail that was attempted: address, number and PDF were found, and only the
  // settings were turned down. A skipped mail gives no event at all, so the two outcomes stay
  // apart.
  static Json refused_settings(const std::string& number, const std::string& to) {
    return Json{
        {"ok", false}, {"invoice_number", number}, {"to_email", to}, {"error", "SMTP configuration is incomplete"}};
  }
};

TEST_F(AcceptanceEmail, SkipsWithoutSettingsAddressOrPdf) {
  const auto with_address = issue();
  const auto without_address = issue("F1", "");
  const auto without_pdf = issue();
  // The path is read before the file goes, so that the test can look for the new PDF at the same
  // place.
  const std::string removed_pdf = stored_form(store().invoices().get_invoice_by_id(without_pdf))->value("pdf_path", "");
  fs::remove(removed_pdf);

  EXPECT_TRUE(accept(with_address).empty());  // no SMTP at all
  smtp("");                                   // host and user, no password
  EXPECT_TRUE(accept(with_address).empty());
  smtp();
  EXPECT_TRUE(accept(without_address).empty());
  // A PDF that is gone is made again from the stored invoice, and the mail goes with it.
  EXPECT_EQ(accept(without_pdf), std::vector<Json>{refused_settings("F1-2025-000003", "cliente@example.org")});
  EXPECT_FALSE(test::read_file(removed_pdf).empty());
  // Without a stored invoice there is nothing to mail, but accept() still requires the
  // invoice:accepted event.
  EXPECT_TRUE(accept(999).empty());
  EXPECT_EQ(accept(with_address, "AceptadoConErrores"),
            std::vector<Json>{refused_settings("F1-2025-000001", "cliente@example.org")});
}

TEST_F(AcceptanceEmail, AddressNameAndNumberComeFromTheStoredInvoice) {
  smtp();
  // Blanks around the stored address are dropped before it is used.
  const auto id = issue("F1", "  trimmed@example.org ");
  EXPECT_EQ(accept(id), std::vector<Json>{refused_settings("F1-2025-000001", "trimmed@example.org")});

  // A recipient that is no record: the flat keys serve.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.recipient', 'Cliente Uno', "
      "'$.recipient_email', 'flat@example.org', '$.full_invoice_number', '') WHERE id = ?",
      id);
  // The recipient is now plain text, so the address comes from recipient_email. The full number is
  // empty, so the short invoice_number "000001" stands in for it.
  EXPECT_EQ(accept(id), std::vector<Json>{refused_settings("000001", "flat@example.org")});
}

TEST_F(AcceptanceEmail, PdfFallbackStaysInsideTheDataFolder) {
  const auto id = issue();
  const fs::path data = api_->folders().data();
  // With the file at pdf_path gone, the service has to look for the PDF elsewhere.
  fs::remove(stored_form(store().invoices().get_invoice_by_id(id))->value("pdf_path", ""));
  smtp();

  // The fallback file is named by the invoice number as every invoice file is.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.full_invoice_number', 'F1/2025/7') WHERE id = ?",
      id);
  // Slashes in the number become underscores in the file name: F1/2025/7 gives F1_2025_7.pdf. The
  // mail event still shows the number with its slashes.
  test::write_file(data / "F1_2025_7.pdf", "%PDF-1.4 fallback");
  EXPECT_EQ(accept(id), std::vector<Json>{refused_settings("F1/2025/7", "cliente@example.org")});

  // A number that climbs out of the data folder finds nothing there: the PDF is made again
  // in the invoices folder instead, and the file outside is neither sent nor touched.
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.full_invoice_number', '../outside') WHERE id = ?",
      id);
  // Placed exactly where the data folder joined with "../outside.pdf" would lead, so a plain join
  // of the two would find it.
  test::write_file(data.parent_path() / "outside.pdf", "%PDF-1.4 not an invoice");
  EXPECT_EQ(accept(id), std::vector<Json>{refused_settings("../outside", "cliente@example.org")});
  // Read again from the store, because making the PDF anew also updates pdf_path.
  const std::string remade = stored_form(store().invoices().get_invoice_by_id(id))->value("pdf_path", "");
  EXPECT_EQ(fs::path(remade).parent_path(), fs::path(api_->folders().data("invoices")));
  EXPECT_FALSE(test::read_file(remade).empty());
  EXPECT_EQ(test::read_file(data.parent_path() / "outside.pdf"), "%PDF-1.4 not an invoice");
}

}  // namespace
}  // namespace nubelia::api
