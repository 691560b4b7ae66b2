#pragma once
// The figures of the dashboard: the invoices' totals of a month, a quarter and a year, and
// their income-tax withholding. Reads only.
#include <memory>
#include <optional>

#include "services/storage/storage_records.h"

namespace nubelia {

class StatisticsStore;

class DashboardFigures {
 public:
  // std::invalid_argument when the store is missing.
  explicit DashboardFigures(std::shared_ptr<const StatisticsStore> statistics);

  // The year's totals, or the month's when one is given. Store failures reach the caller.
  PeriodTotals period_totals(int year, std::optional<int> month = std::nullopt) const;
  PeriodTotals quarter_totals(int year, int quarter) const;
  IrpfStatistics withholding(int year, std::optional<int> month = std::nullopt) const;

 private:
  std::shared_ptr<const StatisticsStore> statistics_;
};

}  // namespace nubelia
