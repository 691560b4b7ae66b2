#pragma once
// The invoice chain check at start and on demand. On demand (and whenever no sound tail is
// kept for the file) the whole chain is checked; each sound whole check keeps the chain's
// last record in the file (verified_chain_tails.h). At start only what changed since is
// checked: the kept record must still be there with its fingerprint and fields, and every
// record after it must be sound and linked; the whole chain is checked instead when the
// kept record is gone or changed, or the tail was kept in another file (a restore, an
// import or a split put a file in the store's place). An edit to a record before the kept
// one is found by the whole check on demand, not at start.
#include <string>

#include "services/storage/database.h"
#include "services/verifactu/invoice_chain_check.h"

namespace nubelia {

struct StartCheck {
  ChainCheckReport report;
  bool whole = false;  // the whole chain was checked
};

// The check at start of the issuer's chain (every issuer's, each whole, for an empty NIF).
// Throws StoreError when the store cannot be read; a tail that cannot be kept (a read-only
// file) only means the next start checks the whole chain again.
StartCheck check_invoice_chain_at_start(const Database& database, const std::string& issuer_nif);

// The whole check on demand: a sound chain's last record is kept, a faulty chain's kept
// tail forgotten (so that every start checks it whole until it is mended).
ChainCheckReport check_invoice_chain_whole(const Database& database, const std::string& issuer_nif);

}  // namespace nubelia
