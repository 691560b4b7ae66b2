// The multiple-issuers flag of each issued record follows the roster at that moment.
#include <gtest/gtest.h>

#include "services/invoicing/issuing_fixture.h"

using namespace nubelia;
using namespace nubelia::test;

// Issues two invoices, one with a single issuer in the roster and one after a second is saved, and
// looks for the flag in the stored XML. The identity passed in carries the opposite value each
// time, so only a count taken at issue gives N, then S.
TEST_F(IssuingTest, MultipleIssuersFlagFollowsTheRosterAtEachRecord) {
  set_setting("verifactu_mode", "preproduction");
  SystemInfo identity = issuing_system();
  identity.indicador_multiples_ot = true;  // a stale value must not win
  store->issuers().save_issuer({.nif = "B12345674", .name = "Taller Ruiz S.L."});

  Invoice first = issuing_invoice();
  auto r1 = service->create_invoice(first, identity, "es", false);
  ASSERT_TRUE(r1.ok()) << r1.message();
  EXPECT_NE(column(r1->invoice_id, "xml_content").get<std::string>().find("IndicadorMultiplesOT>N<"),
            std::string::npos);

  store->issuers().save_issuer({.nif = "12345678Z", .name = "Otra"});
  // Wrong in the other direction now: two issuers are registered, yet the caller says there is
  // one.
  identity.indicador_multiples_ot = false;
  Invoice second = issuing_invoice("B12345674", "000002");
  auto r2 = service->create_invoice(second, identity, "es", false);
  ASSERT_TRUE(r2.ok()) << r2.message();
  EXPECT_NE(column(r2->invoice_id, "xml_content").get<std::string>().find("IndicadorMultiplesOT>S<"),
            std::string::npos);
}
