#pragma once
// The invoice register's reads: a page of the newest stored invoices, one stored invoice
// with the record before it, and the budget each invoice came from.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/invoice_archives.h"
#include "services/storage/invoice_rows.h"

namespace nubelia {

class BudgetStore;
class InvoiceStore;

class InvoiceRegister {
 public:
  static constexpr int kPageRows = 100;

  // Throws std::invalid_argument without either store. `archives` adds the invoices a
  // database split left in its archives after the live file's (none: the live file alone).
  InvoiceRegister(std::shared_ptr<const InvoiceStore> invoices, std::shared_ptr<const BudgetStore> budgets,
                  std::shared_ptr<const InvoiceArchives> archives = nullptr);

  // One page of the newest records, kPageRows a page (page 1 the newest, from 1 up), and
  // whether older ones follow.
  struct Page {
    std::vector<StoredInvoiceRow> rows;
    // After the live file's rows, once they end: the archives' (InvoiceArchives::rows).
    std::vector<ArchivedListRow> archived;
    bool more = false;
  };
  // The records of one environment and one issuer when given. The issuer filter runs while
  // the store is read (on the issuer's index), so an issuer's records are not pushed out by
  // other issuers' newer ones; the store selects by the issuer column and the rows are
  // checked against the issuer the record itself names (a hash seed names its issuer in
  // the column only, and is no issuer's invoice).
  Page page(const std::optional<std::string>& environment, const std::string& issuer_nif, std::int64_t page) const;

  // The stored invoice with that id; none when no row has it.
  std::optional<StoredInvoiceView> invoice(std::int64_t invoice_id) const;
  // The archived invoice; none when it is not there (or no archives are read).
  std::optional<StoredInvoiceView> archived_invoice(const ArchivedInvoiceId& invoice_id) const;

  // Invoice id -> (budget label, slot) of the budgets the invoices came from.
  std::map<std::int64_t, std::pair<std::string, std::string>> budget_slots() const;

 private:
  std::shared_ptr<const InvoiceStore> invoices_;
  std::shared_ptr<const BudgetStore> budgets_;
  std::shared_ptr<const InvoiceArchives> archives_;
};

}  // namespace nubelia
