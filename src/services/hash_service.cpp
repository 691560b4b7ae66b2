#include "services/hash_service.h"

#include <cmath>
#include <cstdio>

#include "utils/digest.h"
#include "utils/errors.h"

namespace nubelia {

std::string HashService::join_pairs(const std::array<const char*, 8>& names,
                                    const std::array<std::string, 8>& values) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += '&';
    text += names[i];
    text += '=';
    text += values[i];
  }
  return text;
}

std::string HashService::digest_text(std::string_view text) { return sha256_hex_upper(text); }

std::string HashService::_format_amount(double amount) {
  if (!std::isfinite(amount)) throw InvalidValueError("amount is not a finite number");
  // glibc prints the exact binary value correctly rounded, halves to even, and keeps the
  // sign of a negative value that rounds to zero, as AEAT's reference does.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", amount);
  return buf;
}

std::string HashService::_format_date(const date::year_month_day& day) {
  if (!day.ok()) throw InvalidValueError("invalid date");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%02u-%04d", unsigned(day.day()), unsigned(day.month()), int(day.year()));
  return buf;
}

std::string HashService::_format_date(const LocalDateTime& dt) {
  return _format_date(date::year_month_day{date::floor<date::days>(dt)});
}

std::string HashService::_format_timestamp(const LocalDateTime& dt, const std::string& tz_offset) {
  auto whole = date::floor<std::chrono::seconds>(dt);
  return to_iso(LocalDateTime{whole}) + "+" + tz_offset + ":00";
}

std::string HashService::_format_timestamp(const ZonedDateTime& dt, const std::string& tz_offset) {
  // The digits the value holds, never shifted to another zone.
  return _format_timestamp(dt.local, tz_offset);
}

}  // namespace nubelia
