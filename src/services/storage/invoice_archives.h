#pragma once
// The invoices kept in the archives a database split leaves beside the live file, read for
// the register and for rectifying them. An archived invoice is named by its archive's file
// name and its row id there: a row id alone names a live row, and a file made elsewhere
// (an import, an older split) may use the same id for another invoice.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "services/storage/invoice_rows.h"
#include "utils/json.h"

namespace nubelia {

class Database;

// An archive of `folder` opened as a file nothing changes (read-only, immutable: no reader
// writes to an archive, not even a log beside it). Throws when it cannot be opened.
SQLite::Database open_archive_file(const std::filesystem::path& path);

// A seed by which a database split carried an issuer's chain on into the fresh file: it
// names the record of the file split (the archive) under its id and fingerprint.
struct SplitChainSeed {
  std::int64_t id = 0;
  std::string issuer_nif;
  std::string hash_value;
};
// The split's chain seeds the file on `db` holds (number holders, which carry no
// fingerprint, left out), by id.
std::vector<SplitChainSeed> split_chain_seeds(SQLite::Database& db);
// Whether the file on `db` holds a record at row `id` with that fingerprint.
bool holds_record(SQLite::Database& db, std::int64_t id, const std::string& hash_value);
// The issuers named by the invoice records of the file on `db`, in NIF order; by a few
// index seeks per issuer, whatever the number of records.
std::vector<std::string> record_issuers(SQLite::Database& db);
// The same for the issuers' event chains.
std::vector<std::string> event_chain_issuers(SQLite::Database& db);

// Archive files: prefix, local time stamp "%Y%m%d_%H%M%S" (then "_<n>" when that name was
// taken), ".db".
inline constexpr std::string_view kArchivePrefix = "invoices_archive_";
inline constexpr std::string_view kArchiveSuffix = ".db";

// A file name of the archives' form (no folder part).
bool is_archive_name(std::string_view name);
// The archive files directly in `folder` (regular files of the archives' form), by name,
// oldest first; none when the folder cannot be read.
std::vector<std::string> archive_names(const std::string& folder);

// An invoice of an archive as the page names it: "<archive file name>:<row id>".
struct ArchivedInvoiceId {
  std::string archive;
  std::int64_t id = 0;
  std::string text() const;
  // The id a page value names; none for anything else (a number, a path, another text).
  static std::optional<ArchivedInvoiceId> parse(const Json& value);
  bool operator==(const ArchivedInvoiceId&) const = default;
};

// One row of the archives' part of the register list.
struct ArchivedListRow {
  std::string archive;  // the file name
  StoredInvoiceRow row;
};

class InvoiceArchives {
 public:
  // The archives of `folder`; `live` is the live file, whose rows come before theirs.
  InvoiceArchives(std::filesystem::path folder, std::shared_ptr<const Database> live);

  // Whether the folder holds any archive.
  bool any() const;
  const std::filesystem::path& folder() const { return folder_; }
  // The archived invoice (its columns and the record before it, as the live store reads
  // one); none when the archive or the row is not there, or the row is a seed.
  std::optional<StoredInvoiceView> invoice(const ArchivedInvoiceId& id) const;
  // Whether an archive holds a rectifying invoice of the issuer's invoice of that series
  // and number. Throws when an archive cannot be read: then no one can tell.
  bool holds_rectification_of(const std::string& issuer_nif, const std::string& series,
                              const std::string& number) const;
  // The register list's rows after the live file's: the archives newest first, each one's
  // invoices newest generated first, as the live list orders them; seeds left out, and so
  // is a row that the next newer file (the live one for the newest archive) holds whole
  // (a row a split carried on: the same id and fingerprint). `offset` rows into that
  // listing, at most `limit`; of one environment and one issuer (by the issuer column)
  // when given. An archive that cannot be read is passed over.
  std::vector<ArchivedListRow> rows(const std::optional<std::string>& environment, const std::string& issuer_nif,
                                    std::int64_t offset, std::int64_t limit) const;

 private:
  std::optional<std::filesystem::path> archive_path(const std::string& name) const;

  std::filesystem::path folder_;
  std::shared_ptr<const Database> live_;
};

}  // namespace nubelia
