// The screens a user opens, through the page dispatcher, on stores of 100,000 and
// 1,000,000 chained invoices of one issuer (issue dates over ten years, 500 clients, every
// tenth invoice with IRPF), each call beside its anchor in the same run: a bare SQLite
// query of the same rows on one connection kept open, each row decoded and the answer
// made into JSON text (for a list, the one page of rows it shows).
//
// Project and anchor run in turns (bench_interleaved.h: NUBELIA_BENCH_ROUNDS rounds, 5
// unless given) and their medians are compared; each benchmark also reports the answer's
// size in bytes and the peak memory of the project's call: peak_mb, the process's peak
// resident set (reset before each call, after the allocator hands back what it keeps; it
// includes what the process holds anyway), and call_mb, that peak above the resident set
// the call began with.
//
// The stores are made once with the fast store builder (bench_chain_store.h) into the
// cache folder (NUBELIA_BENCH_CACHE, else nubelia_bench_cache in the temporary folder);
// a million records take minutes. NUBELIA_SCREENS_SIZES lists the sizes (default
// "100000"), NUBELIA_SCREENS_SKIP names calls to leave out (comma-separated). Opening a
// store prints how long it took (a file of an older layout is brought up to date then);
// NUBELIA_SCREENS_PLANS set prints the query plans of the screens' statements on it.
// NUBELIA_SCREENS_AEAT set gives each record its AEAT registration texts as issuing stores
// them (rows of some 9 KB, most of it in overflow pages; a store of its own in the cache).
//
// The start-up chain check is the one at start (the records since the last sound check)
// after a whole check has kept the tail; its anchor is the whole check of the same store.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "api/app_api.h"
#include "bench_chain_store.h"
#include "bench_interleaved.h"
#include "bench_local_mode.h"
#include "config/data_folders.h"
#include "services/bookkeeping/payment_service.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/payment_store.h"
#include "services/storage/statistics_store.h"
#include "services/verifactu/chain_check_at_start.h"
#include "utils/json.h"

namespace fs = std::filesystem;
using nubelia::Json;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return 0;
}

bool skipped(const std::string& name) {
  const auto skip = split_list(env_or("NUBELIA_SCREENS_SKIP", ""));
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

// The memory the allocator keeps from earlier runs is handed back and the peak resident set
// reset (Linux: clear_refs 5), so the next peak reading is this call's; the resident set
// right after is the call's base.
double reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mb("VmRSS:");
}

double peak_mb() { return status_mb("VmHWM:"); }

// The year the period screens show.
constexpr const char* kYearFrom = "2017-01-01";
constexpr const char* kYearTo = "2017-12-31";
void print_plans(const std::string& path);

// A local-compliance data folder holding a copy of the cached store of `records`, and the
// bridge object on it.
class Rig {
 public:
  explicit Rig(int records) : folder_("screens_" + std::to_string(records)) {
    const nubelia::DataFolders folders = nubelia::DataFolders::resolve();
    const fs::path data = folders.data();
    reports_ = folders.data("reports");
    const std::string cached = nubelia::bench::cached_chain_store(records, !env_or("NUBELIA_SCREENS_AEAT", "").empty(),
                                                                  nubelia::bench::StoreShape::ten_years);
    fs::copy_file(cached, data / "invoices.db", fs::copy_options::overwrite_existing);
    db_path_ = (data / "invoices.db").string();
    // The first opening brings the file up to date (an index the file lacks is built then).
    const auto opening = std::chrono::steady_clock::now();
    api_ = std::make_unique<nubelia::api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), folders);
    std::fprintf(stderr, "store of %d records opened in %.1f s\n", records,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count());
    print_plans(db_path_);
    anchor_db_ = std::make_unique<SQLite::Database>(db_path_, SQLite::OPEN_READONLY);
  }
  ~Rig() {
    anchor_db_.reset();
    api_->shutdown();
    api_.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Json call(const std::string& method, const Json& args) const {
    auto outcome = api_->call(method, args);
    if (!outcome.resolved) throw std::runtime_error(method + " failed: " + outcome.error);
    // Moved out: a copy of a 10,000-entry answer would be timed as the project's.
    return std::move(outcome.result);
  }
  SQLite::Database& anchor() const { return *anchor_db_; }
  const fs::path& reports() const { return reports_; }
  std::string exports() const { return api_->folders().data("exports"); }
  nubelia::Database database() const { return nubelia::Database(db_path_); }

 private:
  nubelia::bench::LocalModeFolder folder_;
  fs::path reports_;
  std::string db_path_;
  std::unique_ptr<nubelia::api::AppApi> api_;
  std::unique_ptr<SQLite::Database> anchor_db_;
};

// The query plans of the screens' statements on the store, printed with NUBELIA_SCREENS_PLANS
// set: each line a statement's name and the plan's steps.
void print_plans(const std::string& path) {
  if (env_or("NUBELIA_SCREENS_PLANS", "").empty()) return;
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  nubelia::storage_detail::add_ledger_functions(db);
  nubelia::LedgerQuery everything;
  everything.today = "2026-03-10";
  nubelia::LedgerQuery year = everything;
  year.date_from = kYearFrom;
  year.date_to = kYearTo;
  nubelia::LedgerQuery narrowed = year;
  narrowed.nif = "B1";
  narrowed.status = "pending";
  const std::pair<std::string, std::string> statements[] = {
      {"invoice list", nubelia::storage_detail::invoice_list_sql(false, false)},
      {"invoice list by issuer", nubelia::storage_detail::invoice_list_sql(false, true)},
      {"issuers from invoices", nubelia::storage_detail::kIssuersWithInvoicesQuery},
      {"ledger invoices", nubelia::storage_detail::ledger_listing_sql(everything, true)},
      {"ledger expenses", nubelia::storage_detail::ledger_listing_sql(everything, false)},
      {"ledger sums", nubelia::storage_detail::ledger_totals_sql(everything, true)},
      {"ledger invoices of a year", nubelia::storage_detail::ledger_listing_sql(year, true)},
      {"ledger sums of a year, status and tax id", nubelia::storage_detail::ledger_totals_sql(narrowed, true)},
      {"period figures",
       "SELECT COUNT(*), SUM(subtotal) FROM invoices" + nubelia::storage_detail::period_figures_where()},
      {"period IRPF figures", nubelia::storage_detail::period_irpf_amounts_sql()},
      {"records waiting for AEAT",
       std::string("SELECT id, invoice_data, hash_value, aeat_status, aeat_csv FROM invoices WHERE aeat_status = "
                   "'pending' ORDER BY id ASC")},
      {"period expenses",
       std::string("SELECT id FROM spendings WHERE issue_date >= :date_from AND substr(issue_date, 1, "
                   "length(:date_to)) <= :date_to ORDER BY issue_date DESC, id DESC LIMIT :limit")},
  };
  for (const auto& [name, sql] : statements) {
    SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + sql);
    std::string steps;
    while (q.executeStep()) steps += (steps.empty() ? "" : " | ") + q.getColumn(3).getString();
    std::fprintf(stderr, "plan %s: %s\n", name.c_str(), steps.c_str());
  }
}

// One store open at a time: made for a size's first screen, closed after its last (before
// the process ends, so the folder goes while the services are all still there).
std::unique_ptr<Rig>& current_rig() {
  static std::unique_ptr<Rig> rig;
  return rig;
}
int current_records = 0;

Rig& rig(int records) {
  auto& r = current_rig();
  if (!r || current_records != records) {
    r.reset();
    r = std::make_unique<Rig>(records);
    current_records = records;
  }
  return *r;
}

// The rows of a statement, each stored document decoded and set under its row fields, as
// one JSON text.
// The columns of the current row from `first` on, set under their names.
void put_columns(Json& r, SQLite::Statement& q, int first) {
  for (int c = first; c < q.getColumnCount(); ++c) {
    const SQLite::Column col = q.getColumn(c);
    r[col.getName()] = col.isNull()      ? Json()
                       : col.isInteger() ? Json(col.getInt64())
                       : col.isFloat()   ? Json(col.getDouble())
                                         : Json(col.getString());
  }
}

std::string rows_as_json(SQLite::Statement& q) {
  Json rows = Json::array();
  while (q.executeStep()) {
    Json r = Json::parse(q.getColumn(1).getString());
    r["db_id"] = q.getColumn(0).getInt64();
    put_columns(r, q, 2);
    rows.push_back(std::move(r));
  }
  return rows.dump();
}

// The rows of a statement, each its columns under their names, as one JSON text.
std::string columns_as_json(SQLite::Statement& q) {
  Json rows = Json::array();
  while (q.executeStep()) {
    Json r = Json::object();
    put_columns(r, q, 0);
    rows.push_back(std::move(r));
  }
  return rows.dump();
}

// Sums of a statement's one row of figures, as JSON text.
std::string figures_as_json(SQLite::Statement& q) {
  Json out = Json::object();
  if (q.executeStep()) {
    for (int c = 0; c < q.getColumnCount(); ++c) out[std::to_string(c)] = q.getColumn(c).getDouble();
  }
  return out.dump();
}

// Each row (id, document) decoded and written to `path` as a line of JSON text; the bytes
// written.
std::size_t write_rows_as_lines(SQLite::Statement& q, const fs::path& path) {
  std::ofstream file(path, std::ios::binary);
  std::size_t bytes = 0;
  while (q.executeStep()) {
    Json row = Json::parse(q.getColumn(1).getString());
    row["db_id"] = q.getColumn(0).getInt64();
    const std::string text = row.dump();
    file << text << "\r\n";
    bytes += text.size() + 2;
  }
  return bytes;
}

constexpr const char* kPageColumns = "SELECT id, invoice_data, hash_value, aeat_status, created_at FROM invoices ";

// The issuer's rows of 2017, in the reports' order.
SQLite::Statement year_rows(const Rig& r) {
  SQLite::Statement q(r.anchor(), std::string(kPageColumns) +
                                      "WHERE substr(issue_date, 1, 10) BETWEEN ? AND ? AND issuer_nif = ? ORDER BY "
                                      "substr(issue_date, 1, 10), id");
  q.bind(1, kYearFrom);
  q.bind(2, kYearTo);
  q.bind(3, nubelia::bench::kChainIssuerNif);
  return q;
}

struct Screen {
  const char* name;
  std::function<std::size_t(const Rig&)> project;  // answers the answer's size
  std::function<std::size_t(const Rig&)> anchor;
};

std::size_t answer_size(const Json& answer) { return answer.dump().size(); }

std::vector<Screen> screens() {
  using nubelia::bench::kChainIssuerNif;
  std::vector<Screen> out;
  // A ledger answer: its page of entries (their columns and paid sums, in the ledger's
  // order) and the count and sums of every entry kept, the whole store's or one year's.
  // With `last_page`, the page of `rows` entries that holds the last one (its place found
  // from the count of the same run).
  const auto ledger_anchor = [](bool one_year, int rows, bool last_page = false) {
    return [one_year, rows, last_page](const Rig& r) {
      const std::string day = "(CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END)";
      const std::string paid =
          "(SELECT COALESCE(SUM(amount), 0) FROM payments WHERE source_type = 'invoice' AND source_id = invoices.id)";
      const std::string where = one_year ? " WHERE " + day + " BETWEEN ? AND ?" : "";
      SQLite::Statement sums(r.anchor(),
                             "SELECT COUNT(*), TOTAL(total_amount), TOTAL(" + paid + ") FROM invoices" + where);
      const auto bind_year = [one_year](SQLite::Statement& s) {
        if (!one_year) return;
        s.bind(1, kYearFrom);
        s.bind(2, std::string(kYearTo) + "\xFF");
      };
      bind_year(sums);
      const std::string figures = figures_as_json(sums);
      const std::int64_t count = static_cast<std::int64_t>(Json::parse(figures)["0"].get<double>());
      const std::int64_t offset = last_page && count > 0 ? (count - 1) / rows * rows : 0;
      SQLite::Statement q(r.anchor(),
                          "SELECT id, full_invoice_number, recipient_name, recipient_nif, issue_date, due_date, "
                          "total_amount, " +
                              paid + " AS paid FROM invoices" + where + " ORDER BY " + day +
                              " DESC, generation_timestamp DESC, id DESC LIMIT " + std::to_string(rows) + " OFFSET " +
                              std::to_string(offset));
      bind_year(q);
      return columns_as_json(q).size() + figures.size();
    };
  };
  const Json year_filter = {{"date_from", kYearFrom}, {"date_to", kYearTo}};
  // Without a page: the first 10,000 entries.
  out.push_back({"get_payment_ledger",
                 [](const Rig& r) { return answer_size(r.call("get_payment_ledger", Json::array({Json::object()}))); },
                 ledger_anchor(false, 10000)});
  out.push_back(
      {"get_payment_ledger_2017",
       [year_filter](const Rig& r) { return answer_size(r.call("get_payment_ledger", Json::array({year_filter}))); },
       ledger_anchor(true, 10000)});
  // The paged road: one page of 100 entries.
  out.push_back({"get_payment_ledger_page_1",
                 [](const Rig& r) {
                   return answer_size(r.call("get_payment_ledger", Json::array({Json::object(), 1})));
                 },
                 ledger_anchor(false, 100)});
  out.push_back({"get_payment_ledger_2017_page_1",
                 [year_filter](const Rig& r) {
                   return answer_size(r.call("get_payment_ledger", Json::array({year_filter, 1})));
                 },
                 ledger_anchor(true, 100)});
  // The 2017 ledger's last page of 100, its number taken from a first call's count.
  out.push_back({"get_payment_ledger_2017_last_page",
                 [year_filter](const Rig& r) {
                   static std::map<int, std::int64_t> last_of;
                   std::int64_t& last = last_of[current_records];
                   if (last == 0) {
                     const Json first = r.call("get_payment_ledger", Json::array({year_filter, 1}));
                     last = std::max<std::int64_t>(1, (first["total_count"].get<std::int64_t>() + 99) / 100);
                   }
                   return answer_size(r.call("get_payment_ledger", Json::array({year_filter, last})));
                 },
                 ledger_anchor(true, 100, true)});
  const auto list_anchor = [](const char* nif, int offset = 0) {
    return [nif, offset](const Rig& r) {
      SQLite::Statement q(r.anchor(), std::string(kPageColumns) + (nif ? "WHERE issuer_nif = ? " : "") +
                                          "ORDER BY id DESC LIMIT 100 OFFSET " + std::to_string(offset));
      if (nif) q.bind(1, nif);
      return rows_as_json(q).size();
    };
  };
  out.push_back({"get_invoice_list",
                 [](const Rig& r) { return answer_size(r.call("get_invoice_list", Json::array())); },
                 list_anchor(nullptr)});
  out.push_back({"get_invoice_list_by_issuer",
                 [](const Rig& r) {
                   return answer_size(r.call("get_invoice_list", Json::array({nullptr, kChainIssuerNif})));
                 },
                 list_anchor(kChainIssuerNif)});
  out.push_back({"get_invoice_list_sparse_issuer",
                 [](const Rig& r) {
                   return answer_size(r.call("get_invoice_list", Json::array({nullptr, "A58818501"})));
                 },
                 list_anchor("A58818501")});
  out.push_back({"get_invoice_list_page_500",
                 [](const Rig& r) {
                   return answer_size(r.call("get_invoice_list", Json::array({nullptr, nullptr, 500})));
                 },
                 list_anchor(nullptr, 499 * 100)});
  // The list's last page: the oldest records, which the anchor reads by their key.
  out.push_back({"get_invoice_list_last_page",
                 [](const Rig& r) {
                   const std::int64_t last = (current_records + 99) / 100;
                   return answer_size(r.call("get_invoice_list", Json::array({nullptr, nullptr, last})));
                 },
                 [](const Rig& r) {
                   SQLite::Statement q(r.anchor(),
                                       std::string(kPageColumns) + "WHERE id <= ? ORDER BY id DESC LIMIT 100");
                   q.bind(1, (current_records - 1) % 100 + 1);
                   return rows_as_json(q).size();
                 }});
  // The sums the dashboard and the profit and loss show: the figures and the withheld IRPF.
  const auto period_sums = [](const Rig& r, const char* from, const char* to) {
    SQLite::Statement q(r.anchor(),
                        "SELECT COUNT(*), COALESCE(SUM(subtotal), 0), COALESCE(SUM(total_vat), 0), "
                        "COALESCE(SUM(total_amount), 0), COALESCE(SUM(irpf_withheld), 0) FROM invoices "
                        "WHERE substr(issue_date, 1, 10) BETWEEN ? AND ?");
    q.bind(1, from);
    q.bind(2, to);
    return figures_as_json(q).size();
  };
  out.push_back({"get_dashboard_stats",
                 [](const Rig& r) {
                   return answer_size(r.call("get_dashboard_stats", Json::array({2017, 3, 1})));
                 },
                 [period_sums](const Rig& r) {
                   SQLite::Statement pending(r.anchor(),
                                             "SELECT COUNT(*) FROM invoices WHERE aeat_status = 'pending' OR "
                                             "aeat_status IS NULL");
                   return period_sums(r, kYearFrom, kYearTo) + period_sums(r, "2017-03-01", "2017-03-31") +
                          period_sums(r, "2017-01-01", "2017-03-31") + figures_as_json(pending).size();
                 }});
  out.push_back({"get_profit_and_loss",
                 [](const Rig& r) { return answer_size(r.call("get_profit_and_loss", Json::array({2017}))); },
                 [period_sums](const Rig& r) {
                   SQLite::Statement q(r.anchor(),
                                       "SELECT COUNT(*), COALESCE(SUM(base), 0), COALESCE(SUM(vat_amount), 0) FROM "
                                       "spendings WHERE substr(issue_date, 1, 10) BETWEEN ? AND ?");
                   q.bind(1, kYearFrom);
                   q.bind(2, kYearTo);
                   return period_sums(r, kYearFrom, kYearTo) + figures_as_json(q).size();
                 }});
  out.push_back({"get_issuers_from_invoices",
                 [](const Rig& r) { return answer_size(r.call("get_issuers_from_invoices", Json::array())); },
                 [](const Rig& r) {
                   SQLite::Statement q(r.anchor(), "SELECT DISTINCT issuer_nif FROM invoices");
                   Json rows = Json::array();
                   while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
                   return rows.dump().size();
                 }});
  out.push_back({"export_register_csv",
                 [](const Rig& r) {
                   const std::string path = (r.reports() / "register.csv").string();
                   const Json answer = r.call("export_register_csv", Json::array({2017, kChainIssuerNif, path}));
                   if (answer.value("ok", false) != true) throw std::runtime_error("export refused: " + answer.dump());
                   return static_cast<std::size_t>(fs::file_size(path));
                 },
                 [](const Rig& r) {
                   // The year's rows decoded one by one, each written out as JSON text.
                   SQLite::Statement q = year_rows(r);
                   return write_rows_as_lines(q, r.reports() / "anchor.json");
                 }});
  out.push_back({"export_database",
                 [](const Rig& r) {
                   const fs::path target = fs::path(r.exports()) / "run";
                   fs::remove_all(target);
                   const Json answer = r.call("export_database", Json::array({target.string()}));
                   if (answer.value("ok", false) != true) throw std::runtime_error("export refused: " + answer.dump());
                   std::size_t bytes = 0;
                   for (const auto& file : fs::directory_iterator(target)) bytes += fs::file_size(file.path());
                   return bytes;
                 },
                 [](const Rig& r) {
                   // Every invoice row decoded one by one, each written out as JSON text.
                   SQLite::Statement q(r.anchor(), "SELECT id, invoice_data FROM invoices ORDER BY id");
                   return write_rows_as_lines(q, r.reports() / "anchor_export.json");
                 }});
  out.push_back({"get_quarterly_report_data",
                 [](const Rig& r) {
                   return answer_size(r.call("get_quarterly_report_data", Json::array({2017, 4, kChainIssuerNif})));
                 },
                 [](const Rig& r) {
                   // The year so far decoded row by row, its stored figures summed.
                   SQLite::Statement q = year_rows(r);
                   double base = 0, vat = 0;
                   std::int64_t count = 0;
                   while (q.executeStep()) {
                     const Json row = Json::parse(q.getColumn(1).getString());
                     base += row.value("subtotal", 0.0);
                     vat += row.value("total_vat", 0.0);
                     ++count;
                   }
                   return Json{{"count", count}, {"subtotal", base}, {"total_vat", vat}}.dump().size();
                 }});
  out.push_back({"startup_chain_check",
                 // Every start checks the whole chain (this store's rows hold no AEAT records,
                 // so each is a fault of its own, in both).
                 [](const Rig& r) {
                   const auto check = nubelia::check_invoice_chain_at_start(r.database(), kChainIssuerNif);
                   if (!check.whole) throw std::runtime_error("the start-up check did not check the whole chain");
                   return static_cast<std::size_t>(check.report.records);
                 },
                 [](const Rig& r) {
                   const auto report = nubelia::check_invoice_chain_whole(r.database(), kChainIssuerNif);
                   return static_cast<std::size_t>(report.records);
                 }});
  return out;
}

void BM_Screen(benchmark::State& state, int records, std::size_t index) {
  const Screen screen = screens().at(index);
  if (skipped(screen.name)) {
    state.SkipWithError("left out (NUBELIA_SCREENS_SKIP)");
    for (auto _ : state) {
    }
    if (index + 1 == screens().size()) current_rig().reset();
    return;
  }
  Rig& r = rig(records);
  std::size_t answer = 0, anchor_answer = 0;
  double peak = 0, base = 0, growth = 0;
  // A first anchor run keeps the tail for the start-up check, and warms the file's pages.
  anchor_answer = screen.anchor(r);
  nubelia::bench::Interleaved work;
  work.prepare_project = [&] { base = reset_peak(); };
  work.project = [&] { answer = screen.project(r); };
  work.after_project = [&] {
    const double p = peak_mb();
    peak = std::max(peak, p);
    growth = std::max(growth, p - base);
  };
  work.anchor = [&] { anchor_answer = screen.anchor(r); };
  work.ratio_aim = 1.5;
  nubelia::bench::run_interleaved(state, work);
  state.counters["answer_bytes"] = static_cast<double>(answer);
  state.counters["anchor_bytes"] = static_cast<double>(anchor_answer);
  state.counters["peak_mb"] = peak;
  state.counters["call_mb"] = growth;  // the peak above the resident set the call began with
  if (index + 1 == screens().size()) current_rig().reset();
}

const bool registered = [] {
  const auto all = screens();
  for (const std::string& size : split_list(env_or("NUBELIA_SCREENS_SIZES", "100000"))) {
    const int records = std::atoi(size.c_str());
    for (std::size_t i = 0; i < all.size(); ++i) {
      benchmark::RegisterBenchmark((std::string("BM_Screen/") + all[i].name + "/" + size).c_str(),
                                   [records, i](benchmark::State& s) { BM_Screen(s, records, i); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

// The rig's store closes before the process's own teardown.
int main(int argc, char** argv) {
  return nubelia::bench::run_benchmarks_then(argc, argv, [] { current_rig().reset(); });
}
