#pragma once
// Where the chain check keeps, in the store file itself (table verified_chain_tails, made
// by the start-up sequence), the last record of each issuer's chain that it found sound,
// so that the check at start can read the records added since first. A kept tail is no
// proof of anything (whoever edits the file can edit it too): it only orders that first
// pass, and the whole chain is checked after it. A kept tail belongs to the file it was
// verified in: it names that file by device and inode, so a file put in the store's place
// (a restore, an import, the fresh file of a split) holds tails that count for nothing there
// until its whole chain has been checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/database.h"

namespace nubelia {

struct VerifiedChainTail {
  std::string issuer_nif;
  std::int64_t row_id = 0;
  std::string hash_value;
  // The record's series and number, and whether it is a test (preproduction) record: kept
  // from the row when the tail is kept; absent in a tail kept before they were.
  std::optional<std::string> invoice_series;
  std::optional<std::string> invoice_number;
  bool test_records = false;
};

// The tail kept for the issuer; absent when none is kept in this file, or the one kept was
// verified in another file. Throws StoreError when the file cannot be read.
std::optional<VerifiedChainTail> read_verified_chain_tail(const Database& database, const std::string& issuer_nif);
// Every tail kept for this file, by issuer. Throws StoreError when the file cannot be read.
std::vector<VerifiedChainTail> read_verified_chain_tails(const Database& database);
// The issuer's kept tail when the record it names is no longer stored (no row holds its row
// id or its fingerprint) and its going is not on record (its number is not noted as a deleted or
// archived one): a record removed from outside the application. Absent otherwise, and for
// a tail kept before tails held their number (nothing tells its going then). Throws
// StoreError when the file cannot be read.
std::optional<VerifiedChainTail> vanished_chain_tail(const Database& database, const std::string& issuer_nif);
// Keeps `tail` as the issuer's, in place of the one kept before, with the series, number and
// kind of the row it names (`tail`'s own are not read). Throws StoreError when the
// file cannot be written (read-only, or held by another writer past the busy wait).
void keep_verified_chain_tail(const Database& database, const VerifiedChainTail& tail);
// Forgets the issuer's kept tail (every issuer's for an empty NIF), so that the next check
// at start checks the whole chain. Throws StoreError when the file cannot be written.
void forget_verified_chain_tails(const Database& database, const std::string& issuer_nif = {});

}  // namespace nubelia
