#pragma once
// What the database manager's files share.
#include <cstdint>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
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

// Lays the store's own schema, as the store lays it, in a new file at `fresh_path`.
void lay_fresh_schema(const std::string& fresh_path);
// Fills the fresh database at `fresh_path` (its schema laid, no rows) from the database at
// `source_path` (read as a file nothing changes meanwhile: the settled live file, which the
// split holds, or its archive), in one transaction, and empties its log into it; throws on
// any failure. The file is a work file until the caller syncs it.
CarriedRows build_fresh_database(const std::string& source_path, const std::string& fresh_path);
// Lists the archive `archive_name` as noted in the fresh database: build_fresh_database
// has noted its numbers.
void note_fresh_archive(const std::string& fresh_path, const std::string& archive_name);

// Notes in main.archived_invoice_numbers the numbers of `records` (a table with the
// invoices' id, issuer_nif, invoice_series and invoice_number) that main does not hold
// itself, with the runs of `noted` (a table laid out as archived_invoice_numbers; empty for
// none). Runs inside the caller's transaction.
void note_archived_numbers(SQLite::Database& db, const std::string& records, const std::string& noted);
// Lists the archive in main.noted_archives: its numbers are noted.
void note_archive(SQLite::Database& db, const std::string& archive_name);

// Throws unless the fresh file is sound and goes on exactly where the source ends: every
// issuer's invoice and event chain verifies with the same tail, every series draws the
// same next number, and the same records wait for AEAT.
void check_fresh_database(const std::string& source_path, const std::string& fresh_path);

}  // namespace nubelia::maintenance_detail
