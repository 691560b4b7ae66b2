#pragma once
// The stored invoice records read in chain order for a full check of the chains, and the
// look-ups that start-up and numbering make by index seeks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "services/storage/database.h"
#include "services/storage/invoice_table.h"

namespace nubelia {

// One stored record as the chain check reads it; the texts point into the row being read
// and last only for the call that receives them.
struct ChainRow {
  std::int64_t id = 0;
  std::string_view issuer_nif;
  std::optional<std::string_view> hash_value;
  std::optional<std::string_view> previous_hash;
  std::string_view invoice_data;
  std::string_view full_invoice_number;
  std::string_view invoice_type;
  double total_vat = 0;
  double total_amount = 0;
  // The stored copy of the IRPF figure the period reports add up; absent while not yet
  // filled in.
  std::optional<double> irpf_withheld;
  // The issue date, the generation time stamp and its offset as the columns hold them.
  std::optional<std::string_view> issue_date;
  std::optional<std::string_view> generation_timestamp;
  std::optional<std::string_view> timezone_offset;
  // The record's AEAT registration texts: the one for submission and the signed local one.
  std::optional<std::string_view> xml_content;
  std::optional<std::string_view> signed_xml;
  // Stored in preproduction: the record belongs to the issuer's test chain.
  bool test_chain = false;
  // Stored in local mode: it holds the signed local record beside the submission one.
  bool local_record = false;
  // The AEAT texts were read (absent texts are then missing from the record).
  bool aeat_texts_read = false;
};

// Preproduction records went to AEAT's test service: they chain among themselves, beside the
// issuer's real chain (its local and production records), so that AEAT's production service
// never receives a link to a record only the test service holds, and the issuer's first
// production record is the first of its chain there.
inline bool in_test_chain(std::string_view environment) { return environment == "preproduction"; }

// Follows the links of one issuer's records given in chain order: each record links to the
// tail of its own chain, the first of a chain to nothing. A record stored before the two
// chains were kept apart links to the issuer's previous record whichever its chain, and
// that link holds too. With `open_start` (a check from a record on), the first record of
// each chain may link to one before the checked ones.
class IssuerChainLinks {
 public:
  explicit IssuerChainLinks(bool open_start = false) : open_start_(open_start) {}
  // Whether the record links where it must; it becomes the tail of its chain either way.
  bool take(bool test_chain, std::optional<std::string_view> previous_hash, std::string_view hash_value);
  // Goes on after a record checked before: the next record of that chain links to `hash`.
  void start_after(bool test_chain, std::string_view hash) {
    tails_[test_chain ? 1 : 0].emplace(hash);
    last_.emplace(hash);
  }

 private:
  bool open_start_;
  std::optional<std::string> tails_[2];  // real chain, test chain
  std::optional<std::string> last_;      // the issuer's previous record, either chain
};

// Every record of the issuer (every record for an empty NIF), in chain order (the row id),
// in one read; without `with_aeat_records` the AEAT registration texts are not read (both
// absent). With `first_id`, only the records from that row id on. Throws StoreError when
// the file cannot be read.
void for_each_chain_row(const Database& database, const std::string& issuer_nif,
                        const std::function<void(const ChainRow&)>& visit, bool with_aeat_records = true,
                        std::optional<std::int64_t> first_id = std::nullopt);
// The same on the caller's own connection (a file read as one nothing changes, such as an
// archive, which no Database may open: its start-up sequence would write), with row ids
// from `first_id` to `last_id` when given. A file without the IRPF copy reads it as absent.
void for_each_chain_row(SQLite::Database& db, const std::string& issuer_nif,
                        const std::function<void(const ChainRow&)>& visit, bool with_aeat_records,
                        std::optional<std::int64_t> first_id, std::optional<std::int64_t> last_id);

// Readers of the same records over ranges of row ids, each on a connection of its own, so
// that several threads read one check's rows at once: all their read transactions see the
// same commit, and each range's rows come in chain order. One thread at a time per reader.
class ChainRowReaders {
 public:
  // `count` readers of the issuer's records (every record's for an empty NIF). Their read
  // transactions start while this opener holds the file's write lock, so that no commit
  // lands between them; absent when that lock cannot be had (the file is read-only, or
  // another writer keeps it past the busy wait). Throws StoreError when the file cannot be
  // read.
  static std::optional<ChainRowReaders> open(const Database& database, const std::string& issuer_nif,
                                             std::size_t count);
  ChainRowReaders(ChainRowReaders&&) noexcept;
  ChainRowReaders& operator=(ChainRowReaders&&) noexcept;
  ~ChainRowReaders();

  std::size_t count() const;
  // The lowest and highest row id among the records read; absent when there are none.
  std::optional<std::pair<std::int64_t, std::int64_t>> ids() const;
  // Every record with a row id from `first` to `last`, in chain order, on reader `reader`.
  void for_each_row(std::size_t reader, std::int64_t first, std::int64_t last,
                    const std::function<void(const ChainRow&)>& visit);

 private:
  struct State;
  explicit ChainRowReaders(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace storage_detail {

// Whether any record of local mode still waits to be marked "Local": two index seeks, so a
// start-up costs the same whatever the number of records.
inline constexpr auto kLocalRowsToMarkQuery = invoice_sql(
    "SELECT EXISTS (SELECT 1 FROM invoices WHERE {environment} = 'local_compliance' AND {aeat_status} = 'pending') "
    "OR EXISTS (SELECT 1 FROM invoices WHERE {environment} = 'local_compliance' AND {aeat_status} IS NULL)");

// The number of a series with the highest numeric value: a seek on the series' index of
// numeric values, not a sort of the series.
inline constexpr auto kSeriesHighestNumberQuery = invoice_sql(
    "SELECT {invoice_number} FROM invoices WHERE {invoice_series} = ? "
    "ORDER BY CAST({invoice_number} AS INTEGER) DESC LIMIT 1");

// Whether the issuer already holds a number in a series among its test or its real
// records: one seek on the issuer's numbers, however many invoices it holds (it runs under
// the issuing lock).
inline constexpr auto kIssuerHoldsNumberQuery = invoice_sql(
    "SELECT 1 FROM invoices WHERE {issuer_nif} = ? AND {invoice_series} = ? AND {invoice_number} = ? "
    "AND (+{environment} = 'preproduction') = ? LIMIT 1");

// The issuer's record of a series with the highest numeric value among its test or its
// real records: a seek on the issuer's numeric values. The same for the records that name
// no issuer (NULL; those of an empty NIF take the first form). Of two records of one value
// ("7", "07") the later decides, as the seek meets it first; so it does on another road,
// where the index is not built yet.
inline constexpr auto kIssuerSeriesHighestQuery = invoice_sql(
    "SELECT {invoice_number}, CAST({invoice_number} AS INTEGER), {full_invoice_number}, {issue_date} FROM invoices "
    "WHERE {issuer_nif} = ? AND {invoice_series} = ? AND ({environment} = 'preproduction') = ? "
    "ORDER BY CAST({invoice_number} AS INTEGER) DESC, {id} DESC LIMIT 1");
inline constexpr auto kUnownedSeriesHighestQuery = invoice_sql(
    "SELECT {invoice_number}, CAST({invoice_number} AS INTEGER), {full_invoice_number}, {issue_date} FROM invoices "
    "WHERE {issuer_nif} IS NULL AND {invoice_series} = ? AND ({environment} = 'preproduction') = ? "
    "ORDER BY CAST({invoice_number} AS INTEGER) DESC, {id} DESC LIMIT 1");

}  // namespace storage_detail
}  // namespace nubelia
