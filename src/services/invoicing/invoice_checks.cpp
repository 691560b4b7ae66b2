// The reason a refused invoice form carries.
#include "services/invoicing/invoice_checks.h"

#include <algorithm>

namespace nubelia {

const char* invoice_check_reason(const std::vector<std::string>& codes) {
  for (const char* first : {"invalid_issuer_nif", "invalid_recipient_nif", "no_items"}) {
    if (std::find(codes.begin(), codes.end(), first) != codes.end()) return first;
  }
  return "validation_failed";
}

}  // namespace nubelia
