// The spendings table.
#include "services/storage/spending_store.h"
#include "services/storage/store_error.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"
#include "utils/json.h"

namespace nubelia {
namespace {

using namespace storage_detail;

// Columns 1 to 21 of the table: the only ones written from a record.
const char* const kWritable[] = {
    "supplier_nif", "supplier_name", "invoice_number", "issue_date",    "due_date",    "concept", "category",
    "base",         "vat_rate",      "vat_amount",     "irpf_rate",     "irpf_amount", "total",   "vat_deductible_pct",
    "currency",     "status",        "source",         "source_format", "source_path", "raw_xml", "notes"};

// Read defaults by column position in kSpendingCols.
Json read_default(int index) {
  switch (index) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 18:
    case 19:
    case 20:
    case 21: return "";
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13: return 0.0;
    case 14: return 100.0;
    case 15: return "EUR";
    case 16: return "pending";
    case 17: return "manual";
    default: return nullptr;
  }
}

bool empty_text_or_null(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

double as_double(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return number_value(v, "VAT value");
  return 0.0;
}

// To two decimals as the text form does: the exact binary value to the nearest
// hundredth, an exact half to even.
double round2(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

// The id of an update, or nullopt for an insert.
std::optional<std::int64_t> update_id(const Json& spending) {
  if (!spending.contains("id")) return std::nullopt;
  const Json& id = spending.at("id");
  if (id.is_null() || (id.is_string() && id.get_ref<const std::string&>().empty())) return std::nullopt;
  const std::int64_t value = integer_value(id, "id");
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

Json SpendingStore::row_to_spending(SQLite::Statement& row) try {
  Json out = Json::object();
  for (int i = 0; i < 24; ++i) {
    Json value = column_value(row.getColumn(i));
    const Json fallback = read_default(i);
    const bool texty = fallback.is_string();
    if (!fallback.is_null() && (value.is_null() || (texty && empty_text_or_null(value)))) value = fallback;
    out[row.getColumnName(i)] = value;
    if (i == 14) {
      out["deductible_vat_amount"] = round2(as_double(out["vat_amount"]) * as_double(value) / 100.0);
    }
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<std::int64_t> SpendingStore::save_spending(const Json& spending) const try {
  if (!spending.is_object()) throw InvalidValueError("A spending must be a record");
  const std::optional<std::int64_t> id = update_id(spending);
  if (!id) {
    return db_.in_transaction(
        [&](SQLite::Database& db) -> std::optional<std::int64_t> { return insert_spending(db, spending); });
  }
  // Only the columns the caller sent change: an edit that does not carry the imported
  // XML or its path keeps them.
  std::string sets;
  std::vector<Json> values;
  for (const char* c : kWritable) {
    if (!spending.contains(c)) continue;
    sets += std::string(c) + " = ?, ";
    values.push_back(spending.at(c));
  }
  sets += "updated_at = CURRENT_TIMESTAMP";
  return db_.in_transaction([&](SQLite::Database& db) -> std::optional<std::int64_t> {
    SQLite::Statement q(db, "UPDATE spendings SET " + sets + " WHERE id = ?");
    int i = 1;
    for (const Json& v : values) bind_value(q, i++, v);
    q.bind(i, *id);
    if (q.exec() == 0) return std::nullopt;
    return *id;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t SpendingStore::insert_spending(SQLite::Database& db, const Json& spending) try {
  std::string names, marks;
  for (const char* c : kWritable) {
    names += names.empty() ? c : std::string(", ") + c;
    marks += marks.empty() ? "?" : ", ?";
  }
  SQLite::Statement q(db, "INSERT INTO spendings (" + names + ") VALUES (" + marks + ")");
  int i = 1;
  for (const char* c : kWritable) bind_value(q, i++, value_or(spending, c, nullptr));
  q.exec();
  return db.getLastInsertRowid();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Json> SpendingStore::get_spending(std::int64_t spending_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kSpendingCols + " FROM spendings WHERE id = ?");
  q.bind(1, spending_id);
  if (!q.executeStep()) return std::nullopt;
  return row_to_spending(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Json> SpendingStore::get_spendings(const SpendingFilter& filter) const {
  std::vector<Json> rows;
  for_each_spending(filter, [&rows](Json&& row) { rows.push_back(std::move(row)); });
  return rows;
}

void SpendingStore::for_each_spending(const SpendingFilter& filter, const std::function<void(Json&&)>& visit) const
    try {
  // Fixed condition texts with named values. The upper bound compares the date part of
  // a stored date-time, so "up to 2026-03-01" keeps that day's "2026-03-01T10:00".
  struct Condition {
    const char* text;
    const char* name;
    const std::string* value;
  };
  const Condition conditions[] = {{"status = :status", ":status", &filter.status},
                                  {"supplier_nif = :supplier_nif", ":supplier_nif", &filter.supplier_nif},
                                  {"issue_date >= :date_from", ":date_from", &filter.date_from},
                                  {"substr(issue_date, 1, length(:date_to)) <= :date_to", ":date_to", &filter.date_to},
                                  {"source_format = :source_format", ":source_format", &filter.source_format}};
  std::string where;
  for (const Condition& c : conditions) {
    if (c.value->empty()) continue;
    where += where.empty() ? std::string("WHERE ") + c.text : std::string(" AND ") + c.text;
  }
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kSpendingCols + " FROM spendings " + where +
                              " ORDER BY issue_date DESC, id DESC LIMIT :limit");
  for (const Condition& c : conditions) {
    if (!c.value->empty()) q.bind(c.name, *c.value);
  }
  q.bind(":limit", filter.limit == 0 ? std::int64_t{500} : filter.limit);
  while (q.executeStep()) visit(row_to_spending(q));
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool SpendingStore::update_spending_status(std::int64_t spending_id, const std::string& status) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE spendings SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    q.bind(1, status);
    q.bind(2, spending_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool SpendingStore::delete_spending(std::int64_t spending_id) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement payments(db, "DELETE FROM payments WHERE source_type = 'spending' AND source_id = ?");
    payments.bind(1, spending_id);
    payments.exec();
    SQLite::Statement q(db, "DELETE FROM spendings WHERE id = ?");
    q.bind(1, spending_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
