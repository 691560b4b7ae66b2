#pragma once
// What the database manager's files share.
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace nubelia::maintenance_detail {

std::shared_ptr<spdlog::logger> logger();

// What the fresh file carries, for the split's answer and log.
struct CarriedRows {
  std::int64_t products = 0;
  std::int64_t customers = 0;
  std::int64_t issuers = 0;
  std::int64_t invoices = 0;        // rows carried whole
  std::int64_t awaiting_aeat = 0;   // of those, the ones still waiting for AEAT
  std::int64_t chain_seeds = 0;     // seed rows written
  std::int64_t number_holders = 0;  // seed rows that keep only a series' last number
  std::string newest_invoice;       // series and number of the newest non-seed invoice; empty when none
};

// Builds the fresh database at `fresh_path` (a new, empty file) from the database at
// `source_path`, in one transaction; throws on any failure.
CarriedRows build_fresh_database(const std::string& source_path, const std::string& fresh_path);

// Throws unless the fresh file is sound and goes on exactly where the source ends: every
// issuer's invoice and event chain verifies with the same tail, every series draws the
// same next number, and the same records wait for AEAT.
void check_fresh_database(const std::string& source_path, const std::string& fresh_path);

}  // namespace nubelia::maintenance_detail
