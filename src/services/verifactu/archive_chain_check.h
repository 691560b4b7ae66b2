#pragma once
// The check of the invoice records a database split left in its archives
// (invoices_archive_*.db of the archive folder), which stay part of the register: in each
// archive every record's fingerprint is recomputed and every link followed, as in the live
// file, and each seed by which a split carried a chain on into the next file (the next
// archive, or the live file after the newest) must name a record that the archive before it
// holds with that fingerprint. Archives are read as files nothing changes: nothing is ever
// written to them, and nothing is kept of a check.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/database.h"
#include "services/verifactu/invoice_chain_check.h"

namespace nubelia {

struct ArchiveFault {
  std::string archive;  // the file name holding the record (of a seed fault: the file holding the seed)
  ChainFault fault;
  bool operator==(const ArchiveFault&) const = default;
};

struct ArchivesCheck {
  std::int64_t archives = 0;  // archives read
  std::int64_t records = 0;   // their records
  std::vector<ArchiveFault> faults;
  std::vector<std::string> unreadable;  // archives that could not be read (logged, not faults)
  // The issuers whose records the archives hold, in the order first met.
  std::vector<std::string> issuers;
  bool valid() const { return faults.empty(); }
};

// Every archive of `folder`, oldest first, then the join of the newest to the live file.
ArchivesCheck check_invoice_archives(const std::filesystem::path& folder, const Database& live);

// The issuers whose records an archive of `folder` holds (those named, in NIF order); an
// archive that cannot be read is passed over.
std::vector<std::string> archive_issuers(const std::filesystem::path& folder);

// The fault of the record at `row_id` of the archive `archive_name` of `folder`, checked
// against its own fingerprint before it is served: absent when it is sound (or not there).
// Throws when the archive cannot be read.
std::optional<ChainFaultKind> archived_record_fault(const std::filesystem::path& folder,
                                                    const std::string& archive_name, std::int64_t row_id);

}  // namespace nubelia
