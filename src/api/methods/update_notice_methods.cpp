// Page methods of the update notice: get_app_update_info, dismiss_app_update,
// open_app_update_url.
#include "api/methods/report_methods.h"

#include "api/methods/report_method_support.h"
#include "api/page_values.h"
#include "config/secure_config.h"
#include "models/value_readers.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using namespace report_support;

// Settings key shared by dismiss_app_update, which writes it, and dismissed_version, which reads
// it back; if the two used different keys, a dismissed notice would not be remembered.
constexpr const char* kUpdateDismissedKey = "update_banner_dismissed_for";

// Gives the stored version as text whatever JSON type the setting has: null and "" both give an
// empty string, and a stored number 3 comes back as "3" through dump().
std::string dismissed_version(const ReportContext& ctx) {
  const Json stored = ctx.config->get(kUpdateDismissedKey, "");
  if (stored.is_null() || (stored.is_string() && stored.get<std::string>().empty())) return {};
  return stored.is_string() ? stored.get<std::string>() : stored.dump();
}

Json get_app_update_info(const ReportContext& ctx) {
  Json answer = {
      {"ok", true}, {"update_available", false}, {"latest_version", ""}, {"store_url", ""}, {"dismissed_version", ""}};
  try {
    // Read before the update source is asked, so that the early return below and a failure of the
    // source still carry the dismissed version. The catch block leaves this member alone for the
    // same reason.
    answer["dismissed_version"] = dismissed_version(ctx);
    const std::optional<Json> record = ctx.update_source ? ctx.update_source() : std::nullopt;
    // Having no update source, no record or an empty record is a normal outcome: the answer stays
    // ok with update_available false and the defaults set above.
    if (!record || empty_value(&*record)) return answer;
    const Json* available = model_values::find(*record, "update_available");
    // A record without the member counts as no update; a present one is judged by page_truthy, so
    // it need not be a JSON boolean.
    answer["update_available"] = available != nullptr && page_truthy(*available);
    answer["latest_version"] = text_of(*record, "latest_version");
    answer["store_url"] = text_of(*record, "store_url");
    return answer;
  } catch (const std::exception& e) {
    log_failure("get_app_update_info failed", e);
    answer["ok"] = false;
    answer["update_available"] = false;
    answer["latest_version"] = "";
    answer["store_url"] = "";
    return answer;
  }
}

Json dismiss_app_update(const ReportContext& ctx, const Json& version) {
  try {
    // Text is stored as it is and other types as their JSON text, so 3 is stored as "3". An empty
    // string stored here reads back as nothing dismissed.
    const std::string text = empty_value(&version) ? std::string()
                             : version.is_string() ? version.get<std::string>()
                                                   : version.dump();
    // A setting that could not be written would bring the notice back at the next start.
    if (!ctx.config->set(kUpdateDismissedKey, text)) {
      bridge_log()->error("dismiss_app_update failed\n{}", ctx.config->get_last_error());
      return Json{{"ok", false}};
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("dismiss_app_update failed", e);
    return Json{{"ok", false}};
  }
}

Json open_app_update_url(const ReportContext& ctx, const Json& url_value) {
  // The type is tested first because get<std::string>() throws on a JSON value that is not a
  // string.
  if (!url_value.is_string() || url_value.get<std::string>().empty()) {
    return Json{{"ok", false}, {"error", "empty url"}};
  }
  const std::string url = url_value.get<std::string>();
  // The scheme list is checked before anything is opened; a refusal is already a complete answer
  // and goes to the page unchanged.
  if (auto refused = link_refusal(url, {"http", "https", "ms-windows-store"})) return *refused;
  return open_link(ctx.bridge, url, "open_app_update_url failed");
}

}  // namespace

// Each lambda that uses the context holds its own copy, so the caller's ReportContext may go away
// after registration.
void register_update_notice_methods(MethodRegistry& r, const ReportContext& ctx) {
  const Json none = Json::object();
  r.add("get_app_update_info", {}, none, [ctx](const Args&) { return get_app_update_info(ctx); });
  r.add("dismiss_app_update", {loose("version", "")}, none,
        [ctx](const Args& a) { return dismiss_app_update(ctx, a[0]); });
  r.add("open_app_update_url", {loose("url")}, none, [ctx](const Args& a) { return open_app_update_url(ctx, a[0]); });
}

}  // namespace nubelia::api
