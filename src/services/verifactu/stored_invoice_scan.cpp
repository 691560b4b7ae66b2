#include "services/verifactu/stored_invoice_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

#include "config/tax_rates.h"
#include "models/invoice.h"
#include "utils/errors.h"

namespace nubelia {
namespace {

// Nested records deeper than this are left to the full reader.
constexpr int kMaxDepth = 32;

// The characters a string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A token of at most 15 digits without exponent ("100.0", "-1.5", "2"): its digits as a
// whole number divided by a power of ten, both exact in a double, so the one division
// rounds correctly and gives what a full conversion gives. An integer token is read as
// the full reader holds integers ("-0" is 0). False for any other token.
bool short_decimal(std::string_view token, double& out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  const bool negative = !token.empty() && token[0] == '-';
  if (negative) ++i;
  std::uint64_t digits = 0;
  int count = 0;
  int decimals = -1;  // none before the point
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '.') {
      decimals = 0;
      continue;
    }
    if (!is_digit(c) || ++count > 15) return false;
    digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
    if (decimals >= 0) ++decimals;
  }
  if (decimals < 0) {
    const auto whole = static_cast<double>(digits);
    out = negative && digits != 0 ? -whole : whole;
    return true;
  }
  const double value = static_cast<double>(digits) / kPowers[decimals];
  out = negative ? -value : value;
  return true;
}

// One pass over a JSON text. Every member returns false when the text is malformed or
// leaves the plain form; the scan then gives up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<StoredInvoiceScan> run() {
    StoredInvoiceScan out;
    if (!invoice(out)) return std::nullopt;
    skip_blanks();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  const char* p_;
  const char* end_;

  void skip_blanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  bool eat(char c) {
    skip_blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool peek(char c) {
    skip_blanks();
    return p_ < end_ && *p_ == c;
  }

  // A string's raw characters; `escaped` tells whether they hold an escape. Characters
  // beyond ASCII and escapes of surrogates are left to the full reader (it checks their
  // encoding); control characters are malformed.
  bool string(std::string_view& out, bool& escaped) {
    if (!eat('"')) return false;
    const char* start = p_;
    escaped = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      if (*p_ == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character, or one beyond ASCII
      ++p_;
      escaped = true;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        if (end_ - p_ < 4) return false;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
          const char h = *p_++;
          code <<= 4;
          if (is_digit(h))
            code |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f')
            code |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            code |= static_cast<unsigned>(h - 'A' + 10);
          else
            return false;
        }
        if (code >= 0xD800 && code <= 0xDFFF) return false;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
    }
  }

  // Moves past plain characters, eight at a time while eight are left.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p_, 8);
      // A high bit in `odd` marks a byte that is a control character, beyond ASCII, a quote
      // or a backslash.
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t backslash = x ^ (kOnes * '\\');
      const std::uint64_t odd = ((x - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes) | x) & kHigh;
      if (odd == 0) {
        p_ += 8;
        continue;
      }
      break;  // the byte loop below finds which one
    }
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // A string read as a value: plain text only.
  bool plain_string(std::string_view& out) {
    bool escaped = false;
    return string(out, escaped) && !escaped;
  }

  bool key(std::string_view& out) { return plain_string(out) && eat(':'); }

  // A number's token, checked against the JSON grammar.
  bool number_token(std::string_view& out) {
    skip_blanks();
    const char* start = p_;
    auto digits = [&] {
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      return true;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0')
      ++p_;
    else if (!digits())
      return false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // A number as the full reader holds it: an integer token as a 64-bit integer turned
  // into a double, any other token correctly rounded.
  bool number(double& out) {
    std::string_view token;
    if (!number_token(token)) return false;
    if (short_decimal(token, out)) return true;
    const char* first = token.data();
    const char* last = first + token.size();
    if (token.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t whole = 0;
      const auto r = std::from_chars(first, last, whole);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out = static_cast<double>(whole);
      return true;
    }
    const auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last && std::isfinite(out);
  }

  bool literal(std::string_view word) {
    skip_blanks();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool null_value() { return literal("null"); }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        bool escaped = false;
        return string(ignored, escaped);
      }
      case '{': {
        ++p_;
        if (eat('}')) return true;
        do {
          std::string_view name;
          if (!key(name) || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view ignored;
        return number_token(ignored);
      }
    }
  }

  // An object's members, each handed to `member(name)`, which reads the value.
  template <class Member>
  bool object(Member&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string_view name;
      if (!key(name) || !member(name)) return false;
    } while (eat(','));
    return eat('}');
  }

  // Sets the bit of a member read once; a repeated member leaves the plain form.
  static bool first_time(std::uint32_t& seen, std::uint32_t bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // A figure the record keeps: a number; text and null (which the reports read in ways of
  // their own) are left to the full reader.
  bool stored_figure(std::optional<double>& out) {
    skip_blanks();
    if (p_ == end_ || (*p_ != '-' && !is_digit(*p_))) return false;
    double value = 0;
    if (!number(value)) return false;
    out = value;
    return true;
  }

  // A line's number: a number as it is; null and other kinds give the line's fallback;
  // text (read with its own rules) is left to the full reader.
  bool line_number(double& out, double fallback) {
    skip_blanks();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '-' || is_digit(c)) return number(out);
    if (c == '"') return false;
    out = fallback;
    return skip_value(2);
  }

  // The figures of the lines read so far: per rate the sum of the line amounts (the
  // invoice's figures for a record whose lines share one regime key per rate), and the
  // unrounded binary sums records made before amounts were decimal hash.
  struct LineSums {
    std::vector<std::pair<double, Money>> bases;  // per rate, in order of first appearance
    model_values::CompensatedSum binary_base, binary_vat;
  };

  // One line, added to the sums.
  bool line(InvoiceItem& item, LineSums& sums) {
    item.quantity = 1;
    item.unit_price = 0.0;
    item.vat_rate = kDefaultVatRate;
    std::uint32_t seen = 0;
    const bool read = object([&](std::string_view name) {
      if (name == "quantity") return first_time(seen, 1) && line_number(item.quantity, 1);
      if (name == "unit_price") return first_time(seen, 2) && line_number(item.unit_price, 0.0);
      if (name == "vat_rate") return first_time(seen, 4) && line_number(item.vat_rate, kDefaultVatRate);
      return skip_value(2);
    });
    if (!read || !std::isfinite(item.quantity) || !std::isfinite(item.unit_price) || !std::isfinite(item.vat_rate))
      return false;
    Money amount;
    try {
      amount = item.amount();
    } catch (const InvalidValueError&) {
      return false;
    }
    auto it =
        std::find_if(sums.bases.begin(), sums.bases.end(), [&](const auto& g) { return g.first == item.vat_rate; });
    if (it == sums.bases.end()) it = sums.bases.insert(sums.bases.end(), {item.vat_rate, Money{}});
    it->second += amount;
    const double binary = item.quantity * item.unit_price;
    sums.binary_base.add(binary);
    sums.binary_vat.add(binary * (item.vat_rate / 100.0));
    return true;
  }

  bool lines(StoredInvoiceScan& out) {
    LineSums sums;
    InvoiceItem item;
    if (!eat('[')) return false;
    if (!eat(']')) {
      do {
        if (!line(item, sums)) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    }
    try {
      for (const auto& [rate, base] : sums.bases) {
        out.subtotal += base;
        out.total_vat += base.percent(rate);
      }
    } catch (const InvalidValueError&) {
      return false;
    }
    out.binary_subtotal = sums.binary_base.value();
    out.binary_total_vat = sums.binary_vat.value();
    return true;
  }

  bool issuer(StoredInvoiceScan& out, bool& has_nif) {
    std::uint32_t seen = 0;
    return object([&](std::string_view name) {
      if (name == "nif") return first_time(seen, 1) && (has_nif = plain_string(out.issuer_nif));
      return skip_value(2);
    });
  }

  // A code the full reader normalises: text or null only.
  bool text_or_null() { return peek('"') ? skip_value(1) : null_value(); }

  enum Member : std::uint32_t {
    kOther = 0,
    kSeries = 1u << 0,
    kNumber = 1u << 1,
    kIssueDate = 1u << 2,
    kType = 1u << 3,
    kStamp = 1u << 4,
    kOffset = 1u << 5,
    kIssuer = 1u << 6,
    kItems = 1u << 7,
    kIrpf = 1u << 8,
    kRecipient = 1u << 9,
    kBanking = 1u << 10,
    kEmitter = 1u << 11,
    kEnvironment = 1u << 12,
    kFacturae = 1u << 13,
    kSeed = 1u << 14,
    kStoredSubtotal = 1u << 15,
    kStoredVat = 1u << 16,
    kStoredIrpf = 1u << 17,
  };

  using Names = std::initializer_list<std::pair<std::string_view, Member>>;
  static Member one_of(std::string_view name, Names names) {
    for (const auto& [text, member] : names)
      if (name == text) return member;
    return kOther;
  }

  // The member a top-level key names, by its length first.
  static Member member_of(std::string_view name) {
    switch (name.size()) {
      case 5: return one_of(name, {{"items", kItems}});
      case 6: return one_of(name, {{"issuer", kIssuer}});
      case 7: return one_of(name, {{"banking", kBanking}, {"is_seed", kSeed}});
      case 8: return one_of(name, {{"subtotal", kStoredSubtotal}});
      case 9: return one_of(name, {{"irpf_rate", kIrpf}, {"recipient", kRecipient}, {"total_vat", kStoredVat}});
      case 10: return one_of(name, {{"issue_date", kIssueDate}});
      case 11: return one_of(name, {{"environment", kEnvironment}, {"irpf_amount", kStoredIrpf}});
      case 12: return one_of(name, {{"invoice_type", kType}});
      case 13: return one_of(name, {{"facturae_data", kFacturae}});
      case 14:
        return one_of(name, {{"invoice_series", kSeries}, {"invoice_number", kNumber}, {"emitter_source", kEmitter}});
      case 15: return one_of(name, {{"timezone_offset", kOffset}});
      case 20: return one_of(name, {{"generation_timestamp", kStamp}});
      default: return kOther;
    }
  }

  bool invoice(StoredInvoiceScan& out) {
    constexpr std::uint32_t kRequired = kSeries | kNumber | kIssueDate | kType | kStamp | kOffset | kIssuer;
    std::uint32_t seen = 0;
    bool has_nif = false;
    const bool read = object([&](std::string_view name) {
      const Member member = member_of(name);
      if (member == kOther) return skip_value(1);
      if (!first_time(seen, member)) return false;
      switch (member) {
        case kSeries: return plain_string(out.invoice_series);
        case kNumber: return plain_string(out.invoice_number);
        case kIssueDate: return plain_string(out.issue_date);
        case kType: return plain_string(out.invoice_type);
        case kStamp: return plain_string(out.generation_timestamp);
        case kOffset: return plain_string(out.timezone_offset);
        case kIssuer: return issuer(out, has_nif);
        case kItems: return lines(out);
        case kIrpf: return number(out.irpf_rate);
        case kStoredSubtotal: return stored_figure(out.stored_subtotal);
        case kStoredVat: return stored_figure(out.stored_total_vat);
        case kStoredIrpf: return stored_figure(out.stored_irpf);
        // Nested records the full reader requires to be objects.
        case kRecipient:
        case kBanking: return peek('{') && skip_value(1);
        case kEmitter:
        case kEnvironment: return text_or_null();
        case kFacturae: return null_value();
        // A seed's fields are read by the full reader.
        case kSeed:
        case kOther: return false;
      }
      return false;
    });
    return read && (seen & kRequired) == kRequired && has_nif;
  }
};

}  // namespace

std::optional<StoredInvoiceScan> scan_stored_invoice(std::string_view text) { return Scanner(text).run(); }

}  // namespace nubelia
