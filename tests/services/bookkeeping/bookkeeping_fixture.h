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

  // One issued invoice row holding `data` as its stored invoice, with the columns the
  // issuing path writes beside it taken from the same data (NULL where it has none); its id.
  // `type` is its invoice_type column ("SEED" for a hash seed).
  std::int64_t add_invoice(const Json& data, const std::string& type = "F1") {
    static int serial = 0;
    const std::string number = std::to_string(++serial);
    auto db = storage->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                        "due_date, invoice_type, issuer_nif, recipient_nif, recipient_name, total_amount, hash_value, "
                        "previous_hash, generation_timestamp, invoice_data) "
                        "VALUES ('F1', ?, ?, ?, ?, '" +
                            type + "', 'B12345674', ?, ?, ?, ?, '', ?, ?)");
    const Json recipient = data.contains("recipient") ? data["recipient"] : Json::object();
    const auto bind_member = [&q](int index, const Json& record, const char* key) {
      if (record.is_object() && record.contains(key) && !record[key].is_null()) {
        if (record[key].is_number()) {
          q.bind(index, record[key].get<double>());
        } else {
          q.bind(index, record[key].get<std::string>());
        }
      } else {
        q.bind(index);
      }
    };
    q.bind(1, number);
    bind_member(2, data, "full_invoice_number");
    bind_member(3, data, "issue_date");
    bind_member(4, data, "due_date");
    bind_member(5, recipient, "nif");
    bind_member(6, recipient, "name");
    bind_member(7, data, "total_amount");
    q.bind(8, "H" + number);
    q.bind(9, "2026-03-10T10:00:0" + std::to_string(serial % 10) + "+01:00");
    q.bind(10, data.dump());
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
