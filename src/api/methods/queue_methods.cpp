// Page methods of the dashboard figures and the submission queue.
#include <ctime>
#include <exception>
#include <typeinfo>

#include "api/methods/queue_methods.h"
#include "api/page_answers.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/reports/dashboard_figures.h"
#include "utils/logging.h"
#include "utils/quarters.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

// ---- dashboard ----------------------------------------------------------------------------

Json get_dashboard_stats(const QueueContext& ctx, const Json& year_arg, const Json& month_arg,
                         const Json& quarter_arg) {
  // Taken before the figures are read, so it marks the start of the reading: a change made
  // meanwhile may or may not be in them.
  std::string generated_at = local_iso_now();
  // The current period is Madrid's, the clock the invoices are dated and numbered by.
  const date::year_month_day today = madrid_today();
  // Null and 0 both mean "not given" and select the current period.
  auto given = [](const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() != 0; };
  int year = given(year_arg) ? year_arg.get<int>() : static_cast<int>(today.year());
  // The calendar's month converts to unsigned by an explicit cast, hence the two steps to int.
  int month = given(month_arg) ? month_arg.get<int>() : static_cast<int>(static_cast<unsigned>(today.month()));
  // The quarter follows the month settled above, not today's date: asked for month 5 without a
  // quarter in December, the answer covers quarter 2.
  int quarter = given(quarter_arg) ? quarter_arg.get<int>() : quarter_counting_on(month);

  // These two totals stand outside the guards used below. If one of them throws, the exception
  // leaves the function and there is no answer with zeros in their place.
  auto month_stats = ctx.figures->period_totals(year, month);
  auto year_stats = ctx.figures->period_totals(year);

  // What the page gets if the withholding cannot be read; the keys are set beforehand so the
  // answer keeps its shape.
  Json irpf_month = {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  Json irpf_year = {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  try {
    // Both reads share one try. A failure of the first leaves both at zero; a failure of the
    // second keeps the month already read and leaves the year at zero.
    irpf_month = to_jsonable(ctx.figures->withholding(year, month));
    irpf_year = to_jsonable(ctx.figures->withholding(year));
  } catch (const std::exception& e) {
    log_failure("get_irpf_statistics failed", e);
  }
  double quarter_vat = 0.0;
  // The variable is assigned after the read has succeeded, so a failed step leaves 0.0 and the
  // other figures still go out.
  guarded_step("get_quarterly_statistics failed",
               [&] { quarter_vat = ctx.figures->quarter_totals(year, quarter).vat; });
  std::int64_t pending = 0;
  guarded_step("get_pending_invoices failed", [&] { pending = static_cast<std::int64_t>(ctx.queue->pending_count()); });
  // Year, month and quarter are sent back as settled above, so the page can label the figures even
  // when it asked with nulls. There is no "ok" key in this answer.
  return to_jsonable(Json{{"year", year},
                          {"month", month},
                          {"quarter", quarter},
                          {"month_stats", to_jsonable(month_stats)},
                          {"year_stats", to_jsonable(year_stats)},
                          {"irpf_month", irpf_month},
                          {"irpf_year", irpf_year},
                          {"quarter_vat", quarter_vat},
                          {"pending_count", pending},
                          {"generated_at", generated_at}});
}

// ---- submission queue ---------------------------------------------------------------------
//
// The certificate checked is the one the queue holds (given at construction, replaced when
// a certificate is saved), not the settings.

Json toggle_background_service(const QueueContext& ctx) {
  // Flips the state found at the call. Stopping comes first and asks for no certificate, so a
  // running queue can be stopped after its certificate is gone; the certificate matters just for
  // starting.
  auto& queue = *ctx.queue;
  try {
    if (queue.is_running()) {
      queue.stop();
      return Json{{"ok", true}, {"running", false}};
    }
    if (!queue.certificate_configured()) return Json{{"ok", false}, {"running", false}, {"reason", "no_certificate"}};
    // start() can decline without throwing; that is start_failed with no error text, while an
    // exception is answered with its message under "error".
    if (queue.start()) return Json{{"ok", true}, {"running", true}};
    return Json{{"ok", false}, {"running", false}, {"reason", "start_failed"}};
  } catch (const std::exception& e) {
    log_failure("toggle_background_service failed", e);
    // The state is asked for again because the exception may have come before or after the queue
    // changed it.
    return Json{{"ok", false}, {"running", queue.is_running()}, {"error", e.what()}};
  }
}

Json trigger_queue_now(const QueueContext& ctx) {
  try {
    auto& queue = *ctx.queue;
    // The trigger is tried first and the cause looked up after it declines, so the certificate
    // check here explains a failure and does not gate the attempt. The missing certificate is
    // named before the queue's last error, which may be absent and is then sent as the empty text.
    if (queue.trigger_now()) return Json{{"ok", true}};
    if (!queue.certificate_configured()) return Json{{"ok", false}, {"reason", "no_certificate"}};
    auto last = queue.last_error();
    return Json{{"ok", false}, {"reason", "trigger_failed"}, {"last_error", last ? *last : std::string()}};
  } catch (const std::exception& e) {
    log_failure("trigger_queue_now failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

Json queue_status(const QueueContext& ctx) {
  try {
    const std::size_t pending = ctx.queue->pending_count();
    auto status = ctx.queue->get_status();
    // The defaults cover a status without the key, and truth_value below covers one that holds
    // null. A null last_error thus becomes "" and a null time_until_next becomes 0, whereas
    // next_submission_time stays null.
    auto last = status.value("last_error", Json(nullptr));
    auto until = status.value("time_until_next", Json(nullptr));
    return Json{{"pending_count", static_cast<std::int64_t>(pending)},
                {"service_running", status.value("is_running", false)},
                {"last_error", truth_value(last) ? text_form(last) : std::string()},
                {"time_until_next", truth_value(until) ? until : Json(0)},
                {"next_submission_time", status.value("next_submission_time", Json(nullptr))}};
  } catch (const std::exception& e) {
    log_failure("get_queue_status failed", e);
    // Has the same five keys as the regular answer, with the exception's text as last_error, so
    // the page's handler for the answer and the event needs no second shape.
    return Json{{"pending_count", 0},
                {"service_running", false},
                {"last_error", e.what()},
                {"time_until_next", 0},
                {"next_submission_time", nullptr}};
  }
}

void register_queue_methods(MethodRegistry& r, const QueueContext& ctx) {
  r.add_unguarded("get_dashboard_stats",
                  {integer_or_null("year"), integer_or_null("month"), integer_or_null("quarter")},
                  [ctx](const Args& a) { return get_dashboard_stats(ctx, a[0], a[1], a[2]); });
  // The next three handlers catch std::exception themselves and answer a failure in their own
  // form, with keys such as "running" or "pending_count" that the page reads.
  r.add({"get_queue_status", {}, [ctx](const Args&) { return queue_status(ctx); }});
  r.add({"trigger_queue_now", {}, [ctx](const Args&) { return trigger_queue_now(ctx); }});
  r.add({"toggle_background_service", {}, [ctx](const Args&) { return toggle_background_service(ctx); }});
}

}  // namespace nubelia::api
