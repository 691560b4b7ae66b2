#pragma once
// The payments ledger and the forecast of recurring money, profit and loss with its
// income-tax estimate, and product stock movements and hand corrections.
#include <functional>
#include <memory>

#include "api/method_registry.h"

namespace nubelia {
class RecurringForecast;
class ReportsService;
class PaymentService;
class StockService;
}  // namespace nubelia

namespace nubelia::api {

struct PaymentContext {
  std::shared_ptr<const RecurringForecast> forecast;  // of the recurring templates
  std::shared_ptr<const ReportsService> reports;      // profit and loss
  std::shared_ptr<PaymentService> payments;
  std::shared_ptr<StockService> stock;
  // The issuer's income-tax rate in percent; a failure (or none given) falls back to 20 (logged).
  std::function<double()> income_tax_rate;
};

void register_payment_methods(MethodRegistry& registry, const PaymentContext& context);

}  // namespace nubelia::api
