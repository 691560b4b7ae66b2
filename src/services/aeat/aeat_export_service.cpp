/*
 * Writes one issuer's year of invoice records into a ZIP in a single pass over the rows. The month
 * read from a row's date picks the quarter folder, a unique file name is claimed there, the XML
 * and the stored JSON are added, and a line is appended to the CSV text held in memory. Register
 * and manifest follow the loop because they need all rows and the counts gathered in the result.
 * Unreadable dates, amounts that are no number and broken UTF-8 in the XML get a fallback instead
 * of ending the export.
 */
#include "services/aeat/aeat_export_service.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "services/verifactu/export_archive.h"
#include "utils/json.h"
#include "utils/numbers.h"
#include "utils/quarters.h"
#include "utils/text.h"
#include "utils/zip_writer.h"

namespace nubelia {
namespace fs = std::filesystem;
namespace {

// Zero and false count as values, and so does a string of blanks; just null and "" are absent.
bool is_absent(const Json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }

// Text of a stored value as a spreadsheet or file name would show it.
std::string plain_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    std::string t = shortest_double_text(v.get<double>());
    // Marks a whole float as one: "100" becomes "100.0". The 'e' and 'n' leave exponents, "inf"
    // and "nan" as they are.
    if (t.find_first_of(".en") == std::string::npos) t += ".0";
    return t;
  }
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Valid UTF-8 unchanged; every invalid sequence becomes U+FFFD.
std::string utf8_or_replacement(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte or 0xF8 and above gives 0, which is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask drops the length bits, 0x1F for two bytes. C3 A9 gives 3, then (3 << 6) | 0x29 =
      // 0xE9.
      unsigned cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
      // Smallest code point that needs each length. A smaller one is an overlong form: C0 80
      // decodes to 0, below 0x80, and is refused, as are surrogates.
      static const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so a valid character after a broken one survives: E2 82 followed by
      // "A" gives two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// A decimal number in the whole text (blanks around allowed), or nullopt.
std::optional<double> read_decimal(const std::string& text) {
  std::string t = strip(text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars takes no leading '+', so it is skipped here; the second test keeps "+-5" from being
  // read as -5.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
  }
  double v = 0;
  auto res = std::from_chars(first, last, v);
  // Text left over means no number: "12,50" stops at the comma and gives nullopt, so
  // format_decimal_es returns it unchanged.
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return v;
}

// Makes entry names unique inside a folder. Compared without regard to letter case, since
// the archive is often unpacked on Windows or macOS, where "F1-1" and "f1-1" are one file.
class UniqueNames {
 public:
  // With "F1-1" taken, "f1-1" of row 9 becomes "f1-1_9", and "f1-1_9_2" if that is taken too. The
  // folder is part of the key, so equal names in different quarters do not clash.
  std::string claim(const std::string& folder, const std::string& stem, const std::string& id_text) {
    std::string candidate = stem;
    if (taken(folder, candidate)) candidate = stem + "_" + id_text;
    for (int n = 2; taken(folder, candidate); ++n) candidate = stem + "_" + id_text + "_" + std::to_string(n);
    used_.insert(key(folder, candidate));
    return candidate;
  }

 private:
  static std::string key(const std::string& folder, const std::string& name) {
    return to_lower_ascii(folder + "/" + name);
  }
  bool taken(const std::string& folder, const std::string& name) const { return used_.count(key(folder, name)) > 0; }
  std::set<std::string> used_;
};

}  // namespace

int trimester_for(int month) {
  if (month < 1 || month > 12) return 1;
  return quarter_of_month(month);
}

std::string format_decimal_es(const Json& value) {
  if (is_absent(value)) return {};
  std::optional<double> number;
  if (value.is_number())
    number = value.get<double>();
  else if (value.is_string())
    number = read_decimal(value.get<std::string>());
  if (!number) return plain_text(value);
  // Room for the largest double, which has 309 digits before the point, with sign, decimals and
  // terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", *number);  // exact value, halves to even, sign kept
  std::string text = buf;
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// "2024-05-17T10:00" loses its time part and the piece between the dashes, "05", gives 5;
// "17-05-2024" gives 5 as well. The range is not checked here: "2024-13-01" returns 13, which
// trimester_for maps to quarter 1.
int parse_month(const Json& issue_date) {
  if (is_absent(issue_date)) return 1;
  std::string text = plain_text(issue_date);
  text = text.substr(0, text.find('T'));
  auto dash = text.find('-');
  if (dash == std::string::npos) return 1;
  auto next = text.find('-', dash + 1);
  std::string piece = strip(text.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1));
  const char* first = piece.data();
  const char* last = piece.data() + piece.size();
  if (first != last && *first == '+') ++first;
  int month = 0;
  auto res = std::from_chars(first, last, month);
  if (first == last || res.ec != std::errc() || res.ptr != last) return 1;
  return month;
}

Json AeatExportResult::to_dict() const {
  Json per = Json::object();
  // JSON object keys are strings, so quarter 1 appears under "1".
  for (const auto& [t, n] : per_trimester) per[std::to_string(t)] = n;
  return {{"invoices", invoices}, {"per_trimester", per},     {"skipped_no_xml", skipped_no_xml},
          {"year", year},         {"issuer_nif", issuer_nif}, {"path", path}};
}

AeatExportService::AeatExportService(InvoiceStore store) : invoices(std::move(store)) {}

std::vector<int> AeatExportService::available_years(const std::string& issuer_nif) const {
  return invoices.get_years_with_invoices(issuer_nif);
}

AeatExportResult AeatExportService::export_year(int year, const std::string& issuer_nif,
                                                const fs::path& dest_zip) const {
  if (dest_zip.has_parent_path()) fs::create_directories(dest_zip.parent_path());
  // Read before the ZIP writer is created, so a failing query does not touch a file already at the
  // destination.
  const auto rows = invoices.get_invoices_for_export(year, issuer_nif);

  AeatExportResult result;
  result.year = year;
  result.issuer_nif = issuer_nif;
  result.path = dest_zip.string();
  result.invoices = static_cast<int>(rows.size());

  ZipWriter zip(dest_zip);
  UniqueNames names;
  // The byte order mark tells Excel that the text is UTF-8 and has to precede the header row.
  std::string csv = "\xEF\xBB\xBF";
  auto csv_row = [&csv](const std::vector<std::string>& fields) { append_csv_record(csv, fields); };
  csv_row(std::vector<std::string>(kCsvHeader.begin(), kCsvHeader.end()));

  write_all(zip, [&] {
    for (const InvoiceExportRow& row : rows) {
      // An undated or unreadable row falls into quarter 1, so the four counts add up to the number
      // of invoices.
      int trimester = trimester_for(parse_month(row.issue_date));
      result.per_trimester[trimester] += 1;

      const std::string id_text = std::to_string(row.id);
      std::string stem = safe_filename(row.full_invoice_number, "invoice_" + id_text);
      std::string folder = "trimester_" + std::to_string(trimester);
      // Two records whose numbers clean to the same name would overwrite each other on
      // unpacking; the later one takes its row id as well.
      stem = names.claim(folder, stem, id_text);

      const std::string env = to_lower_ascii(row.environment);
      // The signed XML is used just for local_compliance records that have one; other rows use
      // xml_content.
      std::string xml = (env == "local_compliance" && !row.signed_xml.empty()) ? row.signed_xml : row.xml_content;
      xml = utf8_or_replacement(xml);
      // A record without XML is counted as skipped but still gets its JSON entry and its CSV line.
      if (!xml.empty())
        zip.add(folder + "/aeat/" + stem + ".xml", xml);
      else
        result.skipped_no_xml += 1;

      // An empty file would not be valid JSON, hence "{}".
      zip.add(folder + "/internal/" + stem + ".json", row.invoice_data.empty() ? "{}" : row.invoice_data);

      // The order must match the fifteen columns of kCsvHeader; nothing checks it.
      csv_row({"T" + std::to_string(trimester), row.invoice_series, row.invoice_number, plain_text(row.issue_date),
               row.issuer_nif, row.issuer_name, row.recipient_nif, row.recipient_name, format_decimal_es(row.subtotal),
               format_decimal_es(row.total_vat), format_decimal_es(row.total_amount), row.aeat_status, row.aeat_csv,
               row.hash_value, row.previous_hash});
    }
    zip.add("registers_" + std::to_string(year) + ".csv", csv);

    std::string manifest;
    manifest += "Nubelia AEAT export\n";
    manifest += "Generated:    " + local_time_text(std::time(nullptr)) + "\n";
    manifest += "Fiscal year:  " + std::to_string(year) + "\n";
    manifest += "Issuer NIF:   " + issuer_nif + "\n";
    manifest += "Total:        " + std::to_string(result.invoices) + " invoices\n";
    // The result starts with all four quarters at 0, so one without invoices prints 0.
    manifest += "  T1 (Jan-Mar): " + std::to_string(result.per_trimester[1]) + "\n";
    manifest += "  T2 (Apr-Jun): " + std::to_string(result.per_trimester[2]) + "\n";
    manifest += "  T3 (Jul-Sep): " + std::to_string(result.per_trimester[3]) + "\n";
    manifest += "  T4 (Oct-Dec): " + std::to_string(result.per_trimester[4]) + "\n";
    manifest += "Skipped (no xml_content, never submitted): " + std::to_string(result.skipped_no_xml) + "\n";
    zip.add("manifest.txt", manifest);
  });
  return result;
}

}  // namespace nubelia
