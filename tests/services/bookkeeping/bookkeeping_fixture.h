#pragma once
// The bookkeeping services over one fresh database file, with helpers that put issued
// invoices and products in place the way the invoice and product stores keep them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace nubelia::test {

class BookkeepingTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<StorageService> storage = std::make_shared<StorageService>((dir / "invoices.db").string());

  // One issued invoice row holding `data` as its stored invoice; its id.
  std::int64_t add_invoice(const Json& data) {
    static int serial = 0;
    const std::string number = std::to_string(++serial);
    auto db = storage->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                        "invoice_type, issuer_nif, hash_value, previous_hash, generation_timestamp, invoice_data) "
                        "VALUES ('F1', ?, ?, '2026-03-10', 'F1', 'B12345674', ?, '', ?, ?)");
    q.bind(1, number);
    q.bind(2, "F1-" + number);
    q.bind(3, "H" + number);
    q.bind(4, "2026-03-10T10:00:0" + std::to_string(serial % 10) + "+01:00");
    q.bind(5, data.dump());
    q.exec();
    return db.getLastInsertRowid();
  }

  void add_product(const std::string& code, const std::string& name, std::int64_t stock, bool tracked = true,
                   std::int64_t threshold = 0) {
    ProductData p;
    p.code = code;
    p.name = name;
    p.price = 10.0;
    p.stock_enabled = tracked ? 1 : 0;
    p.stock_quantity = stock;
    p.low_stock_threshold = threshold;
    storage->products().save_product(p);
  }

  std::int64_t count(const std::string& sql) const { return storage->database().connect().execAndGet(sql).getInt64(); }
};

}  // namespace nubelia::test
