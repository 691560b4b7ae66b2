/*
 * Supplies the current time, turns it into Madrid's wall clock, and writes and reads ISO texts.
 * Instants come from system_now and get their offset in to_madrid; in the resulting ZonedDateTime
 * the local part is already shifted and the offset records by how much. A LocalDateTime without an
 * offset gets one from attach_madrid. set_clock_for_tests replaces the clock behind system_now,
 * and so behind now_madrid, madrid_today and madrid_year, whereas local_now_text and local_iso_now
 * read the system clock directly and use the process's own time zone.
 */
#include "utils/timezone.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace nubelia {
namespace {

std::shared_mutex clock_mu;
std::function<SysTime()>& clock_override() {
  static std::function<SysTime()> fn;
  return fn;
}

}  // namespace

const date::time_zone* madrid_zone() {
  // locate_zone throws when the zone cannot be found; the static then stays unset and the next
  // call tries again.
  static const date::time_zone* zone = date::locate_zone("Europe/Madrid");
  return zone;
}

SysTime system_now() {
  {
    // The lock is held while the replacement clock runs, so it cannot be swapped in mid-call; that
    // clock must therefore not call set_clock_for_tests.
    std::shared_lock lock(clock_mu);
    if (clock_override()) return clock_override()();
  }
  return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

// An empty function brings back the real clock.
void set_clock_for_tests(std::function<SysTime()> clock) {
  std::unique_lock lock(clock_mu);
  clock_override() = std::move(clock);
}

ZonedDateTime to_madrid(SysTime instant) {
  auto info = madrid_zone()->get_info(date::floor<std::chrono::seconds>(instant));
  // Adding the offset gives the wall time: 10:00 UTC on 1 July 2024 becomes 12:00 with an offset
  // of 7200 seconds.
  return ZonedDateTime{LocalDateTime{instant.time_since_epoch() + info.offset}, info.offset};
}

ZonedDateTime now_madrid() { return to_madrid(system_now()); }

// The day is cut on Madrid's clock, not on UTC: 22:30 UTC on 30 June is already 1 July there.
date::year_month_day madrid_today() { return date::year_month_day{date::floor<date::days>(now_madrid().local)}; }

int madrid_year() { return static_cast<int>(madrid_today().year()); }

std::string strftime_text(const std::tm& tm, const std::string& format) {
  if (format.empty()) return {};
  // strftime gives 0 both for "too small" and for an empty result; grow a few times.
  for (size_t size = 64 + format.size() * 4; size <= 65536; size *= 4) {
    std::vector<char> buf(size);
    // A marker character keeps an empty expansion apart from a buffer too small.
    std::string fmt = format + "\x01";
    // The pattern is the caller's, so it cannot be a literal here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
#pragma GCC diagnostic pop
    // `n` counts the marker, so n - 1 drops it; an empty expansion gives n = 1 and an empty text.
    if (n > 0) return std::string(buf.data(), n - 1);
  }
  return {};
}

std::string local_now_text(const char* pattern) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return strftime_text(tm, pattern);
}

std::string local_iso_now(std::tm* fields) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading as `secs`, so the fraction belongs to that second.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (fields) *fields = tm;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out;
}

// The wall time is kept as given and only the offset is chosen: 02:30 on 27 October 2024, which
// occurs twice, gets 7200, and 02:30 on 31 March 2024, which is skipped, gets 3600.
ZonedDateTime attach_madrid(LocalDateTime local) {
  auto info = madrid_zone()->get_info(date::floor<std::chrono::seconds>(local));
  // unique: first is the offset; ambiguous: first is the earlier (summer) one;
  // nonexistent: first is the offset in force before the change (winter).
  return ZonedDateTime{local, info.first.offset};
}

// Gives the hours only; aeat_timestamp adds the sign and the minutes. The value must carry
// Madrid's offset, since anything but 7200 gives "01".
std::string madrid_offset_string(const ZonedDateTime& dt) {
  return dt.offset == std::chrono::seconds(7200) ? "02" : "01";
}

std::string madrid_offset_string(const LocalDateTime& dt) { return madrid_offset_string(attach_madrid(dt)); }

std::string to_iso(const LocalDateTime& dt) {
  auto day = date::floor<date::days>(dt);
  date::year_month_day ymd{day};
  date::hh_mm_ss<Micros> tod{dt - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()));
  std::string out(buf);
  if (auto us = tod.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out;
}

std::string offset_text(std::chrono::seconds offset) {
  long long s = offset.count();
  char sign = s < 0 ? '-' : '+';
  // The sign is already noted, so the divisions work on a positive number: -5400 gives "-01:30".
  if (s < 0) s = -s;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, s / 3600, (s % 3600) / 60);
  return buf;
}

std::string to_iso(const ZonedDateTime& dt) { return to_iso(dt.local) + offset_text(dt.offset); }

std::string aeat_timestamp(const ZonedDateTime& dt) {
  auto whole = date::floor<std::chrono::seconds>(dt.local);
  return to_iso(LocalDateTime{whole}) + "+" + madrid_offset_string(dt) + ":00";
}

std::string iso_date(const LocalDateTime& dt) { return to_iso(dt).substr(0, 10); }

std::optional<ParsedDateTime> parse_iso_datetime(const std::string& text) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  long long us = 0;
  // `digits` checks its own bounds, but text[4] and text[7] are read directly, so the length test
  // must come before them.
  if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' || !digits(8, 2, d))
    return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
  // Refuses days the calendar lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 10;
  ParsedDateTime out;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(pos, 2, h) || pos + 2 >= text.size() || text[pos + 2] != ':' || !digits(pos + 3, 2, mi))
      return std::nullopt;
    pos += 5;
    if (pos < text.size() && text[pos] == ':') {
      if (!digits(pos + 1, 2, s)) return std::nullopt;
      pos += 3;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        size_t n = pos - start;
        if (n == 0) return std::nullopt;
        // Cut or padded to six digits, so the number is in microseconds: "5" becomes 500000 and
        // "1234567" becomes 123456.
        std::string frac = text.substr(start, std::min<size_t>(n, 6));
        while (frac.size() < 6) frac += '0';
        us = std::stoll(frac);
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (pos < text.size()) {
      if (text[pos] == 'Z' && pos + 1 == text.size()) {
        out.offset = std::chrono::seconds(0);
      } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return std::nullopt;
        long long secs = oh * 3600LL + om * 60LL;
        // The offset is recorded, not applied: "12:00+02:00" keeps 12:00 as local time beside 7200
        // seconds.
        out.offset = std::chrono::seconds(text[pos] == '-' ? -secs : secs);
      } else {
        return std::nullopt;
      }
    }
  }
  out.local = LocalDateTime{date::local_days{ymd}.time_since_epoch() + std::chrono::hours(h) +
                            std::chrono::minutes(mi) + std::chrono::seconds(s) + Micros(us)};
  return out;
}

}  // namespace nubelia
