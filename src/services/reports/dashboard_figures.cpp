/*
 * Answers each dashboard figure by passing the year, month or quarter unchanged to one shared
 * statistics store. The constructor refuses a null store, so no method tests the pointer again; no
 * argument is checked and no result is kept here.
 */
#include "services/reports/dashboard_figures.h"

#include <stdexcept>
#include <utility>

#include "services/storage/statistics_store.h"

namespace nubelia {

DashboardFigures::DashboardFigures(std::shared_ptr<const StatisticsStore> statistics)
    : statistics_(std::move(statistics)) {
  if (!statistics_) throw std::invalid_argument("DashboardFigures needs the statistics store");
}

PeriodTotals DashboardFigures::period_totals(int year, std::optional<int> month) const {
  return statistics_->get_statistics(year, month);
}

PeriodTotals DashboardFigures::quarter_totals(int year, int quarter) const {
  return statistics_->get_quarterly_statistics(year, quarter);
}

IrpfStatistics DashboardFigures::withholding(int year, std::optional<int> month) const {
  return statistics_->get_irpf_statistics(year, month);
}

}  // namespace nubelia
