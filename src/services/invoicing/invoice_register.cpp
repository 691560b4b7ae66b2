#include "services/invoicing/invoice_register.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "services/invoicing/stored_texts.h"
#include "services/storage/budget_store.h"
#include "services/storage/invoice_store.h"

namespace nubelia {

InvoiceRegister::InvoiceRegister(std::shared_ptr<const InvoiceStore> invoices,
                                 std::shared_ptr<const BudgetStore> budgets)
    : invoices_(std::move(invoices)), budgets_(std::move(budgets)) {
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
  if (!issuer_nif.empty()) {
    // The issuer the record names: a hash seed names one in its column only.
    std::erase_if(out.rows, [&](const StoredInvoiceRow& row) {
      return stored_texts::party_text(row.document, "issuer", "nif", "issuer_nif") != issuer_nif;
    });
  }
  return out;
}

std::optional<StoredInvoiceView> InvoiceRegister::invoice(std::int64_t invoice_id) const {
  return invoices_->get_invoice_by_id(invoice_id);
}

std::map<std::int64_t, std::pair<std::string, std::string>> InvoiceRegister::budget_slots() const {
  return budgets_->get_invoice_budget_map();
}

}  // namespace nubelia
