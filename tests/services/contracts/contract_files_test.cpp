// The files of the contracts folder on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/contracts/contract_files.h"
#include "support/durable_roads.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// The copy that enters the contracts folder is synced before its name points at it and the
// folder after, and a sync that fails leaves no file under the name (as a converted PDF).
TEST(ContractFiles, ACopyIsSyncedBeforeItsNameAndAFailedSyncLeavesNone) {
  TempDir source_dir;
  write_file(source_dir / "signed.pdf", "%PDF-1.4 received");
  expect_durable_roads({
      {"contract copy",
       [&](const fs::path& folder) {
         return contract_files::copy_in(source_dir / "signed.pdf", folder, contract_files::numbered("copia"));
       }},
  });
}

}  // namespace
