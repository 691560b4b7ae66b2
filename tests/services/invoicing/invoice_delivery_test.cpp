// The stored invoice's own address and number, read for its e-mail from documents of every
// shape the versions stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/secure_config.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

namespace fs = std::filesystem;

class StoredInvoiceDelivery : public ::testing::Test {
 protected:
  ScopedAppDataDir app;
  std::shared_ptr<StorageService> store = std::make_shared<StorageService>((app.folder() / "invoices.db").string());
  std::shared_ptr<SecureConfig> settings = std::make_shared<SecureConfig>();
  fs::path pdf = app.folder() / "kept.pdf";
  int rows = 0;

  void SetUp() override {
    std::ofstream(pdf) << "%PDF";
    // Nothing listens on port 1 of the loopback: the mail is refused, after the invoice's
    // address and number were read.
    settings->set_smtp_config(Json{{"host", "127.0.0.1"}, {"port", 1}, {"user", "u@example.org"}, {"password", "pw"}});
  }
  std::int64_t stored(const Json& document) {
    auto db = store->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (hash_value, generation_timestamp, pdf_path, invoice_data) "
                        "VALUES (?, '2026-01-01T10:00:00+01:00', ?, ?)");
    q.bind(1, "H" + std::to_string(++rows));
    q.bind(2, pdf.string());
    q.bind(3, document.dump());
    q.exec();
    return db.getLastInsertRowid();
  }
};

TEST_F(StoredInvoiceDelivery, AddressAndNumberOfEachStoredShape) {
  InvoiceDelivery delivery(share_store(store, &StorageService::invoices), settings, app.folder() / "invoices", nullptr);
  const struct {
    const char* name;
    Json document;
    std::string number;  // "" with an address: refused for want of one
    std::string to;
  } cases[] = {
      {"nested recipient",
       {{"full_invoice_number", "F-1"}, {"recipient", {{"name", "Ana"}, {"email", " ana@example.org "}}}},
       "F-1",
       "ana@example.org"},
      {"flat keys of an older version",
       {{"invoice_number", "7"}, {"recipient_name", "Plano"}, {"recipient_email", "plano@example.org"}},
       "7",
       "plano@example.org"},
      {"nested record without an address, flat key beside it",
       {{"full_invoice_number", "F-2"}, {"recipient", {{"email", ""}}}, {"recipient_email", "flat@example.org"}},
       "F-2",
       "flat@example.org"},
      {"nested address wins over the flat one",
       {{"full_invoice_number", "F-3"},
        {"recipient", {{"email", "nested@example.org"}}},
        {"recipient_email", "flat@example.org"}},
       "F-3",
       "nested@example.org"},
      {"number stored as a number, empty full number",
       {{"full_invoice_number", ""}, {"invoice_number", 42}, {"recipient", {{"email", "n@example.org"}}}},
       "42",
       "n@example.org"},
      {"zero number counts as none",
       {{"invoice_number", 0}, {"recipient", {{"email", "z@example.org"}}}},
       "",
       "z@example.org"},
      {"no address anywhere", {{"full_invoice_number", "F-4"}, {"recipient", {{"name", "Sin"}}}}, "", ""},
      {"address that is no text", {{"full_invoice_number", "F-5"}, {"recipient", {{"email", 5}}}}, "F-5", "5"},
  };
  for (const auto& c : cases) {
    const DeliveryResult sent = delivery.send(stored(c.document), "", "es");
    if (c.to.empty()) {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.code(), DeliveryRefusal::no_address) << c.name;
      continue;
    }
    ASSERT_TRUE(sent) << c.name << ": " << sent.message();
    EXPECT_EQ(sent->invoice_number, c.number) << c.name;
    EXPECT_EQ(sent->to_email, c.to) << c.name;
    EXPECT_FALSE(sent->pdf_remade) << c.name;
    // The SMTP server of the fixture is a closed loopback port: the mail itself is refused.
    EXPECT_FALSE(sent->sent) << c.name;
  }
}

// A remaker that writes a stand-in PDF and notes the languages it was asked for.
class NotingRemaker : public InvoicePdfRemaker {
 public:
  explicit NotingRemaker(fs::path pdf) : pdf_(std::move(pdf)) {}
  PdfRemakeResult remake_pdf(std::int64_t, const std::string& language) const override {
    languages.push_back(language);
    std::ofstream(pdf_) << "%PDF again";
    return pdf_.string();
  }
  mutable std::vector<std::string> languages;

 private:
  fs::path pdf_;
};

// A PDF gone from every place is made again by the remaker named, in the mail's language,
// while that remaker lives; the delivery keeps none alive.
TEST_F(StoredInvoiceDelivery, AMissingPdfIsMadeAgainByTheRemakerWhileItLives) {
  InvoiceDelivery delivery(share_store(store, &StorageService::invoices), settings, app.folder() / "invoices", nullptr);
  fs::remove(pdf);
  const std::int64_t id = stored({{"full_invoice_number", "F-9"}, {"recipient", {{"email", "ana@example.org"}}}});
  const DeliveryResult unnamed = delivery.send(id, "", "es");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.code(), DeliveryRefusal::pdf_not_found);

  auto remaker = std::make_shared<NotingRemaker>(app.folder() / "again.pdf");
  delivery.set_pdf_remaker(remaker);
  const DeliveryResult remade = delivery.send(id, "", "en");
  ASSERT_TRUE(remade) << remade.message();
  EXPECT_TRUE(remade->pdf_remade);
  EXPECT_FALSE(remade->sent) << "the fixture's server is a closed loopback port";
  EXPECT_EQ(remaker->languages, std::vector<std::string>{"en"});

  const std::weak_ptr<NotingRemaker> watched = remaker;
  remaker.reset();
  EXPECT_TRUE(watched.expired());
  const DeliveryResult gone = delivery.send(id, "", "es");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.code(), DeliveryRefusal::pdf_not_found);
}

}  // namespace
