/*
 * Decides how much of an invoice chain is checked and looks after the kept tails that make a short
 * first pass possible. At start the records after the kept tail are checked first, and the whole
 * check runs unless that pass found a fault. The whole check reads the kept tails, then keeps new
 * ones for the sound chains and forgets those of faulty chains, so the tails have to be judged
 * before they are replaced.
 */
#include "services/verifactu/chain_check_at_start.h"

#include <exception>
#include <set>
#include <vector>

#include "services/storage/verified_chain_tails.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.chain_check"); }

// Keeps the sound chains' last records; a failure to write is logged and costs only a whole
// check at the next start.
void keep_ends(const Database& database, const ChainCheckReport& report) {
  // Each end has its own try, so one that cannot be written does not keep the others from being
  // kept.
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
  // Judged before keep_ends overwrites the tails. If the tail names row 120 and that row was
  // removed from outside, the chain up to row 119 can still look sound by itself; once row 119 is
  // kept as the tail, nothing would tell of row 120.
  std::set<std::string> vanished;
  std::vector<VerifiedChainTail> tails;
  if (issuer_nif.empty()) {
    tails = read_verified_chain_tails(database);
  } else if (auto tail = read_verified_chain_tail(database, issuer_nif)) {
    tails.push_back(std::move(*tail));
  }
  for (const VerifiedChainTail& tail : tails) {
    if (!vanished_chain_tail(database, tail.issuer_nif)) continue;
    report.faults.push_back({tail.row_id, tail.issuer_nif, ChainFaultKind::missing});
    vanished.insert(tail.issuer_nif);
  }
  // One fault anywhere in an issuer's chain, a vanished tail included, bars its end from being
  // kept; the ends of the other issuers are not affected.
  std::set<std::string> faulty;
  for (const ChainFault& fault : report.faults) faulty.insert(fault.issuer_nif);
  ChainCheckReport sound;
  for (const ChainEnd& end : report.ends)
    if (!faulty.count(end.issuer_nif)) sound.ends.push_back(end);
  keep_ends(database, sound);
  for (const std::string& nif : faulty) {
    // Records that name no issuer belong to no one's kept tail.
    if (nif.empty() || vanished.count(nif)) continue;
    try {
      forget_verified_chain_tails(database, nif);
    } catch (const std::exception& e) {
      logger()->warn("The verified end of the chain of {} was not forgotten: {}", nif, e.what());
    }
  }
  return report;
}

std::optional<ChainCheckReport> check_newest_invoice_records(const Database& database, const std::string& issuer_nif) {
  if (issuer_nif.empty()) return std::nullopt;
  const auto tail = read_verified_chain_tail(database, issuer_nif);
  if (!tail) return std::nullopt;
  // Absent when the kept record is gone or changed: the whole check finds why.
  auto newest = check_invoice_chain_after(database, issuer_nif, tail->row_id, tail->hash_value);
  // A pass without faults also gives nothing back, which sends check_invoice_chain_at_start on to
  // the whole check.
  if (!newest || newest->valid()) return std::nullopt;
  return newest;
}

StartCheck check_invoice_chain_at_start(const Database& database, const std::string& issuer_nif) {
  if (auto newest = check_newest_invoice_records(database, issuer_nif)) return StartCheck{std::move(*newest), false};
  return StartCheck{check_invoice_chain_whole(database, issuer_nif), true};
}

}  // namespace nubelia
