#pragma once
// A record store on a fresh database file, with helpers to put rows in place directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace nubelia::test {

class StorageTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir / "invoices.db").string();
  StorageService store{path};

  // Inserts one invoices row with the given columns; returns its id.
  std::int64_t insert_row(const Json& columns) {
    SQLite::Database db = store.database().connect();
    std::string names, marks;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += it.key();
      marks += "?";
    }
    SQLite::Statement q(db, "INSERT INTO invoices (" + names + ") VALUES (" + marks + ")");
    int i = 1;
    for (const auto& v : columns) {
      if (v.is_null())
        q.bind(i++);
      else if (v.is_number_integer())
        q.bind(i++, v.get<std::int64_t>());
      else if (v.is_number())
        q.bind(i++, v.get<double>());
      else if (v.is_string())
        q.bind(i++, v.get<std::string>());
      else
        q.bind(i++, v.dump());
    }
    q.exec();
    return db.getLastInsertRowid();
  }

  // A chained record of an issuer with a small invoice dictionary.
  std::int64_t insert_record(const std::string& nif, const std::string& hash, const std::string& previous,
                             const std::string& series = "F1-2026", const std::string& number = "000001") {
    Json data = {
        {"invoice_series", series}, {"invoice_number", number}, {"full_invoice_number", series + "-" + number}};
    return insert_row({{"invoice_series", series},
                       {"invoice_number", number},
                       {"full_invoice_number", series + "-" + number},
                       {"issue_date", "2026-03-14"},
                       {"invoice_type", "F1"},
                       {"issuer_nif", nif},
                       {"hash_value", hash},
                       {"previous_hash", previous},
                       {"generation_timestamp", "2026-03-14T10:00:00+01:00"},
                       {"invoice_data", data.dump()}});
  }

  // One column of one row, as stored.
  Json column(std::int64_t id, const std::string& name) {
    SQLite::Database db = store.database().connect();
    SQLite::Statement q(db, "SELECT " + name + " FROM invoices WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<no row>";
    return storage_detail::column_value(q.getColumn(0));
  }

  std::int64_t count(const std::string& sql) {
    SQLite::Database db = store.database().connect();
    return db.execAndGet(sql).getInt64();
  }
};

// A fingerprint-shaped text: 64 upper-case hex digits derived from a label.
std::string fake_hash(const std::string& label);

}  // namespace nubelia::test
