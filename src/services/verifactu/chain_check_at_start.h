#pragma once
// The invoice chain check at start and on demand: both check the whole chain, every record
// and every link, so that an edit anywhere in the store is reported at the start after it.
// Each sound whole check keeps the chain's last record in the file (verified_chain_tails.h);
// at start, when such a tail is kept for this very file, the records from it on (those
// issued since) are checked first, so that a fault among the newest records is reported
// before the whole chain has been read. The kept tail only orders that first pass: it never
// stands in for the whole check, which follows whenever that pass finds nothing.
#include <optional>
#include <string>

#include "services/storage/database.h"
#include "services/verifactu/invoice_chain_check.h"

namespace nubelia {

struct StartCheck {
  ChainCheckReport report;
  bool whole = false;  // the whole chain was checked (else the first pass found the faults)
};

// The first pass at start of the issuer's chain alone: the records from its kept tail on.
// Absent when no tail is kept for this file, the kept record is gone or changed (the whole
// check finds why), or that pass finds nothing. Throws StoreError when the store cannot be
// read.
std::optional<ChainCheckReport> check_newest_invoice_records(const Database& database, const std::string& issuer_nif);

// The check at start of the issuer's chain (every issuer's for an empty NIF): the first
// pass from the kept tail on, then, when that finds nothing, the whole check. Throws
// StoreError when the store cannot be read; a tail that cannot be kept (a read-only file)
// only means the next start has no first pass.
StartCheck check_invoice_chain_at_start(const Database& database, const std::string& issuer_nif);

// The whole check (at start, and on demand) of the issuer's chain, every issuer's each on
// its own for an empty NIF: a sound chain's last record is kept, a faulty chain's kept tail
// forgotten (so that every start checks it whole until it is mended). A kept tail that
// names a record no longer stored, whose going is not on record, is a fault of its chain
// ("missing", at the kept row) and stays kept, so every later check reports it again until
// the record is back or another file takes this one's place.
ChainCheckReport check_invoice_chain_whole(const Database& database, const std::string& issuer_nif);

}  // namespace nubelia
