#pragma once
// An invoice service on a fresh data folder and database file, with a PDF renderer that
// writes a small stand-in PDF (or fails when told to), for the issuing tests.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <mutex>
#include "config/secure_config.h"

#include "services/documents/pdf_renderer.h"
#include "services/formats/aeat_record_samples.h"
#include "services/invoicing/invoice_batch.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/invoice_rectification.h"
#include "support/app_data_support.h"
#include "support/issuing_with_delivery.h"
#include "support/sample_pdfs.h"
#include "utils/json.h"

namespace nubelia::test {

class StandInRenderer : public PdfRenderer {
 public:
  PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string&) override {
    {
      std::lock_guard guard(mutex_);
      last_html = html;
    }
    dest << content;
    return {errors, errors ? "broken page" : ""};
  }
  int errors = 0;
  std::string content = "%PDF-1.4 stand-in";  // what every print writes
  std::string last_html;                      // the page of the last render, as the document service built it

 private:
  std::mutex mutex_;  // a batch renders on several threads
};

inline Invoice issuing_invoice(const std::string& nif = "B12345674", const std::string& number = "000001",
                               const std::string& series = "F1-2025") {
  InvoiceFields f;
  f.invoice_series = series;
  f.invoice_number = number;
  f.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2025} / 3 / 7}});
  Issuer issuer;
  issuer.name = "Taller Ruiz S.L.";
  issuer.nif = nif;
  f.issuer = issuer;
  Recipient recipient;
  recipient.name = "Cliente Uno";
  recipient.nif = "12345678Z";
  f.recipient = recipient;
  f.items = {{"Consultoría", 2, 100.0, 21.0}, {"Material", 1.5, 10.0, 10.0}};
  return Invoice(f);
}

inline SystemInfo issuing_system() { return sample_system(); }

struct IssuingTest : ::testing::Test {
  ScopedAppDataDir app;
  std::shared_ptr<StorageService> store = std::make_shared<StorageService>((app.folder() / "invoices.db").string());
  std::shared_ptr<StandInRenderer> renderer = std::make_shared<StandInRenderer>();
  std::filesystem::path out = app.folder() / "out";
  std::shared_ptr<SecureConfig> settings = std::make_shared<SecureConfig>();  // the data folder's
  std::shared_ptr<InvoiceIssuing> service;

  void SetUp() override { service = issuing_service(renderer); }

  // An issuing service over the fixture's store, folder and settings, printing through
  // `printer`, with its delivery.
  std::shared_ptr<InvoiceIssuing> issuing_service(std::shared_ptr<PdfRenderer> printer) {
    return issuing_with_delivery(InvoiceStores::of(store), out, settings, std::move(printer));
  }

  // Rectifying through the fixture's issuing service.
  InvoiceRectification rectifying() { return InvoiceRectification(*service); }

  void set_setting(const std::string& key, const Json& value) { settings->set(key, value); }

  // The stand-in prints a real one-page PDF from now on, one the PAdES signature can sign.
  void print_real_pdfs() {
    const std::filesystem::path page = app.folder() / "page.pdf";
    make_pdf(page, 1);
    renderer->content = read_file(page);
  }

  // One column of a stored row, as stored.
  Json column(std::int64_t id, const std::string& name) const {
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT " + name + " FROM invoices WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<no row>";
    return storage_detail::column_value(q.getColumn(0));
  }
  std::int64_t count_rows() const {
    return store->database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  }
};

}  // namespace nubelia::test
