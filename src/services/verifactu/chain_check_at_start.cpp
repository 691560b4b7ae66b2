#include "services/verifactu/chain_check_at_start.h"

#include <exception>
#include <vector>

#include "services/storage/verified_chain_tails.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.chain_check"); }

// Keeps the sound chains' last records; a failure to write is logged and costs only a whole
// check at the next start.
void keep_ends(const Database& database, const ChainCheckReport& report) {
  for (const ChainEnd& end : report.ends) {
    try {
      keep_verified_chain_tail(database, {end.issuer_nif, end.row_id, end.hash_value});
    } catch (const std::exception& e) {
      logger()->warn("The verified end of the chain of {} was not kept: {}", end.issuer_nif, e.what());
    }
  }
}

}  // namespace

ChainCheckReport check_invoice_chain_whole(const Database& database, const std::string& issuer_nif) {
  ChainCheckReport report = check_invoice_chains(database, issuer_nif);
  if (report.valid()) {
    keep_ends(database, report);
  } else {
    try {
      forget_verified_chain_tails(database, issuer_nif);
    } catch (const std::exception& e) {
      logger()->warn("The verified ends of the chains were not forgotten: {}", e.what());
    }
  }
  return report;
}

StartCheck check_invoice_chain_at_start(const Database& database, const std::string& issuer_nif) {
  if (!issuer_nif.empty()) {
    if (const auto tail = read_verified_chain_tail(database, issuer_nif)) {
      // Absent when the kept record is gone or changed: the whole check below finds why.
      auto newest = check_invoice_chain_after(database, issuer_nif, tail->row_id, tail->hash_value);
      if (newest && !newest->valid()) return StartCheck{std::move(*newest), false};
    }
  }
  return StartCheck{check_invoice_chain_whole(database, issuer_nif), true};
}

}  // namespace nubelia
