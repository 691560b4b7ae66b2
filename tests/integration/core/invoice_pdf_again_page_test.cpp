// An issued invoice whose PDF is gone or empty (what a power cut before its sync, or a
// deleted file, leaves): the register's open, e-mail and detail calls make it again from
// the stored invoice, and the e-mail carries the document made, never an empty file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_test_support.h"
#include "api/invoice_form_payload.h"
#include "integration/core/smtp_bridge.h"
#include "support/io_faults.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

class InvoicePdfAgainPage : public SmtpBridgeTest {
 protected:
  void SetUp() override {
    SmtpBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    peer_ = start("starttls");
    smtp(peer_->port());
    api_->set_opener(opener_);
  }
  Json call(const std::string& method, Json args) {
    const auto out = api_->call(method, args);
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }
  // An invoice issued by the page: its id and PDF.
  std::pair<Json, fs::path> issue(const std::string& number) {
    const Json issued = call("create_invoice", Json::array({invoice_form("A", number)}));
    EXPECT_EQ(issued["ok"], true) << issued;
    return {issued["invoice_id"], fs::path(issued.value("pdf_path", std::string()))};
  }

  std::unique_ptr<SmtpPeer> peer_;
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

TEST_F(InvoicePdfAgainPage, AMissingOrEmptyPdfIsMadeAgainByOpenMailAndDetail) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Damage> damages = {
      {"deleted", [](const fs::path& pdf) { fs::remove(pdf); }},
      {"empty", [](const fs::path& pdf) { std::ofstream(pdf, std::ios::trunc); }},
  };
  struct Road {
    const char* method;
    std::function<Json(const Json& id)> args;
    const char* path_field;  // where the answer names the PDF; null: it does not
  };
  const std::vector<Road> roads = {
      {"open_invoice_pdf", [](const Json& id) { return Json::array({id}); }, "path"},
      {"send_invoice_email",
       [](const Json& id) {
         return Json::array({id, "cliente@example.org"});
       },
       nullptr},
      {"get_invoice_detail", [](const Json& id) { return Json::array({id}); }, "pdf_path"},
  };
  int number = 1;
  std::size_t mailed = 0;
  for (const auto& damage : damages) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(damage.what) + " / " + road.method);
      const auto [id, pdf] = issue("000" + std::to_string(number++));
      ASSERT_TRUE(fs::is_regular_file(pdf));
      const std::string content = read_file(pdf);
      ASSERT_FALSE(content.empty());
      damage.make(pdf);

      const Json answer = call(road.method, road.args(id));
      ASSERT_EQ(answer["ok"], true) << answer;
      EXPECT_EQ(answer.value("pdf_remade", false), true) << answer;
      if (road.path_field) {
        EXPECT_EQ(answer[road.path_field], pdf.string());
      }
      EXPECT_EQ(read_file(pdf), content) << "the same document, made from the stored invoice";
      if (std::string(road.method) == "send_invoice_email") {
        const auto messages = peer_->messages();
        ASSERT_EQ(messages.size(), ++mailed);
        EXPECT_EQ(messages.back()["parts"][1]["hex"], hex_of(content));
      }
      // Once there, the file is used as it is.
      const Json again = call(road.method, road.args(id));
      EXPECT_FALSE(again.contains("pdf_remade")) << again;
      if (std::string(road.method) == "send_invoice_email") ++mailed;
    }
  }
}

// The mail after AEAT accepts a record finds the PDF by the register's rule: one gone or
// empty is made again from the stored invoice, and the customer gets that document.
TEST_F(InvoicePdfAgainPage, TheMailAfterAcceptanceCarriesAPdfMadeAgain) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
      {"deleted", [](const fs::path& pdf) { fs::remove(pdf); }},
      {"empty", [](const fs::path& pdf) { std::ofstream(pdf, std::ios::trunc); }},
  };
  int number = 1;
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    Json form = invoice_form("A", "000" + std::to_string(number++));
    form["recipient"]["email"] = "cliente@example.org";
    const std::size_t before = peer_->messages().size();
    const Json issued = call("create_invoice", Json::array({form}));
    ASSERT_EQ(issued["ok"], true) << issued;
    const fs::path pdf = issued.value("pdf_path", std::string());
    const std::string content = read_file(pdf);
    ASSERT_FALSE(content.empty());
    damage(pdf);
    const std::size_t issue_mails = peer_->messages().size() - before;  // a local issue mails as it issues

    api_->on_invoice_accepted(issued["invoice_id"].get<std::int64_t>(), "A000", "Correcto");
    const auto messages = peer_->messages();
    ASSERT_EQ(messages.size(), before + issue_mails + 1);
    EXPECT_EQ(messages.back()["rcpt_tos"], Json::array({"cliente@example.org"}));
    EXPECT_EQ(messages.back()["parts"][1]["hex"], hex_of(content));
    EXPECT_EQ(read_file(pdf), content) << "the same document, made from the stored invoice";
  }
}

// The PDF of an issue is synced before it takes its name and its folder after, as the
// record XML is; a sync that fails leaves no PDF under the final name, the invoice stays
// issued, and the register makes the PDF once the disk works again.
TEST_F(InvoicePdfAgainPage, ThePdfIsSyncedBeforeItsNameAndAFailedSyncLeavesNone) {
  Json id;
  fs::path pdf;
  {
    IoFaults faults;
    std::tie(id, pdf) = issue("0001");
    const std::vector<IoEvent> events = faults.events();
    const auto renamed = std::find_if(events.begin(), events.end(), [&](const IoEvent& e) {
      return e.kind == IoEvent::rename && e.to == pdf.string();
    });
    ASSERT_NE(renamed, events.end());
    EXPECT_TRUE(std::any_of(events.begin(), renamed, [&](const IoEvent& e) {
      return e.kind == IoEvent::sync && e.path == renamed->path;
    })) << "the PDF's content reaches the disk before its name";
    EXPECT_TRUE(std::any_of(renamed, events.end(), [&](const IoEvent& e) {
      return e.kind == IoEvent::sync && e.path == pdf.parent_path().string();
    })) << "and its folder after it";
  }
  fs::path failed_pdf;
  Json failed_id;
  {
    IoFaults faults;
    const std::string folder = pdf.parent_path().string();
    faults.fail_sync([folder](const std::string& path) {
      return fs::path(path).parent_path() == folder && path.find(".pdf") != std::string::npos;
    });
    const Json issued = call("create_invoice", Json::array({invoice_form("A", "0002")}));
    ASSERT_EQ(issued["ok"], true) << issued;
    EXPECT_EQ(issued["pdf_path"], "");
    EXPECT_NE(issued["message"].get<std::string>().find("PDF conversion failed"), std::string::npos) << issued;
    EXPECT_GT(faults.failures(), 0);
    failed_id = issued["invoice_id"];
    std::string name = pdf.filename().string();
    name.replace(name.find("0001"), 4, "0002");
    failed_pdf = pdf.parent_path() / name;
  }
  EXPECT_FALSE(fs::exists(failed_pdf));
  const Json opened = call("open_invoice_pdf", Json::array({failed_id}));
  ASSERT_EQ(opened["ok"], true) << opened;
  EXPECT_EQ(opened["pdf_remade"], true);
  EXPECT_FALSE(read_file(opened["path"].get<std::string>()).empty());
}

}  // namespace
}  // namespace nubelia::test
