// The archives' invoices, read as files nothing changes: no reader writes to an archive, not
// even a log beside it.
#include "services/storage/invoice_archives.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_records.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using storage_detail::invoice_sql;

auto logger() { return get_logger("services.invoice_archives"); }

SQLite::Database open_archive(const fs::path& path) { return open_archive_file(path); }

// The distinct non-empty texts of an indexed column, each found by a seek past the one
// before (the table's rows are not read).
std::vector<std::string> distinct_texts(SQLite::Database& db, const std::string& table, const std::string& column) {
  // Each pass asks for the smallest text above the last one found, starting from the empty string,
  // so empty and NULL values never come out and the result is in ascending order. Texts "", "A",
  // "A", "B" give "A", then "B", then NULL, which ends the loop. Table and column go into the SQL
  // as they are, so they must be fixed names.
  std::vector<std::string> out;
  // A file without the table answers an empty list instead of failing when the statement is
  // prepared.
  if (!db.tableExists(table)) return out;
  SQLite::Statement q(db, "SELECT MIN(" + column + ") FROM " + table + " WHERE " + column + " > ?");
  std::string last;
  for (;;) {
    // SQLite refuses a new binding on a statement that has been stepped and not reset.
    q.reset();
    q.bind(1, last);
    // MIN over no rows still yields one row, holding NULL; that is the normal end.
    if (!q.executeStep() || q.getColumn(0).isNull()) break;
    last = q.getColumn(0).getString();
    out.push_back(last);
  }
  return out;
}

// A row's key across files: its id and fingerprint, which a split carries unchanged.
constexpr auto kRowKey = invoice_sql("CAST({id} AS TEXT) || ' ' || COALESCE({hash_value}, '')");
// Without COALESCE a row with no type would compare as NULL and be dropped as if it were a seed.
constexpr auto kNotSeed = invoice_sql("COALESCE({invoice_type}, '') NOT LIKE 'SEED%'");

// The keys of the rows other than seeds with an id up to `max_id`, as a JSON list.
std::string row_keys_up_to(SQLite::Database& db, std::int64_t max_id) {
  // A row with id 12 and fingerprint "AB" becomes "12 AB". Passing the keys as one JSON text needs
  // a single parameter however many rows there are; no rows give "[]", which excludes nothing.
  SQLite::Statement q(db, "SELECT " + std::string(kRowKey) + " FROM invoices WHERE " + std::string(kNotSeed) +
                              invoice_sql(" AND {id} <= ?"));
  q.bind(1, max_id);
  Json keys = Json::array();
  while (q.executeStep()) keys.push_back(q.getColumn(0).getString());
  return keys.dump();
}

// The archive's listed rows: no seeds, none the next newer file holds whole (its keys bound
// first), of the issuer and the environment when given (bound in that order).
std::string listed_where(bool by_environment, bool by_issuer) {
  // The placeholders run keys, issuer, environment, the reverse of the two flags' order here; the
  // binding in rows() must follow the SQL. The key is coalesced because a NULL on either side of
  // NOT IN would make the test NULL and lose the row.
  std::string where =
      " WHERE " + std::string(kNotSeed) + " AND " + std::string(kRowKey) + " NOT IN (SELECT value FROM json_each(?))";
  if (by_issuer) where += invoice_sql(" AND {issuer_nif} = ?");
  if (by_environment) where += invoice_sql(" AND {environment} = ?");
  return where;
}

}  // namespace

SQLite::Database open_archive_file(const fs::path& path) {
  return open_database(immutable_file_uri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
}

// Answers the seeds in id order. IS NOT 1 also keeps a seed whose document lacks
// holds_series_number, where != 1 would give NULL and drop it. json_valid is there because
// json_extract raises an error on malformed JSON.
std::vector<SplitChainSeed> split_chain_seeds(SQLite::Database& db) {
  // A split writes its seeds with the status "imported" (an index seek on it) and a seed's
  // document naming the split.
  SQLite::Statement q(db, invoice_sql("SELECT {id}, COALESCE({issuer_nif}, ''), {hash_value} FROM invoices "
                                      "WHERE {aeat_status} = 'imported' AND {invoice_type} = 'SEED' "
                                      "AND {hash_value} IS NOT NULL AND {hash_value} != '' "
                                      "AND json_valid({invoice_data}) "
                                      "AND json_extract({invoice_data}, '$.imported_from') = 'database_split' "
                                      "AND json_extract({invoice_data}, '$.holds_series_number') IS NOT 1 "
                                      "ORDER BY {id}"));
  std::vector<SplitChainSeed> out;
  while (q.executeStep())
    out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()});
  return out;
}

// Both must match: the same id with another fingerprint is another record, and a NULL fingerprint
// matches nothing.
bool holds_record(SQLite::Database& db, std::int64_t id, const std::string& hash_value) {
  SQLite::Statement q(db, invoice_sql("SELECT 1 FROM invoices WHERE {id} = ? AND {hash_value} = ?"));
  q.bind(1, id);
  q.bind(2, hash_value);
  return q.executeStep();
}

// Issuers that appear only on seed rows are included, since the row's type is not looked at.
std::vector<std::string> record_issuers(SQLite::Database& db) {
  return distinct_texts(db, "invoices", storage_detail::invoice_column("issuer_nif"));
}

std::vector<std::string> event_chain_issuers(SQLite::Database& db) {
  return distinct_texts(db, "eventos", "issuer_nif");
}

// The length test stops prefix and suffix from sharing characters in a short name. Refusing both
// separators keeps a name joined to the folder an entry of that folder.
bool is_archive_name(std::string_view name) {
  return name.size() >= kArchivePrefix.size() + kArchiveSuffix.size() && name.starts_with(kArchivePrefix) &&
         name.ends_with(kArchiveSuffix) && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// A folder that is missing or cannot be read gives an empty list, and an error midway ends the
// list with the names found so far; nothing is thrown.
std::vector<std::string> archive_names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (is_archive_name(name) && it->is_regular_file(kind)) out.push_back(name);
  }
  // Directory order is unspecified, while rows() takes the last name as the newest archive.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ArchivedInvoiceId::text() const { return archive + ":" + std::to_string(id); }

// Reads back what text() writes. The split is at the last colon, as an archive's name may hold one
// itself. At most 18 digits are taken, so the largest id, 999999999999999999, fits in 64 bits and
// from_chars cannot overflow; signs and spaces are refused.
std::optional<ArchivedInvoiceId> ArchivedInvoiceId::parse(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string archive = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  if (!is_archive_name(archive) || digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t id = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return ArchivedInvoiceId{archive, id};
}

InvoiceArchives::InvoiceArchives(fs::path folder, std::shared_ptr<const Database> live)
    : folder_(std::move(folder)), live_(std::move(live)) {}

std::optional<fs::path> InvoiceArchives::archive_path(const std::string& name) const {
  if (!is_archive_name(name)) return std::nullopt;
  const fs::path path = folder_ / name;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused even when it leads to a
  // regular file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
  return path;
}

bool InvoiceArchives::any() const { return !archive_names(folder_.string()).empty(); }

std::optional<StoredInvoiceView> InvoiceArchives::invoice(const ArchivedInvoiceId& id) const {
  const auto path = archive_path(id.archive);
  if (!path) return std::nullopt;
  SQLite::Database db = open_archive(*path);
  // Finds a row only when the id exists and is not a seed; both other cases answer nullopt.
  SQLite::Statement seed(db, invoice_sql("SELECT 1 FROM invoices WHERE {id} = ? AND ") + std::string(kNotSeed));
  seed.bind(1, id.id);
  if (!seed.executeStep()) return std::nullopt;
  return storage_detail::read_invoice_view(db, id.id);
}

// An archive that cannot be read throws here, unlike in rows(), so false means that each listed
// archive was searched.
bool InvoiceArchives::holds_rectification_of(const std::string& issuer_nif, const std::string& series,
                                             const std::string& number) const {
  for (const std::string& name : archive_names(folder_.string())) {
    SQLite::Database db = open_archive(folder_ / name);
    if (storage_detail::find_rectifying_invoice(db, issuer_nif, series, number)) return true;
  }
  return false;
}

// Offset and limit run over the archives as one list, newest file first. With offset 25, limit 10
// and archives listing 20 and 30 rows, the first only lowers the offset to 5, and the second skips
// 5 and gives 10.
std::vector<ArchivedListRow> InvoiceArchives::rows(const std::optional<std::string>& environment,
                                                   const std::string& issuer_nif, std::int64_t offset,
                                                   std::int64_t limit) const {
  std::vector<ArchivedListRow> out;
  std::vector<std::string> names = archive_names(folder_.string());
  std::reverse(names.begin(), names.end());
  const bool by_environment = environment && !environment->empty();
  const bool by_issuer = !issuer_nif.empty();
  const std::string where = listed_where(by_environment, by_issuer);
  // The file read before this archive: the one a split made from it.
  std::optional<SQLite::Database> newer;
  for (const std::string& name : names) {
    // Also keeps a negative limit from reaching SQLite, which would read it as no limit.
    if (limit <= 0) break;
    try {
      SQLite::Database db = open_archive(folder_ / name);
      // MAX over an empty table is NULL, taken as 0. The bound spares collecting newer keys that
      // this archive cannot hold.
      const SQLite::Column top = db.execAndGet(invoice_sql("SELECT MAX({id}) FROM invoices"));
      const std::int64_t max_id = top.isNull() ? 0 : top.getInt64();
      std::string carried;
      if (newer) {
        carried = row_keys_up_to(*newer, max_id);
      } else {
        auto live = live_->connect();
        carried = row_keys_up_to(live, max_id);
      }
      // Shared by the count and the page query so both see the same rows; answers the next free
      // parameter index, used for LIMIT and OFFSET.
      const auto bind = [&](SQLite::Statement& q) {
        int i = 1;
        q.bind(i++, carried);
        if (by_issuer) q.bind(i++, issuer_nif);
        if (by_environment) q.bind(i++, *environment);
        return i;
      };
      SQLite::Statement count(db, "SELECT COUNT(*) FROM invoices" + where);
      bind(count);
      count.executeStep();
      const std::int64_t listed = count.getColumn(0).getInt64();
      if (offset >= listed) {
        offset -= listed;
      } else {
        // The id breaks ties between equal time stamps, so that consecutive pages neither repeat
        // nor skip a row.
        SQLite::Statement q(
            db,
            storage_detail::select_columns(storage_detail::kInvoiceRowColumns, storage_detail::kInvoiceListColumns) +
                where + invoice_sql(" ORDER BY {generation_timestamp} DESC, {id} DESC LIMIT ? OFFSET ?"));
        int i = bind(q);
        q.bind(i++, limit);
        q.bind(i++, offset);
        std::string data;
        while (q.executeStep()) {
          // Counted before the empty-document test, because a skipped row has used its place in
          // the page too; the page may come out shorter.
          --limit;
          StoredInvoiceRow row = storage_detail::read_invoice_columns(q, data);
          if (data.empty()) continue;
          row.set_document(storage_detail::decode_row_document(data));
          out.push_back({name, std::move(row)});
        }
        // The offset is used up, so the next older archive is read from its first row.
        offset = 0;
      }
      // Keeps this archive open for comparison with the next older one and closes the file kept
      // before it.
      newer.emplace(std::move(db));
    } catch (const std::exception& e) {
      logger()->warn("The archive {} could not be listed ({}); passed over", name, e.what());
      // The next older archive is then compared with the live store.
      newer.reset();
    }
  }
  return out;
}

}  // namespace nubelia
