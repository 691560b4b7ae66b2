/*
 * Reduces the local clock's current date to its month and maps that to a quarter.
 */
#include "services/reports/report_periods.h"

#include "models/value_readers.h"

namespace nubelia {

int get_current_quarter() {
  const date::year_month_day today{date::floor<date::days>(DateTime::local_now().local)};
  // date::month converts only explicitly, and to unsigned, hence the two casts.
  return quarter_of_month(static_cast<int>(static_cast<unsigned>(today.month())));
}

}  // namespace nubelia
