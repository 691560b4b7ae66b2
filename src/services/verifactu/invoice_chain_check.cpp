#include "services/verifactu/invoice_chain_check.h"

#include "services/verifactu/invoice_chain_check_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "models/invoice.h"
#include "models/value_readers.h"
#include "services/storage/chain_rows.h"
#include "services/storage/stored_as_written.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/registration_record_scan.h"
#include "services/verifactu/stored_invoice_scan.h"
#include "utils/errors.h"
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

// The amount texts of a record made before amounts were decimal: the unrounded binary sums
// of its lines printed "%.2f" (the exact binary value, ties to even, a negative zero keeping
// its sign), as its fingerprint and columns were written then.
struct BinaryAmountTexts {
  bool finite = false;
  std::string vat, total, net;                   // CuotaTotal, ImporteTotal, and the total less IRPF
  double subtotal = 0, total_vat = 0, irpf = 0;  // the unrounded sums the record kept of itself
};

BinaryAmountTexts binary_amount_texts(double subtotal, double total_vat, double irpf_rate) {
  BinaryAmountTexts out;
  const double total = subtotal + total_vat;
  const double irpf = irpf_rate > 0 ? subtotal * (irpf_rate / 100.0) : 0.0;
  if (!std::isfinite(total_vat) || !std::isfinite(total) || !std::isfinite(irpf)) return out;
  auto printed = [](double value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return std::string(buf);
  };
  out.finite = true;
  out.vat = printed(total_vat);
  out.total = printed(total);
  out.net = printed(total - irpf);
  out.subtotal = subtotal;
  out.total_vat = total_vat;
  out.irpf = irpf;
  return out;
}

// The base, VAT and IRPF figures a record keeps of itself, as the reports read them (absent
// where the record holds none they can read), against those its lines and rate give. A
// record made before amounts were decimal kept its unrounded sums: to the cent is enough.
struct KeptFigures {
  std::optional<double> subtotal, total_vat, irpf;
};

bool same_to_the_cent(double kept, double figure) { return std::fabs(kept - figure) < 0.0051; }

bool kept_figures_agree(const KeptFigures& kept, double subtotal, double total_vat, double irpf) {
  const std::pair<const std::optional<double>&, double> pairs[] = {
      {kept.subtotal, subtotal}, {kept.total_vat, total_vat}, {kept.irpf, irpf}};
  return std::all_of(std::begin(pairs), std::end(pairs),
                     [](const auto& p) { return !p.first || same_to_the_cent(*p.first, p.second); });
}

// The stored copy of the IRPF figure (filled in from the record's own), where it is filled.
bool withheld_column_agrees(const ChainRow& row, double irpf) {
  return !row.irpf_withheld || same_to_the_cent(*row.irpf_withheld, irpf);
}

BinaryAmountTexts binary_amount_texts(const Invoice& invoice) {
  model_values::CompensatedSum base, vat;
  for (const InvoiceItem& item : invoice.items) {
    const double amount = item.quantity * item.unit_price;
    base.add(amount);
    vat.add(amount * (item.vat_rate / 100.0));
  }
  return binary_amount_texts(base.value(), vat.value(), invoice.irpf_rate);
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
  // The fingerprint text with a pair of amount texts, when the columns agree with them.
  auto holds_with = [&](std::string_view vat_text, std::string_view total_text, bool columns_agree) {
    if (!columns_agree) return false;
    text.assign(kInvoiceHashFields[0]).append("=").append(strip(row.issuer_nif));
    text.append("&").append(kInvoiceHashFields[1]).append("=").append(strip(row.full_invoice_number));
    text.append("&").append(kInvoiceHashFields[2]).append("=");
    append_date_text(text, *issued);
    text.append("&").append(kInvoiceHashFields[3]).append("=").append(row.invoice_type);
    text.append("&").append(kInvoiceHashFields[4]).append("=").append(vat_text);
    text.append("&").append(kInvoiceHashFields[5]).append("=").append(total_text);
    text.append("&").append(kInvoiceHashFields[6]).append("=").append(row.previous_hash.value_or(""));
    text.append("&").append(kInvoiceHashFields[7]).append("=");
    append_stamp_text(text, *generated);
    text.append("+").append(*row.timezone_offset).append(":00");
    return same_fingerprint(HashService::digest_text(text), *row.hash_value);
  };
  const KeptFigures kept{fields->stored_subtotal, fields->stored_total_vat, fields->stored_irpf};
  // The invoice's decimal figures: CuotaTotal, ImporteTotal, and the total column less IRPF.
  try {
    const Money irpf = fields->irpf_rate > 0 ? fields->subtotal.percent(fields->irpf_rate) : Money{};
    const Money total = fields->subtotal + fields->total_vat;
    const std::string vat_text = fields->total_vat.text(), total_text = total.text();
    if (holds_with(vat_text, total_text,
                   near_cents(row.total_vat, vat_text) && near_cents(row.total_amount, (total - irpf).text()) &&
                       withheld_column_agrees(row, irpf.to_double()) &&
                       kept_figures_agree(kept, fields->subtotal.to_double(), fields->total_vat.to_double(),
                                          irpf.to_double())))
      return true;
  } catch (const InvalidValueError&) {
    return false;
  }
  // A record made before amounts were decimal: its binary sums in "%.2f", as it was hashed.
  const BinaryAmountTexts binary =
      binary_amount_texts(fields->binary_subtotal, fields->binary_total_vat, fields->irpf_rate);
  return binary.finite &&
         holds_with(binary.vat, binary.total,
                    near_cents(row.total_vat, binary.vat) && near_cents(row.total_amount, binary.net) &&
                        withheld_column_agrees(row, binary.irpf) &&
                        kept_figures_agree(kept, binary.subtotal, binary.total_vat, binary.irpf));
}

// A date-time column's wall-clock value, when it holds a readable one.
std::optional<LocalDateTime> column_stamp(std::optional<std::string_view> column) {
  if (!column) return std::nullopt;
  auto parsed = parse_iso_datetime(std::string(*column));
  if (!parsed) return std::nullopt;
  return parsed->local;
}

// `total_vat` and `net_total` are the record's own amount texts (CuotaTotal, and the total
// less IRPF).
bool columns_agree(const ChainRow& row, const Invoice& invoice, std::string_view total_vat,
                   std::string_view net_total) {
  if (!invoice.issuer || row.issuer_nif != invoice.issuer->nif ||
      row.full_invoice_number != invoice.full_invoice_number() || row.invoice_type != invoice.invoice_type ||
      !near_cents(row.total_vat, total_vat) || !near_cents(row.total_amount, net_total))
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
    const std::string previous(row.previous_hash.value_or(""));
    const std::string expected = HashService::upper_hex(std::string(*row.hash_value));
    const InvoiceFigures figures = invoice.figures();
    std::string hashed =
        HashService::invoice_hash_text(invoice, previous, figures.total_vat.text(), figures.total_verifactu.text());
    std::string vat_text = figures.total_vat.text(), net_text = figures.total.text();
    double subtotal = figures.subtotal.to_double(), total_vat = figures.total_vat.to_double(),
           irpf = figures.irpf.to_double();
    if (HashService::digest_text(hashed) != expected) {
      // A record made before amounts were decimal is read with the amounts it was made with.
      const BinaryAmountTexts binary = binary_amount_texts(invoice);
      if (!binary.finite) return ChainFaultKind::fingerprint;
      hashed = HashService::invoice_hash_text(invoice, previous, binary.vat, binary.total);
      if (HashService::digest_text(hashed) != expected) return ChainFaultKind::fingerprint;
      vat_text = binary.vat;
      net_text = binary.net;
      subtotal = binary.subtotal;
      total_vat = binary.total_vat;
      irpf = binary.irpf;
    }
    if (!columns_agree(row, invoice, vat_text, net_text) || !withheld_column_agrees(row, irpf))
      return ChainFaultKind::columns;
    // The figures the record keeps, read as the reports read them; one that is there and
    // no number is as wrong as one that disagrees: the reports would add up another figure.
    const StoredAsWritten written(data);
    constexpr const char* kKept[] = {"subtotal", "total_vat", "irpf_amount"};
    if (std::any_of(std::begin(kKept), std::end(kKept),
                    [&](const char* key) { return written.holds_unreadable_figure(key); }))
      return ChainFaultKind::amounts;
    const KeptFigures kept{written.recorded_subtotal(), written.recorded_total_vat(), written.recorded_irpf_amount()};
    if (!kept_figures_agree(kept, subtotal, total_vat, irpf)) return ChainFaultKind::amounts;
    text = std::move(hashed);
  } catch (const std::exception&) {
    return ChainFaultKind::unreadable;
  }
  return std::nullopt;
}

// Two fingerprints written in either letter case (ASCII: no locale is consulted).
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Each stored AEAT record of the row read back: its own fields give the fingerprint text
// that was verified for the row (so the same fingerprint, and the same identity, date and
// amounts as the columns), and it states the row's fingerprint. Only registration
// records are stored there, so any other text is a fault. Issuing stores the submission
// record of every record, and the local one beside it in local mode: one of them missing
// was removed.
bool stored_records_agree(const ChainRow& row, std::string_view verified_text) {
  const auto missing = [](const std::optional<std::string_view>& xml) { return !xml || xml->empty(); };
  if (row.aeat_texts_read && (missing(row.xml_content) || (row.local_record && missing(row.signed_xml)))) return false;
  for (const auto& xml : {row.xml_content, row.signed_xml}) {
    if (missing(xml)) continue;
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
    case ChainFaultKind::amounts: return "amounts";
    case ChainFaultKind::missing: return "missing";
    case ChainFaultKind::seed: return "seed";
  }
  return "unknown";
}

namespace {

// A record copied out of the row being read, so that its own check can run on a task
// while the next rows are read. Its texts lie one after another in one buffer (one
// allocation a row on the reading thread); once checked, the task keeps only what the
// links need, so the large texts are freed there.
class HeldRow {
 public:
  explicit HeldRow(const ChainRow& row)
      : id_(row.id),
        total_vat_(row.total_vat),
        total_amount_(row.total_amount),
        irpf_withheld_(row.irpf_withheld),
        test_chain_(row.test_chain),
        local_record_(row.local_record),
        aeat_texts_read_(row.aeat_texts_read) {
    const std::optional<std::string_view> texts[] = {
        row.issuer_nif,          row.hash_value,   row.previous_hash, row.invoice_data,
        row.full_invoice_number, row.invoice_type, row.issue_date,    row.generation_timestamp,
        row.timezone_offset,     row.xml_content,  row.signed_xml};
    std::size_t size = 0;
    for (const auto& text : texts) size += text ? text->size() : 0;
    buffer_.reserve(size);
    for (std::size_t i = 0; i < kTexts; ++i) spans_[i] = hold(texts[i]);
  }

  // Only what the links need, for a record checked where it was read.
  struct LinksOnly {};
  HeldRow(const ChainRow& row, LinksOnly) : id_(row.id), test_chain_(row.test_chain) {
    buffer_.reserve(row.issuer_nif.size() + row.hash_value.value_or("").size() + row.previous_hash.value_or("").size());
    spans_[kIssuer] = hold(row.issuer_nif);
    spans_[kHash] = hold(row.hash_value);
    spans_[kPrevious] = hold(row.previous_hash);
  }

  std::int64_t id() const { return id_; }
  std::string_view issuer_nif() const { return text(kIssuer).value_or(""); }
  std::optional<std::string_view> hash_value() const { return text(kHash); }
  std::optional<std::string_view> previous_hash() const { return text(kPrevious); }
  bool test_chain() const { return test_chain_; }

  ChainRow view() const {
    return ChainRow{id_,
                    text(kIssuer).value_or(""),
                    text(kHash),
                    text(kPrevious),
                    text(kData).value_or(""),
                    text(kNumber).value_or(""),
                    text(kType).value_or(""),
                    total_vat_,
                    total_amount_,
                    irpf_withheld_,
                    text(kIssued),
                    text(kGenerated),
                    text(kOffset),
                    text(kXml),
                    text(kSigned),
                    test_chain_,
                    local_record_,
                    aeat_texts_read_};
  }

  // Keeps the issuer and both fingerprints only (what the links need), and frees the rest.
  void keep_link_texts_only() {
    std::string kept;
    kept.reserve(spans_[kIssuer].size + spans_[kHash].size + spans_[kPrevious].size);
    std::array<Span, kTexts> spans{};
    std::swap(kept, buffer_);
    for (std::size_t i : {kIssuer, kHash, kPrevious}) {
      const Span& span = spans_[i];
      spans[i] = span.present ? hold(std::string_view(kept).substr(span.at, span.size)) : Span{};
    }
    spans_ = spans;
    std::string().swap(kept);
  }

  std::optional<ChainFaultKind> fault;  // the record's own fault, once checked

 private:
  enum : std::size_t {
    kIssuer,
    kHash,
    kPrevious,
    kData,
    kNumber,
    kType,
    kIssued,
    kGenerated,
    kOffset,
    kXml,
    kSigned,
    kTexts
  };
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
    bool present = false;
  };

  Span hold(std::optional<std::string_view> text) {
    if (!text) return {};
    const Span span{buffer_.size(), text->size(), true};
    buffer_.append(*text);
    return span;
  }
  std::optional<std::string_view> text(std::size_t i) const {
    const Span& span = spans_[i];
    if (!span.present) return std::nullopt;
    return std::string_view(buffer_).substr(span.at, span.size);
  }

  std::int64_t id_ = 0;
  double total_vat_ = 0;
  double total_amount_ = 0;
  std::optional<double> irpf_withheld_;
  bool test_chain_ = false;
  bool local_record_ = false;
  bool aeat_texts_read_ = false;
  std::string buffer_;
  std::array<Span, kTexts> spans_{};
};

// Records are checked on a few tasks in batches while the rows are read; the links are
// followed on the reading thread, in chain order.
constexpr std::size_t kCheckBatch = 1024;

std::size_t check_tasks() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min<std::size_t>(cores - 1, 4) : 1;
}

// Follows the links of checked records handed over in chain order.
class LinkFollower {
 public:
  // The chains of `issuer_nif` go on from a record of the given chain whose fingerprint is
  // `hash`; the issuer's other chain is taken up from its next record, as after a split.
  void start_after(const std::string& issuer_nif, bool test_chain, std::string_view hash) {
    order_.push_back(issuer_nif);
    Tail& tail = tails_.try_emplace(issuer_nif, Tail{IssuerChainLinks(true), {}, {}}).first->second;
    tail.links.start_after(test_chain, hash);
  }
  void take(std::vector<HeldRow>&& rows) {
    for (const HeldRow& row : rows) {
      ++report_.records;
      auto [tail, first] = tails_.try_emplace(std::string(row.issuer_nif()));
      const std::string& nif = tail->first;
      if (first) order_.push_back(nif);
      const bool linked =
          tail->second.links.take(row.test_chain(), row.previous_hash(), row.hash_value().value_or(std::string_view()));
      if (!linked) report_.faults.push_back({row.id(), nif, ChainFaultKind::link});
      if (row.fault) report_.faults.push_back({row.id(), nif, *row.fault});
      tail->second.hash.assign(row.hash_value().value_or(""));
      tail->second.row_id = row.id();
      ++tail->second.records;
    }
  }
  ChainCheckReport report() && {
    for (const std::string& nif : order_) {
      const Tail& tail = tails_.at(nif);
      if (tail.row_id) report_.ends.push_back({nif, *tail.row_id, tail.hash, tail.records});
    }
    return std::move(report_);
  }

 private:
  struct Tail {
    IssuerChainLinks links;              // the issuer's chains followed so far
    std::string hash;                    // the last stored fingerprint, either chain
    std::optional<std::int64_t> row_id;  // absent while only started after
    std::int64_t records = 0;
  };
  ChainCheckReport report_;
  std::unordered_map<std::string, Tail> tails_;
  std::vector<std::string> order_;
};

// A check's two steps over its batches: `check` on the tasks, `follow` on the reading thread.
template <typename Item, typename Check, typename Follow>
class CheckSteps : public BatchSteps<Item, std::vector<HeldRow>> {
 public:
  CheckSteps(const Check& check, const Follow& follow) : check_(check), follow_(follow) {}
  std::vector<HeldRow> work(std::vector<Item>&& items) const override { return check_(std::move(items)); }
  void take(std::vector<HeldRow>&& rows) override { follow_(std::move(rows)); }

 private:
  const Check& check_;
  const Follow& follow_;
};

// One reader: the rows are copied out and checked on a few tasks while the next are read.
// `read_rows` hands every row, in chain order, to the visitor it is given.
using RowReading = std::function<void(const std::function<void(const ChainRow&)>&)>;

void check_rows(LinkFollower& links, const RowReading& read_rows) {
  const auto check_records = [](std::vector<HeldRow>&& rows) {
    std::string text;  // the fingerprint text, one buffer for the batch
    for (HeldRow& row : rows) {
      row.fault = record_fault(row.view(), text);
      row.keep_link_texts_only();
    }
    return std::move(rows);
  };
  const auto follow_links = [&](std::vector<HeldRow>&& rows) { links.take(std::move(rows)); };
  CheckSteps<HeldRow, decltype(check_records), decltype(follow_links)> steps(check_records, follow_links);
  OrderedBatches<HeldRow, std::vector<HeldRow>> batches(kCheckBatch, check_tasks(), steps);
  read_rows([&](const ChainRow& row) { batches.add(HeldRow(row)); });
  batches.finish();
}

ChainCheckReport check_rows(const RowReading& read_rows) {
  LinkFollower links;
  check_rows(links, read_rows);
  return std::move(links).report();
}

ChainCheckReport check_chains(const Database& database, const std::string& issuer_nif, bool with_aeat_records) {
  return check_rows([&](const std::function<void(const ChainRow&)>& visit) {
    for_each_chain_row(database, issuer_nif, visit, with_aeat_records);
  });
}

// Several readers, a range of row ids each on a connection of its own, all in one
// snapshot: with the AEAT records a row is several times larger, and one thread cannot
// read them as fast as the tasks check them. Each record is checked on the thread that
// read it, in place; only what the links need goes on. Absent when the readers cannot be
// opened on one snapshot.
constexpr std::uint64_t kIdsPerRange = kCheckBatch;

std::optional<ChainCheckReport> check_chains_in_ranges(const Database& database, const std::string& issuer_nif) {
  // As many threads at work as with one reader: the reader and its tasks.
  std::optional<ChainRowReaders> readers = ChainRowReaders::open(database, issuer_nif, check_tasks() + 1);
  if (!readers) return std::nullopt;
  LinkFollower links;
  const auto ids = readers->ids();
  if (!ids) return std::move(links).report();

  std::mutex free_mutex;
  std::condition_variable freed;
  std::vector<std::size_t> free_readers(readers->count());
  std::iota(free_readers.begin(), free_readers.end(), std::size_t{0});
  using Range = std::pair<std::int64_t, std::int64_t>;
  const auto check_range = [&](std::vector<Range>&& ranges) {
    std::size_t reader = 0;
    {
      std::unique_lock lock(free_mutex);
      freed.wait(lock, [&] { return !free_readers.empty(); });
      reader = free_readers.back();
      free_readers.pop_back();
    }
    struct Release {
      std::mutex& mutex;
      std::condition_variable& freed;
      std::vector<std::size_t>& free_readers;
      std::size_t reader;
      ~Release() {
        {
          const std::lock_guard lock(mutex);
          free_readers.push_back(reader);
        }
        freed.notify_one();
      }
    } release{free_mutex, freed, free_readers, reader};
    std::vector<HeldRow> rows;
    std::string text;  // the fingerprint text, one buffer for the range
    for (const auto& [first, last] : ranges) {
      readers->for_each_row(reader, first, last, [&](const ChainRow& row) {
        HeldRow& held = rows.emplace_back(row, HeldRow::LinksOnly{});
        held.fault = record_fault(row, text);
      });
    }
    return rows;
  };
  const auto follow_links = [&](std::vector<HeldRow>&& rows) { links.take(std::move(rows)); };
  CheckSteps<Range, decltype(check_range), decltype(follow_links)> steps(check_range, follow_links);
  OrderedBatches<Range, std::vector<HeldRow>> batches(1, readers->count(), steps);
  const auto [lowest, highest] = *ids;
  for (std::int64_t first = lowest;;) {
    // In unsigned steps: the ids may lie at either end of the range of integers.
    const std::uint64_t left = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(first);
    const std::int64_t last =
        left < kIdsPerRange ? highest : static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + kIdsPerRange - 1);
    batches.add(Range{first, last});
    if (last == highest) break;
    first = last + 1;
  }
  batches.finish();
  return std::move(links).report();
}

}  // namespace

ChainCheckReport check_invoice_chains(const Database& database, const std::string& issuer_nif) {
  if (auto report = check_chains_in_ranges(database, issuer_nif)) return std::move(*report);
  // Another writer keeps the file: one reader, in one snapshot of its own.
  return check_chains(database, issuer_nif, true);
}

ChainCheckReport check_invoice_chains_of(SQLite::Database& db) {
  return check_rows([&](const std::function<void(const ChainRow&)>& visit) {
    for_each_chain_row(db, {}, visit, true, std::nullopt, std::nullopt);
  });
}

std::optional<ChainFaultKind> invoice_record_fault(SQLite::Database& db, std::int64_t row_id) {
  std::optional<ChainFaultKind> fault;
  std::string text;
  for_each_chain_row(
      db, {}, [&](const ChainRow& row) { fault = record_fault(row, text); }, true, row_id, row_id);
  return fault;
}

std::optional<ChainCheckReport> check_invoice_chain_after(const Database& database, const std::string& issuer_nif,
                                                          std::int64_t tail_row_id, std::string_view tail_hash) {
  struct TailGone {};
  LinkFollower links;
  bool first = true;
  try {
    check_rows(links, [&](const std::function<void(const ChainRow&)>& visit) {
      for_each_chain_row(
          database, issuer_nif,
          [&](const ChainRow& row) {
            if (first) {
              first = false;
              // The kept record itself: still there, still with its fingerprint; its link to
              // the record before was checked when it was kept.
              if (row.id != tail_row_id || !row.hash_value || *row.hash_value != tail_hash) throw TailGone{};
              links.start_after(issuer_nif, row.test_chain, row.previous_hash.value_or(""));
            }
            visit(row);
          },
          true, tail_row_id);
    });
  } catch (const TailGone&) {
    return std::nullopt;
  }
  if (first) return std::nullopt;  // no record at or after the kept one
  return std::move(links).report();
}

ChainCheckReport chain_check_detail::check_invoice_chains_without_aeat_records(const Database& database,
                                                                               const std::string& issuer_nif) {
  return check_chains(database, issuer_nif, false);
}

}  // namespace nubelia
