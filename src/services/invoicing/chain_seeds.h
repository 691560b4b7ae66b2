#pragma once
// The last fingerprint of another application's chain, imported as the seed a series'
// first record links to.
#include <memory>
#include <string>

#include "utils/outcome.h"

namespace nubelia {

class NumberingStore;

// Why a seed was not imported.
enum class SeedRefusal {
  invalid_series,  // not letters, digits, "-" and four digits ("F1-2026")
  invalid_hash,    // not 64 hexadecimal digits
  invalid_date,    // not DD-MM-YYYY
  invalid_number,  // empty
  series_already_seeded,
  hash_refused,  // the store refused the fingerprint; the text says why
};
using SeedResult = Outcome<void, SeedRefusal>;

class ChainSeeds {
 public:
  explicit ChainSeeds(std::shared_ptr<const NumberingStore> numbering);

  // Imports the seed of `series` (texts without surrounding blanks): one per series, and a
  // fingerprint only once. A failure of the store throws, logged by nobody here.
  SeedResult import_seed(const std::string& series, const std::string& previous_hash,
                         const std::string& previous_number, const std::string& previous_date) const;
  // Gives the seeds that name no issuer this one (another issuer's seed stays in its own
  // chain); how many were named.
  int name_unnamed_seeds(const std::string& issuer_nif) const;

 private:
  std::shared_ptr<const NumberingStore> numbering_;
};

}  // namespace nubelia
