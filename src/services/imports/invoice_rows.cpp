// Batch-invoice rows: the checks of each row, the reading of dates and the grouping of
// the rows that share a reference into one invoice mapping.
#include "services/imports/invoice_rows.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <date/date.h>

#include "config/tax_rates.h"
#include "models/invoice.h"
#include "models/record_limits.h"
#include "services/imports/import_layouts.h"
#include "services/imports/tabular_reader.h"
#include "services/imports/tax_number.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::imports {

namespace {

// A whole number in decimal digits (a sign allowed) written with at least two digits.
std::optional<std::string> two_digit_code(std::string_view text) {
  // Skips a sign for the digit check only. A minus stays in the number, so "-5" comes back as "-5"
  // and matches no entry of kClaveRegimenValues.
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Refuses empty text and a lone sign. The limit of nine digits keeps the value within a 32-bit
  // long, so stol cannot overflow and the result fits the buffer. "7" becomes "07" and "001"
  // becomes "01".
  if (i >= text.size() || text.size() - i > 9) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  const long value = std::stol(std::string(text[0] == '+' ? text.substr(1) : text));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld", value);
  return std::string(buf);
}

// Compares exactly, so callers fold the case first. The open parameter type lets it take both the
// string_view arrays and the string vector of ImportLayouts.
bool is_member(std::string_view value, const auto& values) {
  for (const auto& v : values) {
    if (value == v) return true;
  }
  return false;
}

// The nearest two-decimal value of the exact binary amount; an exact half to the even cent.
double round_cents(double value) {
  // Both 0.125 and 0.375 are exact in binary, so they show the tie rule: they give 0.12 and 0.38.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

// Cuts by fixed position, so it needs the zero-padded form that parse_date returns; substr throws
// if the text ends before an offset.
std::string day_text(const std::string& iso) {  // YYYY-MM-DD -> DD/MM/YYYY
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

// A missing day becomes JSON null, so the field is still present in the invoice.
Json date_time(const std::optional<std::string>& day) { return day ? Json(*day + "T00:00:00") : Json(nullptr); }

// The separator goes before each number but the first: 3 and 7 give "3, 7".
std::string rows_text(const std::vector<int>& rows) {
  std::string out;
  for (int n : rows) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

}  // namespace

// Tries day first with either separator, then year first with dashes, and returns YYYY-MM-DD. The
// four-digit year keeps the two orders apart: "05-03-2024" can only be read day first,
// "2024-03-05" only year first. Empty text and days that do not exist give no value.
std::optional<std::string> BatchInvoiceRows::parse_date(std::string_view date_str) {
  const std::string text = safe_str(date_str);
  if (text.empty()) return std::nullopt;
  // day/month/year with one or two digits for day and month and four for the year
  auto number = [](std::string_view part, size_t min, size_t max) -> std::optional<int> {
    // The length limits tell a year from a day or month, and they also keep v at 9999 or below, so
    // the sum cannot overflow.
    if (part.size() < min || part.size() > max) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  // Keeps empty parts, so "5//2024" still yields three parts and number then refuses the empty
  // month. The parts are views into text, which must outlive them.
  auto split = [](std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + 1)
      parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
  };
  auto make = [](std::optional<int> y, std::optional<int> m, std::optional<int> d) -> std::optional<std::string> {
    if (!y || !m || !d) return std::nullopt;
    const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                   date::day{static_cast<unsigned>(*d)}};
    // ok() refuses days such as 31/02/2024. Year 0 is a valid year to the date library, so it
    // needs its own test.
    if (!ymd.ok() || *y < 1) return std::nullopt;
    return date::format("%F", date::sys_days(ymd));
  };
  for (char sep : {'/', '-'}) {
    const auto p = split(text, sep);
    if (p.size() != 3) continue;
    if (auto day = make(number(p[2], 4, 4), number(p[1], 1, 2), number(p[0], 1, 2))) return day;
  }
  // Reached only when no day-first reading worked.
  const auto p = split(text, '-');
  if (p.size() == 3) return make(number(p[0], 4, 4), number(p[1], 1, 2), number(p[2], 1, 2));
  return std::nullopt;
}

// Stops at the first failed check, so a refused row yields one message; an empty Check means the
// row passed. build_invoice_from_rows converts the same cells again and counts on these checks
// having run before it.
Check BatchInvoiceRows::validate_invoice_row(const TabularRow& row, int /*row_num: the caller names the row*/) {
  auto trimmed = [&](std::string_view key) { return safe_str(row_cell(row, key)); };
  for (const char* key :
       {"invoice_ref", "recipient_nif", "recipient_name", "issue_date", "item_description", "quantity", "unit_price"}) {
    if (trimmed(key).empty()) return {ImportRefusal::missing, std::string("'") + key + "' is required"};
  }
  const std::string issue = trimmed("issue_date");
  if (!parse_date(issue)) {
    return {ImportRefusal::invalid,
            "Invalid issue_date format: " + issue + ". Use DD/MM/YYYY, DD-MM-YYYY, or YYYY-MM-DD"};
  }
  if (const std::string due = trimmed("due_date"); !due.empty() && !parse_date(due)) {
    return {ImportRefusal::invalid, "Invalid due_date format: " + due};
  }
  // An unreadable number arrives as an exception and is turned into a refusal here, so that one
  // bad cell does not break off the reading of the file.
  try {
    // A quantity keeps its decimals (1.5 hours), as the invoice form's lines do.
    const double quantity = TabularReader::to_float(row_cell(row, "quantity"), 0.0);
    if (quantity <= 0) return {ImportRefusal::invalid, "Quantity must be greater than 0"};
  } catch (const InvalidNumberError&) {
    return {ImportRefusal::invalid, "Invalid quantity: " + row_cell(row, "quantity")};
  }
  try {
    const double price = TabularReader::to_float(row_cell(row, "unit_price"), 0.0);
    // A price of zero is accepted, unlike a quantity of zero.
    if (price < 0) return {ImportRefusal::invalid, "Unit price cannot be negative"};
    if (!record_amount_fits(price)) {
      return {ImportRefusal::invalid, "Unit price exceeds the 12 whole digits an invoice record can carry"};
    }
  } catch (const InvalidNumberError&) {
    return {ImportRefusal::invalid, "Invalid unit_price: " + row_cell(row, "unit_price")};
  }
  // A blank rate passes, and build_invoice_from_rows then uses kDefaultVatRate.
  if (const std::string vat = trimmed("vat_rate"); !vat.empty()) {
    double rate = 0;
    try {
      rate = TabularReader::to_float(vat, 0.0);
    } catch (const InvalidNumberError&) {
      return {ImportRefusal::invalid, "Invalid vat_rate: " + vat};
    }
    // The rows are issued today: the rate must be one in force today.
    if (!vat_rate_in_force(rate, madrid_today())) {
      return {ImportRefusal::invalid,
              "Invalid VAT rate: " + float_text(rate) + ". Must be " + joined_vat_rates(true, ", ", ", or ")};
    }
  }
  // Upper-casing first lets "f1" pass. A blank type passes too and becomes "F1" when the invoice
  // is built.
  if (const std::string type = to_upper_ascii(TabularReader::strip_label(row_cell(row, "invoice_type")));
      !type.empty() && type != "F1" && type != "F2" && type != "F3") {
    return {ImportRefusal::invalid, "Invalid invoice_type: " + type + ". Must be F1, F2, or F3"};
  }
  // Padding before the lookup lets "1" match the code "01", as when a spreadsheet has dropped the
  // zero. The lookup follows payment_types(), but the range in the message is fixed text, so a
  // change to the codes needs a change there too.
  if (const std::string payment = TabularReader::strip_label(row_cell(row, "payment_type")); !payment.empty()) {
    const auto code = two_digit_code(payment);
    if (!code || !payment_types().contains(*code)) {
      return {ImportRefusal::invalid, "Invalid payment_type: " + payment + ". Must be 01-05"};
    }
  }
  const std::string nif = trimmed("recipient_nif");
  if (auto checked = TaxNumberCheck::validate_spanish_nif(nif); !checked) {
    return {ImportRefusal::invalid, "Invalid recipient_nif '" + nif + "': " + checked.message()};
  }
  if (const std::string channel = to_lower_ascii(TabularReader::strip_label(row_cell(row, "shipping_channel")));
      !channel.empty() && !is_member(channel, ImportLayouts::kShippingChannelValues)) {
    return {ImportRefusal::invalid,
            "Invalid shipping_channel '" + channel + "'. Must be one of ('private', 'public') or empty."};
  }
  if (const std::string kind = to_lower_ascii(TabularReader::strip_label(row_cell(row, "recipient_type")));
      !kind.empty() && !is_member(kind, ImportLayouts::kRecipientTypeValues)) {
    return {ImportRefusal::invalid,
            "Invalid recipient_type '" + kind + "'. Must be one of ('company', 'individual') or empty."};
  }
  // The two refusals tell text that is no number from a number out of range: "abc" fails the first
  // test, "21" the second, and "7" passes as "07".
  if (const std::string regime = TabularReader::strip_label(row_cell(row, "clave_regimen")); !regime.empty()) {
    const auto code = two_digit_code(regime);
    if (!code)
      return {ImportRefusal::invalid, "Invalid clave_regimen '" + regime + "'. Must be a 2-digit code 01..20."};
    if (!is_member(*code, ImportLayouts::kClaveRegimenValues))
      return {ImportRefusal::invalid, "Invalid clave_regimen '" + regime + "'. Must be 01..20."};
  }
  if (const std::string email = trimmed("recipient_email"); !email.empty() && email.find('@') == std::string::npos) {
    return {ImportRefusal::invalid, "Invalid recipient_email '" + email + "': missing '@'"};
  }
  return {};
}

// Turns the rows of one reference into one invoice, taking the recipient, dates and codes from the
// first row and one item from each row. It returns null when there are no rows or when the rows
// disagree. An entry in errors does not by itself mean failure, since the notice about a changed
// issue date is added there and the invoice is still built. A number that cannot be read throws,
// which parse_invoices_csv catches.
Json BatchInvoiceRows::build_invoice_from_rows(const std::string& invoice_ref, const std::vector<TabularRow>& rows,
                                               std::vector<std::string>& errors, const std::string& today) {
  if (rows.empty()) return Json();
  const TabularRow& first = rows.front();
  // These columns are compared without their description and in lower case, so "F1" and "f1"
  // agree. The std::less<> comparator allows a lookup by const char* without building a string.
  static const std::set<std::string, std::less<>> coded_keys = {"invoice_type", "payment_type", "shipping_channel",
                                                                "recipient_type", "clave_regimen"};
  for (const char* key :
       {"recipient_nif", "recipient_name", "recipient_address", "issue_date", "due_date", "invoice_type",
        "payment_type", "shipping_channel", "recipient_type", "clave_regimen", "recipient_email"}) {
    // A blank cell counts as a value of its own, so a field filled in one row must be repeated in
    // the others of that invoice.
    std::set<std::string> values;
    for (const TabularRow& row : rows) {
      values.insert(coded_keys.contains(key)
                        ? to_lower_unicode(safe_str(TabularReader::strip_label(row_cell(row, key))))
                        : safe_str(row_cell(row, key)));
    }
    // More than one distinct value means taking the first row would silently drop the others. The
    // first column in conflict ends the work, so an invoice gets at most one such message.
    if (values.size() > 1) {
      errors.push_back("Invoice " + invoice_ref + ": Inconsistent '" + key + "' values across rows");
      return Json();
    }
  }

  // The date in the file serves only for this notice; the invoice below carries today. Both sides
  // must be YYYY-MM-DD for the comparison to hold. With 2024-03-01 given on 2024-03-05, the
  // message shows 01/03/2024 changed to 05/03/2024.
  const auto given = parse_date(safe_str(row_cell(first, "issue_date")));
  if (given && *given != today) {
    errors.push_back("Invoice " + invoice_ref + ": Issue date " + day_text(*given) + " changed to today (" +
                     day_text(today) + ") - AEAT requires today's date");
  }
  const std::string due = safe_str(row_cell(first, "due_date"));

  Json items = Json::array();
  double subtotal = 0, vat = 0;
  for (const TabularRow& row : rows) {
    // Validation requires a quantity and a price but not a rate, so for checked rows the default
    // that matters is kDefaultVatRate.
    const double quantity = TabularReader::to_float(row_cell(row, "quantity"), 1.0);
    const double price = TabularReader::to_float(row_cell(row, "unit_price"), 0.0);
    const double rate = TabularReader::to_float(row_cell(row, "vat_rate"), kDefaultVatRate);
    items.push_back({{"description", safe_str(row_cell(row, "item_description"))},
                     {"quantity", quantity},
                     {"unit_price", price},
                     {"vat_rate", rate}});
    // The sums stay unrounded until the invoice is returned, so rounding does not add up from line
    // to line. A quantity of 1.5 at 10.00 with 21 % adds 15.00 here and 3.15 to the VAT, for a
    // total of 18.15.
    subtotal += quantity * price;
    vat += quantity * price * (rate / 100.0);
  }

  // Codes are stored in the padded form that validation looked up, so "7" is kept as "07". A blank
  // regime stays blank, whereas a blank payment becomes "01" and a blank type "F1".
  std::string regime = TabularReader::strip_label(row_cell(first, "clave_regimen"));
  if (!regime.empty()) regime = two_digit_code(regime).value_or("");
  std::string payment = TabularReader::strip_label(row_cell(first, "payment_type"));
  payment = payment.empty() ? "01" : two_digit_code(payment).value_or(payment);
  std::string type = to_upper_ascii(TabularReader::strip_label(row_cell(first, "invoice_type")));
  if (type.empty()) type = "F1";

  return Json{{"invoice_ref", invoice_ref},
              {"recipient_nif", safe_str(row_cell(first, "recipient_nif"))},
              {"recipient_name", safe_str(row_cell(first, "recipient_name"))},
              {"recipient_address", safe_str(row_cell(first, "recipient_address"))},
              {"recipient_email", safe_str(row_cell(first, "recipient_email"))},
              {"issue_date", date_time(today)},
              {"due_date", date_time(due.empty() ? std::nullopt : parse_date(due))},
              {"invoice_type", type},
              {"payment_type", payment},
              {"shipping_channel", to_lower_ascii(TabularReader::strip_label(row_cell(first, "shipping_channel")))},
              {"recipient_type", to_lower_ascii(TabularReader::strip_label(row_cell(first, "recipient_type")))},
              {"clave_regimen", regime},
              {"items", std::move(items)},
              {"subtotal", round_cents(subtotal)},
              {"total_vat", round_cents(vat)},
              {"total", round_cents(subtotal + vat)}};
}

// Works in two passes: it first reads the whole file, checking each row and grouping the good ones
// by reference, and only then builds invoices. The wait is needed because a refused row may come
// after good rows of the same invoice. The result pairs the invoices with the messages, and
// refused_rows_count, which may be null, receives a count of rows, not of invoices.
std::pair<Json, std::vector<std::string>> BatchInvoiceRows::parse_invoices_csv(const std::string& csv_path,
                                                                               int* refused_rows_count,
                                                                               bool whole_file_checked) {
  std::vector<std::string> errors;
  int refused_count = 0;
  std::vector<std::pair<std::string, std::vector<TabularRow>>> groups;
  std::map<std::string, size_t> group_of;
  // A chained invoice cannot be withdrawn, so one issued without a refused row of its own
  // would stand wrong: every reference with a refused row is refused whole.
  std::map<std::string, std::vector<int>> refused_rows;
  // Starts at 1 for the header line, so the first data row is reported as row 2.
  int row_num = 1;
  const bool read = TabularReader::iter_rows_reporting(
      csv_path, ImportLayouts::kInvoicesHeaders, &ImportLayouts::invoice_header_aliases(),
      [&](const TabularRow& row) {
        ++row_num;
        const std::string ref = safe_str(row_cell(row, "invoice_ref"));
        if (auto checked = validate_invoice_row(row, row_num); !checked) {
          errors.push_back("Row " + std::to_string(row_num) + ": " + checked.message());
          ++refused_count;
          // A refused row without a reference cannot be tied to an invoice, so it leaves only its
          // own message and blocks nothing.
          if (!ref.empty()) refused_rows[ref].push_back(row_num);
          return true;
        }
        // groups.size() is the index the new group is about to take, so the push must follow at
        // once when the reference is new. Rows of one invoice need not be adjacent: references A,
        // B, A give A two rows and B one, in order of first appearance.
        auto [it, added] = group_of.try_emplace(ref, groups.size());
        if (added) groups.emplace_back(ref, std::vector<TabularRow>{});
        groups[it->second].second.push_back(row);
        return true;
      },
      errors, whole_file_checked);
  // Set before the early return, so the caller gets the count even when the read fails.
  if (refused_rows_count) *refused_rows_count = refused_count;
  // After a failed read the groups may be incomplete, so no invoice is built from them.
  if (!read) return {Json::array(), errors};

  Json invoices = Json::array();
  for (const auto& [ref, rows] : groups) {
    // If row 2 of invoice A is good and row 3 refused, A is skipped with "not created because row
    // 3 was refused". A reference with no good row has no group, so it has only its row messages.
    if (auto refused = refused_rows.find(ref); refused != refused_rows.end()) {
      const auto& numbers = refused->second;
      errors.push_back("Invoice " + ref + ": not created because " + (numbers.size() == 1 ? "row " : "rows ") +
                       rows_text(numbers) + (numbers.size() == 1 ? " was" : " were") + " refused");
      continue;
    }
    // Caught for each invoice, so one that throws is reported and the rest are still built.
    try {
      Json invoice = build_invoice_from_rows(ref, rows, errors, madrid_today_text());
      // A null result has already left its reason in errors, so it is dropped without a further
      // message.
      if (!invoice.is_null() && !invoice.empty()) invoices.push_back(std::move(invoice));
    } catch (const std::exception& e) {
      errors.push_back("Invoice " + ref + ": " + e.what());
    }
  }
  return {invoices, errors};
}

}  // namespace nubelia::imports
