// Page methods of the books: get_payment_ledger, record_payment, get_recurring_forecast,
// get_profit_and_loss; and of stock: get_stock_movements, adjust_stock.
#include "api/methods/payment_methods.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "api/page_answers.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "services/bookkeeping/payment_service.h"
#include "services/bookkeeping/stock_service.h"
#include "services/recurring/recurring_forecast.h"
#include "services/reports/reports_service.h"
#include "utils/errors.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

// A product code as the page sent it; a number stands for its digits.
std::string code_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return text_form(value);
  throw InvalidValueError("code must be a text");
}

// A text of the payment form, empty when the key is absent. The record keeps texts, so
// null is the empty text too and any other value its JSON text.
std::string payment_text(const Json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return {};
  return text_form(*it);
}

const char* payment_refusal_reason(PaymentRefusal refusal) {
  switch (refusal) {
    case PaymentRefusal::invalid_amount: return "invalid_amount";
    case PaymentRefusal::amount_out_of_range: return "amount_out_of_range";
    case PaymentRefusal::invalid_source_type: return "invalid_source_type";
    case PaymentRefusal::source_not_found: break;
  }
  return "source_not_found";
}

Json record_payment(const PaymentContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  const auto value = [&](const char* key) { return payload.contains(key) ? payload[key] : Json(0); };
  const PaymentBooked booked = ctx.payments->record_payment(
      payment_text(payload, "source_type"), value("source_id"), value("amount"), payment_text(payload, "payment_date"),
      payment_text(payload, "method"), payment_text(payload, "reference"), payment_text(payload, "notes"));
  if (!booked) return refusal(payment_refusal_reason(booked.code()));
  return Json{{"ok", true}, {"id", booked.value()}};
}

double income_tax_rate_or_default(const PaymentContext& ctx) {
  double rate = 20.0;
  guarded_step("get_income_tax_rate failed; using 20%", [&] {
    const double asked = ctx.income_tax_rate();
    if (!std::isfinite(asked)) throw std::domain_error("the income-tax rate is not a number");
    rate = asked;
  });
  return rate;
}

// A year or month: its whole number, which must lie within [lowest, highest] (a value
// wrapped to an int could read as another, valid period).
int period_part(const Json& value, const char* name, std::int64_t lowest = std::numeric_limits<int>::min(),
                std::int64_t highest = std::numeric_limits<int>::max()) {
  const std::int64_t whole = page_int(value);
  if (whole < lowest || whole > highest) throw InvalidValueError(std::string(name) + " out of range");
  return static_cast<int>(whole);
}

Json get_profit_and_loss(const PaymentContext& ctx, const Json& year, const Json& month,
                         const Json& include_projection) {
  // A calendar year has four digits at most: a whole-year period of another would be
  // answered as an empty report instead of refused.
  const int the_year = page_truthy(year) ? period_part(year, "year", 1, 9999) : std::stoi(local_now_text("%Y"));
  std::optional<int> the_month;
  if (page_truthy(month)) the_month = period_part(month, "month");
  const double rate = income_tax_rate_or_default(ctx);
  Json answer = {{"ok", true}};
  const Json report = ctx.reports->get_profit_and_loss(the_year, the_month, rate, page_truthy(include_projection));
  for (auto it = report.begin(); it != report.end(); ++it) answer[it.key()] = it.value();
  return to_jsonable(answer);
}

}  // namespace

void register_payment_methods(MethodRegistry& r, const PaymentContext& ctx) {
  const Json none = Json::object();
  const Json rows = Json{{"rows", Json::array()}};
  r.add("get_payment_ledger", {loose("filters", nullptr), integer_or_null("page")}, rows, [ctx](const Args& a) {
    // The page's members follow "ok", moved: a first page of 10,000 entries is not copied.
    // Room for them all is made first: a member list that grows copies its members (their
    // keys are constant, so they cannot be moved), the page's rows with them.
    const auto answer = [](Json fields) {
      Json out(Json::value_t::object);
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(fields.size() + 1);
      members.emplace_back("ok", true);
      for (auto& [key, value] : fields.get_ref<Json::object_t&>()) members.emplace_back(key, std::move(value));
      return out;
    };
    if (a[1].is_null()) {
      return answer(ctx.payments->get_ledger_page(page_payload(a[0]), 1, PaymentService::kLedgerFirstPageRows));
    }
    const auto page = page_number(a[1]);
    if (!page) return refusal("invalid_page");
    return answer(ctx.payments->get_ledger_page(page_payload(a[0]), *page));
  });
  r.add("record_payment", {loose("payload")}, none, [ctx](const Args& a) { return record_payment(ctx, a[0]); });
  r.add("get_recurring_forecast", {}, rows, [ctx](const Args&) {
    const Json forecast = ctx.forecast->rows();
    return to_jsonable(Json{{"ok", true}, {"rows", forecast}});
  });
  r.add("get_profit_and_loss", {loose("year", nullptr), loose("month", nullptr), loose("include_projection", false)},
        none, [ctx](const Args& a) { return get_profit_and_loss(ctx, a[0], a[1], a[2]); });
  r.add("get_stock_movements", {loose("code")}, rows, [ctx](const Args& a) {
    Json listed = Json::array();
    for (const StockMovement& movement : ctx.stock->get_movements(code_of(a[0])))
      listed.push_back(stock_movement_dict(movement));
    return Json{{"ok", true}, {"rows", std::move(listed)}};
  });
  r.add("adjust_stock", {loose("code"), loose("delta"), loose("reason", "")}, none, [ctx](const Args& a) {
    const std::int64_t delta = page_int(a[1]);
    const std::string note = a[2].is_null() ? std::string() : text_form(a[2]);
    return stock_adjusted_dict(ctx.stock->manual_adjust(code_of(a[0]), Json(delta), note));
  });
}

}  // namespace nubelia::api
