/*
 * Turns amounts, dates, tax numbers and IBANs into display text, and reads dates back from text.
 * Both date formatters end in the same conversion to a C time structure, while parse_date goes the
 * other way: it builds a regular expression from the percent codes of the pattern and maps the
 * captured groups back to date parts. The functions keep no state between calls. Text that does
 * not fit its pattern gives an empty optional, not an exception.
 */
#include "utils/formatters.h"

#include <ctime>
#include <regex>
#include <vector>

#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {
namespace {

std::tm to_tm(const LocalDateTime& dt) {
  // Flooring rounds towards the past, so the time of day stays non-negative before 1970 too:
  // 1969-12-31 23:00 gives day -1 and 23 hours.
  auto day = date::floor<date::days>(dt);
  date::year_month_day ymd{day};
  date::hh_mm_ss<Micros> hms{dt - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(date::weekday{day}.c_encoding());
  // Counted from zero: 1 February gives 31.
  tm.tm_yday = static_cast<int>((day - date::local_days{ymd.year() / 1 / 1}).count());
  // Negative means that daylight saving is not known.
  tm.tm_isdst = -1;
  return tm;
}

// Makes a literal character of the pattern match only itself: "." becomes "\.".
std::string regex_escape(char c) {
  static const std::string special = "\\^$.|?*+()[]{}/";
  if (special.find(c) != std::string::npos) return std::string("\\") + c;
  return std::string(1, c);
}

enum class Field { day, month, year4, year2, hour, minute, second };

}  // namespace

std::string format_currency(double amount, std::string_view symbol) {
  return format_2f(amount) + " " + std::string(symbol);
}

std::string format_date(const std::optional<LocalDateTime>& date, const std::string& format) {
  if (!date) return {};
  return strftime_text(to_tm(*date), format);
}

// The date is taken at midnight, so time codes in the format print zeros.
std::string format_date(const date::year_month_day& date, const std::string& format) {
  return format_date(std::optional<LocalDateTime>(LocalDateTime{date::local_days{date}}), format);
}

std::optional<LocalDateTime> parse_date(std::string_view date_str, const std::string& format) {
  const std::string text = strip(date_str);
  // No field takes more than four characters: a longer text cannot match, and is never
  // handed to the matcher, whose depth grows with the text.
  if (text.empty() || text.size() > 4 * format.size()) return std::nullopt;
  // Turn the pattern into one regular expression, group per field.
  std::string re;
  // Entry k belongs to capture group k + 1, so a new code must add exactly one group and one
  // entry.
  std::vector<Field> fields;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A run of spaces in the pattern matches one or more spaces in the text, whatever their
    // number.
    if (is_space_char(c)) {
      while (i + 1 < format.size() && is_space_char(format[i + 1])) ++i;
      re += "\\s+";
      continue;
    }
    if (c != '%') {
      re += regex_escape(c);
      continue;
    }
    if (++i >= format.size()) return std::nullopt;
    switch (format[i]) {
      case 'd':
        // Two-digit forms come first, so "%d%m" reads "111" as day 11, month 1.
        re += "(3[01]|[12]\\d|0[1-9]|[1-9]| [1-9])";
        fields.push_back(Field::day);
        break;
      case 'm':
        re += "(1[0-2]|0[1-9]|[1-9])";
        fields.push_back(Field::month);
        break;
      case 'Y':
        re += "(\\d\\d\\d\\d)";
        fields.push_back(Field::year4);
        break;
      case 'y':
        re += "(\\d\\d)";
        fields.push_back(Field::year2);
        break;
      case 'H':
        re += "(2[0-3]|[0-1]\\d|\\d)";
        fields.push_back(Field::hour);
        break;
      case 'M':
        re += "([0-5]\\d|\\d)";
        fields.push_back(Field::minute);
        break;
      case 'S':
        // Seconds 60 and 61 match here but are refused after the conversion.
        re += "(6[0-1]|[0-5]\\d|\\d)";
        fields.push_back(Field::second);
        break;
      case '%': re += "%"; break;
      default: return std::nullopt;  // a pattern code this reader does not know
    }
  }
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(re))) return std::nullopt;
  // Parts the pattern does not name keep these values: "%H:%M" gives a time on 1900-01-01.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  for (size_t k = 0; k < fields.size(); ++k) {
    // Each group holds one to four digits, so the conversion cannot overflow.
    int v = std::stoi(strip(m[k + 1].str()));
    switch (fields[k]) {
      case Field::day: day = v; break;
      case Field::month: month = v; break;
      case Field::year4: year = v; break;
      // 68 becomes 2068 and 69 becomes 1969.
      case Field::year2: year = v < 69 ? 2000 + v : 1900 + v; break;
      case Field::hour: hour = v; break;
      case Field::minute: minute = v; break;
      case Field::second: second = v; break;
    }
  }
  if (second > 59) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // Refuses what the expression lets through, such as 31 April or year 0000.
  if (year < 1 || !ymd.ok()) return std::nullopt;
  return LocalDateTime{date::local_days{ymd}} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

// Separators are dropped first, so "12345678z" and "12345678-Z" both give "12345678-Z". Other
// lengths, or a last character that is not a letter, come back without a hyphen.
std::string format_nif(std::string_view nif) {
  const std::string s = remove_chars(to_upper_ascii(strip(nif)), "- ");
  if (utf8_length(s) == 9) {
    char last = s.back();
    if (last >= 'A' && last <= 'Z') return s.substr(0, s.size() - 1) + "-" + last;
  }
  return s;
}

std::string format_iban(std::string_view iban) {
  const std::string s = remove_chars(to_upper_ascii(strip(iban)), " -");
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes do not count, so a space never splits a character.
    bool starts_char = (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
    if (starts_char) {
      // The space goes in before the next group starts, so none trails: "ES912100" gives "ES91
      // 2100".
      if (chars > 0 && chars % 4 == 0) out += ' ';
      ++chars;
    }
    out += s[i];
  }
  return out;
}

}  // namespace nubelia
