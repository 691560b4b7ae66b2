// The recurring-invoice page methods and the customer picker, called through the
// dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "api/serializers.h"
#include "bridge_fixture.h"
#include "services/documents/recording_renderer.h"
#include "services/recurring/recurring_schedule.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

// Drives the page's recurring-invoice calls end to end: a template payload is saved, listed,
// switched off or deleted, a generation run turns due templates into invoices, and the tests then
// read the answers and the stored rows back. The fixture starts with one customer whose NIF base()
// uses, and base() yields a valid monthly template due since 2000-01-01, so a saved one is due at
// once. An issuer is not part of the setup: a test that expects invoices calls add_issuer() before
// the run. Some tests write rows straight into the store to reach states that the save call
// refuses.
class RecurringApi : public BridgePageTest {
 protected:
  void SetUp() override {
    BridgePageTest::SetUp();
    store().customers().save_customer("12345678Z", "Cliente Uno", "Calle Mayor 1", "uno@example.com");
  }
  // Kept out of SetUp because a run without an issuer is a case of its own. The NIF given here is
  // also the one the hash chain checks ask for.
  void add_issuer() {
    IssuerData d;
    d.nif = "B12345674";
    d.name = "Taller Ruiz S.L.";
    d.address = "Calle Sol 2";
    store().issuers().save_issuer(d);
  }
  // The dispatcher takes a list of arguments, so the payload is wrapped as the single element of
  // an array.
  Json save(Json data) { return call("save_recurring", Json::array({std::move(data)})); }
  // Changes are laid over a payload that would be accepted as it stands, so a refusal comes from
  // the changed keys. Keys that are absent here, such as id, are added.
  Json base(Json changes = Json::object()) {
    Json data = {{"name", "Cuota"},
                 {"customer_nif", "12345678Z"},
                 {"day_of_month", 1},
                 {"next_generation_date", "2000-01-01"},
                 {"template_data", {{"description", "Mantenimiento"}, {"amount", 100}, {"vat_rate", 21}}}};
    // The merge is shallow: a changed template_data replaces the whole object. With {"amount", 1}
    // the description and the 21 rate are gone, which the tests of missing fields count on.
    for (auto it = changes.begin(); it != changes.end(); ++it) data[it.key()] = *it;
    return data;
  }
  // Counts rows in the table itself, whatever issuer they belong to, so an invoice left behind by
  // a failed run shows even when the answer reports none.
  std::int64_t invoices() {
    return store().database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  }
  // Takes the day from the same Madrid clock that the date expectations below use, so they do not
  // depend on the machine's time zone.
  std::string today() const { return iso_day(madrid_today()); }

  // A member with its own initialiser exists before SetUp runs, so the pdf_renderer() override can
  // hand it out from the start. Each call shares this one object.
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

}  // namespace

TEST_F(RecurringApi, SaveChecksThePayloadInOrder) {
  // Rows follow the order of the checks: name, customer, schedule, day, amount, rate, date, id.
  // The first row breaks both name and customer and gets the name's refusal. A day sent as the
  // text "15.0" is refused, and so is an amount with a thousands dot such as "1.234,56", though
  // "100,50" is accepted further down. The unknown id 999 is reported only because the rest of
  // that payload is valid.
  const struct {
    Json changes;
    Json answer;
  } rows[] = {
      {Json{{"name", " "}, {"customer_nif", ""}}, Json{{"ok", false}, {"reason", "name_required"}}},
      {Json{{"customer_nif", nullptr}}, Json{{"ok", false}, {"reason", "customer_required"}}},
      {Json{{"schedule_type", "weekly"}}, Json{{"ok", false}, {"reason", "schedule_invalid"}}},
      {Json{{"day_of_month", 0}}, Json{{"ok", false}, {"reason", "day_invalid"}}},
      {Json{{"day_of_month", 32}}, Json{{"ok", false}, {"reason", "day_invalid"}}},
      {Json{{"day_of_month", "15.0"}}, Json{{"ok", false}, {"reason", "day_invalid"}}},
      {Json{{"template_data", {{"amount", "1.234,56"}}}}, Json{{"ok", false}, {"reason", "amount_invalid"}}},
      {Json{{"template_data", {{"amount", 0}}}}, Json{{"ok", false}, {"reason", "amount_invalid"}}},
      {Json{{"template_data", Json::object()}}, Json{{"ok", false}, {"reason", "amount_invalid"}}},
      {Json{{"template_data", {{"amount", 5}, {"vat_rate", "diez"}}}},
       Json{{"ok", false}, {"reason", "vat_rate_invalid"}}},
      {Json{{"next_generation_date", "15/01/2027"}}, Json{{"ok", false}, {"reason", "date_invalid"}}},
      {Json{{"id", 999}}, Json{{"ok", false}, {"reason", "not_found"}, {"id", 999}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(save(base(row.changes)), row.answer) << row.changes;
  }
  // A refused save must leave nothing behind, so after all the rows the list is still empty.
  EXPECT_EQ(call("get_all_recurring")["items"].size(), 0u);
}

// A field of the wrong kind fails the call with the field named, the first in the form's
// order winning; with several faults the first refusal in that order is the answer.
TEST_F(RecurringApi, SaveAnswersTheFirstFaultOfAFormWithSeveral) {
  // The pairs pin down which check runs first. An amount of -1 is refused before the rate is read,
  // but 1e13 passes that step and is refused only after the rate: with rate 12 the answer is
  // invalid_vat_rate, and with no rate given it is amount_out_of_range, ahead of the bad date. The
  // two rate reasons differ as well: vat_rate_invalid is for text that is no number,
  // invalid_vat_rate for a number that is not an accepted rate. A day of true is not refused as a
  // day, so the fault in template_data answers instead.
  const struct {
    Json changes;
    Json answer;
  } rows[] = {
      {Json{{"name", 5}, {"customer_nif", Json::array()}},
       Json{{"ok", false}, {"error", "'name': expected text, got a number: 5"}}},
      {Json{{"customer_nif", true}, {"schedule_type", "weekly"}},
       Json{{"ok", false}, {"error", "'customer_nif': expected text, got a flag: true"}}},
      {Json{{"schedule_type", "weekly"}, {"day_of_month", 40}}, Json{{"ok", false}, {"reason", "schedule_invalid"}}},
      {Json{{"day_of_month", "x"}, {"template_data", "x"}}, Json{{"ok", false}, {"reason", "day_invalid"}}},
      {Json{{"day_of_month", true}, {"template_data", "x"}},
       Json{{"ok", false}, {"error", "template_data must be a mapping"}}},
      {Json{{"template_data", {{"amount", -1}, {"vat_rate", "diez"}}}},
       Json{{"ok", false}, {"reason", "amount_invalid"}}},
      {Json{{"template_data", {{"amount", 1e13}, {"vat_rate", 12}}}},
       Json{{"ok", false}, {"reason", "invalid_vat_rate"}}},
      {Json{{"template_data", {{"amount", 1e13}}}, {"next_generation_date", "mañana"}},
       Json{{"ok", false}, {"reason", "amount_out_of_range"}}},
      {Json{{"next_generation_date", 20270115}},
       Json{{"ok", false}, {"error", "'next_generation_date': expected text, got a number: 20270115"}}},
      {Json{{"template_data", {{"amount", 5}, {"description", 7}}}, {"id", "x"}},
       Json{{"ok", false}, {"error", "'description': expected text, got a number: 7"}}},
      {Json{{"id", "x"}}, Json{{"ok", false}, {"error", "not a whole number: \"x\""}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(save(base(row.changes)), row.answer) << row.changes;
  }
  // The outer array is the argument list and the inner one is the form, so this sends a list where
  // an object belongs.
  EXPECT_EQ(call("save_recurring", Json::array({Json::array({1})})),
            (Json{{"ok", false}, {"error", "the form must be an object, got a list"}}));
  EXPECT_EQ(call("get_all_recurring")["items"].size(), 0u);
}

TEST_F(RecurringApi, SaveStoresTheNormalisedTemplate) {
  // Each value carries something to normalise: spaces around text, a capital in the schedule, a
  // day sent as text and decimal commas. What is read back must be trimmed, in lower case and
  // numeric, so "100,50" becomes 100.5 and "4,0" becomes 4.0.
  const Json saved =
      save(base({{"schedule_type", " Quarterly "},
                 {"day_of_month", " 15 "},
                 {"next_generation_date", " 2027-01-15 "},
                 {"template_data", {{"description", " Cuota "}, {"amount", "100,50"}, {"vat_rate", "4,0"}}}}));
  ASSERT_EQ(saved["ok"], true) << saved;
  // The id goes in as text on purpose; a whole number in a string is accepted just like the number
  // passed further down.
  const Json got = call("get_recurring", Json::array({std::to_string(saved["id"].get<int>())}));
  EXPECT_EQ(got["schedule_type"], "quarterly");
  EXPECT_EQ(got["day_of_month"], 15);
  EXPECT_EQ(got["next_generation_date"], "2027-01-15");
  EXPECT_EQ(got["template_data"], (Json{{"description", "Cuota"}, {"amount", 100.5}, {"vat_rate", 4.0}}));
  EXPECT_EQ(got["customer_name"], "Cliente Uno");
  EXPECT_EQ(got["history"], Json::array());

  // The defaults: an empty date is worked out from the schedule, the day and today, and a missing
  // rate becomes 21. A fractional day sent as a number is cut, 15.7 to 15, unlike the text "15.0",
  // which is refused.
  const Json first =
      save(base({{"next_generation_date", ""}, {"day_of_month", 15.7}, {"template_data", {{"amount", 1}}}}));
  const Json template_row = call("get_recurring", Json::array({first["id"]}));
  EXPECT_EQ(template_row["day_of_month"], 15);
  EXPECT_EQ(template_row["template_data"]["vat_rate"], 21.0);
  EXPECT_EQ(template_row["next_generation_date"], iso_day(first_generation_date("monthly", 15, madrid_today())));
}

TEST_F(RecurringApi, ListNamesTheCustomerOrFallsBackToTheNif) {
  // Saved in the order B, A so that the list has to sort by name to answer A first. The NIF of A
  // belongs to no stored customer, and saving it is still allowed; a run is what reports the
  // missing customer.
  save(base({{"name", "B"}}));
  save(base({{"name", "A"}, {"customer_nif", "99999999R"}}));
  const Json items = call("get_all_recurring")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "A");
  EXPECT_EQ(items[0]["customer_name"], "99999999R");
  EXPECT_EQ(items[1]["customer_name"], "Cliente Uno");
  // The single-template call does not fall back to the NIF as the list does: with no such customer
  // its name is empty.
  EXPECT_EQ(call("get_recurring", Json::array({items[0]["id"]}))["customer_name"], "");
  EXPECT_EQ(call("get_recurring", Json::array({12345})), (Json{{"ok", false}, {"reason", "not_found"}}));
}

TEST_F(RecurringApi, DeactivateAndDelete) {
  const auto id = save(base())["id"];
  EXPECT_EQ(call("deactivate_recurring", Json::array({id})), (Json{{"ok", true}}));
  EXPECT_EQ(call("get_recurring", Json::array({id}))["is_active"], false);
  // The template's date is long past, and due counts templates even when no issuer exists, so the
  // zero here comes from the deactivation alone.
  EXPECT_EQ(call("generate_due_recurring")["due"], 0);
  EXPECT_EQ(call("delete_recurring", Json::array({id})), (Json{{"ok", true}}));
  // Once the row is gone both methods report not_found, so a repeated delete is answered as a
  // refusal and not as a success.
  for (const char* method : {"deactivate_recurring", "delete_recurring"}) {
    EXPECT_EQ(call(method, Json::array({id})), (Json{{"ok", false}, {"reason", "not_found"}})) << method;
  }
  // An id that cannot be read as a number fails the call with an error text, while a readable id
  // without a row gets a reason.
  const Json bad = call("get_recurring", Json::array({"x"}));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad.contains("error"));
}

TEST_F(RecurringApi, RunWithoutIssuerTouchesNothing) {
  // With nothing due the missing issuer is not mentioned. Once one template is due, the same call
  // adds the reason no_issuer, still counts the template as due and leaves failures empty, since
  // the fault is not the template's.
  EXPECT_EQ(call("generate_due_recurring"),
            (Json{{"ok", true}, {"due", 0}, {"generated", 0}, {"failures", Json::array()}}));
  save(base());
  EXPECT_EQ(call("generate_due_recurring"),
            (Json{{"ok", true}, {"due", 1}, {"generated", 0}, {"reason", "no_issuer"}, {"failures", Json::array()}}));
  EXPECT_EQ(invoices(), 0);
}

TEST_F(RecurringApi, RunIssuesDueTemplatesThroughTheFormAndReportsSkippedAndMissedOnes) {
  add_issuer();
  // Due exactly today, so it is issued without being reported as missed; the template after it,
  // due since 2000, is issued and reported.
  const auto good = save(base({{"next_generation_date", today()}}))["id"];
  const auto late = save(base({{"name", "Late"}, {"template_data", {{"amount", 10}}}}))["id"];  // due since 2000
  // The save call accepts a NIF without a customer, so this fault surfaces only during the run.
  const auto lost = save(base({{"name", "Lost"}, {"customer_nif", "99999999R"}}))["id"];
  // Amounts and rates that cannot be read, written straight into the store as another
  // writer could.
  const auto raw = [&](const char* name, Json data) {
    return store().recurring_invoices().save_recurring_invoice(RecurringTemplateRecord{
        .name = name, .party_nif = "12345678Z", .next_generation_date = "2000-01-02", .template_data = data});
  };
  // The save call would read "12,50" and store a number. The run expects the stored number and
  // refuses the raw text, so the comma form is valid only on the way in.
  const auto comma = raw("Comma", {{"amount", "12,50"}});
  const auto letters = raw("Letters", {{"amount", 5}, {"vat_rate", "abc"}});
  // The day column can hold text, and a day that cannot be read makes the next date impossible to
  // work out, hence schedule_invalid in place of an invoice.
  const auto day =
      store().recurring_invoices().save_recurring_invoice(RecurringTemplateRecord{.name = "Day",
                                                                                  .party_nif = "12345678Z",
                                                                                  .day_of_month = "abc",
                                                                                  .next_generation_date = "2000-01-02",
                                                                                  .template_data = {{"amount", 5}}});

  // Six templates are due: two are issued and four fail, each with its own reason. One faulty
  // template must not stop the others.
  const Json run = call("generate_due_recurring");
  EXPECT_EQ(run["ok"], true);
  EXPECT_EQ(run["due"], 6);
  EXPECT_EQ(run["generated"], 2);
  const Json expected_failures = Json::array({
      {{"id", lost}, {"name", "Lost"}, {"reason", "customer_not_found"}},
      {{"id", comma}, {"name", "Comma"}, {"reason", "amount_invalid"}},
      {{"id", letters}, {"name", "Letters"}, {"reason", "vat_rate_invalid"}},
      {{"id", day}, {"name", "Day"}, {"reason", "schedule_invalid"}},
  });
  Json failures = run["failures"];
  // Sorting by id makes the comparison independent of the order in which the run visits templates.
  // The expected list is in order of saving, which is the order of the ids.
  std::sort(failures.begin(), failures.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(failures, expected_failures);
  ASSERT_TRUE(run.contains("missed")) << run;
  ASSERT_EQ(run["missed"].size(), 1u);
  EXPECT_EQ(run["missed"][0]["id"], late);
  EXPECT_EQ(run["missed"][0]["due_since"], "2000-01-01");
  // Monthly dates from January 2000 pass 300 early in 2025, as 25 years hold 300 months. A lower
  // bound keeps the check true as time goes on.
  EXPECT_GT(run["missed"][0]["missed"].get<int>(), 300);
  EXPECT_EQ(invoices(), 2);

  const Json detail = call("get_recurring", Json::array({good}));
  EXPECT_EQ(detail["last_generated_date"], today());
  // The next date is counted from today and not from the old due date, so a late template moves
  // past today in one step. The helper returns an optional, which must hold a value for this
  // schedule.
  EXPECT_EQ(detail["next_generation_date"], iso_day(*run_next_date("monthly", 1, madrid_today())));
  ASSERT_EQ(detail["history"].size(), 1u);
  // Follows the history row to the invoice it names and reads that back in the form's shape, which
  // ties the template, its history and the stored invoice together.
  const Json invoice =
      stored_form(store().invoices().get_invoice_with_status(detail["history"][0]["invoice_id"].get<int>())).value();
  EXPECT_EQ(invoice["items"][0]["description"], "Mantenimiento");
  // Only the first ten characters, the YYYY-MM-DD part, are compared, so a time after the date
  // does not matter.
  EXPECT_EQ(invoice["issue_date"].get<std::string>().substr(0, 10), today());
  EXPECT_EQ(invoice["recipient"]["nif"], "12345678Z");
  EXPECT_EQ(detail["history"][0]["invoice_number"], invoice["full_invoice_number"]);
  // One invoice covers the whole overdue stretch; the skipped periods are reported as missed and
  // not issued one by one.
  EXPECT_EQ(call("get_recurring", Json::array({late}))["history"].size(), 1u);
  // Every issue went the form's road: one invoice:created event each.
  int created = 0;
  for (const auto& s : page_->scripts()) created += s.find("invoice:created") != std::string::npos ? 1 : 0;
  EXPECT_EQ(created, 2);

  // Nothing is due again today.
  const Json again = call("generate_due_recurring");
  EXPECT_EQ(again["generated"], 0);
  EXPECT_EQ(invoices(), 2);
}

TEST_F(RecurringApi, TwoRunsAtOnceIssueEachTemplateOnce) {
  add_issuer();
  // All three are due, so both runs find the same work and compete for it.
  for (int i = 0; i < 3; ++i) save(base({{"name", "T" + std::to_string(i)}}));
  Json answers[2];
  {
    // Each thread writes its own slot, and a jthread joins when it is destroyed, so the closing
    // brace of the block is what makes reading the answers below valid.
    std::jthread a([&] { answers[0] = api_->call("generate_due_recurring", Json::array()).result; });
    std::jthread b([&] { answers[1] = api_->call("generate_due_recurring", Json::array()).result; });
  }
  // How the three are split between the runs is left open, 3 and 0 as well as 2 and 1; only the
  // sum is fixed.
  EXPECT_EQ(answers[0]["generated"].get<int>() + answers[1]["generated"].get<int>(), 3) << answers[0] << answers[1];
  EXPECT_EQ(invoices(), 3);
  // Invoices issued from two threads still have to link into one chain for the issuer, so a number
  // or a previous hash taken twice would show here.
  EXPECT_TRUE(store().invoices().verify_hash_chain("B12345674"));
}

TEST_F(RecurringApi, FailureBetweenIssuingAndRecordingLeavesNoInvoiceAndTheTemplateDue) {
  add_issuer();
  const auto id = save(base())["id"];
  // With the history table out of the way, the invoice can be issued but not recorded against its
  // template. This hits the gap between the two steps, which must succeed or be undone together.
  store().database().connect().exec("ALTER TABLE recurring_invoice_history RENAME TO history_away");
  const Json failed = call("generate_due_recurring");
  EXPECT_EQ(failed["generated"], 0);
  EXPECT_EQ(failed["failures"][0]["reason"], "creation_failed");
  EXPECT_EQ(invoices(), 0);
  store().database().connect().exec("ALTER TABLE history_away RENAME TO recurring_invoice_history");
  // The date has not moved, so the next run picks the template up again. Had it advanced, that
  // period's invoice would be lost without notice.
  EXPECT_EQ(call("get_recurring", Json::array({id}))["next_generation_date"], "2000-01-01");
  EXPECT_EQ(call("generate_due_recurring")["generated"], 1);
  EXPECT_EQ(call("generate_due_recurring")["generated"], 0);
  EXPECT_EQ(invoices(), 1);
  // The abandoned attempt must not leave a trace in the chain: the invoice issued on the second
  // try has to verify as if the first had not happened.
  EXPECT_TRUE(store().invoices().verify_hash_chain("B12345674"));
}

// The invoice a template gives holds what the invoice form with the template's line, the
// default issuer, the customer, today's date and the last logo gives when the page sends it.
TEST_F(RecurringApi, GeneratedInvoiceMatchesTheFormOfTheSameLine) {
  add_issuer();
  // The run takes the logo from this setting, so it is fixed to the same value that the form below
  // sends.
  api_->secure_config()->set("last_logo_path", "");
  // The amount is given as text with a comma and the rate as a whole number, while the form below
  // sends 12.35 and 10.0; both roads have to end in the same stored values.
  const auto id =
      save(base({{"template_data", {{"description", "Cuota"}, {"amount", "12,35"}, {"vat_rate", 10}}}}))["id"];
  ASSERT_EQ(call("generate_due_recurring")["generated"], 1);
  const Json history = call("get_recurring", Json::array({id}))["history"];
  ASSERT_EQ(history.size(), 1u);
  Json generated = stored_form(store().invoices().get_invoice_with_status(history[0]["invoice_id"].get<int>())).value();

  // The invoice form takes its date as day/month/year, for example 05/01/2027, unlike the
  // template's next date, which must be in ISO order. Ten characters and the terminator fit the
  // buffer.
  const Day day = madrid_today();
  char printed_day[16];
  std::snprintf(printed_day, sizeof printed_day, "%02u/%02u/%04d", static_cast<unsigned>(day.day()),
                static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
  // Asked for after the run, since the generated invoice has already used a number; taken earlier
  // it would clash with that one.
  const NextInvoiceNumber number = store().numbering().get_next_invoice_number(std::nullopt, "F1", "");
  // Written out by hand and not derived from the template, so that it stands as an independent
  // statement of what the run must fill in: quantity 1, the template's amount as unit price, and
  // the stored issuer and customer.
  const Json form = {
      {"invoice_type", "F1"},
      {"invoice_series", number.series},
      {"invoice_number", number.number},
      {"invoice_date", printed_day},
      {"payment_type", "01"},
      {"issuer",
       {{"name", "Taller Ruiz S.L."},
        {"nif", "B12345674"},
        {"address", "Calle Sol 2"},
        {"email", ""},
        {"phone", ""},
        {"postal_code", nullptr},
        {"town", nullptr},
        {"province", nullptr}}},
      {"recipient",
       {{"name", "Cliente Uno"},
        {"nif", "12345678Z"},
        {"address", "Calle Mayor 1"},
        {"email", "uno@example.com"},
        {"phone", ""}}},
      {"items", Json::array({{{"description", "Cuota"}, {"quantity", 1}, {"unit_price", 12.35}, {"vat_rate", 10.0}}})},
      {"logo_path", ""},
      {"emitter_source", "normal"},
      {"recipient_type", "company"}};
  const Json issued = call("create_invoice", Json::array({form}));
  ASSERT_EQ(issued["ok"], true) << issued;
  Json sent = stored_form(store().invoices().get_invoice_with_status(issued["invoice_id"].get<int>())).value();
  // What tells two invoices of one chain apart.
  for (Json* row : {&generated, &sent}) {
    for (const char* key :
         {"db_id", "id", "invoice_number", "full_invoice_number", "hash_value", "hash", "previous_hash",
          "previous_invoice_number", "previous_invoice_date", "xml_content", "pdf_path", "created_at", "updated_at",
          "record_timestamp", "generation_timestamp", "fecha_hora_huso"}) {
      // Erasing a key that a form does not hold does nothing, so the list may name more keys than
      // are present.
      row->erase(key);
    }
  }
  // Text is compared because it is stricter than comparing values: 10 and 10.0 are equal as JSON
  // numbers but print differently. A mismatch also shows up line by line.
  EXPECT_EQ(generated.dump(2), sent.dump(2));
}

TEST_F(RecurringApi, CustomerPicker) {
  EXPECT_EQ(call("get_customer_list"), (Json{{"ok", true}, {"names", {"Cliente Uno"}}}));
  // The names cover a difference in case only, an empty name and two customers who share a name.
  for (const auto& [nif, name] : {std::pair{"A58818501", "Beta"},
                                  {"B00000000", "alfa"},
                                  {"B11111111", "Alfa"},
                                  {"B22222222", ""},
                                  {"B33333333", "Beta"}}) {
    store().customers().save_customer(nif, name);
  }
  // Sorting is by character code, so capitals come before small letters and "alfa" lands after
  // "Cliente Uno". The empty name is left out, while "Beta" stays twice, once for each customer.
  EXPECT_EQ(call("get_customer_list")["names"], (Json{"Alfa", "Beta", "Beta", "Cliente Uno", "alfa"}));
  // Spaces around the name are trimmed before the lookup, but case still counts, as the refusal of
  // "cliente uno" below shows.
  EXPECT_EQ(call("load_customer", Json::array({"  Cliente Uno "})), (Json{{"ok", true},
                                                                          {"name", "Cliente Uno"},
                                                                          {"nif", "12345678Z"},
                                                                          {"address", "Calle Mayor 1"},
                                                                          {"email", "uno@example.com"},
                                                                          {"phone", ""},
                                                                          {"notes", ""}}));
  EXPECT_EQ(call("load_customer", Json::array({"cliente uno"})), (Json{{"ok", false}, {"reason", "not_found"}}));
}

// The template lists, one template with its history and the recurring expenses, as the
// page gets them from rows written outside the forms: each column as the row holds it
// (a real, a text in a number column, a date held as a number, NULL), the history of an
// invoice that is gone, and the keys in their order.
TEST_F(RecurringApi, TemplatesAndHistoryAreAnsweredAsTheRowsHoldThem) {
  auto db = store().database().connect();
  // Row 1 is an ordinary template. Row 2 has a fractional custom_days, a day that is not a number,
  // spaces around its NIF and a numeric date. Row 3 has a day of 0, an empty schedule and two
  // numeric dates, values that can still be turned into something usable.
  db.exec(
      "INSERT INTO recurring_invoices (id, name, customer_nif, schedule_type, custom_days, day_of_month, "
      "next_generation_date, last_generated_date, is_active, template_data, created_at, updated_at) VALUES "
      "(1, 'Cuota', '12345678Z', 'monthly', NULL, 1, '2026-02-01', NULL, 1, "
      "'{\"amount\": 100, \"vat_rate\": 21.0, \"description\": \"Mantenimiento\"}', '2026-01-01 10:00:00', "
      "'2026-01-02 11:00:00'), "
      "(2, 'Bono', ' 99999999R ', '', 2.5, 'abc', 20260301, '2026-01-15', 0, '', '2026-01-03 00:00:00', NULL), "
      "(3, 'Tres', '12345678Z', '', 7, 0, 20260301, 20260115, 0, '', NULL, NULL)");
  db.exec(
      "INSERT INTO invoices (id, full_invoice_number, total_amount, aeat_status) VALUES (7, 'F-7', 121, 'accepted'), "
      "(8, 'F-8', 60.5, NULL)");
  // The middle row points to invoice 999, which does not exist. The times are out of id order, so
  // the expected history 2, 1, 3 proves that it is sorted newest first.
  db.exec(
      "INSERT INTO recurring_invoice_history (id, recurring_invoice_id, generated_invoice_id, generated_at) VALUES "
      "(1, 1, 7, '2026-01-05 09:00:00'), (2, 1, 999, '2026-01-06 09:00:00'), (3, 1, 8, '2026-01-04 09:00:00')");
  db.exec(
      "INSERT INTO recurring_spendings (id, name, supplier_nif, schedule_type, custom_days, day_of_month, "
      "next_generation_date, last_generated_date, is_active, template_data, created_at, updated_at) VALUES "
      "(1, 'Luz', NULL, 'custom', 10, 3, '', '2025-12-01', 1, '{\"base\": 50, \"total\": 60.5}', "
      "'2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  const struct {
    const char* method;
    Json args;
    // The whole answer as text, so key order and number form are checked too: amount stays 100 and
    // vat_rate stays 21.0. The list passes column values through, while get_recurring cleans them:
    // for row 3 the empty schedule becomes monthly, day 0 becomes 1 and 20260301 becomes a string.
    // That is why row 2 is listed without trouble but fails on its own, as "abc" cannot be made a
    // day. A missing invoice keeps its history entry, with null for the invoice's columns.
    const char* page;
  } cases[] = {
      {"get_all_recurring", Json::array(),
       "{\"ok\": true, \"items\": [{\"id\": 2, \"name\": \"Bono\", \"customer_nif\": \" 99999999R \", \"schedule_type\": \"\", \"custom_days\": 2.5, \"day_of_month\": \"abc\", \"next_generation_date\": 20260301, \"last_generated_date\": \"2026-01-15\", \"is_active\": false, \"template_data\": {}, \"created_at\": \"2026-01-03 00:00:00\", \"updated_at\": null, \"customer_name\": \"99999999R\"}, {\"id\": 1, \"name\": \"Cuota\", \"customer_nif\": \"12345678Z\", \"schedule_type\": \"monthly\", \"custom_days\": null, \"day_of_month\": 1, \"next_generation_date\": \"2026-02-01\", \"last_generated_date\": null, \"is_active\": true, \"template_data\": {\"amount\": 100, \"vat_rate\": 21.0, \"description\": \"Mantenimiento\"}, \"created_at\": \"2026-01-01 10:00:00\", \"updated_at\": \"2026-01-02 11:00:00\", \"customer_name\": \"Cliente Uno\"}, {\"id\": 3, \"name\": \"Tres\", \"customer_nif\": \"12345678Z\", \"schedule_type\": \"\", \"custom_days\": 7, \"day_of_month\": 0, \"next_generation_date\": 20260301, \"last_generated_date\": 20260115, \"is_active\": false, \"template_data\": {}, \"created_at\": null, \"updated_at\": null, \"customer_name\": \"Cliente Uno\"}]}"},
      {"get_recurring", Json::array({1}),
       "{\"ok\": true, \"id\": 1, \"name\": \"Cuota\", \"customer_name\": \"Cliente Uno\", \"customer_nif\": \"12345678Z\", \"schedule_type\": \"monthly\", \"day_of_month\": 1, \"next_generation_date\": \"2026-02-01\", \"last_generated_date\": \"\", \"is_active\": true, \"template_data\": {\"amount\": 100, \"vat_rate\": 21.0, \"description\": \"Mantenimiento\"}, \"history\": [{\"id\": 2, \"invoice_id\": 999, \"generated_at\": \"2026-01-06 09:00:00\", \"invoice_number\": null, \"total_amount\": null, \"aeat_status\": null}, {\"id\": 1, \"invoice_id\": 7, \"generated_at\": \"2026-01-05 09:00:00\", \"invoice_number\": \"F-7\", \"total_amount\": 121, \"aeat_status\": \"accepted\"}, {\"id\": 3, \"invoice_id\": 8, \"generated_at\": \"2026-01-04 09:00:00\", \"invoice_number\": \"F-8\", \"total_amount\": 60.5, \"aeat_status\": null}]}"},
      {"get_recurring", Json::array({2}), "{\"ok\": false, \"error\": \"not a whole number: \\\"abc\\\"\"}"},
      {"get_recurring", Json::array({"3"}),
       "{\"ok\": true, \"id\": 3, \"name\": \"Tres\", \"customer_name\": \"Cliente Uno\", \"customer_nif\": \"12345678Z\", \"schedule_type\": \"monthly\", \"day_of_month\": 1, \"next_generation_date\": \"20260301\", \"last_generated_date\": \"20260115\", \"is_active\": false, \"template_data\": {}, \"history\": []}"},
      {"get_recurring_spendings", Json::array(),
       "{\"ok\": true, \"rows\": [{\"id\": 1, \"name\": \"Luz\", \"supplier_nif\": \"\", \"schedule_type\": \"custom\", \"custom_days\": 10, \"day_of_month\": 3, \"next_generation_date\": \"\", \"last_generated_date\": \"2025-12-01\", \"is_active\": true, \"template_data\": {\"base\": 50, \"total\": 60.5}, \"created_at\": \"2026-01-01 00:00:00\", \"updated_at\": \"2026-01-01 00:00:00\"}]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::page_json(call(c.method, c.args)), c.page) << c.method << " " << c.args;
  }
}

}  // namespace nubelia::test
