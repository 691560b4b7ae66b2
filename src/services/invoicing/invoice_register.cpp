/*
 * Answers read requests on stored invoices by delegating to the invoice store, the budget store
 * and, when given, the archives; nothing here writes. The work lies in the paged listing: it
 * treats live and archived rows as one continuous list, live rows first, and fetches one row
 * beyond the page to learn whether another page follows. Rows that name a different issuer are
 * dropped after that decision.
 */
#include "services/invoicing/invoice_register.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "services/storage/budget_store.h"
#include "services/storage/invoice_store.h"

namespace nubelia {

InvoiceRegister::InvoiceRegister(std::shared_ptr<const InvoiceStore> invoices,
                                 std::shared_ptr<const BudgetStore> budgets,
                                 std::shared_ptr<const InvoiceArchives> archives)
    : invoices_(std::move(invoices)), budgets_(std::move(budgets)), archives_(std::move(archives)) {
  if (!invoices_ || !budgets_) throw std::invalid_argument("the invoice register needs the invoice and budget stores");
}

InvoiceRegister::Page InvoiceRegister::page(const std::optional<std::string>& environment,
                                            const std::string& issuer_nif, std::int64_t page) const {
  const std::int64_t offset = (page - 1) * kPageRows;
  Page out;
  out.rows = invoices_->get_all_invoices(kPageRows + 1, static_cast<int>(std::min<std::int64_t>(offset, INT32_MAX)),
                                         environment, issuer_nif);
  out.more = out.rows.size() > static_cast<std::size_t>(kPageRows);
  if (out.more) out.rows.pop_back();
  if (!out.more && archives_ && archives_->any()) {
    // The live rows end on this page: the archives' follow, as many as fill it (and one
    // more, to tell whether another page follows). Without archives nothing is counted.
    const auto live_rows = static_cast<std::int64_t>(out.rows.size());
    const std::int64_t live_total =
        live_rows > 0 || offset == 0 ? offset + live_rows : invoices_->count_listed_invoices(environment, issuer_nif);
    // The start is counted from where the live rows end. With 240 live records, page 3 has offset
    // 200 and 40 live rows, so it starts at archive row 0 and asks for 61; page 4 has offset 300
    // and no live rows, so the count of 240 gives start 60 and a limit of 101.
    out.archived = archives_->rows(environment, issuer_nif, offset + live_rows - live_total, kPageRows - live_rows + 1);
    out.more = out.archived.size() > static_cast<std::size_t>(kPageRows - live_rows);
    if (out.more) out.archived.pop_back();
  }
  if (!issuer_nif.empty()) {
    // The issuer the record names: a hash seed names one in its column only.
    const auto other_issuer = [&](const StoredInvoiceRow& row) {
      return row.as_written().issuer().shown_nif() != issuer_nif;
    };
    // Runs after `more` is settled, so a page can hold fewer than kPageRows rows, even none, while
    // older ones follow.
    std::erase_if(out.rows, other_issuer);
    std::erase_if(out.archived, [&](const ArchivedListRow& listed) { return other_issuer(listed.row); });
  }
  return out;
}

std::optional<StoredInvoiceView> InvoiceRegister::invoice(std::int64_t invoice_id) const {
  return invoices_->get_invoice_by_id(invoice_id);
}

std::optional<StoredInvoiceView> InvoiceRegister::archived_invoice(const ArchivedInvoiceId& invoice_id) const {
  if (!archives_) return std::nullopt;
  return archives_->invoice(invoice_id);
}

std::map<std::int64_t, std::pair<std::string, std::string>> InvoiceRegister::budget_slots() const {
  return budgets_->get_invoice_budget_map();
}

}  // namespace nubelia
