// A service built without a store it works on refuses to start, rather than opening the
// data folder's default database beside the caller's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/bookkeeping/payment_service.h"
#include "services/bookkeeping/spending_service.h"
#include "services/bookkeeping/stock_service.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/invoicing/issuer_repository.h"
#include "services/recurring/recurring_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"
#include "support/issuing_with_delivery.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Each case pairs a label with a construction that must throw std::invalid_argument. The shared
// stores, settings and delivery are complete and built first, so in the cases that use them only
// the missing or mismatched part can cause the throw.
TEST(MissingStore, EveryServiceRefusesToStartWithoutItsStoreAndNoDefaultFileAppears) {
  ScopedAppDataDir app;
  // The caller's database sits in a subfolder of its own, so it cannot be mistaken for the default
  // file whose absence is checked after the loop.
  const auto own = std::make_shared<StorageService>((app.folder() / "own" / "invoices.db").string());
  const auto settings = std::make_shared<SecureConfig>();
  const std::string out = (app.folder() / "out").string();
  // A full set with one member cleared shows that this single member is checked, not just a wholly
  // empty set.
  InvoiceStores no_customers = InvoiceStores::of(own);
  no_customers.customers = nullptr;
  InvoiceStores no_locks = InvoiceStores::of(own);
  no_locks.locks = nullptr;
  RecurringInvoiceStores recurring_without_locks = RecurringInvoiceStores::of(own);
  recurring_without_locks.locks = nullptr;
  const auto delivery = delivery_of(InvoiceStores::of(own), out, settings);
  // Differs from the delivery above in its folder alone; stores and settings are the same.
  const auto elsewhere = delivery_of(InvoiceStores::of(own), app.folder() / "elsewhere", settings);

  struct Case {
    const char* name;
    // The construction is wrapped in a function so that it runs inside EXPECT_THROW. Built
    // directly in the table, the first throw would end the test.
    std::function<void()> build;
  };
  // RecurringService takes its named argument in braces because in parentheses the statement would
  // declare a new variable of that name instead of building a service from the captured stores.
  const Case cases[] = {
      {"database without a path", [] { StorageService{""}; }},
      {"issuer roster", [&] { IssuerRepository(nullptr, settings); }},
      {"issuer profile without issuers",
       [&] { IssuerProfileService(settings, nullptr, share_store(own, &StorageService::invoices)); }},
      {"issuer profile without invoices",
       [&] { IssuerProfileService(settings, share_store(own, &StorageService::issuers), nullptr); }},
      {"issuing without stores", [&] { InvoiceIssuing(InvoiceStores{}, out, settings, nullptr, delivery); }},
      {"issuing without customers", [&] { InvoiceIssuing(no_customers, out, settings, nullptr, delivery); }},
      {"issuing without its delivery",
       [&] { InvoiceIssuing(InvoiceStores::of(own), out, settings, nullptr, nullptr); }},
      // The delivery would look for the PDFs in a folder issuing never writes them to.
      {"issuing with a delivery of another folder",
       [&] { InvoiceIssuing(InvoiceStores::of(own), out, settings, nullptr, elsewhere); }},
      {"stock", [] { StockService(StockStores{}); }},
      {"payments", [] { PaymentService(PaymentStores{}); }},
      {"spendings", [] { SpendingService(nullptr); }},
      {"recurring invoices", [] { RecurringService(RecurringInvoiceStores{}); }},
      {"recurring spendings", [&] { RecurringSpendingService(nullptr, share_data_set_locks(own)); }},
      // A service with locks of its own would not wait for the other callers on its file.
      {"issuing without the data set's locks", [&] { InvoiceIssuing(no_locks, out, settings, nullptr, delivery); }},
      {"recurring invoices without the data set's locks", [&] { RecurringService{recurring_without_locks}; }},
      {"recurring spendings without the data set's locks",
       [&] { RecurringSpendingService(share_store(own, &StorageService::recurring_spendings), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another exception type fails the case as well, and the loop still goes on to the remaining
    // ones.
    EXPECT_THROW(c.build(), std::invalid_argument);
  }
  // Checked once after the loop, so a default file left by any case is caught.
  EXPECT_FALSE(std::filesystem::exists(DataFolders::resolve().database_file()));
  // The stores given are enough.
  EXPECT_NO_THROW(InvoiceIssuing(InvoiceStores::of(own), out, settings, nullptr, delivery));
}

}  // namespace
