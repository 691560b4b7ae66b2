// Page methods of recurring invoices: get_all_recurring, get_recurring, save_recurring,
// deactivate_recurring, delete_recurring, generate_due_recurring; and the customer picker:
// get_customer_list, load_customer.
#include "api/methods/recurring_methods.h"

#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "models/value_readers.h"
#include "services/invoicing/party_records.h"
#include "services/recurring/recurring_form_reader.h"
#include "services/recurring/recurring_service.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

// The customer's name for a template list: its stored name, else `fallback`.
std::string customer_name(const PartyRecords& parties, const std::string& nif, const std::string& fallback) {
  // Without a NIF there is nobody to look up, so the result is empty and the fallback is not used.
  // The fallback serves a NIF that matches no customer, or a customer stored without a name.
  if (nif.empty()) return {};
  const auto customer = parties.customer(nif);
  const std::string name = customer ? customer->name : std::string();
  return name.empty() ? fallback : name;
}

// ---- templates ------------------------------------------------------------------------------

Json get_all_recurring(const RecurringContext& ctx) {
  Json items = Json::array();
  for (const StoredRecurringTemplate& row : ctx.recurring->template_rows()) {
    Json item = row.to_dict();
    // Stripped before the lookup, so blanks around the stored NIF do not hide the customer. The
    // NIF is also the fallback: a template for an unknown customer is listed under its NIF, and
    // one without a NIF under an empty name.
    const std::string nif = strip(row.party_nif);
    item["customer_name"] = customer_name(*ctx.parties, nif, nif);
    items.push_back(std::move(item));
  }
  return to_jsonable(Json{{"ok", true}, {"items", items}});
}

// Reads one template for the form, replacing unset schedule values with ones the form can show. An
// id that is not a usable number fails in page_int, before the service is asked.
Json get_recurring(const RecurringContext& ctx, const Json& raw_id) {
  const std::int64_t id = page_int(raw_id);
  const auto row = ctx.recurring->template_row(id);
  if (!row) return refusal("not_found");
  // The fallback name passed below is empty, unlike in the list: here the NIF has a field of its
  // own and must not appear as the customer's name.
  const std::string nif = strip(row->party_nif);
  Json history = Json::array();
  // The history is an extra: if reading it fails, the template is still answered, with the entries
  // collected up to then or none.
  guarded_step("get_recurring_history failed", [&] {
    for (const auto& h : ctx.recurring->get_history(id)) history.push_back(h.to_dict());
  });
  // The stored day is a JSON value that may be null. Null and 0 both become day 1 in the answer,
  // and a stored 31 stays 31. The null test must come first so that page_int is not handed a null.
  const Json& day = row->day_of_month;
  return to_jsonable(Json{
      {"ok", true},
      {"id", row->id},
      {"name", row->name},
      {"customer_name", customer_name(*ctx.parties, nif, "")},
      {"customer_nif", nif},
      {"schedule_type", row->schedule_type.empty() ? std::string("monthly") : row->schedule_type},
      {"day_of_month", day.is_null() || page_int(day) == 0 ? 1 : page_int(day)},
      {"next_generation_date", model_values::stored_text(row->next_generation_date)},
      {"last_generated_date", model_values::stored_text(row->last_generated_date)},
      {"is_active", row->is_active},
      {"template_data", template_data_of(&row->template_data)},
      {"history", history},
  });
}

Json save_recurring(const RecurringContext& ctx, const Json& raw) {
  // The reader gets today's date in Madrid from here and does not have to ask the clock. If it
  // rejects the form, its message is sent as the reason, and nothing has been stored.
  const auto form = read_recurring_form(raw, madrid_today());
  if (!form) return refusal(form.message().c_str());
  const RecurringTemplateRecord& record = form->record;
  // An id in the form means change that template; no id means create one. An id that matches
  // nothing is refused and not turned into a new template.
  if (form->id) {
    const std::int64_t id = *form->id;
    // The id is sent back with this refusal, so the page can tell which template is gone.
    if (!ctx.recurring->update_template(id, record)) {
      return Json{{"ok", false}, {"reason", "not_found"}, {"id", id}};
    }
    return Json{{"ok", true}, {"id", id}};
  }
  const std::int64_t id = ctx.recurring->create_template(record);
  // A new row has a positive id; zero or less means that nothing was inserted.
  if (id <= 0) return refusal("insert_failed");
  return Json{{"ok", true}, {"id", id}};
}

// ---- generation -----------------------------------------------------------------------------

Json generate_due_recurring(const RecurringContext& ctx) {
  // The callback below keeps a reference to this object, which belongs to ctx. That holds because
  // the callback is used by the run inside this call; it must not be stored for later.
  const BridgeState& bridge = ctx.issuing.bridge;
  // The members are filled by position, so their order has to follow the declaration of
  // RecurringIssuing. The last one is called for an invoice the run has created.
  const RecurringIssuing issuing{
      *ctx.issuing.invoices,
      *ctx.issuing.issuers,
      *ctx.issuing.config,
      ctx.issuing.system,
      bridge.current_lang(),
      [&bridge](std::optional<std::int64_t> id, const std::string& number, const std::string& issuer_nif) {
        // An exception here would travel into the run and could cut it short with templates still
        // to be issued, so a failed event is logged and dropped.
        try {
          // The emitter can be null; the event is then skipped and the run goes on.
          if (auto page = bridge.emitter()) {
            page->emit(events::kInvoiceCreated, events::invoice_created(id, number, issuer_nif));
          }
        } catch (const std::exception&) {
          // The page learns of the invoice from the answer as well.
          log_swallowed(*bridge_log(), "invoice:created emit");
        }
      }};
  // One call works through all due templates and gathers its failures in the result, so one call
  // can both issue invoices and report failures.
  const RecurringInvoiceRun run = ctx.recurring->generate_all_due(issuing);
  Json failures = Json::array();
  for (const RecurringFailure& f : run.failures) {
    Json entry = {{"id", f.id}, {"name", f.name}, {"reason", f.reason}};
    // The key "error" is there just when issuing was refused, and is null if the refusal gave no
    // text. For other failures the key is absent and "reason" has to do.
    if (f.issue_refused) entry["error"] = f.error ? Json(*f.error) : Json(nullptr);
    failures.push_back(std::move(entry));
  }
  // "ok" says that the run took place, not that each template was issued: three due, two generated
  // and one entry in "failures" is still ok. The page has to read the counts, and "reason" when
  // there was no issuer.
  Json out = {{"ok", true}, {"due", run.due}, {"generated", run.generated}};
  if (run.no_issuer) out["reason"] = "no_issuer";
  out["failures"] = failures;
  // Periods a late run did not issue (the application was closed): the run issues one
  // invoice per template, and the page is told what was left out.
  if (!run.missed.empty()) {
    // Logged as well as answered, so a trace remains if the page does not show it. The key
    // "missed" is absent when no period was left out.
    bridge_log()->warn("generate_due_recurring: periods missed {}", run.missed.dump());
    out["missed"] = run.missed;
  }
  return out;
}

// ---- customer picker ------------------------------------------------------------------------

Json get_customer_list(const RecurringContext& ctx) {
  Json names = Json::array();
  for (const auto& customer : ctx.parties->customers()) {
    // The picker loads a customer by its name through load_customer, so one without a name could
    // not be picked and is left out.
    if (!customer.name.empty()) names.push_back(customer.name);
  }
  return Json{{"ok", true}, {"names", names}};
}

Json load_customer(const RecurringContext& ctx, const Json& raw_name) {
  // Looks up by name, the one thing get_customer_list gives the page; the NIF and the contact
  // details come back from here to fill the form.
  const auto customer = ctx.parties->customer_by_name(page_text(raw_name));
  if (!customer) return refusal("not_found");
  return Json{{"ok", true},
              {"name", customer->name},
              {"nif", customer->nif},
              {"address", customer->address},
              {"email", customer->email},
              {"phone", customer->phone},
              {"notes", customer->notes}};
}

}  // namespace

void register_recurring_methods(MethodRegistry& r, const RecurringContext& ctx) {
  const Json none = Json::object();
  r.add("get_all_recurring", {}, Json{{"items", Json::array()}}, [ctx](const Args&) { return get_all_recurring(ctx); });
  r.add("get_recurring", {loose("recurring_id")}, none, [ctx](const Args& a) { return get_recurring(ctx, a[0]); });
  r.add("save_recurring", {loose("data")}, none, [ctx](const Args& a) { return save_recurring(ctx, a[0]); });
  r.add("deactivate_recurring", {loose("recurring_id")}, none, [ctx](const Args& a) {
    // A false from the service is answered as not_found, both here and in the delete below.
    return ctx.recurring->cancel_recurring(page_int(a[0])) ? Json{{"ok", true}} : refusal("not_found");
  });
  r.add("delete_recurring", {loose("recurring_id")}, none, [ctx](const Args& a) {
    return ctx.recurring->delete_recurring(page_int(a[0])) ? Json{{"ok", true}} : refusal("not_found");
  });
  r.add("generate_due_recurring", {}, none, [ctx](const Args&) { return generate_due_recurring(ctx); });
  r.add("get_customer_list", {}, Json{{"names", Json::array()}}, [ctx](const Args&) { return get_customer_list(ctx); });
  r.add("load_customer", {loose("name")}, none, [ctx](const Args& a) { return load_customer(ctx, a[0]); });
}

}  // namespace nubelia::api
