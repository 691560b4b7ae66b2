// Page methods of the quarterly alerts: get_quarterly_alerts, dismiss_quarterly_alert.
#include "api/methods/alert_methods.h"

#include <algorithm>
#include <cctype>

#include "api/event_emitter.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "config/settings_keys.h"
#include "services/alerts/quarterly_alert_service.h"

namespace nubelia::api {
namespace {

// The "alert_id" given here is the text the page sends back to dismiss the alert, so its format
// must stay in step with alert_id_well_formed. An undated alert carries a null deadline.
Json alert_record(const Alert& alert) {
  return Json{{"alert_id", alert.dismissal_id()},
              {"kind", alert.kind},
              {"severity", alert.severity},
              {"deadline", alert.deadline ? to_jsonable(*alert.deadline) : Json(nullptr)},
              {"params", alert.params}};
}

bool all_of_chars(const std::string& text, int (*is)(int)) {
  // The characters go through unsigned char because functions such as std::isdigit are undefined
  // for negative values, which a plain char can hold for non-ASCII bytes.
  return std::all_of(text.begin(), text.end(), [is](unsigned char c) { return is(c) != 0; });
}

// What an alert's dismissal id can be: a kind, "_" and a deadline (YYYY-MM-DD), the
// 16-digit fingerprint of what an undated alert reports, or "once". Anything else would
// only add settings keys that no alert reads.
bool alert_id_well_formed(const std::string& id) {
  // The first kind whose prefix matches settles the answer: once it is found, the rest of the id
  // is judged and no later kind is tried.
  for (std::string_view kind : settings::kQuarterlyAlertKinds) {
    const std::string prefix = std::string(kind) + "_";
    if (id.rfind(prefix, 0) != 0) continue;
    const std::string rest = id.substr(prefix.size());
    if (rest == "once") return true;
    // The fingerprint must be in lower case: digits and a to f pass, while "A" to "F" do not.
    if (rest.size() == 16 && std::all_of(rest.begin(), rest.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return true;
    }
    // Checks the shape, not the calendar. For "2025-04-20" the length is 10, the dashes sit at 4
    // and 7, and "20250420" is all digits. The length test comes first so that the index reads and
    // substrings stay in range.
    return rest.size() == 10 && rest[4] == '-' && rest[7] == '-' &&
           all_of_chars(rest.substr(0, 4) + rest.substr(5, 2) + rest.substr(8, 2), std::isdigit);
  }
  return false;
}

Json dismiss_quarterly_alert(const AlertContext& ctx, const Json& raw_id) {
  if (!ctx.alerts) return refusal("service_unavailable");
  const std::string id = page_text(raw_id);
  // Checked before mark_dismissed, so a malformed id leaves the dismissals untouched.
  if (!alert_id_well_formed(id)) return refusal("invalid_id");
  ctx.alerts->mark_dismissed(id);
  return Json{{"ok", true}, {"alert_id", id}};
}

}  // namespace

// Needs a non-null alerts service and does not check for it; both callers in this family test the
// pointer first.
Json active_alerts(const AlertContext& ctx) {
  // Calling an empty std::function throws, so an unset one is treated like having no active
  // issuer.
  const std::string nif = ctx.active_nif ? ctx.active_nif() : std::string();
  const AlertReport report = ctx.alerts->check_alerts(nif);
  Json alerts = Json::array();
  for (const Alert& alert : report.alerts) alerts.push_back(alert_record(alert));
  Json failures = Json::array();
  for (const AlertCheckFailure& failure : report.failures) {
    failures.push_back(Json{{"kind", failure.kind}, {"message", failure.message}});
  }
  return Json{{"issuer_nif", nif}, {"alerts", alerts}, {"failures", failures}};
}

void announce_active_alerts(const AlertContext& ctx, const EventEmitter& emitter) {
  if (!ctx.alerts) return;
  const Json active = active_alerts(ctx);
  // Checks that could not run do not trigger the event by themselves: with failures but no alerts,
  // nothing is sent.
  if (active["alerts"].empty()) return;
  emitter.emit(events::kAlertsActive, events::alerts_active(active["issuer_nif"].get<std::string>(), active["alerts"]));
}

void register_alert_methods(MethodRegistry& r, const AlertContext& ctx) {
  r.add("get_quarterly_alerts", {}, Json{{"alerts", Json::array()}, {"failures", Json::array()}}, [ctx](const Args&) {
    // Even this refusal carries an empty "alerts" list, so the page can read that key whether or
    // not the service exists.
    if (!ctx.alerts) return Json{{"ok", false}, {"reason", "service_unavailable"}, {"alerts", Json::array()}};
    Json answer{{"ok", true}};
    // The report has no "ok" key of its own, so merging it in keeps the one set above.
    answer.update(active_alerts(ctx));
    return answer;
  });
  r.add("dismiss_quarterly_alert", {text("alert_id")}, Json::object(),
        [ctx](const Args& a) { return dismiss_quarterly_alert(ctx, a[0]); });
}

}  // namespace nubelia::api
