#pragma once
// The shared records: parties, bank details, invoices and their lines, the chained invoice
// record and system identity, Facturae data and contracts. Budgets, event records,
// payments and expenses have headers of their own.
#include "models/banking.h"
#include "models/contract.h"
#include "models/facturae.h"
#include "models/invoice.h"
#include "models/parties.h"
#include "models/verifactu.h"
