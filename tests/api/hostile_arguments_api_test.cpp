// Hostile arguments through the dispatcher: very long texts, devices, FIFOs, folders and
// oversized files as certificate paths, flags and texts as row ids, and received invoices
// whose totals do not add up. Each call answers its refusal within a deadline, and the
// store is left as it was: every invoice still there, every chain sound with its
// fingerprints recomputed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIssuerNif = "B12345674";
constexpr const char* kPassword = "pw";
// Far longer than any call takes here; reached only by a call that hangs.
constexpr auto kDeadline = std::chrono::seconds(60);

Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

class HostileArguments : public test::BridgePageTest {
 protected:
  void SetUp() override {
    BridgePageTest::SetUp();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    // Nothing leaves the machine: SMTP set up towards a closed port.
    api_->secure_config()->set_smtp_config(
        Json{{"host", "127.0.0.1"}, {"port", 1}, {"user", "u@example.org"}, {"password", "pw"}});
  }

  // Issues an invoice through the issuing service; its row id.
  std::int64_t issue() {
    const std::string number = "00000" + std::to_string(++issued_);
    Invoice invoice = test::issuing_invoice(kIssuerNif, number, "F1-2025");
    auto r = api_->invoices()->create_invoice(invoice, api_->system_identity());
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }

  // The answer of the call, or a failed test and the end of the program when none comes
  // within the deadline (a hung call cannot be stopped from here).
  Json call_within_deadline(const std::string& method, const Json& args) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Json> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([this, shared, method, args] {
      Json answer = call(method, args);
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
      shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, kDeadline, [&] { return shared->answer.has_value(); })) {
      std::fprintf(stderr, "%s did not answer within the deadline: it hangs\n", method.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    return *shared->answer;
  }

  std::int64_t invoices() {
    return store().database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  }
  std::size_t bank_accounts() { return store().bank_accounts().get_all_bank_accounts().size(); }

  void expect_store_as_it_was(std::int64_t invoice_count, std::size_t account_count) {
    EXPECT_EQ(invoices(), invoice_count);
    EXPECT_EQ(bank_accounts(), account_count);
    const ChainCheckReport report = check_invoice_chains(store().database());
    EXPECT_EQ(report.records, invoice_count);
    EXPECT_TRUE(report.valid()) << report.faults.size() << " faults";
  }

  std::shared_ptr<test::StandInRenderer> renderer_ = std::make_shared<test::StandInRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
  std::shared_ptr<test::ScriptedDialogs> dialogs_ = std::make_shared<test::ScriptedDialogs>();
  test::TempDir files_;
  int issued_ = 0;
};

struct Row {
  std::string method;
  Json args;
  Json expected;
};

TEST_F(HostileArguments, AreRefusedInTimeAndLeaveTheStoreAsItWas) {
  const std::int64_t first = issue();
  ASSERT_EQ(first, 1);
  issue();
  ASSERT_EQ(call("save_bank_account", Json::array({{{"iban", "ES9121000418450200051332"}, {"issuer_nif", kIssuerNif}}}))
                .value("id", Json()),
            1);

  // Certificate files that are no certificate file.
  const fs::path fifo = files_ / "pipe.p12";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = files_ / "zero.p12";
  fs::create_symlink("/dev/zero", device);
  const fs::path folder = files_ / "folder.p12";
  fs::create_directory(folder);
  const fs::path oversized = files_ / "big.p12";
  {
    const int fd = ::open(oversized.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1024 * 1024 + 1), 0);  // one byte past the cap, holes only
    ::close(fd);
  }
  const fs::path gone = files_ / "gone.p12";

  const std::string long_text(100000, 'a');
  const std::string long_domain = "a@" + std::string(250, 'b') + ".es";  // 255 characters
  ASSERT_EQ(long_domain.size(), 255u);

  const std::vector<Row> rows = {
      // E-mail addresses: answered at once, whatever their length.
      {"send_invoice_email", Json::array({first, long_text + "@example.es"}), refused("invalid_email")},
      {"send_invoice_email", Json::array({first, "a@" + long_text + ".es"}), refused("invalid_email")},
      {"send_invoice_email", Json::array({first, std::string(100000, '@')}), refused("invalid_email")},
      {"send_invoice_email", Json::array({first, long_domain}), refused("invalid_email")},
      // Certificate paths: only a regular file within the cap is read.
      {"test_certificate", Json::array({"/dev/zero", kPassword}), refused("not_a_regular_file")},
      {"test_certificate", Json::array({device.string(), kPassword}), refused("not_a_regular_file")},
      {"test_certificate", Json::array({fifo.string(), kPassword}), refused("not_a_regular_file")},
      {"test_certificate", Json::array({folder.string(), kPassword}), refused("not_a_regular_file")},
      {"test_certificate", Json::array({oversized.string(), kPassword}), refused("file_too_large")},
      {"test_certificate", Json::array({long_text, kPassword}),
       Json{{"ok", false}, {"reason", "unreadable_file"}, {"error", "File name too long"}}},
      {"save_certificate_config", Json::array({"/dev/zero", kPassword}), refused("not_a_regular_file")},
      {"save_certificate_config", Json::array({fifo.string(), kPassword}), refused("not_a_regular_file")},
      {"save_certificate_config", Json::array({folder.string(), kPassword}), refused("not_a_regular_file")},
      {"save_certificate_config", Json::array({oversized.string(), kPassword}), refused("file_too_large")},
      {"save_certificate_config", Json::array({gone.string(), kPassword}),
       Json{{"ok", false}, {"reason", "file_not_found"}, {"error", gone.string()}}},
      // Row ids are JSON whole numbers only: a flag or a text is no row 1.
      {"cancel_invoice", Json::array({true}), refused("invalid_id")},
      {"cancel_invoice", Json::array({"1"}), refused("invalid_id")},
      {"cancel_invoice", Json::array({1.5}), refused("invalid_id")},
      {"cancel_invoice", Json::array({Json::array({1})}), refused("invalid_id")},
      {"create_rectificative", Json::array({true, "R1"}), refused("invalid_id")},
      {"create_rectificative", Json::array({"1", "R1"}), refused("invalid_id")},
      {"create_rectificative", Json::array({long_text, "R1"}), refused("invalid_id")},
      {"delete_invoice", Json::array({true}), refused("invalid_id")},
      {"delete_invoice", Json::array({"2"}), refused("invalid_id")},
      {"delete_bank_account", Json::array({true}), refused("invalid_id")},
      {"delete_bank_account", Json::array({"1"}), refused("invalid_id")},
      {"delete_bank_account", Json::array({1.0000001}), refused("invalid_id")},
      {"delete_bank_account", Json::array({Json::object({{"id", 1}})}), refused("invalid_id")},
  };
  const std::string saved_path = api_->secure_config()->get_certificate_path();
  for (const auto& row : rows) {
    const std::string shown = row.args.dump(-1, ' ', false, Json::error_handler_t::replace);
    SCOPED_TRACE(row.method + " " + shown.substr(0, 160));
    EXPECT_EQ(call_within_deadline(row.method, row.args), row.expected);
  }

  EXPECT_EQ(api_->secure_config()->get_certificate_path(), saved_path);  // nothing refused was stored
  expect_store_as_it_was(2, 1);
  EXPECT_FALSE(store().invoices().get_rectifying_invoice_of(first));
}

TEST_F(HostileArguments, SoundValuesStillPass) {
  const std::int64_t id = issue();
  const auto pki = std::make_unique<test::TestPki>(files_.path() / "pki");
  const fs::path p12 = pki->make_p12(pki->issue("firma", {}), "firma.p12", kPassword);
  const std::string address = std::string(64, 'a') + "@" + std::string(186, 'b') + ".es";  // 254 characters
  ASSERT_EQ(address.size(), 254u);

  // A plain address of the longest length gets past the address check (the mail server is
  // the one to refuse it here).
  EXPECT_EQ(call("send_invoice_email", Json::array({id, address}))["reason"], "send_failed");
  EXPECT_EQ(call("save_certificate_config", Json::array({p12.string(), kPassword})), (Json{{"ok", true}}));
  EXPECT_EQ(api_->secure_config()->get_certificate_path(), p12.string());
  EXPECT_EQ(call("cancel_invoice", Json::array({id}))["ok"], true);
  expect_store_as_it_was(2, 0);
}

// A received invoice whose stated total is not its base plus VAT: the preview says so
// rather than passing the amount on silently.
TEST_F(HostileArguments, ReceivedInvoiceTotalsThatDoNotAddUpAreFlagged) {
  const auto facturae = [](const std::string& totals) {
    return "<Facturae xmlns=\"http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml\"><Parties>"
           "<SellerParty><TaxIdentificationNumber>B76543214</TaxIdentificationNumber><CorporateName>Levante"
           "</CorporateName></SellerParty></Parties><Invoices><Invoice><InvoiceTotals>" +
           totals + "</InvoiceTotals></Invoice></Invoices></Facturae>";
  };
  const auto totals = [](const char* base, const char* vat, const char* total) {
    return std::string("<TotalGrossAmountBeforeTaxes>") + base + "</TotalGrossAmountBeforeTaxes><TotalTaxOutputs>" +
           vat + "</TotalTaxOutputs><InvoiceTotal>" + total + "</InvoiceTotal>";
  };
  const struct {
    const char* name;
    std::string xml;
    Json warnings;  // null: none
  } rows[] = {
      {"adds up", facturae(totals("268.18", "56.32", "324.50")), nullptr},
      {"a cent of rounding", facturae(totals("268.18", "56.32", "324.51")), nullptr},
      {"total far off", facturae(totals("268.18", "56.32", "-1e20")),
       Json::array({"amount_out_of_range", "totals_mismatch"})},
      {"total off by a euro", facturae(totals("268.18", "56.32", "325.50")), Json::array({"totals_mismatch"})},
      {"base past twelve digits", facturae(totals("1000000000000", "0", "1000000000000")),
       Json::array({"amount_out_of_range"})},
  };
  const std::int64_t before = invoices();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = files_ / (std::string(row.name) + ".xml");
    test::write_file(file, row.xml);
    dialogs_->answer = Json::array({file.string()});
    ASSERT_EQ(call("pick_xml_file")["ok"], true);
    const Json answer = call_within_deadline("import_spending_xml", Json::array({file.string()}));
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer.contains("warnings") ? answer["warnings"] : Json(nullptr), row.warnings);
  }
  EXPECT_EQ(call("get_spendings")["rows"].size(), 0u);  // a preview stores nothing
  expect_store_as_it_was(before, 0);
}

}  // namespace
}  // namespace nubelia::api
