// Importing a chain seed: the shape of each field checked here, the uniqueness by the store.
#include "services/invoicing/chain_seeds.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "services/storage/numbering_store.h"
#include "services/storage/store_error.h"
#include "utils/errors.h"

namespace nubelia {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Letters A-Z, digits, "-", four digits ("F1-2026", "FAC12-2026"): the series forms the
// numbering accepts.
bool valid_seed_series(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return s.size() == i + 5 && s[i] == '-' && all_digits(std::string_view(s).substr(i + 1));
}

bool valid_seed_hash(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// DD-MM-YYYY by shape only.
bool valid_seed_date(const std::string& d) {
  return d.size() == 10 && d[2] == '-' && d[5] == '-' && all_digits(d.substr(0, 2)) && all_digits(d.substr(3, 2)) &&
         all_digits(d.substr(6));
}

}  // namespace

ChainSeeds::ChainSeeds(std::shared_ptr<const NumberingStore> numbering) : numbering_(std::move(numbering)) {
  if (!numbering_) throw std::invalid_argument("the chain seeds need the numbering store");
}

SeedResult ChainSeeds::import_seed(const std::string& series, const std::string& previous_hash,
                                   const std::string& previous_number, const std::string& previous_date) const {
  if (!valid_seed_series(series)) return {SeedRefusal::invalid_series, "The series is not valid"};
  if (!valid_seed_hash(previous_hash)) return {SeedRefusal::invalid_hash, "The fingerprint is not valid"};
  if (!valid_seed_date(previous_date)) return {SeedRefusal::invalid_date, "The date is not valid"};
  if (previous_number.empty()) return {SeedRefusal::invalid_number, "The invoice number is missing"};
  const char* const already = "The series already has a seed";
  // A series list that cannot be read refuses the seed as any other failure of the store
  // does: a seed must never land in a series that holds records.
  for (const auto& existing : numbering_->get_existing_series()) {
    if (existing.series == series) return {SeedRefusal::series_already_seeded, already};
  }
  try {
    numbering_->import_hash_seed(series, previous_hash, previous_number, previous_date);
  } catch (const InvalidValueError& e) {
    return {SeedRefusal::hash_refused, e.what()};
  } catch (const StoreError& e) {
    // The fingerprint is stored already: under another series, or in another case.
    if (e.code() == StoreErrorCode::constraint) return {SeedRefusal::series_already_seeded, already};
    // Any other failure of the store is the caller's to log, with its type, and answer.
    throw;
  }
  return {};
}

int ChainSeeds::name_unnamed_seeds(const std::string& issuer_nif) const {
  return numbering_->repair_seed_nif(issuer_nif);
}

}  // namespace nubelia
