/*
 * Checks the invoice archives of a folder one after the other and the joins between neighbouring
 * files, and gathers the results in an ArchivesCheck. The loop keeps the archive it has just read
 * open, so that the seeds in the following file can be looked up in it; the live database comes
 * last in that row. An archive that throws is listed as unreadable and the loop goes on. The other
 * two entry points read the issuers of the archives and check a single archived record.
 */
#include "services/verifactu/archive_chain_check.h"

#include <algorithm>
#include <exception>
#include <set>

#include "services/storage/invoice_archives.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.chain_check"); }

// The seeds of `next` (the file `next_name` names) that the archive on `archive` does not
// hold with their fingerprint.
void check_join(SQLite::Database& archive, SQLite::Database& next, const std::string& next_name, ArchivesCheck& out) {
  for (const SplitChainSeed& seed : split_chain_seeds(next)) {
    if (!holds_record(archive, seed.id, seed.hash_value))
      out.faults.push_back({next_name, {seed.id, seed.issuer_nif, ChainFaultKind::seed}});
  }
}

// Adds the issuers not yet listed, keeping the order in which they were first met.
void note_issuers(const std::vector<std::string>& issuers, ArchivesCheck& out) {
  for (const std::string& nif : issuers)
    if (std::find(out.issuers.begin(), out.issuers.end(), nif) == out.issuers.end()) out.issuers.push_back(nif);
}

}  // namespace

ArchivesCheck check_invoice_archives(const fs::path& folder, const Database& live) {
  ArchivesCheck out;
  const std::vector<std::string> names = archive_names(folder.string());
  // The archive read before the next file, kept open for its join.
  std::optional<SQLite::Database> before;
  for (const std::string& name : names) {
    try {
      SQLite::Database db = open_archive_file(folder / name);
      ChainCheckReport report = check_invoice_chains_of(db);
      ++out.archives;
      out.records += report.records;
      for (ChainFault& fault : report.faults) out.faults.push_back({name, std::move(fault)});
      note_issuers(record_issuers(db), out);
      if (before) check_join(*before, db, name, out);
      // Closes the archive held so far and keeps this one for the next join. With archives A, B
      // and C the joins checked are A to B, B to C and C to the live file.
      before.emplace(std::move(db));
    } catch (const std::exception& e) {
      logger()->warn("The archive {} could not be checked ({}); it is tried again at the next start", name, e.what());
      out.unreadable.push_back(name);
      // Without this the next archive would be compared with one that is not its neighbour: if B
      // cannot be read, the seeds of C are not looked up in A.
      before.reset();
    }
  }
  if (before) {
    auto db = live.connect();
    check_join(*before, db, fs::path(live.path()).filename().string(), out);
  }
  return out;
}

std::vector<std::string> archive_issuers(const fs::path& folder) {
  // Serves here only as the list that note_issuers fills; its counts and faults stay unused.
  ArchivesCheck out;
  for (const std::string& name : archive_names(folder.string())) {
    try {
      SQLite::Database db = open_archive_file(folder / name);
      note_issuers(record_issuers(db), out);
    } catch (const std::exception& e) {
      logger()->debug("The archive {} could not be read for its issuers: {}", name, e.what());
    }
  }
  std::sort(out.issuers.begin(), out.issuers.end());
  return out.issuers;
}

std::optional<ChainFaultKind> archived_record_fault(const fs::path& folder, const std::string& archive_name,
                                                    std::int64_t row_id) {
  // Keeps a name that is not an archive's from being joined to the folder and opened as a path.
  if (!is_archive_name(archive_name)) return std::nullopt;
  SQLite::Database db = open_archive_file(folder / archive_name);
  return invoice_record_fault(db, row_id);
}

}  // namespace nubelia
