#pragma once
// A bridge whose page issues as one issuer would: the issuer B12345674 saved as the profile,
// the customer 12345678Z stored, PDFs printed by a recording renderer, and the clock at 10:00
// UTC on 10 March 2025 (the invoice form is dated 7 March). With the checks of what a road
// stored: AEAT's schemas (xmllint) and the operation date the record states.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/bridge_fixture.h"
#include "services/documents/recording_renderer.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/timezone.h"

namespace nubelia::test {

inline constexpr const char* kIssuingNif = "B12345674";

class IssuingPageTest : public BridgePageTest {
 protected:
  void SetUp() override {
    BridgePageTest::SetUp();
    set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2025} / 3 / 10}} + std::chrono::hours(10); });
    IssuerData d;
    d.nif = kIssuingNif;
    d.name = "Taller Ruiz S.L.";
    d.address = "Calle Mayor 1";
    store().issuers().save_issuer(d);
    api_->secure_config()->set("issuer_profile",
                               {{"name", "Taller Ruiz S.L."}, {"nif", kIssuingNif}, {"address", "Calle Mayor 1"}});
    store().customers().save_customer("12345678Z", "Cliente Uno", "Calle Mayor 1", "uno@example.com");
  }
  void TearDown() override {
    set_clock_for_tests({});
    BridgePageTest::TearDown();
  }

  std::int64_t scalar(const std::string& sql) { return store().database().connect().execAndGet(sql).getInt64(); }
  std::string text(const std::string& sql) { return store().database().connect().execAndGet(sql).getString(); }

  // Both texts of the stored record (the submission and the local record) against AEAT's
  // schemas.
  void expect_schema_valid(std::int64_t invoice_id, const std::string& what) {
    const auto schemas = aeat_schema_dir();
    NUBELIA_NEEDS(schemas, "the published AEAT schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT xml_content, signed_xml FROM invoices WHERE id = ?");
    q.bind(1, invoice_id);
    ASSERT_TRUE(q.executeStep()) << what;
    for (int column : {0, 1}) {
      const std::string xml = q.getColumn(column).getString();
      if (xml.empty()) continue;
      const std::filesystem::path file =
          dir_.path() / ("record_" + std::to_string(invoice_id) + "_" + std::to_string(column) + ".xml");
      write_file(file, xml);
      const ProcessResult lint = run_process(
          {"xmllint", "--noout", "--nonet", "--schema", (*schemas / "aeat" / "all.xsd").string(), file.string()});
      EXPECT_EQ(lint.exit_code, 0) << what << " column " << column << "\n" << lint.err << xml;
    }
  }

  // The stored record's texts state `day` as FechaOperacion ("" : state none).
  void expect_operation_date(std::int64_t invoice_id, const std::string& day) {
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT COALESCE(xml_content, ''), COALESCE(signed_xml, '') FROM invoices WHERE id = ?");
    q.bind(1, invoice_id);
    ASSERT_TRUE(q.executeStep());
    int texts = 0;
    for (int column : {0, 1}) {
      const std::string xml = q.getColumn(column).getString();
      if (xml.empty()) continue;
      ++texts;
      if (day.empty()) {
        EXPECT_EQ(xml.find("FechaOperacion"), std::string::npos) << xml;
      } else {
        EXPECT_NE(xml.find("<sum1:FechaOperacion>" + day + "</sum1:FechaOperacion>"), std::string::npos) << xml;
      }
    }
    EXPECT_GT(texts, 0) << "the record is stored";
  }

  TempDir dir_;
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
};

}  // namespace nubelia::test
