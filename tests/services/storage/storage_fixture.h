#pragma once
// A record store on a fresh database file, with helpers to put rows in place directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "services/storage/chain_append.h"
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
  std::int64_t insert_row(const Json& columns) { return insert_into("invoices", columns); }

  // Inserts one row of `table` with the given columns as they are; returns its id.
  std::int64_t insert_into(const std::string& table, const Json& columns) {
    auto db = store.database().connect();
    std::string names, marks;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += it.key();
      marks += "?";
    }
    SQLite::Statement q(db, "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")");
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
    auto db = store.database().connect();
    SQLite::Statement q(db, "SELECT " + name + " FROM invoices WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<no row>";
    return storage_detail::column_value(q.getColumn(0));
  }

  std::int64_t count(const std::string& sql) {
    auto db = store.database().connect();
    return db.execAndGet(sql).getInt64();
  }
};

// A fingerprint-shaped text: 64 upper-case hex digits derived from a label.
std::string fake_hash(const std::string& label);

// One append driven through its steps as issuing drives them, the record's texts made by
// `texts` for the tail read (after read_tail, before check_date, as issuing builds them);
// the new row's id, or the refusal of the step that refused. A throw of `texts` drops the
// append uncommitted. On `session` when given, else on a session of its own.
struct DrivenAppend {
  bool draw_number = false;
  std::string environment = "local_compliance";
  ChainAppend::Session* session = nullptr;
};
using RecordTexts = std::function<ChainedRecordTexts(Invoice& invoice, const ChainTail& tail)>;
AppendStep<std::int64_t> append_record(const StorageService& store, Invoice& invoice, const RecordTexts& texts,
                                       const DrivenAppend& how = {});

// The invoices table of the first layout the start-up upgrades, with two chained records
// of issuer B12345678 (H1, then H2: kInvoiceRowsOfOldLayouts).
inline constexpr const char* kFirstInvoicesLayout = R"(
  CREATE TABLE invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_series TEXT, invoice_number TEXT,
    full_invoice_number TEXT, issue_date DATE, due_date DATE, invoice_type TEXT,
    record_type TEXT, issuer_nif TEXT, issuer_name TEXT, recipient_nif TEXT,
    recipient_name TEXT, subtotal DECIMAL(10,2), total_vat DECIMAL(10,2),
    total_amount DECIMAL(10,2), hash_value TEXT UNIQUE, previous_hash TEXT,
    generation_timestamp DATETIME, timezone_offset TEXT, invoice_data TEXT,
    xml_content TEXT, docx_path TEXT, pdf_path TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
)";
inline constexpr const char* kInvoiceRowsOfOldLayouts = R"(
  INSERT INTO invoices (invoice_series, invoice_number, hash_value, previous_hash, issuer_nif, invoice_data)
    VALUES ('F1-2024', '000001', 'H1', '', 'B12345678', '{"a": 1}'),
           ('F1-2024', '000002', 'H2', 'H1', 'B12345678', '{"a": 2}');
)";

// The issuers table of the first layout the upgrades know, with one issuer.
inline constexpr const char* kFirstIssuersLayout = R"(
  CREATE TABLE issuers (
    id INTEGER PRIMARY KEY AUTOINCREMENT, nif TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
    address TEXT, email TEXT, phone TEXT, postal_code TEXT, town TEXT, province TEXT,
    notes TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
  INSERT INTO issuers (nif, name) VALUES ('B12345678', 'Acme');
)";

}  // namespace nubelia::test
