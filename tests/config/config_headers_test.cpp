#include <gtest/gtest.h>

#include "config/config.h"
#include "utils/utils.h"

namespace nubelia {
namespace {

// The grouped headers stand on their own and expose the names callers reach through them.
TEST(ConfigHeaders, GroupedNamesAreReachable) {
  EXPECT_EQ(verifactu_settings(kFallbackInstallationNumber)["version"], std::string(kAppVersion));
  EXPECT_EQ(translate("ca", "payment_cash"), "Efectiu");
  EXPECT_TRUE(validate_nif("12345678Z"));
  EXPECT_EQ(format_iban("es12"), "ES12");
  EXPECT_TRUE(debug_resource_info().contains("base_path"));
}

}  // namespace
}  // namespace nubelia
