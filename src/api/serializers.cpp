/*
 * Builds the JSON answers the page gets for customers, products, invoices, stock and budgets, and
 * writes JSON as text. The row builders read a stored record through its "as written" view, choose
 * between older and newer field names, and fill gaps with an empty text, 0 or a default status.
 * text_form gives a value as plain text and to_jsonable as a JSON value, while page_json walks a
 * finished value recursively and writes pure ASCII. Finite floats get their digits from float_text
 * on both text roads, so a number looks the same in each.
 */
#include "api/serializers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "config/aeat_error_codes.h"
#include "models/value_readers.h"
#include "utils/money.h"
#include "utils/text.h"

namespace nubelia::api {

// Takes the shortest digits that read back as the same double, then lays them out again, since
// to_chars alone would choose another form. 12.5 comes as "1.25e+01": digits "125", exponent 1, so
// two digits go before the point. A whole number keeps a ".0", which marks it as a float: 100
// gives "100.0".
std::string float_text(double value) {
  // NaN and the infinities leave first: to_chars writes them without an exponent, so there would
  // be no 'e' to split at below.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // [-]d[.ddd]e[+-]XX
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  std::string out;
  // Exponents from -4 to 15 are written out in full; outside that range the text stays scientific,
  // with at least two exponent digits: 0.00001 gives "1e-05" and 1e16 gives "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (exponent < 0) {
    // The exponent counts the place of the first digit, so one zero fewer goes after the point:
    // 0.05 is digit "5" with exponent -2, giving "0." + "0" + "5".
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    auto int_len = static_cast<size_t>(exponent) + 1;
    // Too few digits to reach the point are filled up with zeros: "15" with exponent 3 needs four
    // places and becomes "1500.0".
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

std::string text_form(std::string_view text) { return std::string(text); }
std::string text_form(bool value) { return value ? "true" : "false"; }
std::string text_form(std::nullptr_t) { return "null"; }
std::string text_form(double value) { return float_text(value); }
// The digits go out as held, without passing through a double, so trailing zeros and long
// fractions survive; to_jsonable below does convert.
std::string text_form(const ExactDecimal& value) { return value.digits; }

std::string text_form(const date::year_month_day& value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(value.year()), unsigned(value.month()), unsigned(value.day()));
  return buf;
}

std::string text_form(const LocalDateTime& value) {
  auto iso = to_iso(value);
  // Relies on to_iso putting its separator at index 10, right after a ten-character date; a change
  // of that format would overwrite another character here.
  iso[10] = ' ';
  return iso;
}

std::string text_form(const ZonedDateTime& value) {
  auto iso = to_iso(value);
  iso[10] = ' ';
  return iso;
}

// A string comes back bare, without quotes or escapes, but strings inside a list or object are
// written by page_json and have both. A NaN is "nan" here and "NaN" when nested.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return float_text(value.get<double>());
  if (value.is_null()) return "null";
  return page_json(value);
}

Json to_jsonable(const Json& value) { return value; }

Json to_jsonable(const ExactDecimal& value) {
  double v = 0;
  // from_chars ignores the locale, so the decimal point is "." on every machine. Its error code
  // covers both a text that does not begin with a number and a value beyond the range of a double;
  // either one throws.
  auto res = std::from_chars(value.digits.data(), value.digits.data() + value.digits.size(), v);
  if (res.ec != std::errc()) throw std::invalid_argument("not a decimal: " + value.digits);
  return v;
}

Json to_jsonable(const date::year_month_day& value) { return text_form(value); }
// Date-times keep the form of to_iso here; only text_form replaces the separator with a blank.
Json to_jsonable(const LocalDateTime& value) { return to_iso(value); }
Json to_jsonable(const ZonedDateTime& value) { return to_iso(value); }

namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  size_t i = 0;
  auto hex4 = [&](unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    } else {
      throw std::invalid_argument("text is not valid UTF-8");
    }
    // Moves on before the switch, because the short escapes leave by `continue`, which goes back
    // to the while loop; advancing later would read the same character for ever.
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Control characters without a short escape, and 0x7F, also fall through to hex4.
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      hex4(0xD800 + (cp >> 10));
      hex4(0xDC00 + (cp & 0x3FF));
    } else {
      hex4(cp);
    }
  }
  out += '"';
}

// Appends to one shared buffer and calls itself for nested values, so the recursion is as deep as
// the value. Separators are ", " and ": ", and members come in the object's own iteration order;
// code that compares or stores this text depends on both.
void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // These three words are outside standard JSON and differ from the lower-case forms of
      // float_text, so they are chosen before it is called.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += float_text(d);
      return;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
    // Reached by the library's binary and discarded kinds, which have no JSON text.
    default: throw std::invalid_argument("value of a kind JSON cannot hold");
  }
}

}  // namespace

std::string page_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Json customer_dict(const Customer& customer) {
  return {{"id", customer.id},       {"nif", customer.nif},     {"name", customer.name},  {"address", customer.address},
          {"email", customer.email}, {"phone", customer.phone}, {"notes", customer.notes}};
}

Json product_dict(const Product& product) {
  return {{"id", product.id},
          {"code", product.code},
          {"name", product.name},
          {"price", to_jsonable(product.price)},
          {"vat_rate", to_jsonable(product.vat_rate)},
          {"notes", product.notes},
          {"stock_enabled", product.stock_enabled},
          {"stock_quantity", product.stock_quantity},
          {"low_stock_threshold", product.low_stock_threshold}};
}

Json bank_account_dict(const BankAccount& account) {
  return {{"id", account.id},
          {"label", to_jsonable(account.label)},
          {"bank_name", to_jsonable(account.bank_name)},
          {"iban", to_jsonable(account.iban)},
          {"swift", to_jsonable(account.swift)},
          {"issuer_nif", account.issuer_nif},
          {"issuer_name", account.issuer_name}};
}

Json issuer_dict(const StoredIssuer& issuer) { return issuer.to_dict(); }

Json listed_invoice_dict(const StoredInvoiceRow& row) {
  using model_values::text_or_null;
  // Starts from the document as written and sets the row's columns afterwards, so they replace
  // members of the same name in the document. The row id goes out under both "db_id" and "id".
  Json r = row.written_document();
  r["db_id"] = row.id;
  r["id"] = row.id;
  r["hash_value"] = text_or_null(row.hash_value);
  r["previous_hash"] = row.previous_hash;
  r["aeat_status"] = text_or_null(row.aeat_status);
  return r;
}

namespace {

// The first of two amounts that is set, as a number; 0 when neither is. A stored amount
// that is no number fails the call.
double amount_of(const WrittenValue& first, const WrittenValue& second) {
  // The test is whether an amount is set, not whether it differs from zero: a first amount of 0 is
  // the answer and the second is not looked at.
  for (const WrittenValue* value : {&first, &second})
    if (const auto amount = value->set_amount()) return *amount;
  return 0.0;
}

double amount_of(const WrittenValue& value) { return amount_of(value, value); }

std::string short_hash(const std::string& hash) {
  // Counted in characters, not bytes, so a cut never splits one.
  std::size_t end = 0;
  for (int chars = 0; end < hash.size() && chars < 16; ++chars) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx), so the count of 16 advances
    // once per character.
    ++end;
    while (end < hash.size() && (static_cast<unsigned char>(hash[end]) & 0xC0) == 0x80) ++end;
  }
  // The ellipsis is added even when nothing was cut, so an empty hash must be kept away from here,
  // as invoice_register_row does.
  return hash.substr(0, end) + "\u2026";
}

// Taxable base plus VAT when the record carries both (added in cents), else its stored total.
double row_total(const StoredAsWritten& record) {
  // Adding in cents avoids binary fractions: 0.1 and 0.2 make 10 + 20 cents and give 0.3, not
  // 0.30000000000000004. A part that is present without a set amount counts as 0.
  if (record.subtotal().present() && record.total_vat().present()) {
    return (Money::from_euros(amount_of(record.subtotal())) + Money::from_euros(amount_of(record.total_vat())))
        .to_double();
  }
  return amount_of(record.total(), record.total_amount());
}

// The flat names of older documents first, then the recipient record's name.
std::string receiver_of(const StoredAsWritten& record) {
  // A name whose shown text is empty does not end the search; when the recipient record has none
  // either, the answer is the empty text.
  const WrittenParty recipient = record.recipient();
  for (const WrittenValue& name : {recipient.flat_name, record.customer_name()}) {
    std::string value = name.shown();
    if (!value.empty()) return value;
  }
  return recipient.name.shown();
}

// An invoice without an entry in the map gets an empty label; otherwise the pair is joined, "A"
// and "B" giving "A (B)".
std::string budget_label(std::int64_t invoice_id, const InvoiceBudgets& budgets) {
  const auto it = budgets.find(invoice_id);
  return it == budgets.end() ? std::string() : it->second.first + " (" + it->second.second + ")";
}

// An amount not set on a line becomes 0, while one that is no number throws and so fails the whole
// detail answer, not just that line.
Json detail_items(const StoredAsWritten& record) {
  Json items = Json::array();
  for (const WrittenLine& line : record.lines()) {
    items.push_back(Json{{"description", line.description.shown()},
                         {"quantity", amount_of(line.quantity)},
                         {"unit_price", amount_of(line.unit_price)},
                         {"vat_rate", amount_of(line.vat_rate)}});
  }
  return items;
}

}  // namespace

// One row of the register list, shortened for display: the date loses its time, the hash is cut
// and an empty status reads "pending". invoice_register_detail gives the same fields unshortened,
// with the status left empty.
Json invoice_register_row(const StoredInvoiceRow& row, const InvoiceBudgets& budgets) {
  const StoredAsWritten record = row.as_written();
  std::string issue_date = record.issue_date().shown();
  // "2024-03-05T10:30:00" becomes "2024-03-05"; a text without a 'T' stays as it is.
  if (const auto t = issue_date.find('T'); t != std::string::npos) issue_date.resize(t);
  const std::string hash = row.hash_value.value_or("");
  const std::string status = row.aeat_status.value_or("");
  return Json{{"db_id", row.id},
              {"series", record.invoice_series().shown()},
              {"number", record.invoice_number().shown()},
              {"issue_date", issue_date},
              {"receiver", receiver_of(record)},
              {"total", row_total(record)},
              {"budget_label", budget_label(row.id, budgets)},
              {"status", status.empty() ? std::string("pending") : status},
              {"hash_short", hash.empty() ? std::string() : short_hash(hash)},
              {"issuer_nif", record.issuer().shown_nif()},
              {"pdf_path", record.pdf_path().shown()}};
}

// The total here is the stored one, whereas the list row prefers base plus VAT, so the two can
// differ for a document whose parts do not add up. Each amount has a second field name to fall
// back on, and is 0 when neither is set.
Json invoice_register_detail(const StoredInvoiceView& view, const std::string& pdf_path, bool pdf_remade) {
  const StoredInvoiceRow& row = view.row;
  const StoredAsWritten r = row.as_written();
  const WrittenParty issuer = r.issuer(), recipient = r.recipient();
  const std::string status = row.aeat_status.value_or("");
  std::string code, description;
  // The code is what follows the first colon, stripped: "X: 12" gives "12". Without a colon both
  // code and description stay empty.
  if (const auto colon = status.find(':'); colon != std::string::npos) {
    code = strip(status.substr(colon + 1));
    try {
      description = describe_aeat_error(std::optional(code));
    } catch (const std::exception&) {
      description.clear();  // the answer stands without the description
    }
  }
  Json answer{{"ok", true},
              {"series", r.invoice_series().shown()},
              {"number", r.invoice_number().shown()},
              {"invoice_type", r.invoice_type().shown()},
              {"issue_date", r.issue_date().shown()},
              {"generation_timestamp", r.generation_timestamp().shown()},
              {"issuer_name", issuer.shown_name()},
              {"issuer_nif", issuer.shown_nif()},
              {"recipient_name", recipient.shown_name()},
              {"recipient_nif", recipient.shown_nif()},
              {"recipient_email", recipient.shown_email()},
              {"subtotal", amount_of(r.subtotal(), r.base_amount())},
              {"vat_total", amount_of(r.vat_total(), r.total_vat())},
              {"total", amount_of(r.total(), r.total_amount())},
              {"aeat_status", status},
              {"aeat_status_code", code},
              {"aeat_status_description", description},
              {"aeat_csv", row.aeat_csv.value_or("")},
              {"aeat_response", row.aeat_response.value_or("")},
              {"aeat_submitted_at", row.aeat_submitted_at.value_or("")},
              {"hash_value", row.hash_value.value_or("")},
              {"previous_hash", row.previous_hash},
              {"pdf_path", pdf_path},
              {"items", detail_items(r)}};
  // The member exists only when true, so a reader must take its absence as false.
  if (pdf_remade) answer["pdf_remade"] = true;
  return answer;
}

// ---- ledger rows -----------------------------------------------------------------------

Json stock_movement_dict(const StockMovement& movement) {
  using model_values::int_or_null;
  using model_values::text_or_null;
  Json r = Json::object();
  r["id"] = movement.id;
  r["product_code"] = movement.product_code;
  r["quantity_change"] = movement.quantity_change;
  r["reason"] = movement.reason;
  r["source_type"] = movement.source_type;
  r["source_id"] = movement.source_id;
  r["balance_after"] = int_or_null(movement.balance_after);
  r["created_at"] = text_or_null(movement.created_at);
  return r;
}

Json stock_adjusted_dict(const StockAdjusted& adjusted) {
  // The result holds a balance only on success, so it must be tested before it is dereferenced.
  // The page finds either "reason" or "balance_after", never both, and tells them apart by "ok".
  if (!adjusted) return {{"ok", false}, {"reason", refusal_name(adjusted.code())}};
  return {{"ok", true}, {"balance_after", adjusted->balance_after}};
}

// ---- budgets ---------------------------------------------------------------------------

Json budget_dict(const Budget& budget) {
  Json record = budget.to_dict();
  // Set after to_dict, so the number computed now replaces any member of that name in the record.
  record["full_budget_number"] = budget.full_budget_number();
  return to_jsonable(record);
}

Json budget_list_row(const ListedBudget& row) {
  // Both parts are stripped before they are joined, so stray blanks do not end up inside the full
  // number: series "A " and number " 12" give "A-12", and an empty series gives "12" without a
  // dash.
  const std::string number = strip(row.budget_number);
  const std::string series = strip(row.series);
  std::string issue_date = row.issue_date;
  if (const auto t = issue_date.find('T'); t != std::string::npos) issue_date.resize(t);
  return Json{{"id", row.id},
              {"budget_number", number},
              {"series", series},
              {"full_budget_number", series.empty() ? number : series + "-" + number},
              {"issue_date", issue_date},
              {"valid_until", row.valid_until},
              {"customer_name", row.customer_name},
              {"total_amount", row.total_amount},
              {"status", row.status.empty() ? std::string("draft") : row.status},
              {"created_at", row.created_at},
              {"initial_invoice_id", to_jsonable(row.initial_invoice_id)},
              {"final_invoice_id", to_jsonable(row.final_invoice_id)}};
}

}  // namespace nubelia::api
