#pragma once
// Display text for amounts, dates, tax numbers and IBANs, and reading a date back.
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "utils/timezone.h"

namespace nubelia {

// "1234.50 €": two decimals rounded from the exact binary value (ties to even), no
// grouping, one blank, then the symbol (an empty symbol leaves the blank).
std::string format_currency(double amount, std::string_view symbol = "\xe2\x82\xac");

// strftime pattern codes ("%d/%m/%Y" by default); no value gives the empty text.
std::string format_date(const std::optional<LocalDateTime>& date, const std::string& format = "%d/%m/%Y");
std::string format_date(const date::year_month_day& date, const std::string& format = "%d/%m/%Y");

// Reads a date (and time) written by a strptime pattern, ends trimmed: %d and %m take one
// or two digits, %Y exactly four, %H %M %S one or two, %y two, %% a percent sign, blanks in
// the pattern one or more blanks. No value for empty text, a text that does not match the
// whole pattern, or a day that does not exist.
std::optional<LocalDateTime> parse_date(std::string_view date_str, const std::string& format = "%d/%m/%Y");

// Trimmed, upper-cased, without "-" and blanks; nine characters ending in a letter are
// shown as the first eight, "-" and the letter. No check letter is verified.
std::string format_nif(std::string_view nif);

// Trimmed, upper-cased, without blanks and "-", in groups of four joined by one blank.
std::string format_iban(std::string_view iban);

}  // namespace nubelia
