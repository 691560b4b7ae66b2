#pragma once
// The store's side of a database split and of the archives it leaves: the fresh file laid,
// filled from the old one and checked against it; the archives read (as files nothing
// changes) and their numbers noted in the live file; and the rows' creation times the
// export adds. The maintenance service decides when and in which files; the SQL is here.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/json.h"

namespace nubelia {

class Database;

// What the fresh file carries, for the split's answer and log.
struct SplitFileRows {
  std::int64_t products = 0;
  std::int64_t customers = 0;
  std::int64_t issuers = 0;
  std::int64_t invoices = 0;        // rows carried whole
  std::int64_t awaiting_aeat = 0;   // of those, the ones still waiting for AEAT
  std::int64_t chain_seeds = 0;     // seed rows written
  std::int64_t number_holders = 0;  // seed rows that keep only a series' last number
  std::string newest_invoice;       // series and number of the newest non-seed invoice; empty when none
};

// Lays the store's own schema, as the store lays it, with a split file's additions, in a
// new file at `fresh_path`.
void lay_split_file_schema(const std::string& fresh_path);
// Fills the fresh database at `fresh_path` (its schema laid, no rows) from the database at
// `source_path` (read as a file nothing changes meanwhile: the settled live file, which the
// split holds, or its archive), in one transaction, and empties its log into it; throws on
// any failure. The file is a work file until the caller syncs it.
SplitFileRows fill_split_file(const std::string& source_path, const std::string& fresh_path);
// Lists the archive `archive_name` as noted in the fresh database: fill_split_file has
// noted its numbers.
void note_split_archive(const std::string& fresh_path, const std::string& archive_name);
// Throws unless the fresh file is sound and goes on exactly where the source ends: every
// issuer's invoice and event chain verifies with the same tail, every series draws the
// same next number, and the same records wait for AEAT.
void check_split_file(const std::string& source_path, const std::string& fresh_path);

// What a store put in another's place (a restored backup, an imported file) takes over
// from the store it replaces, where that one had gone further: a number once issued never
// names another invoice, AEAT's chain and the event log go on where they ended, a
// production binding holds until its date, and every issuer keeps its profile (the active
// one stays active, and its series go on as its own).
struct CarriedSeries {
  std::string issuer_nif;
  std::string series;
  std::string last_number;  // the full number of the replaced store's last invoice of it
};
struct CarriedChain {
  std::string issuer_nif;
  std::string chain;        // "invoices", "preproduction_invoices" or "events"
  std::string last_record;  // the full number of the invoice, or the event's type and time
};
struct CarriedBinding {
  std::string issuer_nif;
  std::optional<std::string> commitment;
  std::optional<std::string> commitment_until;  // as the new store now holds them
};
struct CarriedIssuer {
  std::string issuer_nif;
  std::string name;
};
struct ReplacedStoreCarry {
  std::vector<CarriedSeries> series;
  std::vector<CarriedChain> chains;
  std::vector<CarriedBinding> production_bindings;
  std::vector<CarriedIssuer> issuers;  // the profiles the new store lacked
  bool empty() const { return series.empty() && chains.empty() && production_bindings.empty() && issuers.empty(); }
  // One sentence for the answer and the log; empty when nothing was carried.
  std::string text() const;
  // {"series": [{"issuer_nif", "series", "goes_on_after"}], "chains": [{"issuer_nif",
  // "chain", "goes_on_after"}], "production_bindings": [{"issuer_nif", "commitment",
  // "commitment_until"}], "issuers": [{"issuer_nif", "name"}]}
  Json to_dict() const;
};
// Brings into the store at `new_path` (current layout, about to replace the other; nothing
// else uses it) from the store at `replaced_path` (read as a file nothing changes: the
// caller holds it): every number the replaced store holds and the new one lacks, noted as
// the split notes an archive's (issuing refuses them, each series goes on after them); per
// issuer and chain whose tail there is later than here, a seed of that tail linked to this
// file's tail; per issuer whose event chain went on there, the events after this file's
// last; each production binding stronger there; each issuer's profile this file lacks (not
// as the Manager when this file has one); and the lifecycle entries this file lacks.
// `origin` names the operation in the seeds' documents. One transaction; throws on failure.
ReplacedStoreCarry carry_replaced_store(const std::string& replaced_path, const std::string& new_path,
                                        const std::string& origin);

// One invoice record of an archive, as far as its number goes.
struct ArchivedRecord {
  std::int64_t id = 0;
  std::optional<std::string> issuer_nif;
  std::string series;
  std::string number;
  bool test_record = false;  // a preproduction record
};
// The archive's invoices other than seeds; throws when it is no database of ours.
std::int64_t archive_invoice_count(const std::string& archive_path);
// The numbered records of the archive; throws when it cannot be read.
std::vector<ArchivedRecord> archived_records(const std::string& archive_path);
// One invoice of an archive as its listing reads it. The texts are absent for NULL; the
// issue date and total sit in columns of numeric affinity (DATE, DECIMAL) and keep the
// stored value (null, integer, real or text).
struct ArchivedInvoice {
  std::int64_t id = 0;
  std::optional<std::string> invoice_series;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_type;
  Json issue_date;
  Json total;  // the total_amount column
  std::optional<std::string> aeat_status;
  std::optional<std::string> hash_value;
  std::optional<std::string> full_invoice_number;
  // id, invoice_series, invoice_number, invoice_type, issue_date, total, aeat_status,
  // hash_value, full_invoice_number; null for an absent text.
  Json to_dict() const;
};
// The archive's invoices other than seeds, highest id first; throws when it cannot be read.
std::vector<ArchivedInvoice> archive_invoices(const std::string& archive_path);
// The archives the live store lists as noted.
std::set<std::string> noted_archive_names(const Database& live);
// Notes the records' numbers and the archive's name in the live store, in one transaction;
// nothing when the archive was noted meanwhile.
void note_archive_numbers(const Database& live, const std::string& archive_name,
                          const std::vector<ArchivedRecord>& records);

}  // namespace nubelia
