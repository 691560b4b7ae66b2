/*
 * Changes product stock by signed whole amounts and answers questions about it. Manual corrections
 * and invoice lines both end in adjust, which turns the delta into an integer and hands it to the
 * ledger store. The product store is only read here, to match line names and to compare a quantity
 * with its threshold.
 */
#include "services/bookkeeping/stock_service.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "services/storage/storage_service.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia {
namespace {

std::int64_t whole_delta(const Json& delta) {
  const std::optional<long long> value = model_values::whole_number(delta);
  if (!value) throw InvalidValueError("A stock change must be a whole number, not " + delta.dump());
  return *value;
}

}  // namespace

StockStores StockStores::of(const std::shared_ptr<const StorageService>& storage) {
  return {share_store(storage, &StorageService::products), share_store(storage, &StorageService::stock_ledger)};
}

StockService::StockService(StockStores stores) : stores_(std::move(stores)) {
  if (!stores_.products || !stores_.ledger) throw std::invalid_argument("stock needs the product and ledger stores");
}

StockAdjusted StockService::adjust(const std::string& code, const Json& delta, const std::string& reason,
                                   const std::string& source_type, const std::string& source_id) const {
  return stores_.ledger->adjust_stock(code, whole_delta(delta), reason, source_type, source_id);
}

StockAdjusted StockService::manual_adjust(const std::string& code, const Json& delta, const std::string& note) const {
  // A note "broken" is recorded as "manual:broken"; the source id stays empty.
  return adjust(code, delta, note.empty() ? "manual" : "manual:" + note, "manual");
}

std::vector<StockMovement> StockService::get_movements(const std::string& code, std::int64_t limit) const {
  return stores_.ledger->get_stock_movements(code, limit);
}

bool StockService::is_low(const std::string& code) const {
  const std::optional<Product> product = stores_.products->get_product(code);
  if (!product || product->stock_enabled == 0) return false;
  // The limit is inclusive: 5 units with a threshold of 5 count as low.
  return product->stock_quantity <= product->low_stock_threshold;
}

std::vector<StockStepLine> StockService::apply_invoice(const Invoice& invoice, const std::string& source_id) {
  std::vector<StockStepLine> results;
  // The lines' products looked up together, over one connection.
  std::vector<std::string> names;
  // Runs parallel to names, so index i means the same line in both and in products below; a blank
  // description must be skipped in both. The pointers refer into invoice.items.
  std::vector<const InvoiceItem*> lines;
  for (const InvoiceItem& line : invoice.items) {
    std::string name = strip(line.description);
    if (name.empty()) continue;
    names.push_back(std::move(name));
    lines.push_back(&line);
  }
  const std::vector<std::optional<Product>> products = stores_.products->get_products_by_names(names);
  try {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      const InvoiceItem& line = *lines[i];
      const std::optional<Product>& product = products[i];
      if (!product || product->stock_enabled == 0) continue;
      // Whole units only; a negative line (a refund) never puts stock back.
      const double quantity = std::isfinite(line.quantity) ? std::trunc(line.quantity) : 0.0;
      // Truncation comes first: 2.7 takes 2 units, while 0.9 becomes 0 and is skipped, as are NaN
      // and infinity.
      if (quantity <= 0) continue;
      // Keeps the cast below within int64 range, and under 2^53, where a double still holds every
      // whole number exactly.
      if (quantity >= 9.0e15) throw InvalidValueError("Line quantity too large for the stock of " + name);
      const std::string& code = product->code;
      // A refusal by the ledger is kept in the step and the loop goes on; only an exception stops
      // it. Two lines naming one product give two steps.
      results.push_back({code, adjust(code, -static_cast<std::int64_t>(quantity), "invoice", "invoice", source_id)});
    }
  } catch (...) {
    // The lines before stay applied; their answers go with the throw, which the caller
    // reports as the lines not applied.
    for (const StockStepLine& applied : results) applied.adjusted.discard();
    throw;
  }
  return results;
}

}  // namespace nubelia
