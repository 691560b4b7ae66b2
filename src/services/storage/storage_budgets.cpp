// The budgets table.
#include "services/storage/budget_store.h"
#include "services/storage/store_error.h"

#include <algorithm>
#include <cstdio>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/record_values.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

using namespace storage_detail;

auto logger() { return get_logger("services.storage.budgets"); }

// A column value of a budget: what save_budget and update_budget write.
struct ColumnValue {
  // The name is joined into the SQL text as it stands, so it must come from the writable() table
  // or a literal, never from a caller. Only the value is bound.
  std::string column;
  Json value;
};

std::string utf8_json(const Json& value) { return dump_json(value, -1, JsonForm{.ensure_ascii = false}); }

// Null, false, zero, empty text and an empty array or object all count. column_of uses it so that
// a banking value of any of these kinds is stored as an empty object.
bool is_falsy(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_structured() && v.empty());
}

// The keys whose values column_of passes through number_value before they are written. A new
// numeric column needs its key here as well as in writable().
const char* const kAmountKeys[] = {"subtotal", "iva_total", "irpf_rate", "irpf_total", "total_amount"};

bool is_amount(const std::string& key) {
  for (const char* k : kAmountKeys) {
    if (key == k) return true;
  }
  return false;
}

// The twenty writable columns in their fixed order, each with its key and its value when
// the key is absent (null: the column is left out when absent).
struct Writable {
  // The key is the name in the budget's dictionary and the column the name in the table. They
  // differ only for items and banking, which are stored as JSON text.
  const char* key;
  const char* column;
  // Null marks a key a save cannot do without, except valid_until, which may be absent and is then
  // written as null.
  Json absent;
};

const std::vector<Writable>& writable() {
  // Built on the first call and shared afterwards. Its order is the order of the columns and binds
  // in the statements made from it.
  static const std::vector<Writable> w = {
      {"budget_number", "budget_number", nullptr},
      {"series", "series", ""},
      {"issue_date", "issue_date", nullptr},
      {"valid_until", "valid_until", nullptr},
      {"customer_nif", "customer_nif", ""},
      {"customer_name", "customer_name", ""},
      {"customer_address", "customer_address", ""},
      {"customer_email", "customer_email", ""},
      {"items", "items_json", Json::array()},
      {"banking", "banking_json", Json::object()},
      {"subtotal", "subtotal", 0.0},
      {"iva_total", "iva_total", 0.0},
      {"irpf_rate", "irpf_rate", 0.0},
      {"irpf_total", "irpf_total", 0.0},
      {"total_amount", "total_amount", 0.0},
      {"payment_method", "payment_method", "01"},
      {"payment_terms", "payment_terms", ""},
      {"notes", "notes", ""},
      {"status", "status", "draft"},
      {"pdf_path", "pdf_path", ""},
  };
  return w;
}

// Turns a dictionary value into what its column holds. Defaults pass through here too, so a budget
// without items is stored with the text "[]", just as one with an empty list.
Json column_of(const Writable& w, const Json& value) {
  const std::string key = w.key;
  if (key == "items") return utf8_json(value);
  if (key == "banking") return utf8_json(is_falsy(value) ? Json::object() : value);
  if (is_amount(key)) return number_value(value, key);
  return value;
}

// The values a save (every column, defaults for absent keys) or an update (only the keys
// given, status excepted) writes; converted before any connection opens.
std::vector<ColumnValue> budget_values(const Json& data, bool for_update) {
  if (!data.is_object()) throw InvalidValueError("A budget must be a record");
  std::vector<ColumnValue> out;
  for (const Writable& w : writable()) {
    // Presence is what counts, not the value: a key given as null is not replaced by its default.
    // A null customer_name stays null, while an absent one becomes empty text.
    const bool present = data.contains(w.key);
    if (for_update) {
      // An absent key leaves its column as the row has it. Status is skipped even when given,
      // because it moves only through the status, sending and invoice-linking methods.
      if (!present || std::string(w.key) == "status") continue;
      out.push_back({w.column, column_of(w, data.at(w.key))});
      continue;
    }
    // In effect budget_number and issue_date are required, as the other keys have a default or,
    // for valid_until, may be null.
    if (!present && w.absent.is_null() && std::string(w.key) != "valid_until") {
      throw InvalidValueError(std::string("Missing required field: ") + w.key);
    }
    out.push_back({w.column, present ? column_of(w, data.at(w.key)) : column_of(w, w.absent)});
  }
  return out;
}

// Keeps the values whose column the live table has.
std::vector<ColumnValue> on_live_table(SQLite::Database& db, std::vector<ColumnValue> values) {
  // The columns are read on the connection that will write, so the statement names only what this
  // table has. A value whose column is missing is dropped without an error.
  const std::vector<std::string> live = live_columns(db, "budgets");
  std::erase_if(values,
                [&](const ColumnValue& v) { return std::find(live.begin(), live.end(), v.column) == live.end(); });
  return values;
}

Json decoded(const SQLite::Column& column, const char* empty_text) {
  std::string text = column_text(column);
  if (text.empty()) text = empty_text;
  // With exceptions turned off, text that is not JSON gives a discarded value, and the caller gets
  // the empty form in its place. Valid JSON of another kind is returned as it is: the text "null"
  // gives null, not an empty list.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return Json::parse(empty_text);
  return value;
}

// Series "A" and number "0000012" give "A-0000012"; without a series the number stands alone.
std::string label_of(const std::string& series, const std::string& number) {
  return series.empty() ? number : series + "-" + number;
}

}  // namespace

std::int64_t BudgetStore::save_budget(const Budget& budget) const try {
  // A missing field throws here, before the transaction starts, so a refused budget never holds up
  // other writers.
  const std::vector<ColumnValue> all = budget_values(budget.to_dict(), false);
  return db_.in_transaction([&](SQLite::Database& db) {
    const std::vector<ColumnValue> values = on_live_table(db, all);
    // Names and marks grow in step, one mark for each name: two values give "a, b" and "?, ?". The
    // bind loop below walks the same list, so the positions match.
    std::string names, marks;
    for (const ColumnValue& v : values) {
      names += (names.empty() ? "" : ", ") + v.column;
      marks += marks.empty() ? "?" : ", ?";
    }
    SQLite::Statement q(db, "INSERT INTO budgets (" + names + ") VALUES (" + marks + ")");
    int i = 1;
    for (const ColumnValue& v : values) bind_value(q, i++, v.value);
    q.exec();
    return db.getLastInsertRowid();
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

// Rewrites the given columns of one row on an open connection; false when no row has the id.
bool update_on(SQLite::Database& db, std::int64_t budget_id, const std::vector<ColumnValue>& given) {
  const std::vector<ColumnValue> values = on_live_table(db, given);
  // An UPDATE with nothing to set is not valid SQL. When no given column is left, the answer is
  // only whether the row exists, so false keeps its meaning.
  if (values.empty()) {
    SQLite::Statement q(db, "SELECT 1 FROM budgets WHERE id = ?");
    q.bind(1, budget_id);
    return q.executeStep();
  }
  std::string sets;
  for (const ColumnValue& v : values) sets += (sets.empty() ? "" : ", ") + v.column + " = ?";
  SQLite::Statement q(db, "UPDATE budgets SET " + sets + " WHERE id = ?");
  int i = 1;
  for (const ColumnValue& v : values) bind_value(q, i++, v.value);
  // After the loop i is one past the last value: with two columns they take 1 and 2, and the id
  // takes 3.
  q.bind(i, budget_id);
  // SQLite counts the rows matched, even when the new values equal the old ones, so false means no
  // row has the id.
  return q.exec() > 0;
}

// The content columns of an edit: the budget's stored form without what it has become
// since it was stored (status, PDF, links), which is not the form's to change.
std::vector<ColumnValue> content_values(const Budget& budget) {
  // Erasing a key is enough to protect its column, since budget_values in update mode writes only
  // the keys it finds.
  Json content = budget.to_dict();
  for (const char* kept : {"id", "status", "pdf_path", "signed_pdf_path", "initial_invoice_id", "final_invoice_id"}) {
    content.erase(kept);
  }
  return budget_values(content, true);
}

}  // namespace

// Rewrites the content whatever the budget's status or links. edit_budget is the one that refuses
// a budget already invoiced.
bool BudgetStore::update_budget(std::int64_t budget_id, const Budget& budget) const try {
  const std::vector<ColumnValue> given = content_values(budget);
  return db_.in_transaction([&](SQLite::Database& db) { return update_on(db, budget_id, given); });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

BudgetEditOutcome BudgetStore::edit_budget(std::int64_t budget_id, const Budget& budget) const try {
  const std::vector<ColumnValue> given = content_values(budget);
  // The check and the rewrite share one transaction, so an invoice linked by another connection
  // cannot slip in between them.
  return db_.in_transaction([&](SQLite::Database& db) {
    // Any one of the three statuses or either link is enough to refuse the edit. With a NULL
    // status and no links the expression is NULL, which getInt reads as 0, so that budget can
    // still be edited.
    SQLite::Statement q(db,
                        "SELECT status IN ('initial_sent', 'final_sent', 'converted') OR initial_invoice_id IS NOT "
                        "NULL OR final_invoice_id IS NOT NULL FROM budgets WHERE id = ?");
    q.bind(1, budget_id);
    if (!q.executeStep()) return BudgetEditOutcome::not_found;
    if (q.getColumn(0).getInt() != 0) return BudgetEditOutcome::invoiced;
    q.reset();
    return update_on(db, budget_id, given) ? BudgetEditOutcome::updated : BudgetEditOutcome::not_found;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredBudget> BudgetStore::get_budget(std::int64_t budget_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "SELECT * FROM budgets WHERE id = ?");
  q.bind(1, budget_id);
  if (!q.executeStep()) return std::nullopt;
  Json row = row_by_name(q);
  // SELECT * follows the table's own column order, so the two JSON columns are found by name. An
  // index left at -1 means the table has no such column, and the empty form is used.
  int items = -1, banking = -1;
  for (int i = 0; i < q.getColumnCount(); ++i) {
    if (std::string(q.getColumnName(i)) == "items_json") items = i;
    if (std::string(q.getColumnName(i)) == "banking_json") banking = i;
  }
  // The decoded values go in under the dictionary's keys, items and banking, because
  // Budget::from_dict is given the row under the names to_dict writes, not the two JSON columns'
  // names.
  row["items"] = items < 0 ? Json::array() : decoded(q.getColumn(items), "[]");
  row["banking"] = banking < 0 ? Json::object() : decoded(q.getColumn(banking), "{}");
  // The stored subtotal and total travel beside the budget, read straight from the row, with 0.0
  // as the fallback.
  return StoredBudget{Budget::from_dict(row), coerce_float(row.value("subtotal", Json(nullptr)), 0.0),
                      coerce_float(row.value("total_amount", Json(nullptr)), 0.0)};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<ListedBudget> BudgetStore::list_budgets(const std::optional<std::string>& status) const try {
  // An empty status filters nothing, the same as none. The flag decides both the WHERE text and
  // the bind, which must go together.
  const bool filtered = status && !status->empty();
  auto db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT id, budget_number, series, issue_date, valid_until, customer_name, "
                                      "total_amount, status, initial_invoice_id, final_invoice_id, created_at "
                                      "FROM budgets ") +
                              (filtered ? "WHERE status = ? " : "") + "ORDER BY created_at DESC");
  if (filtered) q.bind(1, *status);
  std::vector<ListedBudget> rows;
  while (q.executeStep()) {
    const Json row = row_by_name(q);
    ListedBudget listed;
    listed.id = q.getColumn(0).getInt64();
    listed.budget_number = model_values::text(row, "budget_number");
    listed.series = model_values::text(row, "series");
    listed.issue_date = model_values::text(row, "issue_date");
    listed.valid_until = model_values::text(row, "valid_until");
    listed.customer_name = model_values::text(row, "customer_name");
    listed.total_amount = coerce_float(row.value("total_amount", Json(nullptr)), 0.0);
    listed.status = model_values::text(row, "status");
    listed.created_at = model_values::text(row, "created_at");
    // Positions 8 and 9, counted from 0, are the two link columns of the SELECT above. A column
    // added before them there must move these numbers too.
    listed.initial_invoice_id = figure_of(q.getColumn(8));
    listed.final_invoice_id = figure_of(q.getColumn(9));
    rows.push_back(std::move(listed));
  }
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<std::string> BudgetStore::get_budget_series() const try {
  auto db = db_.connect();
  // The comparison is not true for NULL, so budgets with a NULL series are left out along with the
  // empty ones.
  SQLite::Statement q(db, "SELECT DISTINCT series FROM budgets WHERE series != '' ORDER BY series DESC");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Only proposes a number and reserves nothing: two calls with no save between them give the same
// answer.
std::string BudgetStore::get_next_budget_number(const std::string& series) const try {
  auto db = db_.connect();
  // The cast makes the comparison numeric and takes the leading digits of the text: "0000012"
  // counts as 12, and a number that starts with a letter counts as 0.
  SQLite::Statement q(db, "SELECT MAX(CAST(budget_number AS INTEGER)) FROM budgets WHERE series = ?");
  q.bind(1, series);
  // MAX without GROUP BY gives one row even for a series with no budgets. Its value is then NULL,
  // which is taken as 0, so the first number is "0000001".
  q.executeStep();
  const long long highest = q.getColumn(0).isNull() ? 0 : q.getColumn(0).getInt64();
  char buf[32];
  // Seven is the least width, not a limit: 12 is followed by "0000013", and 9999999 by "10000000"
  // with its eight digits.
  std::snprintf(buf, sizeof buf, "%07lld", highest + 1);
  return buf;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool BudgetStore::update_budget_status(std::int64_t budget_id, const std::string& status,
                                       const std::optional<std::string>& signed_pdf_path) const try {
  // The status is written as given, with no check of the current one. Setting "sent" or "approved"
  // again moves its time to now; any other status leaves both times alone.
  std::string sets = "status = ?";
  if (status == "sent")
    sets += ", sent_at = CURRENT_TIMESTAMP";
  else if (status == "approved")
    sets += ", approved_at = CURRENT_TIMESTAMP";
  // The mark is added here and bound below under the same condition, so the id is parameter 2
  // without a path and 3 with one.
  if (signed_pdf_path) sets += ", signed_pdf_path = ?";
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE budgets SET " + sets + " WHERE id = ?");
    int i = 1;
    q.bind(i++, status);
    if (signed_pdf_path) q.bind(i++, *signed_pdf_path);
    q.bind(i, budget_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Stores the path and leaves the status as it is; update_budget_status can write both in one
// statement.
bool BudgetStore::set_signed_pdf_path(std::int64_t budget_id, const std::string& signed_pdf_path) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE budgets SET signed_pdf_path = ? WHERE id = ?");
    q.bind(1, signed_pdf_path);
    q.bind(2, budget_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool BudgetStore::set_pdf_path(std::int64_t budget_id, const std::string& pdf_path) const try {
  // Goes through update_on with a single column. It does not pass through content_values, which
  // would strip the path.
  return db_.in_transaction([&](SQLite::Database& db) { return update_on(db, budget_id, {{"pdf_path", pdf_path}}); });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool BudgetStore::record_budget_sent(std::int64_t budget_id) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    // A budget already approved or further on keeps its status when it is sent again, and only
    // sent_at moves. Any other status, "draft" or NULL included, becomes "sent".
    // update_budget_status with "sent" would overwrite the later ones too.
    SQLite::Statement q(db,
                        "UPDATE budgets SET sent_at = CURRENT_TIMESTAMP, status = CASE WHEN status IN "
                        "('approved', 'initial_sent', 'final_sent', 'converted') THEN status ELSE 'sent' END "
                        "WHERE id = ?");
    q.bind(1, budget_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

// Links the invoice in its slot and marks the budget converted once both slots of a deposit
// pair are filled; false when the slot is unknown or no budget has the id. Column names
// come from this table only, never from the caller's text.
bool link_on(SQLite::Database& db, std::int64_t budget_id, std::int64_t invoice_id, const std::string& slot) {
  const char* column = nullptr;
  // The extra condition under which the budget counts as converted. Each half of a deposit pair
  // asks for the other half's link, while "full" asks for nothing.
  const char* complete = nullptr;
  if (slot == "initial") {
    column = "initial_invoice_id";
    complete = " AND final_invoice_id IS NOT NULL";
  } else if (slot == "final") {
    column = "final_invoice_id";
    complete = " AND initial_invoice_id IS NOT NULL";
  } else if (slot == "full") {
    // A full invoice shares the column of the final one; only the condition differs, so it
    // converts the budget at once.
    column = "final_invoice_id";
    complete = "";
  } else {
    return false;
  }
  SQLite::Statement link(db, std::string("UPDATE budgets SET ") + column + " = ? WHERE id = ?");
  link.bind(1, invoice_id);
  link.bind(2, budget_id);
  // No row changed means no such budget, so the answer is false before the status is touched.
  if (link.exec() == 0) return false;
  // Runs after the link is written. For invoice 7 in "initial" with no final one yet, it matches
  // no row and the status stays. When invoice 9 later fills "final", both links are there and the
  // budget becomes "converted". Matching nothing is therefore normal, and the count is not looked
  // at.
  SQLite::Statement mark(db, std::string("UPDATE budgets SET status = 'converted' WHERE id = ?") + complete);
  mark.bind(1, budget_id);
  mark.exec();
  return true;
}

}  // namespace

bool BudgetStore::link_budget_to_invoice(std::int64_t budget_id, std::int64_t invoice_id, const std::string& slot) const
    try {
  // An unknown slot and an unknown budget both answer false, with nothing written.
  return db_.in_transaction([&](SQLite::Database& db) { return link_on(db, budget_id, invoice_id, slot); });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void BudgetStore::record_conversion(const RecordTransaction& tx, std::int64_t budget_id, const std::string& slot,
                                    const std::string& status) try {
  // Works on the connection of the transaction that holds the new record, so the link is part of
  // that same transaction. It must not open or commit one of its own.
  SQLite::Database& db = tx.connection();
  if (!link_on(db, budget_id, tx.record_id(), slot)) {
    // The failure is thrown, not answered as false, so the caller cannot go on unaware that the
    // invoice has no link to its budget.
    throw StoreError(StoreErrorCode::other,
                     "Budget " + std::to_string(budget_id) + " cannot take an invoice in slot '" + slot + "'");
  }
  // Must follow link_on: the caller's status replaces the "converted" that the link may just have
  // set.
  SQLite::Statement q(db, "UPDATE budgets SET status = ? WHERE id = ?");
  q.bind(1, status);
  q.bind(2, budget_id);
  q.exec();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::map<std::int64_t, std::pair<std::string, std::string>> BudgetStore::get_invoice_budget_map() const try {
  std::map<std::int64_t, std::pair<std::string, std::string>> out;
  try {
    // Read beside every list page: on the thread's kept connection.
    auto db = db_.pooled();
    // Each link gives its own entry, keyed by invoice id, so one budget can add two. If two
    // budgets name the same invoice, the row read last stands.
    SQLite::Statement q(db,
                        "SELECT initial_invoice_id, final_invoice_id, budget_number, series FROM budgets "
                        "WHERE initial_invoice_id IS NOT NULL OR final_invoice_id IS NOT NULL");
    while (q.executeStep()) {
      const std::string label = label_of(column_text(q.getColumn(3)), column_text(q.getColumn(2)));
      const bool initial = !q.getColumn(0).isNull();
      const bool final_link = !q.getColumn(1).isNull();
      if (initial) out[q.getColumn(0).getInt64()] = {label, "initial"};
      // The slot is worked out from which links are filled. Initial 7 and final 9 give "initial"
      // for 7 and "final" for 9; a row with only 9 gives "full".
      if (final_link) out[q.getColumn(1).getInt64()] = {label, initial ? "final" : "full"};
    }
  } catch (const std::exception& e) {
    // SQLite's exceptions derive from std::exception, so a failed read ends here and not in the
    // outer handler. The caller gets the links gathered so far, perhaps none, and the page can
    // still be shown.
    logger()->error("Reading the invoice-to-budget links failed: {}", e.what());
  }
  return out;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool BudgetStore::delete_budget(std::int64_t budget_id) const try {
  return delete_by_id(db_, "budgets", budget_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
