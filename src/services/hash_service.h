#pragma once
// Chain fingerprints (AEAT's "Huella") of invoice and event records: SHA-256 of a text of
// eight "name=value" pairs joined by "&", written as 64 upper-case hex digits.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/timezone.h"

namespace nubelia {

// Names of the invoice fingerprint's pairs, in order (AEAT's element names).
inline constexpr std::array<const char*, 8> INVOICE_HASH_FIELDS = {
    "IDEmisorFactura", "NumSerieFactura", "FechaExpedicionFactura", "TipoFactura",
    "CuotaTotal",      "ImporteTotal",    "Huella",                 "FechaHoraHusoGenRegistro"};

// Names of the event fingerprint's pairs, in order.
inline constexpr std::array<const char*, 8> EVENT_HASH_FIELDS = {
    "IDProductorSistema", "IDSistemaInformatico", "VersionSistemaInformatico", "NumeroInstalacionSistema",
    "NIFObligadoEmision", "TipoEvento",           "Huella",                    "FechaHoraHusoGenRegistro"};

class HashService {
 public:
  // "name=value" pairs joined by "&"; values as they are (no escaping, empty kept).
  static std::string join_pairs(const std::array<const char*, 8>& names, const std::array<std::string, 8>& values);

  // Upper-case hex SHA-256 of the text's UTF-8 bytes.
  static std::string digest_text(std::string_view text);

  // "%.2f" of the exact binary value, ties to even; the sign stays ("-0.00").
  // Throws InvalidValueError for NaN and infinities.
  static std::string _format_amount(double amount);
  // "%d-%m-%Y" of the date part; the clock part is ignored.
  static std::string _format_date(const LocalDateTime& dt);
  static std::string _format_date(const date::year_month_day& day);
  // The time stamp's own digits "%Y-%m-%dT%H:%M:%S+" + tz_offset + ":00"; fractions dropped.
  static std::string _format_timestamp(const LocalDateTime& dt, const std::string& tz_offset);
  static std::string _format_timestamp(const ZonedDateTime& dt, const std::string& tz_offset);
};

}  // namespace nubelia
