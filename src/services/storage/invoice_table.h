#pragma once
// The invoices table, declared once: every statement of the store that creates, upgrades,
// writes or lists it takes its columns from here.
#include "services/storage/table_declaration.h"

namespace nubelia::storage_detail {

// In the table's order. Version 1 is the first layout; a new file is created with the
// columns up to version 2 and gets the later ones by their upgrade.
inline constexpr TableColumn kInvoiceColumns[] = {
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", 1},
    {"invoice_series", "TEXT", 1},
    {"invoice_number", "TEXT", 1},
    {"full_invoice_number", "TEXT", 1},
    {"issue_date", "DATE", 1},
    {"due_date", "DATE", 1},
    {"invoice_type", "TEXT", 1},
    {"record_type", "TEXT", 1},
    {"issuer_nif", "TEXT", 1},
    {"issuer_name", "TEXT", 1},
    {"recipient_nif", "TEXT", 1},
    {"recipient_name", "TEXT", 1},
    {"subtotal", "DECIMAL(10,2)", 1},
    {"total_vat", "DECIMAL(10,2)", 1},
    {"total_amount", "DECIMAL(10,2)", 1},
    {"hash_value", "TEXT UNIQUE", 1},
    {"previous_hash", "TEXT", 1},
    {"generation_timestamp", "DATETIME", 1},
    {"timezone_offset", "TEXT", 1},
    {"invoice_data", "TEXT", 1},
    {"xml_content", "TEXT", 1},
    {"docx_path", "TEXT", 1},
    {"pdf_path", "TEXT", 1},
    {"aeat_status", "TEXT DEFAULT 'pending'", 2},
    {"aeat_csv", "TEXT", 2},
    {"aeat_response", "TEXT", 2},
    {"aeat_submitted_at", "DATETIME", 2},
    {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP", 1},
    {"environment", "TEXT NOT NULL DEFAULT 'local_compliance'", 3},
    {"signed_xml", "TEXT", 3},
    {"irpf_withheld", "REAL", 9},
    {"aeat_attempt_hash", "TEXT", 10},
};

inline constexpr TableIndex kInvoiceIndexes[] = {
    {"idx_hash_chain", "(hash_value, previous_hash)", 1},
    {"idx_invoice_number", "(invoice_series, invoice_number)", 1},
    {"idx_issuer", "(issuer_nif)", 1},
    {"idx_invoice_environment", "(environment)", 3},
    {"idx_invoice_environment_status", "(environment, aeat_status)", 4},
    {"idx_invoice_series_number_value", "(invoice_series, CAST(invoice_number AS INTEGER))", 4},
    {"idx_invoice_issue_day", "(substr(issue_date, 1, 10))", 5},
    {"idx_invoice_issuer_day", "(issuer_nif, substr(issue_date, 1, 10))", 5},
    {"idx_invoice_series_number", "(issuer_nif, invoice_series, invoice_number)", 6},
    {"idx_invoice_generated", "(generation_timestamp)", 7},
    {"idx_invoice_environment_generated", "(environment, generation_timestamp)", 7},
    {"idx_invoice_issuer_generated", "(issuer_nif, generation_timestamp)", 7},
    {"idx_invoice_ledger_day",
     "((CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END), generation_timestamp)", 8},
    // Over the rows whose copy is not 0: the day, then the row id (the order the figures add
    // up in), the columns the period condition reads, and the copy.
    {"idx_invoice_irpf_day",
     "(substr(issue_date, 1, 10), id, issue_date, invoice_type, irpf_withheld) WHERE irpf_withheld IS NOT 0", 9},
    {"idx_invoice_aeat_status", "(aeat_status)", 9},
    {"idx_invoice_issuer_series_value",
     "(issuer_nif, invoice_series, (environment = 'preproduction'), CAST(invoice_number AS INTEGER))", 11},
    // Over the rows the ledger lists (those with a stored document), in its order: the
    // document is tested once, when the row is written, never by a page or the sums.
    {"idx_invoice_ledger_rows",
     "((CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END), generation_timestamp) WHERE "
     "invoice_data <> ''",
     12},
};

inline constexpr TableUpgrade kInvoiceUpgrades[] = {
    {2, "AEAT's answer is kept with its record: the status, the CSV code, the reply and when it was sent",
     StepGuard::operational},
    {3, "a record keeps the mode it was issued in and, in local mode, its signed XML", StepGuard::any},
    {4, "start-up seeks the records still to mark \"Local\", and issuing a series' highest number"},
    {5, "period reads select and order by the day of issue (the reports' date ranges)"},
    {6, "the duplicate-number check of every issue is one seek, however many invoices the issuer holds"},
    {7, "the register list reads its page in its order (newest generated first), whole or by mode or issuer"},
    {8, "the payment ledger reads its date range (the issue date its entries show) in the list's order"},
    {9,
     "the dashboard reads a period's IRPF withheld and the records waiting for AEAT off indexes, decoding no "
     "stored invoice",
     StepGuard::any},
    {10,
     "a record notes the fingerprint it was last posted to AEAT with, before it is posted: AEAT's answer that it "
     "holds the record already is this record's acceptance only after such a posting",
     StepGuard::any},
    {11, "each issuer numbers a series apart, its test records apart from its real ones: a draw is one seek"},
    {12,
     "the payment ledger passes over the entries before its page and sums its entries without opening a stored "
     "invoice"},
    {13, "the list reaches a page near its oldest end from that end, placed by the number of rows the table keeps"},
};

inline constexpr TableDeclaration kInvoicesTable{"invoices", 2, kInvoiceColumns, kInvoiceIndexes, kInvoiceUpgrades};
static_assert(is_consistent(kInvoicesTable));

// The number of the table's rows, kept by its own triggers in the transaction of every
// insert and delete (whoever writes), so that the list can place a page counted from its
// oldest end without counting. Brought by version 13, which fills it from the rows; a file
// that lacks the table or either trigger, or holds a trigger of that name with other text,
// gets them anew and is counted again. Written as the engine keeps them in the schema.
inline constexpr const char* kInvoiceRowCountTable = "CREATE TABLE invoice_row_count (total INTEGER NOT NULL)";
struct KeptCountTrigger {
  const char* name;
  const char* sql;
};
inline constexpr KeptCountTrigger kInvoiceRowCountTriggers[] = {
    {"invoice_row_added",
     "CREATE TRIGGER invoice_row_added AFTER INSERT ON invoices BEGIN UPDATE invoice_row_count SET total = total + "
     "1; END"},
    {"invoice_row_removed",
     "CREATE TRIGGER invoice_row_removed AFTER DELETE ON invoices BEGIN UPDATE invoice_row_count SET total = total "
     "- 1; END"},
};
inline constexpr int kInvoiceRowCountVersion = 13;

// A column of the invoices table by name; a name the table does not declare fails the build.
consteval const char* invoice_column(std::string_view name) { return column_of(kInvoicesTable, name); }
template <std::size_t N>
consteval std::array<const char*, N> invoice_columns(const char* const (&names)[N]) {
  return columns_of(kInvoicesTable, names);
}

// A statement over the invoices table with its columns in braces, checked when it is built
// (see checked_sql): "SELECT {id} FROM invoices WHERE {hash_value} = ?".
template <std::size_t N>
consteval CheckedSql<N> invoice_sql(const char (&statement)[N]) {
  return checked_sql(kInvoicesTable, statement);
}
// The braces go, a quoted literal is kept as written (a column's name in it included) and
// an alias's prefix stays before the checked name.
static_assert(std::string_view(invoice_sql("SELECT {id}, x FROM invoices WHERE {aeat_status} = 'id'").c_str()) ==
              "SELECT id, x FROM invoices WHERE aeat_status = 'id'");
static_assert(std::string_view(invoice_sql("SELECT r.{id} FROM invoices r WHERE json_extract(r.{invoice_data}, "
                                           "'$.issuer_nif') = 'it''s {x}'")
                                   .c_str()) ==
              "SELECT r.id FROM invoices r WHERE json_extract(r.invoice_data, '$.issuer_nif') = 'it''s {x}'");

// "UPDATE invoices SET a = ?, b = ?" of declared columns named here; the WHERE follows.
template <std::size_t N>
std::string invoice_update_sql(const std::array<const char*, N>& columns) {
  return update_sql(kInvoicesTable, columns);
}

// The select lists of the store's row readers, in the order each reader takes them.
// chain_record (storage_records.h) reads the leading kChainRecordLeading; the submission
// chain's rows add the AEAT record's XML after them.
inline constexpr auto kChainRecordColumns =
    invoice_columns({"id", "invoice_data", "hash_value", "previous_hash", "generation_timestamp", "timezone_offset",
                     "full_invoice_number", "issue_date", "xml_content"});
inline constexpr std::size_t kChainRecordLeading = 8;
// read_status_records (storage_records.h).
inline constexpr auto kStatusRecordColumns =
    invoice_columns({"id", "invoice_data", "hash_value", "aeat_status", "aeat_csv"});
// A chain's tail as read_chain_tail (chain_rows.h) reads it.
inline constexpr auto kChainTailColumns =
    invoice_columns({"hash_value", "invoice_data", "full_invoice_number", "issue_date"});
// A series' record as the numbering reads it: its fingerprint, full number and date.
inline constexpr auto kSeriesRecordColumns = invoice_columns({"hash_value", "full_invoice_number", "issue_date"});

}  // namespace nubelia::storage_detail
