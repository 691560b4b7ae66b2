// The binding of an issuer to production by its first production record.
#include "services/invoicing/production_binding.h"

#include <string>

#include "models/invoice.h"
#include "services/storage/issuer_store.h"
#include "utils/logging.h"

namespace nubelia {

void bind_if_first_production(const IssuerStore& issuers, const Invoice& invoice, const RecordTransaction& tx) {
  if (invoice.environment != "production" || !invoice.issuer || invoice.issuer->nif.empty()) return;
  try {
    const std::string& nif = invoice.issuer->nif;
    if (issuers.has_commitment_end(tx, nif)) return;
    const auto ymd = date::year_month_day(date::floor<date::days>(invoice.issue_date.local));
    const std::string until = std::to_string(static_cast<int>(ymd.year())) + "-12-31";
    // An issuer missing from the roster enters it under the invoice's issuer name.
    issuers.bind_to_production(
        tx, {nif, invoice.issuer->name, until, "first production invoice (commitment until " + until + ")"});
  } catch (...) {
    log_swallowed(*get_logger("services.invoice_service"), "Binding the issuer to production");
  }
}

}  // namespace nubelia
