// The full chain check over records issued for real: every tampering of a record's fields,
// fingerprint, link, listing columns, kept figures or AEAT records is reported with its row;
// and the check at start, which reads what came after the last sound check's end first and
// then the whole chain.
#include "services/verifactu/invoice_chain_check.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Transaction.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "services/invoicing/issuing_fixture.h"
#include "services/storage/verified_chain_tails.h"
#include "services/verifactu/chain_check_at_start.h"
#include "utils/digest.h"
#include "utils/json.h"
#include "utils/text.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

struct ChainCheckTest : IssuingTest {
  std::vector<std::int64_t> ids;  // the issued rows, oldest first

  // Numbered from `first` on.
  void issue(const std::string& nif, int count, int first = 1) {
    for (int k = first; k < first + count; ++k) {
      Invoice invoice = issuing_invoice(nif, "00000" + std::to_string(k));
      const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false, false);
      ASSERT_TRUE(r.ok()) << r.message();
      ids.push_back(r->invoice_id);
    }
  }
  std::string text(std::int64_t id, const std::string& name) const {
    const Json value = column(id, name);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  // `count` seed-like rows chained by their links (quick to fill), the k-th of issuer
  // nif_of(k); those at the positions in `broken` link to a fingerprint no record has.
  // Returns their row ids, oldest first.
  std::vector<std::int64_t> seed_rows(int count, const std::function<std::string(int)>& nif_of,
                                      const std::set<int>& broken = {}) const {
    std::vector<std::int64_t> rows;
    auto db = store->database().connect();
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_type, hash_value, "
                        "previous_hash, invoice_data) VALUES (?, ?, 'F1', ?, ?, '{\"is_seed\": true}')");
    std::map<std::string, std::string> tails;
    for (int k = 0; k < count; ++k) {
      const std::string nif = nif_of(k);
      const std::string hash = sha256_hex("record " + std::to_string(k));
      q.bind(1, nif);
      q.bind(2, "S-" + std::to_string(k));
      q.bind(3, hash);
      q.bind(4, broken.count(k) ? std::string(64, 'E') : tails[nif]);
      q.exec();
      q.reset();
      tails[nif] = hash;
      rows.push_back(db.getLastInsertRowid());
    }
    tx.commit();
    return rows;
  }
  void set(std::int64_t id, const std::string& name, const Json& value) const {
    auto db = store->database().connect();
    SQLite::Statement q(db, "UPDATE invoices SET " + name + " = ? WHERE id = ?");
    storage_detail::bind_value(q, 1, value);
    q.bind(2, id);
    ASSERT_EQ(q.exec(), 1);
  }
};

}  // namespace

namespace nubelia {
// Faults read as "fingerprint at row 7 of B1" in failure messages.
void PrintTo(const ChainFault& fault, std::ostream* os) {
  *os << to_string(fault.kind) << " at row " << fault.row_id << " of " << fault.issuer_nif;
}
}  // namespace nubelia

namespace {

std::string replace_first(const std::string& text, const std::string& pattern, const std::string& by) {
  return std::regex_replace(text, std::regex(pattern), by, std::regex_constants::format_first_only);
}

}  // namespace

TEST_F(ChainCheckTest, IntactChainsOfTwoIssuersAndASeedVerify) {
  store->numbering().import_hash_seed("F1-2025", std::string(64, 'A'), "000000", "31-12-2024", "A58818501");
  issue("B12345674", 2);
  issue("A58818501", 2);
  const ChainCheckReport all = check_invoice_chains(store->database());
  EXPECT_EQ(all.records, 5);
  EXPECT_TRUE(all.valid()) << to_string(all.faults.front().kind) << " at " << all.faults.front().row_id;
  EXPECT_EQ(check_invoice_chains(store->database(), "A58818501").records, 3);
}

TEST_F(ChainCheckTest, EachTamperingIsReportedWithItsRow) {
  issue("B12345674", 3);
  using K = ChainFaultKind;
  struct Case {
    const char* name;
    int row;  // 0, 1 or 2: the issued row tampered with
    const char* column;
    std::function<Json(const std::string&)> tamper;
    std::vector<std::pair<int, K>> faults;  // (row, kind), in chain order
  } cases[] = {
      {"amount in the record's fields",
       1,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("unit_price": ?100(\.0)?)", R"("unit_price": 90.0)"); },
       {{1, K::fingerprint}}},
      {"issue date in the record's fields",
       0,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, "2025-03-07", "2025-03-08"); },
       {{0, K::fingerprint}}},
      {"total column", 1, "total_amount", [](const std::string&) { return 1.0; }, {{1, K::columns}}},
      {"number column",
       2,
       "full_invoice_number",
       [](const std::string&) { return "F1-2025-000009"; },
       {{2, K::columns}}},
      {"fingerprint",
       1,
       "hash_value",
       [](const std::string&) { return std::string(64, 'B'); },
       {{1, K::fingerprint}, {2, K::link}}},
      {"fingerprint in lower case",
       1,
       "hash_value",
       [](const std::string& t) { return to_lower_ascii(t); },
       {{2, K::link}}},
      {"link",
       2,
       "previous_hash",
       [](const std::string&) { return std::string(64, 'C'); },
       {{2, K::link}, {2, K::fingerprint}}},
      {"missing link",
       1,
       "previous_hash",
       [](const std::string&) { return nullptr; },
       {{1, K::link}, {1, K::fingerprint}}},
      {"first record linked",
       0,
       "previous_hash",
       [](const std::string&) { return std::string(64, 'D'); },
       {{0, K::link}, {0, K::fingerprint}}},
      {"time stamp in the record's fields",
       1,
       "invoice_data",
       [](const std::string& t) {
         return replace_first(t, R"("generation_timestamp": "\d{4})", R"("generation_timestamp": "2019)");
       },
       {{1, K::fingerprint}}},
      {"zone offset in the record's fields",
       2,
       "invoice_data",
       [](const std::string& t) {
         return replace_first(t, R"("timezone_offset": "0\d")", R"("timezone_offset": "05")");
       },
       {{2, K::fingerprint}}},
      {"type in the record's fields",
       0,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("invoice_type": "F1")", R"("invoice_type": "F2")"); },
       {{0, K::fingerprint}}},
      {"amount in the record's fields, written as text",
       1,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("unit_price": ?100(\.0)?)", R"("unit_price": "90.0")"); },
       {{1, K::fingerprint}}},
      {"amount in the record's fields, the same written as text",
       1,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("unit_price": ?100(\.0)?)", R"("unit_price": "100,0")"); },
       {}},
      {"VAT column", 0, "total_vat", [](const std::string&) { return 1.0; }, {{0, K::columns}}},
      {"issue date column",
       1,
       "issue_date",
       [](const std::string& t) { return replace_first(t, "2025-03-07", "2025-03-08"); },
       {{1, K::columns}}},
      {"time stamp column",
       2,
       "generation_timestamp",
       [](const std::string& t) { return replace_first(t, R"(^\d{4})", "2019"); },
       {{2, K::columns}}},
      {"zone offset column",
       0,
       "timezone_offset",
       [](const std::string& t) { return t == "01" ? "02" : "01"; },
       {{0, K::columns}}},
      {"unreadable fields", 0, "invoice_data", [](const std::string&) { return "{not json"; }, {{0, K::unreadable}}},
      {"fields emptied", 2, "invoice_data", [](const std::string&) { return "{}"; }, {{2, K::fingerprint}}},
      // The stored AEAT records: what would be submitted, and what the signature covers.
      {"total in the submission record",
       1,
       "xml_content",
       [](const std::string& t) { return replace_first(t, R"(ImporteTotal>\d)", "ImporteTotal>9"); },
       {{1, K::record}}},
      {"total in the local record",
       2,
       "signed_xml",
       [](const std::string& t) { return replace_first(t, R"(ImporteTotal>\d)", "ImporteTotal>9"); },
       {{2, K::record}}},
      {"VAT in the local record",
       0,
       "signed_xml",
       [](const std::string& t) { return replace_first(t, R"(CuotaTotal>(\d+)\.\d)", "CuotaTotal>$1.9"); },
       {{0, K::record}}},
      {"issue date in the submission record",
       0,
       "xml_content",
       [](const std::string& t) { return replace_first(t, "07-03-2025", "08-03-2025"); },
       {{0, K::record}}},
      {"number in the local record",
       1,
       "signed_xml",
       [](const std::string& t) { return replace_first(t, "F1-2025-000002", "F1-2025-000009"); },
       {{1, K::record}}},
      {"previous fingerprint in the submission record's link",
       2,
       "xml_content",
       [](const std::string& t) {
         return replace_first(t, R"((RegistroAnterior>[\s\S]*?Huella>)[0-9A-F]{64})", "$1" + std::string(64, 'F'));
       },
       {{2, K::record}}},
      {"first record's link in the local record",
       0,
       "signed_xml",
       [](const std::string& t) { return replace_first(t, R"(<(\w+:)?PrimerRegistro>S</(\w+:)?PrimerRegistro>)", ""); },
       {{0, K::record}}},
      {"fingerprint the submission record states",
       1,
       "xml_content",
       [](const std::string& t) {
         return replace_first(t, R"((TipoHuella>[\s\S]*?Huella>)[0-9A-F]{64})", "$1" + std::string(64, 'E'));
       },
       {{1, K::record}}},
      {"fingerprint the local record states, in lower case",
       1,
       "signed_xml",
       [](const std::string& t) {
         std::smatch m;
         const std::string s = t;
         std::regex_search(s, m, std::regex(R"(TipoHuella>[\s\S]*?Huella>([0-9A-F]{64}))"));
         return std::regex_replace(s, std::regex(m[1].str()), to_lower_ascii(m[1].str()));
       },
       {}},
      {"submission record replaced by another text",
       2,
       "xml_content",
       [](const std::string&) { return "<sum1:RegistroAnulacion/>"; },
       {{2, K::record}}},
      // Issuing stores both AEAT records of a local record: one missing was removed.
      {"local record emptied", 0, "signed_xml", [](const std::string&) { return ""; }, {{0, K::record}}},
      {"local record removed", 1, "signed_xml", [](const std::string&) { return nullptr; }, {{1, K::record}}},
      {"submission record removed", 2, "xml_content", [](const std::string&) { return nullptr; }, {{2, K::record}}},
      {"submission record emptied", 0, "xml_content", [](const std::string&) { return ""; }, {{0, K::record}}},
      // The figures the record keeps of itself, which the reports add up.
      {"IRPF figure in the record's fields",
       1,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("irpf_amount": [-0-9.eE]+)", R"("irpf_amount": 360.0)"); },
       {{1, K::amounts}}},
      {"IRPF figure in the record's fields, written as text",
       2,
       "invoice_data",
       [](const std::string& t) {
         return replace_first(t, R"("irpf_amount": [-0-9.eE]+)", R"("irpf_amount": "360.00")");
       },
       {{2, K::amounts}}},
      {"IRPF figure in the record's fields, the same written as text",
       2,
       "invoice_data",
       [](const std::string& t) {
         return replace_first(t, R"("irpf_amount": [-0-9.eE]+)", R"("irpf_amount": "0.00")");
       },
       {}},
      // A kept figure that is no number: the reports would add up the lines' figure instead.
      {"IRPF figure in the record's fields, text that is no number",
       1,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("irpf_amount": [-0-9.eE]+)", R"("irpf_amount": "abc")"); },
       {{1, K::amounts}}},
      {"IRPF figure in the record's fields, a list",
       2,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("irpf_amount": [-0-9.eE]+)", R"("irpf_amount": [])"); },
       {{2, K::amounts}}},
      {"IRPF figure in the record's fields, null as no figure",
       0,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("irpf_amount": [-0-9.eE]+)", R"("irpf_amount": null)"); },
       {}},
      {"base figure in the record's fields, text that is no number",
       0,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("subtotal": [-0-9.eE]+)", R"("subtotal": "n/a")"); },
       {{0, K::amounts}}},
      {"base figure in the record's fields",
       0,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("subtotal": [-0-9.eE]+)", R"("subtotal": 20.0)"); },
       {{0, K::amounts}}},
      {"VAT figure in the record's fields",
       1,
       "invoice_data",
       [](const std::string& t) { return replace_first(t, R"("total_vat": [-0-9.eE]+)", R"("total_vat": 4.2)"); },
       {{1, K::amounts}}},
      {"IRPF column", 2, "irpf_withheld", [](const std::string&) { return 270.0; }, {{2, K::columns}}},
  };
  ASSERT_TRUE(check_invoice_chains(store->database(), "B12345674").valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = ids[c.row];
    const Json before = column(id, c.column);
    const Json after = c.tamper(text(id, c.column));
    ASSERT_NE(after, before);
    set(id, c.column, after);
    std::vector<ChainFault> expected;
    for (const auto& [row, kind] : c.faults) expected.push_back({ids[row], "B12345674", kind});
    const ChainCheckReport report = check_invoice_chains(store->database(), "B12345674");
    EXPECT_EQ(report.records, 3);
    EXPECT_EQ(report.faults, expected);
    set(id, c.column, before);
  }
  EXPECT_TRUE(check_invoice_chains(store->database()).valid());
}

// A long store is checked in batches beside the read: the records are counted once and the
// faults come in chain order, with their rows, across the batches' edges. Seed-like rows
// chained by their links keep the store quick to fill; two issuers interleave.
TEST_F(ChainCheckTest, LongChainsKeepTheirFaultsInChainOrder) {
  const int count = 5000;
  const std::set<int> broken = {1, 1023, 1024, 2049, 4999};  // positions whose link is cut
  const auto nif_of = [](int k) { return std::string(k % 3 == 0 ? "A58818501" : "B12345674"); };
  const std::vector<std::int64_t> rows = seed_rows(count, nif_of, broken);
  std::vector<ChainFault> expected;
  for (int k : broken) expected.push_back({rows[k], nif_of(k), ChainFaultKind::link});
  const ChainCheckReport report = check_invoice_chains(store->database());
  EXPECT_EQ(report.records, count);
  EXPECT_EQ(report.faults, expected);
}

// The check reads its rows on several connections at once, and every one of them reads the
// same commit, whatever lands meanwhile: while one thread issues invoices of one issuer and
// another re-links the other issuer's chain across the readers' ranges in single commits
// (each commit leaves a whole chain; a mixture of two commits breaks a link), each check of
// both chains answers valid and counts the records of one commit.
TEST_F(ChainCheckTest, CommitsDuringTheCheckLeaveItsReadersOnOneCommit) {
  const int count = 6000;
  const std::vector<std::int64_t> rows = seed_rows(count, [](int) { return std::string("B12345674"); });
  std::atomic<bool> done{false};
  std::atomic<int> issued{0};
  std::string refusal;  // read once the thread has ended
  std::thread issuing([&] {
    for (int k = 1; k <= 400 && !done; ++k) {
      Invoice invoice = issuing_invoice("A58818501", std::to_string(k), "R");
      const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false, false);
      if (!r) {
        refusal = r.message();
        return;
      }
      ++issued;
    }
  });
  std::thread relinking([&] {
    for (int round = 0; !done; ++round) {
      // Every 256th record (one before each edge of the readers' ranges) gets a new
      // fingerprint and the record after it the new link, all in one commit.
      auto db = store->database().connect();
      SQLite::Transaction tx(db);
      for (int k = 255; k + 1 < count; k += 256) {
        const std::string hash = sha256_hex("round " + std::to_string(round) + " " + std::to_string(k));
        db.exec("UPDATE invoices SET hash_value = '" + hash + "' WHERE id = " + std::to_string(rows[k]));
        db.exec("UPDATE invoices SET previous_hash = '" + hash + "' WHERE id = " + std::to_string(rows[k + 1]));
      }
      tx.commit();
    }
  });
  for (int check = 0; check < 12; ++check) {
    const int before = issued;
    const ChainCheckReport report = check_invoice_chains(store->database());
    const int after = issued;
    EXPECT_TRUE(report.valid()) << to_string(report.faults.front().kind) << " at " << report.faults.front().row_id;
    // An issue is counted once committed.
    EXPECT_GE(report.records, count + before);
    EXPECT_LE(report.records, count + after + 1);
  }
  done = true;
  issuing.join();
  relinking.join();
  EXPECT_EQ(refusal, "");
  EXPECT_GT(issued, 0);
  const ChainCheckReport last = check_invoice_chains(store->database());
  EXPECT_TRUE(last.valid());
  EXPECT_EQ(last.records, count + issued);
}

// While another writer keeps the file's write lock past the busy wait, the check cannot
// open its readers on one commit and reads every record on one connection: the same
// records and the same faults.
TEST_F(ChainCheckTest, AnotherWriterHoldingTheFileLeavesTheCheckToOneReader) {
  issue("B12345674", 3);
  set(ids[1], "total_amount", 999.0);
  const ChainCheckReport alone = check_invoice_chains(store->database());
  ASSERT_FALSE(alone.valid());
  auto writer = store->database().connect();
  writer.exec("BEGIN IMMEDIATE");
  const Database impatient(store->database().path(), 50);
  const ChainCheckReport held = check_invoice_chains(impatient);
  writer.exec("ROLLBACK");
  EXPECT_EQ(held.records, 3);
  EXPECT_EQ(held.faults, alone.faults);
}

// ---- the check at start: what changed since the last sound whole check, then the whole ----

namespace {

struct StartCheckTest : ChainCheckTest {
  const std::string nif = "B12345674";
  StartCheck at_start() const { return check_invoice_chain_at_start(store->database(), nif); }
  ChainCheckReport whole() const { return check_invoice_chain_whole(store->database(), nif); }
  // The amount of the row's stored fields changed, so its fingerprint no longer holds.
  void edit_amount(std::int64_t id) const {
    set(id, "invoice_data",
        replace_first(text(id, "invoice_data"), R"("unit_price": ?100(\.0)?)", R"("unit_price": 90.0)"));
  }
};

}  // namespace

TEST_F(StartCheckTest, EveryStartChecksTheWholeChainAndKeepsItsEnd) {
  issue(nif, 3);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    const StartCheck check = at_start();
    EXPECT_TRUE(check.whole);
    EXPECT_EQ(check.report.records, 3);
    EXPECT_TRUE(check.report.valid());
    EXPECT_EQ(check.report.ends, (std::vector<ChainEnd>{{nif, ids[2], text(ids[2], "hash_value"), 3}}));
  }
}

TEST_F(StartCheckTest, RecordsAfterTheKeptTailAreCheckedAtStart) {
  issue(nif, 2);
  ASSERT_TRUE(whole().valid());
  issue(nif, 2, 3);  // ids[2], ids[3] come after the kept tail ids[1]
  using K = ChainFaultKind;
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::vector<ChainFault> faults;
  } cases[] = {
      {"a later record's fields", [&] { edit_amount(ids[3]); }, {{ids[3], nif, K::fingerprint}}},
      {"a later record's link",
       [&] { set(ids[2], "previous_hash", std::string(64, 'E')); },
       {{ids[2], nif, K::link}, {ids[2], nif, K::fingerprint}}},
      {"the kept record's fields", [&] { edit_amount(ids[1]); }, {{ids[1], nif, K::fingerprint}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = column(ids[3], "invoice_data"), link = column(ids[2], "previous_hash"),
               kept = column(ids[1], "invoice_data");
    c.edit();
    const StartCheck check = at_start();
    EXPECT_FALSE(check.whole);
    EXPECT_EQ(check.report.records, 3);
    EXPECT_EQ(check.report.faults, c.faults);
    set(ids[3], "invoice_data", before);
    set(ids[2], "previous_hash", link);
    set(ids[1], "invoice_data", kept);
  }
  EXPECT_TRUE(at_start().report.valid());
}

TEST_F(StartCheckTest, AnEditBeforeTheKeptTailIsFoundAtTheNextStart) {
  issue(nif, 3);
  ASSERT_TRUE(whole().valid());
  edit_amount(ids[0]);
  // The records from the kept one on pass; the whole check that follows finds the edit.
  const StartCheck check = at_start();
  EXPECT_TRUE(check.whole);
  EXPECT_EQ(check.report.faults, (std::vector<ChainFault>{{ids[0], nif, ChainFaultKind::fingerprint}}));
  EXPECT_EQ(whole().faults, check.report.faults);
  // A faulty whole check forgets the tail, and every start finds the edit again.
  const StartCheck next = at_start();
  EXPECT_TRUE(next.whole);
  EXPECT_EQ(next.report.faults, check.report.faults);
}

TEST_F(StartCheckTest, AKeptTailThatNoLongerMatchesMeansTheWholeCheck) {
  issue(nif, 3);
  const Json hash = column(ids[2], "hash_value");
  struct Case {
    const char* name;
    std::function<void()> change;
    ChainFault fault;  // the last fault the whole check then finds
  } cases[] = {
      {"the kept record's fingerprint changed",
       [&] { set(ids[2], "hash_value", std::string(64, 'F')); },
       {ids[2], nif, ChainFaultKind::fingerprint}},
      // Removed from outside: no deletion of it is on record, so its going is a fault.
      {"the kept record removed",
       [&] { store->database().connect().exec("DELETE FROM invoices WHERE id = " + std::to_string(ids[2])); },
       {ids[2], nif, ChainFaultKind::missing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(whole().valid());
    c.change();
    const StartCheck check = at_start();
    EXPECT_TRUE(check.whole);
    ASSERT_FALSE(check.report.faults.empty());
    EXPECT_EQ(check.report.faults.back(), c.fault);
    if (c.fault.kind != ChainFaultKind::missing) set(ids[2], "hash_value", hash);
  }
}

// A restore, an import and a split each put another file in the store's place by a rename;
// the tails it holds were kept in another file and count for nothing there.
TEST_F(StartCheckTest, AFilePutInTheStoresPlaceHoldsNoKeptTailUntilChecked) {
  issue(nif, 2);
  ASSERT_TRUE(whole().valid());
  ASSERT_TRUE(read_verified_chain_tail(store->database(), nif).has_value());
  const std::filesystem::path live = store->database().path();
  const std::filesystem::path copy = live.string() + ".copy";
  std::filesystem::copy_file(live, copy);
  std::filesystem::rename(copy, live);
  EXPECT_FALSE(read_verified_chain_tail(store->database(), nif).has_value());
  const StartCheck check = at_start();
  EXPECT_TRUE(check.whole);
  EXPECT_TRUE(check.report.valid());
  // Kept again, now for this file: the next start's first pass reads the kept record on.
  ASSERT_TRUE(read_verified_chain_tail(store->database(), nif).has_value());
  EXPECT_EQ(read_verified_chain_tail(store->database(), nif)->row_id, ids[1]);
}

// A record stored before amounts were decimal was hashed, and its columns written, from the
// unrounded binary sums of its lines ("%.2f": 9.50 at 21 % gave VAT 1.99 and 11.49). It
// verifies as it was made; the same record with the decimal columns does not.
TEST_F(ChainCheckTest, RecordsMadeBeforeDecimalAmountsVerifyWithTheirOwnFigures) {
  const struct {
    const char* nif;  // each record the first of its issuer's chain
    double irpf;
  } cases[] = {{"B12345674", 0}, {"A58818501", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nif);
    Invoice invoice = issuing_invoice(c.nif);
    invoice.items = {{"Servicio", 1, 9.50, 21.0}};
    invoice.irpf_rate = c.irpf;
    const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false, false);
    ASSERT_TRUE(r.ok()) << r.message();
    const double base = 1 * 9.50, vat = base * (21.0 / 100.0), irpf = c.irpf > 0 ? base * (c.irpf / 100.0) : 0.0;
    char vat_text[64], total_text[64], net_text[64];
    std::snprintf(vat_text, sizeof vat_text, "%.2f", vat);
    std::snprintf(total_text, sizeof total_text, "%.2f", base + vat);
    std::snprintf(net_text, sizeof net_text, "%.2f", base + vat - irpf);
    ASSERT_STREQ(vat_text, "1.99");  // the rule these records were made with
    const std::string old_hash =
        HashService::digest_text(HashService::invoice_hash_text(invoice, "", vat_text, total_text));
    set(r->invoice_id, "hash_value", old_hash);
    // Its AEAT records carried the same texts.
    const std::string new_vat = "CuotaTotal>2.00<", new_total = "ImporteTotal>11.50<";
    for (const char* column_name : {"xml_content", "signed_xml"}) {
      std::string xml = text(r->invoice_id, column_name);
      ASSERT_NE(xml.find(new_vat), std::string::npos) << xml;
      xml = replace_first(xml, new_vat, std::string("CuotaTotal>") + vat_text + "<");
      xml = replace_first(xml, new_total, std::string("ImporteTotal>") + total_text + "<");
      xml = replace_first(xml, "Huella>" + r->hash_value + "<", "Huella>" + old_hash + "<");
      set(r->invoice_id, column_name, xml);
    }
    set(r->invoice_id, "total_vat", std::stod(vat_text));
    set(r->invoice_id, "total_amount", std::stod(net_text));
    const ChainCheckReport old = check_invoice_chains(store->database());
    EXPECT_TRUE(old.valid()) << to_string(old.faults.front().kind) << " at " << old.faults.front().row_id;

    set(r->invoice_id, "total_vat", 2.00);
    const ChainCheckReport mixed = check_invoice_chains(store->database());
    ASSERT_EQ(mixed.faults.size(), 1u);
    EXPECT_EQ(mixed.faults[0].kind, ChainFaultKind::columns);
    set(r->invoice_id, "total_vat", std::stod(vat_text));
  }
}
