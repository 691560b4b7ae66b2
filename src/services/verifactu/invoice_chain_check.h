#pragma once
// The full check of stored invoice record chains: every record's fingerprint recomputed
// from its stored fields (the text its issuing hashed) and compared with the stored one,
// every link compared with the fingerprint of the issuer's record before it, the
// listing columns compared with the record's fields, the figures the record keeps of
// itself (base, VAT and IRPF, which the reports add up) compared with those its lines and
// rate give, and each stored AEAT record (the XML for submission, and the signed local one
// of a record kept in local mode) read back: it must be there, and the fingerprint its own
// fields give and the one it states are the record's. Seed rows (another application's last
// fingerprint) carry no fields to hash and are checked by their link only.
//
// A record whose stored fields are in the plain form this system writes is checked from
// its columns and a quick read of those fields (no document or invoice is built); any
// other record, and any record that does not pass that way, is decoded in full, which
// decides its fault.
//
// The records are read on several connections at once, over ranges of row ids, each
// record checked on the thread that read it; all those connections read one commit (they
// begin while the check holds the file's write lock for a moment). When that lock cannot
// be had, one connection reads them all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "services/storage/database.h"

namespace nubelia {

enum class ChainFaultKind {
  fingerprint,  // the stored fingerprint is not the one its fields give
  link,         // the previous fingerprint is not that of the issuer's record before
  columns,      // the listing columns disagree with the record's fields
  unreadable,   // the record's fields cannot be read back
  record,       // a stored AEAT record (its XML) gives another fingerprint or other values, or is missing
  amounts,      // a figure the record keeps of itself disagrees with its lines and rate, or is no number
  missing,      // the record a sound check ended on is gone, and its going is not on record
  seed,         // a split's seed names a record its archive does not hold with that fingerprint
};

const char* to_string(ChainFaultKind kind);

struct ChainFault {
  std::int64_t row_id = 0;
  std::string issuer_nif;
  ChainFaultKind kind = ChainFaultKind::fingerprint;
  bool operator==(const ChainFault&) const = default;
};

// The last record of one issuer's chain as a check read it.
struct ChainEnd {
  std::string issuer_nif;
  std::int64_t row_id = 0;
  std::string hash_value;
  std::int64_t records = 0;  // the issuer's records read
  bool operator==(const ChainEnd&) const = default;
};

struct ChainCheckReport {
  std::int64_t records = 0;
  std::vector<ChainFault> faults;  // in chain order
  std::vector<ChainEnd> ends;      // one per chain read, in the order the chains first came
  bool valid() const { return faults.empty(); }
};

// One pass over the issuer's records (over every issuer's, each chain on its own, for an
// empty NIF). Throws StoreError when the store cannot be read.
ChainCheckReport check_invoice_chains(const Database& database, const std::string& issuer_nif = {});

// The same over the records of a file on the caller's connection (an archive, read as a
// file nothing changes), every issuer's chain on its own, on one reader. Throws StoreError
// when the file cannot be read.
ChainCheckReport check_invoice_chains_of(SQLite::Database& db);

// The fault of the one record at row `row_id` of the file on `db` (its fingerprint from its
// fields, its columns, its figures and its AEAT records; not its link): absent when it is
// sound, is a seed, or is not there. Throws StoreError when the file cannot be read.
std::optional<ChainFaultKind> invoice_record_fault(SQLite::Database& db, std::int64_t row_id);

// The check of the issuer's records from the one at row `tail.row_id` on, that record
// taken as sound up to its own link (an earlier check found it so): its fields are checked
// again and its stored fingerprint must still be `tail.hash_value`, and each later record
// must link to the one before. Absent when the record at that row is not the issuer's with
// that fingerprint any more (the whole chain must then be checked). Throws StoreError
// when the store cannot be read.
std::optional<ChainCheckReport> check_invoice_chain_after(const Database& database, const std::string& issuer_nif,
                                                          std::int64_t tail_row_id, std::string_view tail_hash);

}  // namespace nubelia
