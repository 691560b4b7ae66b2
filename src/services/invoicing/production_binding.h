#pragma once
// An issuer's first record in production binds it to production until the end of the
// invoice's year.
#include "services/storage/record_transaction.h"

namespace nubelia {

class Invoice;
class IssuerStore;

// Binds the record's issuer to production when the record is its first in production (its
// issuer has no binding end yet), in the record's own transaction `tx`, so the record and
// its binding are stored together; a binding that fails is logged and leaves the record to
// be stored as it is. `invoice` is the record as inserted: its mode is the stored one.
void bind_if_first_production(const IssuerStore& issuers, const Invoice& invoice, const RecordTransaction& tx);

}  // namespace nubelia
