#pragma once
// The key AEAT knows an invoice's record by: the IDFactura every registration record opens
// with and every line of AEAT's answer names.
#include <compare>
#include <string>

namespace nubelia {

class Invoice;

struct AeatInvoiceId {
  std::string issuer_nif;  // IDEmisorFactura
  std::string number;      // NumSerieFactura: series, "-" and number
  std::string issue_date;  // FechaExpedicionFactura, dd-mm-yyyy

  friend auto operator<=>(const AeatInvoiceId&, const AeatInvoiceId&) = default;
};

// The invoice's IDFactura as its registration record writes it. Throws InvalidValueError
// when the invoice has no issuer.
AeatInvoiceId aeat_invoice_id(const Invoice& invoice);

}  // namespace nubelia
