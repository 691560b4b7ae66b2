#pragma once
// The invoice the issuing benchmarks issue (eight lines, the chain store's issuer) and the
// median of their timings.
#include <algorithm>
#include <string>
#include <vector>

#include "bench_chain_store.h"
#include "models/invoice.h"

namespace nubelia::bench {

inline Invoice issuing_invoice(const std::string& series, int number) {
  InvoiceFields f;
  f.invoice_series = series;
  f.invoice_number = std::to_string(number);
  f.issuer = Issuer{};
  f.issuer->name = kChainIssuerName;
  f.issuer->nif = kChainIssuerNif;
  f.recipient = Recipient{};
  f.recipient->name = "Cliente Ejemplo, S.L.";
  f.recipient->nif = "B87654321";
  for (int i = 1; i <= 8; ++i) f.items.push_back({"Servicio " + std::to_string(i), 1, 100.0, 21.0});
  return Invoice(f);
}

inline double median_of(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace nubelia::bench
