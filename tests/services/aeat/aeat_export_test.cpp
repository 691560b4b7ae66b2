/*
 * Checks the yearly export of stored invoice records to a ZIP archive with XML and JSON entries
 * per trimester, a CSV register and a manifest. The helpers for names, months and amounts are
 * tested on their own first. The other tests put rows straight into a fresh store, run export_year
 * and read the archive back to compare entry names, order and contents. The rows share a running
 * serial and a hash chain, so expected lines depend on the order in which the rows were added.
 */
#include "services/aeat/aeat_export_service.h"

#include <set>

#include <gtest/gtest.h>

#include "services/storage/storage_fixture.h"
#include "services/verifactu/zip_entries.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using nubelia::test::entry;
using nubelia::test::names_of;
using nubelia::test::read_zip;
using nubelia::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A record store on a fresh file, with rows put in place as issuing would store them.
class AeatExportTest : public nubelia::test::StorageTest {
 protected:
  // The base fixture is constructed before this member, so the store already exists when the
  // service is given its invoices.
  AeatExportService service{store.invoices()};

  // Stores one record and returns its row id, which the export uses in names when it needs a
  // unique one. The varying columns are Json so that a test can pass NULL as well as text. The
  // number column holds the padded serial, whatever full number is given.
  std::int64_t add(const Json& number, const Json& issue_date, const Json& environment, const Json& xml_content,
                   const Json& signed_xml = nullptr, Json extra = Json::object()) {
    ++serial;
    // Row n has the hash Hn and names H(n-1) as the previous one; the first row has NULL there.
    Json columns = {{"invoice_series", "F1"},
                    {"invoice_number", "00000" + std::to_string(serial)},
                    {"full_invoice_number", number},
                    {"issue_date", issue_date},
                    {"invoice_type", "F1"},
                    {"issuer_nif", "B12345678"},
                    {"issuer_name", "Emisor SL"},
                    {"recipient_nif", "12345678Z"},
                    {"recipient_name", "Cliente"},
                    {"subtotal", 100.0},
                    {"total_vat", 21.0},
                    {"total_amount", 121.0},
                    {"hash_value", "H" + std::to_string(serial)},
                    {"previous_hash", serial > 1 ? Json("H" + std::to_string(serial - 1)) : Json(nullptr)},
                    {"generation_timestamp", "2025-01-01T10:00:00+01:00"},
                    {"invoice_data", R"({"invoice_number": ")" + std::to_string(serial) + R"("})"},
                    {"xml_content", xml_content},
                    {"signed_xml", signed_xml},
                    {"environment", environment},
                    {"aeat_status", "Correcto"}};
    // Applied last, so extra replaces a default column, also with NULL, or adds one that is not in
    // the list.
    for (auto it = extra.begin(); it != extra.end(); ++it) columns[it.key()] = it.value();
    return insert_row(columns);
  }
  int serial = 0;
};

}  // namespace

// A run of other characters becomes one underscore, so " / " gives a single one, and so do the two
// bytes of ñ. Underscores already there are kept, which is why "a/_b" has two, but those at either
// end are cut. When nothing is left, as with "///", or there is no number, the fallback name is
// used.
TEST(AeatExportNames, SafeFilename) {
  struct Case {
    std::optional<std::string> raw;
    std::string expected;
  } cases[] = {
      {"F1/2025 / 7", "F1_2025_7"},
      {"a/_b", "a__b"},
      {"_F1_", "F1"},
      {"R1-2025.000003", "R1-2025.000003"},
      {"A\xC3\xB1o-01", "A_o-01"},
      {"///", "invoice_12"},
      {std::nullopt, "invoice_12"},
      {"  F1 7  ", "F1_7"},
      {"..\\..\\x", ".._.._x"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename(c.raw, "invoice_12"), c.expected) << c.raw.value_or("<none>");
}

// The month is the second part between dashes, with blanks around it dropped, so "15-03-2025"
// works too, while a date with slashes or without a readable month counts as month 1. The month is
// not limited to a range: 0 and 13 come back as they are, and it is trimester_for that puts them
// in the first trimester.
TEST(AeatExportNames, MonthAndTrimester) {
  struct Case {
    Json date;
    int month;
    int trimester;
  } cases[] = {
      {"2025-03-15", 3, 1}, {"2025-11-02T10:00:00", 11, 4}, {"15-03-2025", 3, 1},   {"2025/03/15", 1, 1},
      {"2025-00-01", 0, 1}, {"2025-13-01", 13, 1},          {"2025- 07 -01", 7, 3}, {nullptr, 1, 1},
      {"", 1, 1},           {"2025-xx-01", 1, 1},           {"2025-06-30", 6, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_month(c.date), c.month) << c.date;
    EXPECT_EQ(trimester_for(parse_month(c.date)), c.trimester) << c.date;
  }
}

TEST(AeatExportNames, SpanishDecimal) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {-12.5, "-12,50"},   {1234567.891, "1234567,89"},
      {100, "100,00"},     {0, "0,00"},
      {2.675, "2,67"},     {0.125, "0,12"},
      {0.375, "0,38"},     {-0.001, "-0,00"},
      {" 12.5 ", "12,50"}, {"abc", "abc"},
      {nullptr, ""},       {"", ""},
      {1234.5, "1234,50"}, {-3, "-3,00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_decimal_es(c.value), c.text) << c.value;
}

TEST_F(AeatExportTest, YearWithoutRecords) {
  add("F1-1", "2025-01-10", "production", "<x/>");
  add("F1-2", "2024-01-10", "production", "<x/>");
  // An empty issuer matches no record, even though 2025 has one, and 2023 has none for the real
  // issuer. Both still produce a complete archive.
  for (const auto& [year, nif] : std::vector<std::pair<int, std::string>>{{2025, ""}, {2023, "B12345678"}}) {
    // Neither folder exists yet, so the export has to create the whole path.
    auto dest = dir / "deep" / "er" / (std::to_string(year) + "export.zip");
    auto result = service.export_year(year, nif, dest);
    EXPECT_EQ(result.invoices, 0);
    // The four trimesters are present even when they are zero, with text keys because these are
    // JSON object keys.
    EXPECT_EQ(result.to_dict()["per_trimester"], Json({{"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}}));
    auto entries = read_zip(dest);
    std::string csv_name = "registers_" + std::to_string(year) + ".csv";
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{csv_name, "manifest.txt"}));
    // The register opens with the UTF-8 byte order mark and ends its lines with CRLF; with no
    // records the header is still written.
    EXPECT_EQ(entry(entries, csv_name),
              "\xEF\xBB\xBFTrimestre;Serie;Numero;Fecha;NIF Emisor;Nombre Emisor;NIF Receptor;Nombre Receptor;"
              "Subtotal;IVA;Total;Estado AEAT;CSV AEAT;Hash;Hash Anterior\r\n");
    std::string manifest = entry(entries, "manifest.txt");
    EXPECT_NE(manifest.find("Total:        0 invoices\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("Skipped (no xml_content, never submitted): 0\n"), std::string::npos);
  }
}

// Of the nine rows six belong to the export. F1-7 is from another year, SEED-1 is a seed record
// and F1-8 has another issuer. F1-6 has no XML, so it is counted as skipped, yet it stays in the
// total and in its trimester and still gets its internal JSON.
TEST_F(AeatExportTest, EntriesRegisterAndManifest) {
  add("F1/2025 / 1", "2025-01-10", "local_compliance", "<soap1/>", "<signed1/>");
  add("F1-2", "2025-02-10", "LOCAL_COMPLIANCE", "<soap2/>", "<signed2/>");
  add("F1-3", "2025-08-10", "local_compliance", "<soap3/>", "");
  add("F1-4", "2025-05-01", "production", "<soap4/>", nullptr,
      {{"recipient_name", "Ventas; \"Norte\""}, {"subtotal", 1234.5}, {"total_amount", nullptr}});
  // A time after the date does not disturb the year or the trimester, and empty invoice data is
  // written as an empty JSON object.
  add("F1-5", "2025-12-31T23:00:00", "production", "<soap5/>", nullptr, {{"invoice_data", ""}});
  add("F1-6", "2025-09-01", "production", "");
  add("F1-7", "2024-09-01", "production", "<other year/>");
  add("SEED-1", "2025-03-01", "local_compliance", "<seed/>", nullptr, {{"invoice_type", "SEED"}});
  add("F1-8", "2025-03-01", "production", "<other issuer/>", nullptr, {{"issuer_nif", "A00000000"}});

  auto dest = dir / "out.zip";
  // An existing file at the destination must be replaced; the old text left in place would not
  // read back as the expected archive.
  test::write_file(dest, "old content that must go");
  auto result = service.export_year(2025, "B12345678", dest);

  EXPECT_EQ(result.invoices, 6);
  EXPECT_EQ(result.skipped_no_xml, 1);
  // T1 holds F1/2025 / 1 and F1-2, T2 holds F1-4, T3 holds F1-3 and the skipped F1-6, and T4 holds
  // F1-5.
  EXPECT_EQ(result.per_trimester, (std::map<int, int>{{1, 2}, {2, 1}, {3, 2}, {4, 1}}));
  EXPECT_EQ(result.path, dest.string());
  EXPECT_EQ(result.to_dict()["issuer_nif"], "B12345678");
  EXPECT_EQ(result.to_dict()["year"], 2025);

  auto entries = read_zip(dest);
  // In issue-date order, as the store reads them.
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{
                "trimester_1/aeat/F1_2025_1.xml", "trimester_1/internal/F1_2025_1.json", "trimester_1/aeat/F1-2.xml",
                "trimester_1/internal/F1-2.json", "trimester_2/aeat/F1-4.xml", "trimester_2/internal/F1-4.json",
                "trimester_3/aeat/F1-3.xml", "trimester_3/internal/F1-3.json", "trimester_3/internal/F1-6.json",
                "trimester_4/aeat/F1-5.xml", "trimester_4/internal/F1-5.json", "registers_2025.csv", "manifest.txt"}));
  EXPECT_EQ(entry(entries, "trimester_1/aeat/F1_2025_1.xml"), "<signed1/>");
  EXPECT_EQ(entry(entries, "trimester_1/aeat/F1-2.xml"), "<signed2/>");  // capitals still mean local mode
  EXPECT_EQ(entry(entries, "trimester_3/aeat/F1-3.xml"), "<soap3/>");    // no signed copy: the SOAP text
  EXPECT_EQ(entry(entries, "trimester_2/aeat/F1-4.xml"), "<soap4/>");
  // The stored text is copied as it stands, not parsed and written anew.
  EXPECT_EQ(entry(entries, "trimester_1/internal/F1-2.json"), R"({"invoice_number": "2"})");
  EXPECT_EQ(entry(entries, "trimester_4/internal/F1-5.json"), "{}");

  // A field with a semicolon or quotes is put in quotes and its inner quotes are doubled. The NULL
  // total leaves an empty field instead of 0,00, so a missing amount can be told from a zero.
  std::string csv = entry(entries, "registers_2025.csv");
  EXPECT_NE(csv.find("\r\nT2;F1;000004;2025-05-01;B12345678;Emisor SL;12345678Z;\"Ventas; \"\"Norte\"\"\";"
                     "1234,50;21,00;;Correcto;;H4;H3\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\r\nT1;F1;000001;2025-01-10;B12345678;Emisor SL;12345678Z;Cliente;100,00;21,00;121,00;"
                     "Correcto;;H1;\r\n"),
            std::string::npos)
      << csv;

  std::string manifest = entry(entries, "manifest.txt");
  // The part before the fiscal year holds the time of the run, so only the rest can be compared
  // word for word.
  std::string after_generated = manifest.substr(manifest.find("Fiscal year:"));
  EXPECT_EQ(after_generated,
            "Fiscal year:  2025\n"
            "Issuer NIF:   B12345678\n"
            "Total:        6 invoices\n"
            "  T1 (Jan-Mar): 2\n"
            "  T2 (Apr-Jun): 1\n"
            "  T3 (Jul-Sep): 2\n"
            "  T4 (Oct-Dec): 1\n"
            "Skipped (no xml_content, never submitted): 1\n");
  EXPECT_TRUE(manifest.starts_with("Nubelia AEAT export\nGenerated:    2"));
  // The label "Generated:    " is 14 characters long and the stamp after it must take 19, the
  // length of a date and time to the second.
  EXPECT_EQ(manifest.find("Generated:    ") + 14 + 19, manifest.find("\nFiscal year:"));
}

// "F1/7", "F1 7" and "f1_7" all lead to the same name once cleaned and compared without case, so
// the later ones get their row id added. Without that, unpacking on a file system that ignores
// case would overwrite one record with another. Names need to be unique only within a trimester.
TEST_F(AeatExportTest, EveryRecordOnceEvenWhenNamesCollide) {
  add("F1/7", "2025-01-10", "production", "<a/>");
  auto b = add("F1 7", "2025-02-10", "production", "<b/>");
  auto c = add("f1_7", "2025-03-10", "production", "<c/>");
  add("F1/7", "2025-04-10", "production", "<d/>");  // other trimester: no clash
  // Without a number this record is called invoice_ and its id. The next row uses that very text
  // as its number, so it clashes and gets its own id added, which is e + 1 because it is inserted
  // straight afterwards.
  auto e = add(nullptr, "2025-03-11", "production", "<e/>");
  add("invoice_" + std::to_string(e), "2025-03-12", "production", "<f/>");
  auto id = [](std::int64_t v) { return std::to_string(v); };
  auto dest = dir / "out.zip";
  service.export_year(2025, "B12345678", dest);
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{
                "trimester_1/aeat/F1_7.xml", "trimester_1/internal/F1_7.json",
                "trimester_1/aeat/F1_7_" + id(b) + ".xml", "trimester_1/internal/F1_7_" + id(b) + ".json",
                "trimester_1/aeat/f1_7_" + id(c) + ".xml", "trimester_1/internal/f1_7_" + id(c) + ".json",
                "trimester_1/aeat/invoice_" + id(e) + ".xml", "trimester_1/internal/invoice_" + id(e) + ".json",
                "trimester_1/aeat/invoice_" + id(e) + "_" + id(e + 1) + ".xml",
                "trimester_1/internal/invoice_" + id(e) + "_" + id(e + 1) + ".json", "trimester_2/aeat/F1_7.xml",
                "trimester_2/internal/F1_7.json", "registers_2025.csv", "manifest.txt"}));
  // The six contents differ, so finding all of them shows that no record was lost or written twice
  // in place of another.
  std::set<std::string> contents;
  for (const auto& [name, content] : entries)
    if (name.find("/aeat/") != std::string::npos) contents.insert(content);
  EXPECT_EQ(contents, (std::set<std::string>{"<a/>", "<b/>", "<c/>", "<d/>", "<e/>", "<f/>"}));
}

// A record whose columns are NULL, empty, or amounts stored as whole numbers, decimals or
// text: its register line, entry names and stored data exactly as the archive writes them.
// Each case is the only record of its year; "#" in an entry name stands for its row id.
TEST_F(AeatExportTest, SparseRecordLineAndEntries) {
  // The total stays at the whole number 121 so that the line still has one amount to format among
  // its empty fields.
  const Json all_null = {{"invoice_series", nullptr}, {"invoice_number", nullptr}, {"issuer_name", nullptr},
                         {"recipient_nif", nullptr},  {"recipient_name", nullptr}, {"subtotal", nullptr},
                         {"total_vat", nullptr},      {"total_amount", 121},       {"hash_value", nullptr},
                         {"previous_hash", nullptr},  {"invoice_data", nullptr},   {"aeat_status", nullptr},
                         {"aeat_csv", nullptr}};
  // The same columns as empty text instead of NULL; the total is not null, so it remains a number,
  // and both forms must give the same kind of line.
  Json all_empty = all_null;
  for (auto& v : all_empty)
    if (v.is_null()) v = "";
  const Json filled = {{"invoice_number", "9"},
                       {"hash_value", "H9"},
                       {"previous_hash", "H8"},
                       {"invoice_data", R"({"a": 1,  "b": [2]})"}};
  // Takes the columns by value, so the shared set is not changed from one case to the next.
  auto with = [](Json columns, const Json& more) {
    columns.update(more);
    return columns;
  };
  struct Case {
    const char* what;
    Json number;
    Json xml_content;
    Json columns;
    // The register line is given without its CRLF. In names the internal JSON entry must come
    // last, because the loop takes the last one to look up its content.
    std::string line;
    std::vector<std::string> names;
    std::string internal;
  } cases[] = {
      {"NULL columns",
       nullptr,
       nullptr,
       all_null,
       "T2;;;2031-05-01;B12345678;;;;;;121,00;;;;",
       {"trimester_2/internal/invoice_#.json"},
       "{}"},
      {"empty columns",
       "",
       "",
       all_empty,
       "T2;;;2032-05-01;B12345678;;;;;;121,00;;;;",
       {"trimester_2/internal/invoice_#.json"},
       "{}"},
      {"whole, decimal and text amounts",
       "F1-9",
       "<x/>",
       with(filled, {{"subtotal", 100.0}, {"total_vat", "21.50"}, {"total_amount", "abc"}, {"aeat_csv", "C1"}}),
       "T2;F1;9;2033-05-01;B12345678;Emisor SL;12345678Z;Cliente;100,00;21,50;abc;Correcto;C1;H9;H8",
       {"trimester_2/aeat/F1-9.xml", "trimester_2/internal/F1-9.json"},
       R"({"a": 1,  "b": [2]})"},
      {"negative whole amounts",
       "F1-10",
       "<x/>",
       with(filled, {{"hash_value", "H10"}, {"subtotal", -100}, {"total_vat", -21}, {"total_amount", "-121"}}),
       "T2;F1;9;2034-05-01;B12345678;Emisor SL;12345678Z;Cliente;-100,00;-21,00;-121,00;Correcto;;H10;H8",
       {"trimester_2/aeat/F1-10.xml", "trimester_2/internal/F1-10.json"},
       R"({"a": 1,  "b": [2]})"},
  };
  int year = 2030;
  // A new year for each case, starting at 2031, keeps the rows stored by earlier cases out of the
  // archive.
  for (const auto& c : cases) {
    ++year;
    const auto id = add(c.number, std::to_string(year) + "-05-01", "production", c.xml_content, nullptr, c.columns);
    std::vector<std::string> names;
    for (std::string name : c.names) {
      // The id is known only after the row is stored, so the placeholder is filled in here and not
      // in the table.
      if (const auto at = name.find('#'); at != std::string::npos) name.replace(at, 1, std::to_string(id));
      names.push_back(name);
    }
    const std::string csv_name = "registers_" + std::to_string(year) + ".csv";
    // Read before the register and the manifest are appended, while the internal entry is still
    // the last name.
    const std::string internal_name = names.back();
    names.insert(names.end(), {csv_name, "manifest.txt"});

    auto dest = dir / (std::to_string(year) + ".zip");
    service.export_year(year, "B12345678", dest);
    auto entries = read_zip(dest);
    EXPECT_EQ(names_of(entries), names) << c.what;
    EXPECT_EQ(entry(entries, internal_name), c.internal) << c.what;
    const std::string csv = entry(entries, csv_name);
    // Everything after the header's CRLF must equal this one line, so a second record or a stray
    // line fails as well.
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), c.line + "\r\n") << c.what;
  }
}

// The byte FF can't occur in UTF-8 and becomes the replacement character, bytes EF BF BD, while
// the valid pair C3 91 before it is kept.
TEST_F(AeatExportTest, XmlWithBrokenBytesIsRepaired) {
  add("F1-1", "2025-01-10", "production", "<a>\xC3\x91\xFF</a>");
  auto dest = dir / "out.zip";
  service.export_year(2025, "B12345678", dest);
  EXPECT_EQ(entry(read_zip(dest), "trimester_1/aeat/F1-1.xml"), "<a>\xC3\x91\xEF\xBF\xBD</a>");
}

// The years come newest first, and 2022 is left out because its only record is a seed.
TEST_F(AeatExportTest, AvailableYearsComeFromTheStore) {
  add("F1-1", "2025-01-10", "production", "<a/>");
  add("F1-2", "2023-01-10", "production", "<a/>");
  add("SEED", "2022-01-10", "production", "<a/>", nullptr, {{"invoice_type", "SEED"}});
  EXPECT_EQ(service.available_years("B12345678"), (std::vector<int>{2025, 2023}));
}
