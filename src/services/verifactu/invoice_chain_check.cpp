#include "services/verifactu/invoice_chain_check.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "models/invoice.h"
#include "services/storage/chain_rows.h"
#include "services/verifactu/hash_service.h"
#include "utils/json.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

bool is_seed(const Json& data) {
  auto it = data.find("is_seed");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The columns hold the amounts rounded to cents.
bool same_cents(double column, double value) { return std::fabs(column - round2(value)) < 0.005; }

bool columns_agree(const ChainRow& row, const Invoice& invoice) {
  return invoice.issuer && row.issuer_nif == invoice.issuer->nif &&
         row.full_invoice_number == invoice.full_invoice_number() && row.invoice_type == invoice.invoice_type &&
         same_cents(row.total_vat, invoice.total_vat()) && same_cents(row.total_amount, invoice.total_amount());
}

// The fault of one record's own fields, if any.
std::optional<ChainFaultKind> record_fault(const ChainRow& row) {
  Json data;
  try {
    data = Json::parse(row.invoice_data);
  } catch (const Json::exception&) {
    return ChainFaultKind::unreadable;
  }
  if (is_seed(data)) return std::nullopt;
  if (!row.hash_value) return ChainFaultKind::fingerprint;
  try {
    const Invoice invoice = Invoice::from_dict(data);
    const std::string recomputed =
        HashService::digest_text(HashService::invoice_hash_text(invoice, std::string(row.previous_hash.value_or(""))));
    if (recomputed != HashService::upper_hex(std::string(*row.hash_value))) return ChainFaultKind::fingerprint;
    if (!columns_agree(row, invoice)) return ChainFaultKind::columns;
  } catch (const std::exception&) {
    return ChainFaultKind::unreadable;
  }
  return std::nullopt;
}

}  // namespace

const char* to_string(ChainFaultKind kind) {
  switch (kind) {
    case ChainFaultKind::fingerprint: return "fingerprint";
    case ChainFaultKind::link: return "link";
    case ChainFaultKind::columns: return "columns";
    case ChainFaultKind::unreadable: return "unreadable";
  }
  return "unknown";
}

ChainCheckReport check_invoice_chains(const Database& database, const std::string& issuer_nif) {
  ChainCheckReport report;
  // Each issuer's last stored fingerprint; absent before its first record.
  std::unordered_map<std::string, std::string> tails;
  for_each_chain_row(database, issuer_nif, [&](const ChainRow& row) {
    ++report.records;
    const std::string nif(row.issuer_nif);
    auto [tail, first] = tails.try_emplace(nif);
    // The first record links to nothing; a missing link is never a valid one.
    const bool linked = row.previous_hash && (first ? row.previous_hash->empty() : *row.previous_hash == tail->second);
    if (!linked) report.faults.push_back({row.id, nif, ChainFaultKind::link});
    if (auto fault = record_fault(row)) report.faults.push_back({row.id, nif, *fault});
    tail->second.assign(row.hash_value.value_or(""));
  });
  return report;
}

}  // namespace nubelia
