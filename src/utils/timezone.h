#pragma once
// Europe/Madrid time. Record time stamps carry Spanish wall-clock digits and the offset
// really in force (+02:00 in summer, +01:00 in winter).
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include <date/date.h>
#include <date/tz.h>

namespace nubelia {

using Micros = std::chrono::microseconds;
// Plain date-time: wall-clock digits only.
using LocalDateTime = date::local_time<Micros>;
// Instant on the UTC time line.
using SysTime = date::sys_time<Micros>;

// Zoned date-time: wall-clock digits and the UTC offset they carry.
struct ZonedDateTime {
  LocalDateTime local{};
  std::chrono::seconds offset{0};

  SysTime to_sys() const { return SysTime{local.time_since_epoch() - offset}; }
  friend bool operator==(const ZonedDateTime&, const ZonedDateTime&) = default;
};

// The one Europe/Madrid zone of the process (from the system's time-zone database).
// Throws the zone library's error if the database has no such zone.
const date::time_zone* madrid_zone();

// The clock every "now" of the system reads; tests may drive it.
SysTime system_now();
void set_clock_for_tests(std::function<SysTime()> clock);  // empty function: real clock

ZonedDateTime now_madrid();
// Today's date and year in Madrid: invoices, series and periods are Spanish, whatever zone
// the machine is set to (at 23:30 UTC on 31 December Madrid is already in the new year).
date::year_month_day madrid_today();
int madrid_year();
// The machine's local date and time now (the operating system's zone, not Madrid), written
// by a strftime pattern.
std::string local_now_text(const char* pattern) __attribute__((format(strftime, 1, 0)));
// `tm` written by a strftime pattern of any length; an empty pattern gives the empty text.
std::string strftime_text(const std::tm& tm, const std::string& format);
// The local time now as "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microseconds
// are not zero; `fields`, when given, receives the same reading broken down.
std::string local_iso_now(std::tm* fields = nullptr);
ZonedDateTime to_madrid(SysTime instant);
// Wall-clock digits taken as Madrid time: the repeated autumn hour is its first (summer)
// occurrence; the skipped spring hour takes the winter offset in force before the change.
ZonedDateTime attach_madrid(LocalDateTime local);

// "02" when the offset is exactly two hours, otherwise "01".
std::string madrid_offset_string(const ZonedDateTime& dt);
std::string madrid_offset_string(const LocalDateTime& dt);

// ISO 8601: "2025-07-01T10:15:00+02:00"; microseconds (6 digits) only when not zero.
std::string to_iso(const ZonedDateTime& dt);
std::string to_iso(const LocalDateTime& dt);
// "+HH:MM" / "-HH:MM".
std::string offset_text(std::chrono::seconds offset);
// AEAT form: "%Y-%m-%dT%H:%M:%S" + "+" + offset digits + ":00" (no fraction).
std::string aeat_timestamp(const ZonedDateTime& dt);

// Reads ISO date-times as Python's fromisoformat writes them: "YYYY-MM-DD",
// "YYYY-MM-DDTHH:MM[:SS[.ffffff]]" with an optional "Z" or "+HH:MM" offset ("T" or a blank).
struct ParsedDateTime {
  LocalDateTime local{};
  std::optional<std::chrono::seconds> offset;  // present when the text carried one
};
std::optional<ParsedDateTime> parse_iso_datetime(const std::string& text);

// "YYYY-MM-DD" of a date-time.
std::string iso_date(const LocalDateTime& dt);

}  // namespace nubelia
