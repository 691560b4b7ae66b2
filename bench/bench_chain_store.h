#pragma once
// A store file holding one issuer's chain of invoice records with real fingerprints, its
// columns written as issuing writes them, for the benchmarks of the chain check and of
// the start-up.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/invoice.h"
#include "models/verifactu.h"
#include "services/formats/xml_service.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "utils/json_text.h"
#include "utils/numbers.h"
#include "utils/timezone.h"

namespace nubelia::bench {

inline constexpr char kChainIssuerNif[] = "B12345674";
inline constexpr char kChainIssuerName[] = "Taller Ruiz, S.L.";

// How the records of a bench store vary: all on one day for one client, or as a shop's
// years look (issue dates spread evenly over 2016 to 2025, 500 clients, every tenth
// invoice with 15 % IRPF).
enum class StoreShape { one_day, ten_years };

// Appends `records` records of issuer kChainIssuerNif to the store at `path` (created and
// brought up to date first), in local-compliance mode and already marked "Local". With
// `aeat_records`, each row also holds its AEAT registration texts as issuing stores them
// (the submission text and the local record, unsigned as without a certificate).
inline void fill_chain_store(const std::string& path, int records, bool aeat_records = false,
                             StoreShape shape = StoreShape::one_day) {
  StorageService store(path);
  auto db = store.database().connect();
  // A cache that holds the whole fill: spilled pages would go through the log one by one.
  db.exec("PRAGMA cache_size = -1048576");
  SQLite::Transaction tx(db);
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                      "invoice_type, record_type, issuer_nif, issuer_name, subtotal, total_vat, total_amount, "
                      "hash_value, previous_hash, generation_timestamp, timezone_offset, invoice_data, xml_content, "
                      "signed_xml, recipient_nif, recipient_name, irpf_withheld, environment, aeat_status) VALUES (?, "
                      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'local_compliance', 'Local')");
  const XmlService xml;
  InvoiceFields base;
  base.invoice_series = "B";
  base.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / 7}});
  base.issuer = Issuer{};
  base.issuer->name = kChainIssuerName;
  base.issuer->nif = kChainIssuerNif;
  base.items = {{"Servicio", 2, 100.0, 21.0}, {"Material", 1.5, 10.0, 10.0}};
  const date::local_days first_day{date::year{2016} / 1 / 1};
  const int days = (date::local_days{date::year{2026} / 1 / 1} - first_day).count();
  // The record of number i and its stored document, made on a few tasks at once; only the
  // fingerprints, which chain, are made in order.
  struct Made {
    Invoice invoice;
    std::string data;
  };
  const auto make = [&](int i) {
    InvoiceFields f = base;
    f.invoice_number = std::to_string(i);
    date::local_days day{date::year{2026} / 3 / 7};
    if (shape == StoreShape::ten_years) {
      day = first_day + date::days{static_cast<int>(static_cast<std::int64_t>(i - 1) * days / records)};
      f.issue_date = DateTime(LocalDateTime{day});
      Recipient client;
      client.name = "Cliente " + std::to_string(i % 500);
      client.nif = "B" + std::to_string(10000000 + i % 500);
      f.recipient = client;
      f.irpf_rate = i % 10 == 0 ? 15.0 : 0.0;
    }
    Invoice invoice(f);
    // Issued during its day; all on one day, one second after another.
    const int second = shape == StoreShape::ten_years ? i % 86400 : i;
    invoice.generation_timestamp = DateTime(LocalDateTime{day} + std::chrono::seconds(second), std::chrono::hours(1));
    std::string data = dump_json(invoice.to_dict());
    return Made{std::move(invoice), std::move(data)};
  };
  constexpr int kChunk = 4096, kTasks = 4;
  std::string previous, previous_number;
  for (int first = 1; first <= records; first += kChunk) {
    const int last = std::min(records, first + kChunk - 1);
    std::vector<std::future<std::vector<Made>>> parts;
    const int step = (last - first + kTasks) / kTasks;
    for (int from = first; from <= last; from += step) {
      const int to = std::min(last, from + step - 1);
      parts.push_back(std::async(std::launch::async, [&make, from, to] {
        std::vector<Made> out;
        out.reserve(static_cast<std::size_t>(to - from + 1));
        for (int i = from; i <= to; ++i) out.push_back(make(i));
        return out;
      }));
    }
    for (auto& part : parts) {
      for (Made& made : part.get()) {
        const Invoice& invoice = made.invoice;
        const std::string hash = HashService().generate_invoice_hash(invoice, previous);
        int k = 1;
        q.bind(k++, invoice.invoice_series);
        q.bind(k++, invoice.invoice_number);
        q.bind(k++, invoice.full_invoice_number());
        q.bind(k++, to_iso(invoice.issue_date));
        q.bind(k++, invoice.invoice_type);
        q.bind(k++, invoice.record_type);
        q.bind(k++, invoice.issuer->nif);
        q.bind(k++, invoice.issuer->name);
        q.bind(k++, round2(invoice.subtotal()));
        q.bind(k++, round2(invoice.total_vat()));
        q.bind(k++, round2(invoice.total_amount()));
        q.bind(k++, hash);
        q.bind(k++, previous);
        q.bind(k++, to_iso(*invoice.generation_timestamp));
        q.bind(k++, invoice.timezone_offset);
        q.bind(k++, made.data);
        if (aeat_records) {
          const VerifactuRecord record({invoice, hash, previous, previous.empty() ? "" : previous_number,
                                        previous.empty() ? "" : "07-03-2026", invoice.generation_timestamp,
                                        SystemInfo{}});
          q.bind(k++, xml.generate_invoice_xml(record).xml);
          q.bind(k++, xml.generate_invoice_xml(record, false, false, std::nullopt, true).xml);
        } else {
          q.bind(k++);
          q.bind(k++);
        }
        if (invoice.recipient) {
          q.bind(k++, invoice.recipient->nif);
          q.bind(k++, invoice.recipient->name);
        } else {
          q.bind(k++);
          q.bind(k++);
        }
        // The withheld copy beside the figures, as issuing writes it.
        q.bind(k++, round2(invoice.irpf_amount()));
        q.exec();
        q.reset();
        previous = hash;
        previous_number = invoice.full_invoice_number();
      }
    }
  }
  tx.commit();
}

// A store of `records` chained invoices of kChainIssuerNif (with their AEAT records when
// `aeat_records`, see fill_chain_store), made once into the cache folder
// (NUBELIA_BENCH_CACHE, else nubelia_bench_cache in the temporary folder) and kept there for
// later runs: a million records take minutes to make. Callers copy it, or remove what they
// add to it.
inline std::string cached_chain_store(int records, bool aeat_records = false, StoreShape shape = StoreShape::one_day) {
  namespace fs = std::filesystem;
  const char* given = std::getenv("NUBELIA_BENCH_CACHE");
  const fs::path dir = given && *given ? fs::path(given) : fs::temp_directory_path() / "nubelia_bench_cache";
  fs::create_directories(dir);
  // "v2": the stores since the withheld IRPF is written beside the figures; older ones lack it.
  const std::string name = std::string(aeat_records ? "issuer_chain_records_" : "issuer_chain_") +
                           (shape == StoreShape::ten_years ? "years_" : "") + std::to_string(records) + "_v2";
  const fs::path path = dir / (name + ".db");
  if (!fs::exists(path)) {
    const fs::path partial = dir / (name + ".partial.db");
    fs::remove(partial);
    fill_chain_store(partial.string(), records, aeat_records, shape);
    fs::rename(partial, path);
    // The closed store's log is empty; its files keep the old name.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(partial.string() + suffix);
  }
  return path.string();
}

}  // namespace nubelia::bench
