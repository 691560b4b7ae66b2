// Page methods of recurring invoices: get_all_recurring, get_recurring, save_recurring,
// deactivate_recurring, delete_recurring, generate_due_recurring; and the customer picker:
// get_customer_list, load_customer.
#include "api/methods/recurring_methods.h"

#include <mutex>

#include "api/page_answers.h"
#include "api/page_values.h"
#include "services/invoicing/invoice_service.h"
#include "services/recurring/recurring_service.h"
#include "services/storage/storage_service.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

std::string text_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

const Json* member(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

bool missing_or_empty(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty()) ||
         ((value->is_object() || value->is_array()) && value->empty());
}

// The template data of a payload or row: null or empty as {}, an object as it is.
Json data_of(const Json* value) {
  if (missing_or_empty(value)) return Json::object();
  if (!value->is_object()) throw InvalidValueError("template_data must be a mapping");
  return *value;
}

// The customer's name for a template list: its stored name, else `fallback`.
std::string customer_name(const StorageService& storage, const std::string& nif, const std::string& fallback) {
  if (nif.empty()) return {};
  const auto customer = storage.customers().get_customer(nif);
  const std::string name = customer ? text_or_empty(*customer, "name") : std::string();
  return name.empty() ? fallback : name;
}

// The line amount of a template: a number, or text holding one; with `decimal_comma` a
// "," counts as the decimal mark. nullopt for anything else.
std::optional<double> amount_of(const Json* value, bool decimal_comma) {
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (decimal_comma) {
    for (char& c : text) c = c == ',' ? '.' : c;
  }
  return parse_number(text, false);
}

// The VAT rate of a template: 21 when not given (missing, null, empty text); "10,5" is
// 10.5; nullopt for a rate given but unreadable, which is refused rather than taken as 21.
std::optional<double> vat_of(const Json* value) {
  if (value == nullptr || value->is_null() || (value->is_string() && strip(value->get<std::string>()).empty())) {
    return 21.0;
  }
  return read_vat_rate(*value);
}

Json failure(const Json& id, const std::string& name, const std::string& reason) {
  return Json{{"id", id}, {"name", name}, {"reason", reason}};
}

// ---- templates ------------------------------------------------------------------------------

Json get_all_recurring(const RecurringContext& ctx) {
  Json items = Json::array();
  for (Json row : ctx.storage->recurring_invoices().get_all_recurring_invoices()) {
    const std::string nif = strip(text_or_empty(row, "customer_nif"));
    row["customer_name"] = customer_name(*ctx.storage, nif, nif);
    items.push_back(std::move(row));
  }
  return to_jsonable(Json{{"ok", true}, {"items", items}});
}

Json get_recurring(const RecurringContext& ctx, const Json& raw_id) {
  const std::int64_t id = page_int(raw_id);
  const auto row = ctx.storage->recurring_invoices().get_recurring_invoice(id);
  if (!row) return refusal("not_found");
  const std::string nif = strip(text_or_empty(*row, "customer_nif"));
  Json history = Json::array();
  guarded_step("get_recurring_history failed", [&] {
    for (const auto& h : ctx.storage->recurring_invoices().get_recurring_history(id)) history.push_back(h);
  });
  const Json* day = member(*row, "day_of_month");
  const Json* schedule = member(*row, "schedule_type");
  const Json* active = member(*row, "is_active");
  return to_jsonable(Json{
      {"ok", true},
      {"id", (*row)["id"]},
      {"name", text_or_empty(*row, "name")},
      {"customer_name", customer_name(*ctx.storage, nif, "")},
      {"customer_nif", nif},
      {"schedule_type", missing_or_empty(schedule) ? Json("monthly") : *schedule},
      {"day_of_month", day == nullptr || day->is_null() || page_int(*day) == 0 ? 1 : page_int(*day)},
      {"next_generation_date", text_or_empty(*row, "next_generation_date")},
      {"last_generated_date", text_or_empty(*row, "last_generated_date")},
      {"is_active", active == nullptr || page_truthy(*active)},
      {"template_data", data_of(member(*row, "template_data"))},
      {"history", history},
  });
}

Json save_recurring(const RecurringContext& ctx, const Json& raw) {
  const Json data = page_payload(raw);
  const std::string name = payload_text(data, "name");
  if (name.empty()) return refusal("name_required");
  const std::string nif = payload_text(data, "customer_nif");
  if (nif.empty()) return refusal("customer_required");
  std::string schedule = to_lower_ascii(payload_text(data, "schedule_type"));
  if (schedule.empty()) schedule = "monthly";
  if (schedule != "monthly" && schedule != "quarterly" && schedule != "yearly") return refusal("schedule_invalid");
  std::int64_t day = 1;
  if (const Json* given = member(data, "day_of_month"); !missing_or_empty(given) || (given && given->is_number())) {
    try {
      day = page_int(*given);
    } catch (const std::exception&) {
      return refusal("day_invalid");
    }
  }
  if (day < 1 || day > 31) return refusal("day_invalid");
  const Json template_data = data_of(member(data, "template_data"));
  const auto amount = amount_of(member(template_data, "amount"), true);
  if (!amount || *amount <= 0) return refusal("amount_invalid");
  const auto vat = vat_of(member(template_data, "vat_rate"));
  if (!vat) return refusal("vat_rate_invalid");

  std::string next = payload_text(data, "next_generation_date");
  // Due templates are selected by comparing this text with the day's: another form would
  // fall due on the wrong day, or never.
  if (!next.empty() && !parse_iso_day(next)) return refusal("date_invalid");
  if (next.empty()) next = iso_day(first_generation_date(schedule, static_cast<int>(day), madrid_today()));
  const Json* active = member(data, "is_active");
  Json record = {
      {"name", name},
      {"customer_nif", nif},
      {"schedule_type", schedule},
      {"day_of_month", day},
      {"is_active", active == nullptr || page_truthy(*active) ? 1 : 0},
      {"next_generation_date", next},
      {"template_data",
       {{"description", payload_text(template_data, "description")}, {"amount", *amount}, {"vat_rate", *vat}}}};

  const Json* id_value = member(data, "id");
  if (id_value != nullptr && page_truthy(*id_value)) {
    const std::int64_t id = page_int(*id_value);
    if (!ctx.storage->recurring_invoices().update_recurring_invoice(id, record)) {
      return Json{{"ok", false}, {"reason", "not_found"}, {"id", id}};
    }
    return Json{{"ok", true}, {"id", id}};
  }
  const std::int64_t id = ctx.storage->recurring_invoices().save_recurring_invoice(record);
  if (id <= 0) return refusal("insert_failed");
  return Json{{"ok", true}, {"id", id}};
}

// ---- generation -----------------------------------------------------------------------------

// The invoice form a template gives, numbered; the issuer is the default one.
Json form_of(const Json& issuer, const Json& customer, const std::string& description, double amount, double vat,
             const NextInvoiceNumber& number, Day today, const SecureConfig& config) {
  Json issuer_block = Json::object();
  for (const char* key : {"name", "nif", "address", "email", "phone"}) issuer_block[key] = text_or_empty(issuer, key);
  for (const char* key : {"postal_code", "town", "province"}) {
    const Json* value = member(issuer, key);
    issuer_block[key] = value ? *value : Json(nullptr);
  }
  Json recipient = Json::object();
  for (const char* key : {"name", "nif", "address", "email", "phone"}) recipient[key] = text_or_empty(customer, key);
  const Json logo = config.get("last_logo_path", "");
  char invoice_date[16];
  std::snprintf(invoice_date, sizeof invoice_date, "%02u/%02u/%04d", static_cast<unsigned>(today.day()),
                static_cast<unsigned>(today.month()), static_cast<int>(today.year()));
  return Json{
      {"invoice_type", "F1"},
      {"invoice_series", number.series},
      {"invoice_number", number.number},
      {"invoice_date", invoice_date},
      {"payment_type", "01"},
      {"issuer", issuer_block},
      {"recipient", recipient},
      {"items",
       Json::array({{{"description", description}, {"quantity", 1}, {"unit_price", amount}, {"vat_rate", vat}}})},
      {"logo_path", logo.is_string() ? logo.get<std::string>() : std::string()},
      {"emitter_source", "normal"},
      {"recipient_type", "company"}};
}

Json generate_due_recurring(const RecurringContext& ctx) {
  // One run at a time, whoever starts it; each occurrence is also claimed in its invoice's
  // own transaction (RecurringInvoiceStore::record_occurrence).
  std::lock_guard run(recurring_generation_lock());
  const Day today = madrid_today();
  const auto& templates = ctx.storage->recurring_invoices();
  const auto due = templates.get_due_recurring_invoices(iso_day(today));
  if (due.empty()) return Json{{"ok", true}, {"due", 0}, {"generated", 0}, {"failures", Json::array()}};
  const auto issuer = resolve_default_issuer(*ctx.issuing.config, *ctx.issuing.issuers);
  if (!issuer) {
    return Json{
        {"ok", true}, {"due", due.size()}, {"generated", 0}, {"reason", "no_issuer"}, {"failures", Json::array()}};
  }
  int generated = 0;
  Json failures = Json::array();
  Json missed = Json::array();
  for (const Json& row : due) {
    const Json id = row.contains("id") ? row["id"] : Json(nullptr);
    const std::string name = text_or_empty(row, "name");
    const auto customer = ctx.storage->customers().get_customer(text_or_empty(row, "customer_nif"));
    if (!customer) {
      failures.push_back(failure(id, name, "customer_not_found"));
      continue;
    }
    const Json data = data_of(member(row, "template_data"));
    std::string description = strip(text_or_empty(data, "description"));
    if (description.empty()) description = strip(name);
    if (description.empty()) description = "Recurring invoice";
    const auto amount = amount_of(member(data, "amount"), false);
    if (!amount || *amount <= 0) {
      failures.push_back(failure(id, name, "amount_invalid"));
      continue;
    }
    const auto vat = vat_of(member(data, "vat_rate"));
    if (!vat) {
      failures.push_back(failure(id, name, "vat_rate_invalid"));
      continue;
    }
    // Known before issuing: a template that could not move on would be issued again by
    // every later run.
    const auto next = run_next_date(row.contains("schedule_type") ? row["schedule_type"] : Json(nullptr),
                                    row.contains("day_of_month") ? row["day_of_month"] : Json(nullptr), today);
    if (!next) {
      failures.push_back(failure(id, name, "schedule_invalid"));
      continue;
    }
    const std::int64_t template_id = page_int(id);
    const RecurringOccurrence occurrence{row["next_generation_date"], iso_day(today), iso_day(*next)};
    const RecordStep record = [&](SQLite::Database& db, std::int64_t invoice_id) {
      templates.record_occurrence(db, template_id, invoice_id, occurrence);
    };
    Json answer;
    {
      // The drawn number stays free until the invoice is stored.
      std::unique_lock issuing(issuing_lock());
      const NextInvoiceNumber number = ctx.storage->numbering().get_next_invoice_number(std::nullopt, "F1", "");
      answer = issue_form_invoice(
          ctx.issuing, form_of(*issuer, *customer, description, *amount, *vat, number, today, *ctx.issuing.config),
          false, record);
    }
    if (!answer.value("ok", false)) {
      std::string reason = text_or_empty(answer, "reason");
      Json entry = failure(id, name, reason.empty() ? "creation_failed" : reason);
      entry["error"] = answer.contains("error") ? answer["error"] : Json(nullptr);
      failures.push_back(std::move(entry));
      continue;
    }
    ++generated;
    guarded_step("counting missed periods failed", [&] {
      if (Json entry = missed_entry(RecurringInvoice::from_dict(row), today); !entry.is_null()) {
        missed.push_back(std::move(entry));
      }
    });
  }
  Json out = {{"ok", true}, {"due", due.size()}, {"generated", generated}, {"failures", failures}};
  // Periods a late run did not issue (the application was closed): the run issues one
  // invoice per template, and the page is told what was left out.
  if (!missed.empty()) {
    bridge_log()->warn("generate_due_recurring: periods missed {}", missed.dump());
    out["missed"] = missed;
  }
  return out;
}

// ---- customer picker ------------------------------------------------------------------------

Json get_customer_list(const RecurringContext& ctx) {
  Json names = Json::array();
  for (const auto& customer : ctx.storage->customers().get_all_customers()) {
    const std::string name = text_or_empty(customer, "name");
    if (!name.empty()) names.push_back(name);
  }
  return Json{{"ok", true}, {"names", names}};
}

Json load_customer(const RecurringContext& ctx, const Json& raw_name) {
  const auto customer = ctx.storage->customers().get_customer_by_name(page_text(raw_name));
  if (!customer) return refusal("not_found");
  Json out = {{"ok", true}};
  for (const char* key : {"name", "nif", "address", "email", "phone", "notes"})
    out[key] = text_or_empty(*customer, key);
  return to_jsonable(out);
}

}  // namespace

void register_recurring_methods(MethodRegistry& r, const RecurringContext& ctx) {
  const Json none = Json::object();
  r.add("get_all_recurring", {}, Json{{"items", Json::array()}}, [ctx](const Args&) { return get_all_recurring(ctx); });
  r.add("get_recurring", {loose("recurring_id")}, none, [ctx](const Args& a) { return get_recurring(ctx, a[0]); });
  r.add("save_recurring", {loose("data")}, none, [ctx](const Args& a) { return save_recurring(ctx, a[0]); });
  r.add("deactivate_recurring", {loose("recurring_id")}, none, [ctx](const Args& a) {
    return ctx.storage->recurring_invoices().deactivate_recurring_invoice(page_int(a[0])) ? Json{{"ok", true}}
                                                                                          : refusal("not_found");
  });
  r.add("delete_recurring", {loose("recurring_id")}, none, [ctx](const Args& a) {
    return ctx.storage->recurring_invoices().delete_recurring_invoice(page_int(a[0])) ? Json{{"ok", true}}
                                                                                      : refusal("not_found");
  });
  r.add("generate_due_recurring", {}, none, [ctx](const Args&) { return generate_due_recurring(ctx); });
  r.add("get_customer_list", {}, Json{{"names", Json::array()}}, [ctx](const Args&) { return get_customer_list(ctx); });
  r.add("load_customer", {loose("name")}, none, [ctx](const Args& a) { return load_customer(ctx, a[0]); });
}

}  // namespace nubelia::api
