// Importing another application's last fingerprint as a series' chain seed: each field's
// shape, one seed per series and a fingerprint only once.
#include <gtest/gtest.h>

#include <string>

#include "services/invoicing/chain_seeds.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

TEST(ChainSeedsTest, RefusalsInOrderAndOneSeedPerSeries) {
  // Declared first so that it is destroyed last: the database lies in this folder and the storage
  // using it goes away before it.
  ScopedAppDataDir app;
  const auto storage = std::make_shared<StorageService>((app.folder() / "invoices.db").string());
  const ChainSeeds seeds(share_store(storage, &StorageService::numbering));
  // A fingerprint is 64 hexadecimal digits. Two different ones let a row repeat the series without
  // also repeating the hash.
  const std::string hash(64, 'a'), other_hash(64, 'b');
  // The last two rows below rely on this seed being stored, so the test stops here if it is
  // refused.
  ASSERT_TRUE(seeds.import_seed("F1-2026", hash, "F1-2026-41", "31-12-2025"));

  const struct {
    const char* what;
    std::string series, hash, number, date;
    SeedRefusal refused;
  } rows[] = {
      {"lower-case series", "f1-2026", other_hash, "41", "31-12-2025", SeedRefusal::invalid_series},
      {"no year", "F1", other_hash, "41", "31-12-2025", SeedRefusal::invalid_series},
      {"a series before a short hash", "x", "abc", "41", "31-12-2025", SeedRefusal::invalid_series},
      {"short hash", "F2-2026", "abc", "41", "31-12-2025", SeedRefusal::invalid_hash},
      {"not hexadecimal", "F2-2026", std::string(64, 'g'), "41", "31-12-2025", SeedRefusal::invalid_hash},
      {"ISO date", "F2-2026", other_hash, "41", "2025-12-31", SeedRefusal::invalid_date},
      {"no number", "F2-2026", other_hash, "", "31-12-2025", SeedRefusal::invalid_number},
      {"the series again", "F1-2026", other_hash, "41", "31-12-2025", SeedRefusal::series_already_seeded},
      {"the fingerprint again", "F2-2026", hash, "41", "31-12-2025", SeedRefusal::series_already_seeded},
  };
  // The series is checked before the hash, as the row with both wrong shows. F2-2026 is refused
  // each time and so never gets a seed. Its last row therefore fails because of the repeated hash
  // alone, with the same code as a repeated series.
  for (const auto& row : rows) {
    const SeedResult result = seeds.import_seed(row.series, row.hash, row.number, row.date);
    EXPECT_FALSE(result) << row.what;
    EXPECT_EQ(result.code(), row.refused) << row.what;
  }
  // One series means that the refused rows stored nothing.
  EXPECT_EQ(storage->numbering().get_existing_series().size(), 1u);
  // The rows above offered other_hash several times without success, and that must not have used
  // it up.
  EXPECT_TRUE(seeds.import_seed("FAC12-2026", other_hash, "7", "01-01-2026"));
}

}  // namespace
