/*
 * Checks the yearly AEAT export from the outside: a test puts JSON rows into an in-memory row
 * source, lets the export service write a real ZIP into a temporary directory, then opens that
 * archive again and compares entry names, their order and their bytes. The row source also records
 * the query it received, so the filter passed on can be checked. The helpers for file names,
 * months, trimesters and decimals are called directly with tables of inputs, because the archive
 * paths and register columns depend on them. Rows must be set before the export call, which reads
 * them through the shared pointer.
 */
#include "services/aeat_export_service.h"

#include <zip.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace nubelia;
using nubelia::test::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Rows handed over as the record store hands them, for the export's own rules.
class FixedRows : public ExportRowSource {
 public:
  std::vector<json> rows;
  // Mutable because the interface makes the query const, yet the call has to be logged. A test can
  // then prove both the arguments and that exactly one query was made.
  mutable std::vector<std::pair<int, std::string>> asked;
  // An empty issuer yields no rows even when some are set, which lets a test reach the empty
  // export through the filter instead of through an empty store.
  std::vector<json> get_invoices_for_export(int year, const std::string& nif) const override {
    asked.emplace_back(year, nif);
    return nif.empty() ? std::vector<json>{} : rows;
  }
  std::vector<int> get_years_with_invoices(const std::string&) const override { return {2025, 2024}; }
};

// The hashes form a chain by id: row 4 carries "H4" and previous "H3", while row 1 has a null
// previous hash as the start. The invoice_data value is JSON kept as text, not a nested object, so
// the export has to write it out as a string. Tests pass json values so that null can stand in for
// a column.
json row(int id, const json& number, const json& issue_date, const json& environment, const json& xml_content,
         const json& signed_xml = nullptr) {
  return {{"id", id},
          {"invoice_series", "F1"},
          {"invoice_number", "00000" + std::to_string(id)},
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
          {"hash_value", "H" + std::to_string(id)},
          {"previous_hash", id > 1 ? json("H" + std::to_string(id - 1)) : json(nullptr)},
          {"generation_timestamp", "2025-01-01T10:00:00+01:00"},
          {"invoice_data", R"({"invoice_number": ")" + std::to_string(id) + R"("})"},
          {"xml_content", xml_content},
          {"signed_xml", signed_xml},
          {"environment", environment},
          {"aeat_status", "Correcto"},
          {"aeat_csv", nullptr}};
}

// Entries of an archive in stored order, with their contents.
std::vector<std::pair<std::string, std::string>> read_zip(const fs::path& path) {
  int err = 0;
  // The consistency flag makes libzip compare the local headers with the central directory on
  // opening, so a badly assembled archive fails here and not only at some later entry.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) throw std::runtime_error("cannot open zip, error " + std::to_string(err));
  std::vector<std::pair<std::string, std::string>> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // The size in the stat is the uncompressed one, so the buffer holds the whole entry and a
    // single read is enough for these small files.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    // The name pointer belongs to the open archive. Copying it into a string here keeps it valid
    // after zip_close.
    out.emplace_back(st.name, content);
  }
  zip_close(z);
  return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  return names;
}

// A missing name marks the test as failed but still returns an empty string, so the remaining
// checks run. With duplicate names the first entry wins, which is why tests that care about
// duplicates compare the complete name list.
std::string entry(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.first == name) return e.second;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

}  // namespace

// A run of unsuitable characters becomes one underscore, so " / " in "F1/2025 / 7" collapses,
// while an underscore already present is kept: "a/_b" gives "a__b". Underscores at the ends are
// then stripped, which leaves nothing of "///" and brings in the fallback name. Dots and dashes
// survive, and the two bytes of the accented letter end as a single underscore.
TEST(AeatExportNames, SafeFilename) {
  struct Case {
    std::optional<std::string> raw;
    std::string expected;
  } cases[] = {
      {"F1/2025 / 7", "F1_2025_7"}, {"a/_b", "a__b"},   {"_F1_", "F1"},           {"R1-2025.000003", "R1-2025.000003"},
      {"A\xC3\xB1o-01", "A_o-01"},  {"///", "invoice_12"}, {std::nullopt, "invoice_12"}, {"  F1 7  ", "F1_7"},
      {"..\\..\\x", ".._.._x"},
  };
  for (const auto& c : cases) EXPECT_EQ(_safe_filename(c.raw, "invoice_12"), c.expected) << c.raw.value_or("<none>");
}

// The month is the second part between dashes, so "15-03-2025" also gives 3, whereas "2025/03/15"
// has no dashes and falls back to 1. Numbers outside the calendar are returned as they are: 0 and
// 13 come back unchanged, and both land in trimester 1. Null, empty and non-numeric input gives
// month 1.
TEST(AeatExportNames, MonthAndTrimester) {
  struct Case {
    json date;
    int month;
    int trimester;
  } cases[] = {
      {"2025-03-15", 3, 1},  {"2025-11-02T10:00:00", 11, 4}, {"15-03-2025", 3, 1}, {"2025/03/15", 1, 1},
      {"2025-00-01", 0, 1},  {"2025-13-01", 13, 1},          {"2025- 07 -01", 7, 3}, {nullptr, 1, 1},
      {"", 1, 1},            {"2025-xx-01", 1, 1},           {"2025-06-30", 6, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_parse_month(c.date), c.month) << c.date;
    EXPECT_EQ(_trimester_for(_parse_month(c.date)), c.trimester) << c.date;
  }
}

// Rounding works on the binary value: 2.675 is stored slightly below the tie and gives "2,67".
// Exact ties go to the even digit, so 0.125 becomes "0,12" and 0.375 becomes "0,38". The sign
// survives rounding to zero, there is no thousands separator, and text that is not a number passes
// through unchanged.
TEST(AeatExportNames, SpanishDecimal) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {-12.5, "-12,50"}, {1234567.891, "1234567,89"}, {100, "100,00"}, {0, "0,00"},     {2.675, "2,67"},
      {0.125, "0,12"},   {0.375, "0,38"},             {-0.001, "-0,00"}, {" 12.5 ", "12,50"}, {"abc", "abc"},
      {nullptr, ""},     {"", ""},                    {1234.5, "1234,50"}, {-3, "-3,00"},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_decimal_es(c.value), c.text) << c.value;
}

TEST(AeatExport, YearWithoutRecords) {
  TempDir dir;
  auto rows = std::make_shared<FixedRows>();
  rows->rows = {row(1, "F1-1", "2025-01-10", "production", "<x/>")};
  AEATExportService service(rows);
  // Neither "deep" nor "er" is created here, so the export has to make the parent directories
  // itself.
  auto dest = dir / "deep" / "er" / "export.zip";
  auto result = service.export_year(2025, "", dest);  // no issuer: no rows
  EXPECT_EQ(result.invoices, 0);
  // Trimesters without invoices are still listed with 0, and the dictionary keys are strings
  // although the result holds integers.
  EXPECT_EQ(result.to_dict()["per_trimester"], json({{"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}}));
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"registers_2025.csv", "manifest.txt"}));
  // The register starts with the UTF-8 byte order mark and ends its lines with CRLF. The "T" may
  // follow the last escape directly because it is no hex digit; a letter from A to F there would
  // be read as part of the escape.
  EXPECT_EQ(entry(entries, "registers_2025.csv"),
            "\xEF\xBB\xBFTrimestre;Serie;Numero;Fecha;NIF Emisor;Nombre Emisor;NIF Receptor;Nombre Receptor;"
            "Subtotal;IVA;Total;Estado AEAT;CSV AEAT;Hash;Hash Anterior\r\n");
  std::string manifest = entry(entries, "manifest.txt");
  EXPECT_NE(manifest.find("Total:        0 invoices\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("Skipped (no xml_content, never submitted): 0\n"), std::string::npos);
}

TEST(AeatExport, EntriesRegisterAndManifest) {
  TempDir dir;
  auto rows = std::make_shared<FixedRows>();
  json named = row(4, "F1-4", "2025-05-01", "production", "<soap4/>");
  named["recipient_name"] = "Ventas; \"Norte\"";
  named["subtotal"] = 1234.5;
  named["total_amount"] = nullptr;
  json no_data = row(5, "F1-5", "2025-12-31T23:00:00", "production", "<soap5/>");
  no_data["invoice_data"] = "";
  rows->rows = {
      row(1, "F1/2025 / 1", "2025-01-10", "local_compliance", "<soap1/>", "<signed1/>"),
      row(2, "F1-2", "2025-02-10", "LOCAL_COMPLIANCE", "<soap2/>", "<signed2/>"),
      row(3, "F1-3", "2025-08-10", "local_compliance", "<soap3/>", ""),
      named,
      no_data,
      row(6, "F1-6", "2025-09-01", "production", ""),
  };
  AEATExportService service(rows);
  auto dest = dir / "out.zip";
  // A file already at the destination must be replaced, since leftover bytes would stop it from
  // being read as a clean archive.
  test::write_file(dest, "old content that must go");
  auto result = service.export_year(2025, "B12345678", dest);

  EXPECT_EQ(rows->asked, (std::vector<std::pair<int, std::string>>{{2025, "B12345678"}}));
  EXPECT_EQ(result.invoices, 6);
  // Row 6 has empty XML and counts as skipped, yet it stays in the total and in its trimester: 2 +
  // 1 + 2 + 1 = 6.
  EXPECT_EQ(result.skipped_no_xml, 1);
  EXPECT_EQ(result.per_trimester, (std::map<int, int>{{1, 2}, {2, 1}, {3, 2}, {4, 1}}));
  EXPECT_EQ(result.path, dest.string());

  auto entries = read_zip(dest);
  // Entries follow the order of the rows, not of the trimesters, so trimester 3 comes before 2
  // here. Row 6 has only its internal JSON, and the register and manifest close the archive.
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{
                                   "trimester_1/aeat/F1_2025_1.xml", "trimester_1/internal/F1_2025_1.json",
                                   "trimester_1/aeat/F1-2.xml", "trimester_1/internal/F1-2.json",
                                   "trimester_3/aeat/F1-3.xml", "trimester_3/internal/F1-3.json",
                                   "trimester_2/aeat/F1-4.xml", "trimester_2/internal/F1-4.json",
                                   "trimester_4/aeat/F1-5.xml", "trimester_4/internal/F1-5.json",
                                   "trimester_3/internal/F1-6.json", "registers_2025.csv", "manifest.txt"}));
  EXPECT_EQ(entry(entries, "trimester_1/aeat/F1_2025_1.xml"), "<signed1/>");
  EXPECT_EQ(entry(entries, "trimester_1/aeat/F1-2.xml"), "<signed2/>");  // capitals still mean local mode
  EXPECT_EQ(entry(entries, "trimester_3/aeat/F1-3.xml"), "<soap3/>");    // no signed copy: the SOAP text
  EXPECT_EQ(entry(entries, "trimester_2/aeat/F1-4.xml"), "<soap4/>");
  EXPECT_EQ(entry(entries, "trimester_1/internal/F1-2.json"), R"({"invoice_number": "2"})");
  EXPECT_EQ(entry(entries, "trimester_4/internal/F1-5.json"), "{}");

  std::string csv = entry(entries, "registers_2025.csv");
  // The name holds the separator and quotes, so the field is quoted and its inner quotes are
  // doubled. The null total and the null CSV code each leave an empty field. Matching from one
  // CRLF to the next pins the complete line.
  EXPECT_NE(csv.find("\r\nT2;F1;000004;2025-05-01;B12345678;Emisor SL;12345678Z;\"Ventas; \"\"Norte\"\"\";"
                     "1234,50;21,00;;Correcto;;H4;H3\r\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\r\nT1;F1;000001;2025-01-10;B12345678;Emisor SL;12345678Z;Cliente;100,00;21,00;121,00;"
                     "Correcto;;H1;\r\n"),
            std::string::npos)
      << csv;

  std::string manifest = entry(entries, "manifest.txt");
  // The generation time changes with every run, so the exact comparison starts after it.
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
  // The label with its padding is 14 characters long and the timestamp must fill exactly 19, the
  // length of "2025-01-01T10:00:00", before the next line begins.
  EXPECT_EQ(manifest.find("Generated:    ") + 14 + 19, manifest.find("\nFiscal year:"));
}

// Names are compared after cleaning and without regard to case, so "F1/7", "F1 7" and "f1_7" clash
// within trimester 1. The first keeps the plain name and later ones get their id appended, giving
// "F1_7_8" and "f1_7_9". The fallback name takes part too: row 11 has no number and takes
// "invoice_11", so row 12, really numbered that way, becomes "invoice_11_12".
TEST(AeatExport, CollidingNamesStayApart) {
  TempDir dir;
  auto rows = std::make_shared<FixedRows>();
  rows->rows = {
      row(7, "F1/7", "2025-01-10", "production", "<a/>"),
      row(8, "F1 7", "2025-02-10", "production", "<b/>"),
      row(9, "f1_7", "2025-03-10", "production", "<c/>"),
      row(10, "F1/7", "2025-04-10", "production", "<d/>"),  // other trimester: no clash
      row(11, "", "2025-01-11", "production", "<e/>"),
      row(12, "invoice_11", "2025-01-12", "production", "<f/>"),
  };
  AEATExportService service(rows);
  auto dest = dir / "out.zip";
  service.export_year(2025, "B12345678", dest);
  auto entries = read_zip(dest);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{
                                   "trimester_1/aeat/F1_7.xml", "trimester_1/internal/F1_7.json",
                                   "trimester_1/aeat/F1_7_8.xml", "trimester_1/internal/F1_7_8.json",
                                   "trimester_1/aeat/f1_7_9.xml", "trimester_1/internal/f1_7_9.json",
                                   "trimester_2/aeat/F1_7.xml", "trimester_2/internal/F1_7.json",
                                   "trimester_1/aeat/invoice_11.xml", "trimester_1/internal/invoice_11.json",
                                   "trimester_1/aeat/invoice_11_12.xml", "trimester_1/internal/invoice_11_12.json",
                                   "registers_2025.csv", "manifest.txt"}));
  // Every record's content is there once.
  EXPECT_EQ(entry(entries, "trimester_1/aeat/F1_7_8.xml"), "<b/>");
  EXPECT_EQ(entry(entries, "trimester_1/aeat/f1_7_9.xml"), "<c/>");
}

// The byte 0xFF can never occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The valid
// two-byte letter before it has to stay untouched.
TEST(AeatExport, XmlWithBrokenBytesIsRepaired) {
  TempDir dir;
  auto rows = std::make_shared<FixedRows>();
  rows->rows = {row(1, "F1-1", "2025-01-10", "production", "<a>\xC3\x91\xFF</a>")};
  auto dest = dir / "out.zip";
  AEATExportService(rows).export_year(2025, "B12345678", dest);
  EXPECT_EQ(entry(read_zip(dest), "trimester_1/aeat/F1-1.xml"), "<a>\xC3\x91\xEF\xBF\xBD</a>");
}

// The years are handed on in the order of the store, here newest first, without sorting.
TEST(AeatExport, AvailableYearsComeFromTheStore) {
  auto rows = std::make_shared<FixedRows>();
  EXPECT_EQ(AEATExportService(rows).available_years("B12345678"), (std::vector<int>{2025, 2024}));
}
