#pragma once
// The quote document: one HTML page in Spanish, English or Catalan with a boxed notice that
// it is not an invoice, the issuer's logo, the number and dates, both parties, the lines,
// the totals with the IRPF withholding, and the bank details, payment terms and notes. It
// carries no QR code, fingerprint or AEAT text; only its PDF is written.
#include <string>

#include "models/budget.h"
#include "utils/json.h"

namespace nubelia {

// The page for the budget. `issuer` may hold name, nif, address and logo_path; an empty
// or null one leaves the issuer block and the logo out. Any language but "es", "en" and
// "ca" gives the English page.
std::string render_budget_html(const Budget& budget, const std::string& language, const Json& issuer);

// The logo fitted into 160 x 60 pixels as an inline JPEG block; empty when the path is
// empty, names no file, or the image cannot be used (logged).
std::string embed_budget_logo(const std::string& logo_path);

// "presupuesto_" and the full number with the invoice files' stem rule, then ".pdf".
std::string budget_pdf_name(const Budget& budget);

// Where the signed copy of a PDF goes: the final ".pdf" (any letter case) becomes
// "_signed.pdf"; a path without it gets "_signed.pdf" appended.
std::string signed_pdf_path_of(const std::string& pdf_path);

// The mail texts of a quote in `language` (the Spanish ones for any other language).
struct BudgetMailTexts {
  std::string subject;
  std::string body;
};
BudgetMailTexts budget_mail_texts(const std::string& language, const std::string& budget_number,
                                  const std::string& customer_name);

}  // namespace nubelia
