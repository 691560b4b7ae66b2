#include "services/verifactu/invoice_chain_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "models/invoice.h"
#include "services/storage/chain_rows.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/registration_record_scan.h"
#include "services/verifactu/stored_invoice_scan.h"
#include "utils/json.h"
#include "utils/numbers.h"
#include "utils/ordered_batches.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

bool is_seed(const Json& data) {
  auto it = data.find("is_seed");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The columns hold the amounts rounded to cents.
bool same_cents(double column, double value) { return std::fabs(column - round2(value)) < 0.005; }

// The same comparison with the amount's "%.2f" text at hand: its value is its digits in
// cents over a hundred, one correctly rounded division (as a full conversion gives) while
// the digits stay exact in a double.
bool near_cents(double column, std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::uint64_t cents = 0;
  int digits = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') continue;
    if (c < '0' || c > '9' || ++digits > 15) return false;
    cents = cents * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const double value = static_cast<double>(cents) / 100.0;
  return std::fabs(column - (negative ? -value : value)) < 0.005;
}

bool is_digits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// A stored date-time in the form this system writes it: "YYYY-MM-DD", or
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction and an optional "Z" or "+HH:MM" offset.
// Its fingerprint texts are then its own digits: the date "DD-MM-YYYY" and the time stamp
// "YYYY-MM-DDTHH:MM:SS" (the full reader reads the same digits). Anything else is left to
// the full reader.
struct StampDigits {
  std::string_view text;
  bool has_time = false;
};

std::optional<StampDigits> plain_stamp(std::optional<std::string_view> column) {
  if (!column) return std::nullopt;
  const std::string_view t = *column;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!is_digits(t, 0, 4, y) || t.size() < 10 || t[4] != '-' || !is_digits(t, 5, 2, mo) || t[7] != '-' ||
      !is_digits(t, 8, 2, d))
    return std::nullopt;
  if (!date::year_month_day{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}}.ok()) return std::nullopt;
  if (t.size() == 10) return StampDigits{t, false};
  if (t[10] != 'T' || !is_digits(t, 11, 2, h) || t.size() < 19 || t[13] != ':' || !is_digits(t, 14, 2, mi) ||
      t[16] != ':' || !is_digits(t, 17, 2, s) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    const size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos == t.size()) return StampDigits{t, true};
  if (t[pos] == 'Z' && pos + 1 == t.size()) return StampDigits{t, true};
  int oh = 0, om = 0;
  if ((t[pos] == '+' || t[pos] == '-') && pos + 6 == t.size() && t[pos + 3] == ':' && is_digits(t, pos + 1, 2, oh) &&
      is_digits(t, pos + 4, 2, om))
    return StampDigits{t, true};
  return std::nullopt;
}

void append_date_text(std::string& out, const StampDigits& stamp) {
  const std::string_view t = stamp.text;
  out.append(t.substr(8, 2)).append("-").append(t.substr(5, 2)).append("-").append(t.substr(0, 4));
}

void append_stamp_text(std::string& out, const StampDigits& stamp) {
  if (stamp.has_time)
    out.append(stamp.text.substr(0, 19));
  else
    out.append(stamp.text.substr(0, 10)).append("T00:00:00");
}

bool full_number_is(std::string_view full, std::string_view series, std::string_view number) {
  if (series.empty()) return full == number;
  return full.size() == series.size() + 1 + number.size() && full.substr(0, series.size()) == series &&
         full[series.size()] == '-' && full.substr(series.size() + 1) == number;
}

bool same_fingerprint(std::string_view recomputed, std::string_view stored) {
  if (recomputed.size() != stored.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    char c = stored[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != recomputed[i]) return false;
  }
  return true;
}

// The common path: the fingerprint text built from the listing columns, and a quick read
// of the stored fields that must give the same inputs. Yes only when both agree and the
// stored fingerprint is that text's; any other record is decided by the full decode.
// The amounts come from the record's lines: the columns hold them rounded to cents, which
// cannot tell "-0.00" from "0.00", and hold the total less IRPF, not the fingerprint's.
bool intact_by_columns(const ChainRow& row, std::string& text) {
  if (!row.hash_value) return false;
  const std::optional<StoredInvoiceScan> fields = scan_stored_invoice(row.invoice_data);
  if (!fields) return false;
  const auto issued = plain_stamp(row.issue_date);
  const auto generated = plain_stamp(row.generation_timestamp);
  if (!issued || !generated || !row.timezone_offset) return false;
  // The stored fields agree with the columns.
  if (fields->issuer_nif != row.issuer_nif || fields->invoice_type != row.invoice_type ||
      !full_number_is(row.full_invoice_number, fields->invoice_series, fields->invoice_number) ||
      fields->issue_date != *row.issue_date || fields->generation_timestamp != *row.generation_timestamp ||
      fields->timezone_offset != *row.timezone_offset)
    return false;
  // CuotaTotal and ImporteTotal as the fingerprint writes them ("%.2f" of the value, see
  // HashService::format_amount), in one call.
  const double total_vat = fields->total_vat;
  const double total = fields->subtotal + total_vat;
  if (!std::isfinite(total_vat) || !std::isfinite(total)) return false;
  char amounts[1024];
  const int written = std::snprintf(amounts, sizeof amounts, "%.2f&%s=%.2f", total_vat, kInvoiceHashFields[5], total);
  if (written <= 0 || static_cast<size_t>(written) >= sizeof amounts) return false;
  const std::string_view amount_pairs(amounts, static_cast<size_t>(written));
  const std::string_view vat_text = amount_pairs.substr(0, amount_pairs.find('&'));
  const std::string_view total_text = amount_pairs.substr(amount_pairs.find('=') + 1);
  // The amount columns to the cent, as the full check compares them: the rounded value is
  // the one its text gives (round2); the total column is the total less IRPF.
  const double irpf = irpf_withholding(fields->subtotal, fields->irpf_rate);
  if (!near_cents(row.total_vat, vat_text) ||
      !(irpf == 0 ? near_cents(row.total_amount, total_text) : same_cents(row.total_amount, total - irpf)))
    return false;

  text.assign(kInvoiceHashFields[0]).append("=").append(strip(row.issuer_nif));
  text.append("&").append(kInvoiceHashFields[1]).append("=").append(strip(row.full_invoice_number));
  text.append("&").append(kInvoiceHashFields[2]).append("=");
  append_date_text(text, *issued);
  text.append("&").append(kInvoiceHashFields[3]).append("=").append(row.invoice_type);
  text.append("&").append(kInvoiceHashFields[4]).append("=").append(amount_pairs);
  text.append("&").append(kInvoiceHashFields[6]).append("=").append(row.previous_hash.value_or(""));
  text.append("&").append(kInvoiceHashFields[7]).append("=");
  append_stamp_text(text, *generated);
  text.append("+").append(*row.timezone_offset).append(":00");
  return same_fingerprint(HashService::digest_text(text), *row.hash_value);
}

// A date-time column's wall-clock value, when it holds a readable one.
std::optional<LocalDateTime> column_stamp(std::optional<std::string_view> column) {
  if (!column) return std::nullopt;
  auto parsed = parse_iso_datetime(std::string(*column));
  if (!parsed) return std::nullopt;
  return parsed->local;
}

bool columns_agree(const ChainRow& row, const Invoice& invoice) {
  if (!invoice.issuer || row.issuer_nif != invoice.issuer->nif ||
      row.full_invoice_number != invoice.full_invoice_number() || row.invoice_type != invoice.invoice_type ||
      !same_cents(row.total_vat, invoice.total_vat()) || !same_cents(row.total_amount, invoice.total_amount()))
    return false;
  // The issue date, time stamp and offset columns, where held, give the record's texts.
  if (row.issue_date) {
    const auto issued = column_stamp(row.issue_date);
    if (!issued || HashService::format_date(*issued) != HashService::format_date(invoice.issue_date)) return false;
  }
  if (row.timezone_offset && *row.timezone_offset != invoice.timezone_offset) return false;
  if (row.generation_timestamp) {
    const auto generated = column_stamp(row.generation_timestamp);
    if (!generated || !invoice.generation_timestamp ||
        HashService::format_timestamp(*generated, invoice.timezone_offset) !=
            HashService::format_timestamp(*invoice.generation_timestamp, invoice.timezone_offset))
      return false;
  }
  return true;
}

// The fault of one record's own fields, if any, from the full decode of its fields; with
// none, `text` holds the fingerprint text its fields give (empty for a seed).
std::optional<ChainFaultKind> decoded_record_fault(const ChainRow& row, std::string& text) {
  text.clear();
  Json data;
  try {
    data = Json::parse(row.invoice_data);
  } catch (const Json::exception&) {
    return ChainFaultKind::unreadable;
  }
  if (is_seed(data)) return std::nullopt;
  if (!row.hash_value) return ChainFaultKind::fingerprint;
  try {
    const Invoice invoice = Invoice::from_dict(data);
    std::string hashed = HashService::invoice_hash_text(invoice, std::string(row.previous_hash.value_or("")));
    const std::string recomputed = HashService::digest_text(hashed);
    if (recomputed != HashService::upper_hex(std::string(*row.hash_value))) return ChainFaultKind::fingerprint;
    if (!columns_agree(row, invoice)) return ChainFaultKind::columns;
    text = std::move(hashed);
  } catch (const std::exception&) {
    return ChainFaultKind::unreadable;
  }
  return std::nullopt;
}

// Two fingerprints written in either letter case.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Each stored AEAT record of the row read back: its own fields give the fingerprint text
// that was verified for the row (so the same fingerprint, and the same identity, date and
// amounts as the columns), and it states the row's fingerprint. Only registration
// records are stored there, so any other text is a fault.
bool stored_records_agree(const ChainRow& row, std::string_view verified_text) {
  for (const auto& xml : {row.xml_content, row.signed_xml}) {
    if (!xml || xml->empty()) continue;
    const std::optional<RegistrationRecordScan> scan = scan_registration_record(*xml);
    if (!scan) return false;
    if (HashService::join_pairs(kInvoiceHashFields, scan->fingerprint_values) != verified_text || !row.hash_value ||
        !same_hex(*row.hash_value, scan->stated_fingerprint))
      return false;
  }
  return true;
}

std::optional<ChainFaultKind> record_fault(const ChainRow& row, std::string& text) {
  if (!intact_by_columns(row, text)) {
    if (auto fault = decoded_record_fault(row, text)) return fault;
    if (text.empty()) return std::nullopt;  // a seed: no fields, no AEAT record
  }
  if (!stored_records_agree(row, text)) return ChainFaultKind::record;
  return std::nullopt;
}

}  // namespace

const char* to_string(ChainFaultKind kind) {
  switch (kind) {
    case ChainFaultKind::fingerprint: return "fingerprint";
    case ChainFaultKind::link: return "link";
    case ChainFaultKind::columns: return "columns";
    case ChainFaultKind::unreadable: return "unreadable";
    case ChainFaultKind::record: return "record";
  }
  return "unknown";
}

namespace {

// A record copied out of the row being read, so that its own check can run on a task
// while the next rows are read.
struct HeldRow {
  std::int64_t id = 0;
  std::string issuer_nif;
  std::optional<std::string> hash_value;
  std::optional<std::string> previous_hash;
  std::string invoice_data;
  std::string full_invoice_number;
  std::string invoice_type;
  double total_vat = 0;
  double total_amount = 0;
  std::optional<std::string> issue_date;
  std::optional<std::string> generation_timestamp;
  std::optional<std::string> timezone_offset;
  std::optional<std::string> xml_content;
  std::optional<std::string> signed_xml;
  std::optional<ChainFaultKind> fault;  // the record's own fault, once checked

  explicit HeldRow(const ChainRow& row)
      : id(row.id),
        issuer_nif(row.issuer_nif),
        hash_value(held(row.hash_value)),
        previous_hash(held(row.previous_hash)),
        invoice_data(row.invoice_data),
        full_invoice_number(row.full_invoice_number),
        invoice_type(row.invoice_type),
        total_vat(row.total_vat),
        total_amount(row.total_amount),
        issue_date(held(row.issue_date)),
        generation_timestamp(held(row.generation_timestamp)),
        timezone_offset(held(row.timezone_offset)),
        xml_content(held(row.xml_content)),
        signed_xml(held(row.signed_xml)) {}

  ChainRow view() const {
    return ChainRow{id,
                    issuer_nif,
                    viewed(hash_value),
                    viewed(previous_hash),
                    invoice_data,
                    full_invoice_number,
                    invoice_type,
                    total_vat,
                    total_amount,
                    viewed(issue_date),
                    viewed(generation_timestamp),
                    viewed(timezone_offset),
                    viewed(xml_content),
                    viewed(signed_xml)};
  }

 private:
  static std::optional<std::string> held(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
  }
  static std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }
};

// Records are checked on a few tasks in batches while the rows are read; the links are
// followed on the reading thread, in chain order.
constexpr std::size_t kCheckBatch = 1024;

std::size_t check_tasks() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min<std::size_t>(cores - 1, 4) : 1;
}

}  // namespace

ChainCheckReport check_invoice_chains(const Database& database, const std::string& issuer_nif) {
  ChainCheckReport report;
  // Each issuer's last stored fingerprint; absent before its first record.
  std::unordered_map<std::string, std::string> tails;
  const auto check_records = [](std::vector<HeldRow>&& rows) {
    std::string text;  // the fingerprint text, one buffer for the batch
    for (HeldRow& row : rows) row.fault = record_fault(row.view(), text);
    return std::move(rows);
  };
  const auto follow_links = [&](std::vector<HeldRow>&& rows) {
    for (const HeldRow& row : rows) {
      ++report.records;
      auto [tail, first] = tails.try_emplace(row.issuer_nif);
      const std::string& nif = tail->first;
      // The first record links to nothing; a missing link is never a valid one.
      const bool linked =
          row.previous_hash && (first ? row.previous_hash->empty() : *row.previous_hash == tail->second);
      if (!linked) report.faults.push_back({row.id, nif, ChainFaultKind::link});
      if (row.fault) report.faults.push_back({row.id, nif, *row.fault});
      tail->second.assign(row.hash_value.value_or(""));
    }
  };
  OrderedBatches<HeldRow, std::vector<HeldRow>, decltype(check_records), decltype(follow_links)> batches(
      kCheckBatch, check_tasks(), check_records, follow_links);
  for_each_chain_row(database, issuer_nif, [&](const ChainRow& row) { batches.add(HeldRow(row)); });
  batches.finish();
  return report;
}

}  // namespace nubelia
