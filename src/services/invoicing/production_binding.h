#pragma once
// An issuer's first record in production binds it to production until the end of the
// invoice's year.
#include "services/storage/record_transaction.h"

namespace nubelia {

class Invoice;
class IssuerStore;

// The step to store with a record: `then` (when given), followed by the binding when the
// record is the issuer's first in production (its issuer has no binding end yet). Both run
// in the record's own transaction, so the record and its binding are stored together; a
// binding that fails is logged and leaves the record to be stored as it is. `invoice` is
// read when the step runs: its mode is the one the record is stored in.
RecordStep with_production_binding(const IssuerStore& issuers, const Invoice& invoice, RecordStep then = {});

}  // namespace nubelia
