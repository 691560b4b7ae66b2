// The checks an invoice passes before it is issued.
#include "services/invoicing/invoice_checks.h"

#include <algorithm>

#include "models/invoice.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {

void check_party(std::vector<std::string>& codes, const std::string& role, const std::string& name,
                 const std::string& nif) {
  if (name.empty()) codes.push_back(role + "_name_required");
  if (nif.empty())
    codes.push_back(role + "_nif_required");
  else if (!validate_nif(nif))
    codes.push_back("invalid_" + role + "_nif");
}

const char* invoice_check_reason(const std::vector<std::string>& codes) {
  for (const char* first : {"invalid_issuer_nif", "invalid_recipient_nif", "no_items"}) {
    if (std::find(codes.begin(), codes.end(), first) != codes.end()) return first;
  }
  return "validation_failed";
}

}  // namespace nubelia
