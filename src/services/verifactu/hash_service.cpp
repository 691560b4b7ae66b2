/*
 * Turns invoice and event records into the exact text that is hashed, and hashes it. Each kind of
 * record gives eight strings in a fixed order, join_pairs ties them to the matching name array,
 * and digest_text makes the fingerprint. Checking a record rebuilds this text from its fields, so
 * a change in how a value is trimmed, formatted or ordered makes stored fingerprints stop
 * matching.
 */
#include "services/verifactu/hash_service.h"

#include "utils/money.h"

#include <cmath>
#include <cstdio>

#include "utils/digest.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia {

std::string HashService::invoice_hash_text(const Invoice& invoice, const std::string& previous_hash) {
  const InvoiceFigures figures = invoice.figures();
  return invoice_hash_text(invoice, previous_hash, figures.total_vat.text(), figures.total_verifactu.text());
}

std::string HashService::invoice_hash_text(const Invoice& invoice, const std::string& previous_hash,
                                           const std::string& cuota_total, const std::string& importe_total) {
  // Both checks come before the optional values are read below; a missing issuer throws just as a
  // missing time stamp does.
  if (!invoice.generation_timestamp) throw InvalidValueError("the invoice has no generation time stamp");
  if (!invoice.issuer) throw InvalidValueError("the invoice has no issuer");
  // Values match names by position alone, and both arrays hold eight entries, so the compiler does
  // not notice a swap. Type, amounts and previous fingerprint go in untrimmed.
  return join_pairs(kInvoiceHashFields,
                    {strip(invoice.issuer->nif), strip(invoice.full_invoice_number()), format_date(invoice.issue_date),
                     invoice.invoice_type, cuota_total, importe_total, previous_hash,
                     format_timestamp(*invoice.generation_timestamp, invoice.timezone_offset)});
}

std::string HashService::generate_invoice_hash(const Invoice& invoice, const std::string& previous_hash) const {
  return digest_text(invoice_hash_text(invoice, previous_hash));
}

bool HashService::verify_hash(const Invoice& invoice, const std::string& previous_hash,
                              const std::optional<std::string>& expected_hash) const {
  if (!expected_hash) throw InvalidValueError("no expected fingerprint to compare with");
  // Only the expected side is converted, since digest_text already gives upper case.
  return generate_invoice_hash(invoice, previous_hash) == upper_hex(*expected_hash);
}

std::string HashService::event_hash_text(const std::optional<SystemInfo>& system_info,
                                         const std::optional<std::string>& issuer_nif,
                                         const std::optional<std::string>& event_type,
                                         const std::optional<std::string>& previous_hash,
                                         const std::optional<DateTime>& generation_timestamp) {
  // The strings start empty, so an absent part still yields its pair, as in "TipoEvento=", and the
  // text keeps all eight.
  std::array<std::string, 8> values;
  if (system_info) {
    values[0] = strip(system_info->producer_nif);
    values[1] = strip(system_info->system_id);
    values[2] = strip(system_info->version);
    values[3] = strip(system_info->installation_number);
  }
  values[4] = strip(issuer_nif.value_or(""));
  values[5] = strip(event_type.value_or(""));
  values[6] = strip(previous_hash.value_or(""));
  if (generation_timestamp) values[7] = format_event_timestamp(*generation_timestamp);
  return join_pairs(kEventHashFields, values);
}

std::string HashService::join_pairs(const std::array<const char*, 8>& names, const std::array<std::string, 8>& values) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += '&';
    text += names[i];
    text += '=';
    text += values[i];
  }
  return text;
}

std::string HashService::upper_hex(const std::string& text) { return to_upper_ascii(text); }

std::string HashService::digest_text(std::string_view text) { return sha256_hex_upper(text); }

std::string HashService::format_amount(double amount) {
  if (!std::isfinite(amount)) throw InvalidValueError("amount is not a finite number");
  // Two decimals by the money rule; a negative value that rounds to zero keeps its sign, as
  // AEAT's reference does. An invoice's own figures are whole cents and never do.
  std::string text = decimal_fixed_text(amount, 2);
  // signbit is also true for -0.0, which a comparison with zero would miss. If -0.004 comes back
  // as "0.00" it becomes "-0.00", while "-1.50" already has its sign and stays.
  if (std::signbit(amount) && text[0] != '-') text.insert(0, "-");
  return text;
}

std::string HashService::cuota_total_text(const Invoice& invoice) { return invoice.figures().total_vat.text(); }

// Takes total_verifactu and not total, which has the IRPF taken off.
std::string HashService::importe_total_text(const Invoice& invoice) { return invoice.figures().total_verifactu.text(); }

std::string HashService::format_date(const date::year_month_day& day) {
  // Refuses a day that is not in the calendar, such as 31 February, before it can be printed. 5
  // March 2024 gives "05-03-2024".
  if (!day.ok()) throw InvalidValueError("invalid date");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%02u-%04d", unsigned(day.day()), unsigned(day.month()), int(day.year()));
  return buf;
}

std::string HashService::format_date(const LocalDateTime& dt) {
  // Rounding down, not toward zero, keeps the right day for times before 1970 too.
  return format_date(date::year_month_day{date::floor<date::days>(dt)});
}

std::string HashService::format_timestamp(const LocalDateTime& dt, const std::string& tz_offset) {
  auto whole = date::floor<std::chrono::seconds>(dt);
  // The plus sign and the zero minutes are fixed here, so tz_offset must be the two hour digits
  // alone: 10:15:30.987 with "02" ends in "T10:15:30+02:00".
  return to_iso(LocalDateTime{whole}) + "+" + tz_offset + ":00";
}

std::string HashService::format_timestamp(const ZonedDateTime& dt, const std::string& tz_offset) {
  // The digits the value holds, never shifted to another zone.
  return format_timestamp(dt.local, tz_offset);
}

}  // namespace nubelia
