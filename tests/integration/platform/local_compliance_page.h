#pragma once
// The fixture of the tests whose page issues invoices through the real web view.
#include <gtest/gtest.h>

#include "integration/platform/bridge_window.h"
#include "integration/platform/issued_invoice_checks.h"
#include "support/app_data_support.h"

namespace nubelia::test {

// A page on the call-sequence fixture over a fresh data folder in local-compliance mode with
// a signing certificate; skipped when the schemas of the outside checks are missing.
// `prepare` runs before the bridge is built, for settings it reads at construction.
class LocalCompliancePageTest : public DocumentRendererSuite {
 protected:
  void SetUp() override {
    NUBELIA_NEEDS(checks_.schemas_available(), "the published AEAT and Facturae schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    checks_.use_local_compliance_certificate();
    if (HasFatalFailure()) return;
    prepare();
    page_.open("call_sequence_page.html");
  }
  void TearDown() override { page_.close(); }
  virtual void prepare() {}

  ScopedAppDataDir data_;
  LocalComplianceChecks checks_{data_.folder()};
  BridgeWindow page_{document_renderer()};
};

}  // namespace nubelia::test
