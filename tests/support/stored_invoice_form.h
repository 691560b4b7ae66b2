#pragma once
// The detail form a page gets of a stored invoice, for tests that check what a page would see.
#include <optional>

#include "api/serializers.h"
#include "services/storage/invoice_rows.h"
#include "utils/json.h"

namespace nubelia {

inline std::optional<Json> stored_form(const std::optional<StoredInvoiceView>& view) {
  if (!view) return std::nullopt;
  return api::stored_invoice_dict(*view);
}

}  // namespace nubelia
