/*
 * Turns the facts of an event into the JSON object that goes to the page, and does not send it.
 * The functions are free of shared state, so they can be called in any order and from any emitting
 * site. The member names are what the page reads, so renaming one here means changing the page
 * too. Progress payloads mark their end by an added member instead of a flag that is present
 * throughout.
 */
#include "api/page_events.h"

#include "services/storage/file_health.h"

namespace nubelia::api::events {

Json invoice_created(std::optional<std::int64_t> invoice_id, const std::string& invoice_number,
                     const std::string& issuer_nif) {
  // The member is written even without an id, as null, so the page finds the same keys in both
  // cases.
  return Json{{"invoice_id", invoice_id ? Json(*invoice_id) : Json(nullptr)},
              {"invoice_number", invoice_number},
              {"issuer_nif", issuer_nif}};
}

Json invoice_created_batch(std::int64_t generated) { return Json{{"batch", true}, {"generated", generated}}; }

Json batch_progress(std::int64_t current, std::int64_t total, const std::string& invoice_ref, bool done) {
  Json out{{"current", current}, {"total", total}, {"invoice_ref", invoice_ref}};
  // Added only when true: item 3 of 10 gives current 3 and total 10 with no "done" at all, not
  // "done" false.
  if (done) out["done"] = true;
  return out;
}

Json import_progress(const std::string& kind, std::int64_t current, std::int64_t total, bool done) {
  Json out{{"kind", kind}, {"current", current}, {"total", total}};
  if (done) out["done"] = true;
  return out;
}

Json database_import_progress(const std::string& step, std::int64_t current, std::int64_t total, bool done) {
  // The fixed kind lets a listener tell this payload from those of import_progress, which
  // otherwise share its counters.
  Json out{{"kind", "database"}, {"current", current}, {"total", total}, {"step", step}};
  if (done) out["done"] = true;
  return out;
}

std::string batch_row_ref(const Json& row, std::int64_t position) {
  // Only a missing member falls back to the position: row 4 without a reference gives "INV-4",
  // while a null reference gives "".
  if (!row.is_object() || !row.contains("invoice_ref")) return "INV-" + std::to_string(position);
  const auto& ref = row["invoice_ref"];
  if (ref.is_null()) return "";
  return text_form(ref);
}

Json invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number, const std::string& status) {
  return Json{{"invoice_id", invoice_id}, {"invoice_number", invoice_number}, {"status", status}};
}

Json invoice_emailed(bool ok, const std::string& invoice_number, const std::string& to_email,
                     const std::string& error) {
  return Json{{"ok", ok}, {"invoice_number", invoice_number}, {"to_email", to_email}, {"error", error}};
}

Json issuer_changed(const std::string& nif) { return Json{{"nif", nif}}; }
Json language_changed(const std::string& lang) { return Json{{"lang", lang}}; }
Json theme_changed(const std::string& theme) { return Json{{"theme", theme}}; }

Json queue_status(const std::string& status, const Json& details, const Json& snapshot) {
  // Null details become an empty object, so the page can read members of it without a test.
  Json out{{"status", status}, {"details", details.is_null() ? Json::object() : details}};
  // Copied last, so a snapshot member named "status" or "details" would replace the one set above.
  // A null snapshot adds nothing; a filled one must be an object, because key() throws on array
  // items.
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) out[it.key()] = it.value();
  return out;
}

Json db_split_start(double current_size_mb) { return Json{{"current_size_mb", current_size_mb}}; }

Json events_appended(std::int64_t id, const std::string& event_type, const std::string& issuer_nif,
                     const std::string& hash_value, bool is_first_record) {
  return Json{{"id", id},
              {"event_type", event_type},
              {"issuer_nif", issuer_nif},
              {"hash_value", hash_value},
              {"is_first_record", is_first_record}};
}

Json alarm_integrity(const std::string& chain, const std::string& issuer_nif, const std::string& detected_at) {
  return Json{{"chain", chain}, {"issuer_nif", issuer_nif}, {"detected_at", detected_at}};
}

// The alerts are embedded as they come, so their shape is up to the caller.
Json alerts_active(const std::string& issuer_nif, const Json& alerts) {
  return Json{{"issuer_nif", issuer_nif}, {"alerts", alerts}};
}

Json database_damaged(const std::string& detail) {
  return Json{{"reason", "database_damaged"}, {"detail", detail}, {"message", kDamagedFileWayBack}};
}

}  // namespace nubelia::api::events
