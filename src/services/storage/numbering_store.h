#pragma once
// Series numbering, the catalogue of declared series, and the hash seeds that let an
// issuer's chain and numbering go on from another invoicing application.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

// A hash seed's row as the seed list reads it. The texts are absent for NULL; the date sits
// in a column of numeric affinity (DATE) and keeps the stored value.
struct SeedRecord {
  std::int64_t id = 0;
  std::optional<std::string> series;
  std::optional<std::string> full_number;
  std::optional<std::string> issuer_nif;
  std::optional<std::string> hash;
  Json date;
  Json to_dict() const;  // id, series, full_number, issuer_nif, hash, date; null for an absent text
};

class NumberingStore {
 public:
  explicit NumberingStore(Database db) : db_(std::move(db)) {}

  // ---- series numbering and catalogue (storage_numbering.cpp) ------------------------

  // Over every record of the series, whatever its issuer or mode.
  NextInvoiceNumber get_next_invoice_number(std::optional<int> year = std::nullopt,
                                            const std::string& invoice_type = "F1",
                                            const std::string& series = {}) const;
  // The issuer's next number of the series, among its test (preproduction) records or its
  // real ones: the number an issue of that issuer in that mode draws. For an empty NIF,
  // the number over every record, as above.
  NextInvoiceNumber get_next_invoice_number(std::optional<int> year, const std::string& invoice_type,
                                            const std::string& series, const std::string& issuer_nif,
                                            bool test_records) const;
  std::string get_next_number_for_series(const std::string& series) const;
  ChainTail get_last_hash_for_series(const std::string& series) const;
  std::vector<std::string> get_invoice_series(const std::string& issuer_nif = {}) const;
  bool register_invoice_series(const std::string& series, const std::string& issuer_nif = {}) const;
  std::vector<SeriesSummary> get_existing_series() const;

  // ---- hash seeds (storage_seeds.cpp) ------------------------------------------------

  // The new row's id. InvalidValueError for a fingerprint that is not 64 hex digits;
  // StoreError with the constraint code when the fingerprint is already stored.
  std::int64_t import_hash_seed(const std::string& series, const std::string& previous_hash,
                                const std::string& previous_invoice_number, const std::string& previous_invoice_date,
                                const std::string& issuer_nif = {}, const std::string& issuer_name = {}) const;
  // Newest first.
  std::vector<SeedRecord> get_seed_records() const;
  int repair_seed_nif(const std::string& target_nif) const;

 private:
  Database db_;
};

}  // namespace nubelia
