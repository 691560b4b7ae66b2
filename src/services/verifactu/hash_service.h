#pragma once
// Chain fingerprints (AEAT's "Huella") of invoice and event records: SHA-256 of a text of
// eight "name=value" pairs joined by "&", written as 64 upper-case hex digits.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/invoice.h"
#include "models/verifactu.h"
#include "utils/timezone.h"

namespace nubelia {

// Names of the invoice fingerprint's pairs, in order (AEAT's element names).
inline constexpr std::array<const char*, 8> kInvoiceHashFields = {
    "IDEmisorFactura", "NumSerieFactura", "FechaExpedicionFactura",  "TipoFactura", "CuotaTotal",
    "ImporteTotal",    "Huella",          "FechaHoraHusoGenRegistro"};

// Names of the event fingerprint's pairs, in order.
inline constexpr std::array<const char*, 8> kEventHashFields = {"IDProductorSistema",
                                                                "IDSistemaInformatico",
                                                                "VersionSistemaInformatico",
                                                                "NumeroInstalacionSistema",
                                                                "NIFObligadoEmision",
                                                                "TipoEvento",
                                                                "Huella",
                                                                "FechaHoraHusoGenRegistro"};

// Holds nothing: any number of instances, any thread.
class HashService {
 public:
  // ---- records ------------------------------------------------------------------------

  // The invoice fingerprint text: issuer NIF and full number trimmed, issue date
  // "DD-MM-YYYY", type as held, the invoice's VAT and AEAT total (its figures' texts, as
  // the record carries them), the previous fingerprint as given, the generation time stamp
  // with the record's own offset text.
  // Throws InvalidValueError when the invoice has no generation time stamp.
  static std::string invoice_hash_text(const Invoice& invoice, const std::string& previous_hash);
  // The same text with the two amount texts given (a stored record's own).
  static std::string invoice_hash_text(const Invoice& invoice, const std::string& previous_hash,
                                       const std::string& cuota_total, const std::string& importe_total);
  std::string generate_invoice_hash(const Invoice& invoice, const std::string& previous_hash = "") const;
  // Yes when the fingerprint equals `expected_hash` in upper case (not trimmed).
  // Throws InvalidValueError when `expected_hash` is absent.
  bool verify_hash(const Invoice& invoice, const std::string& previous_hash,
                   const std::optional<std::string>& expected_hash) const;

  // The event fingerprint text from an event record's parts: the four identity values
  // (empty without an identity), issuer NIF, event type and previous fingerprint, each
  // trimmed and empty when absent, then the time stamp with its Madrid offset text
  // (empty without a time stamp).
  static std::string event_hash_text(const std::optional<SystemInfo>& system_info,
                                     const std::optional<std::string>& issuer_nif,
                                     const std::optional<std::string>& event_type,
                                     const std::optional<std::string>& previous_hash,
                                     const std::optional<DateTime>& generation_timestamp);

  // The event record's fingerprint. Works on any record with the event fields
  // `system_info`, `issuer_nif`, `event_type` and `generation_timestamp` (RegistroEvento).
  template <class EventRecord>
  std::string generate_event_hash(const EventRecord& record,
                                  const std::optional<std::string>& previous_hash = std::string()) const {
    return digest_text(event_hash_text(record.system_info, record.issuer_nif, record.event_type, previous_hash,
                                       record.generation_timestamp));
  }
  // Yes when the fingerprint equals `expected_hash` in upper case; an absent expected
  // fingerprint counts as the empty text, so it never matches.
  template <class EventRecord>
  bool verify_event_hash(const EventRecord& record, const std::optional<std::string>& previous_hash,
                         const std::optional<std::string>& expected_hash) const {
    return generate_event_hash(record, previous_hash) == upper_hex(expected_hash.value_or(""));
  }

  // ---- texts and values ---------------------------------------------------------------

  // "name=value" pairs joined by "&"; values as they are (no escaping, empty kept).
  static std::string join_pairs(const std::array<const char*, 8>& names, const std::array<std::string, 8>& values);

  // ASCII letters in upper case (fingerprints compare in that form).
  static std::string upper_hex(const std::string& text);
  // Upper-case hex SHA-256 of the text's UTF-8 bytes.
  static std::string digest_text(std::string_view text);

  // Two decimals by the money rule (utils/money.h); the sign stays ("-0.00").
  // Throws InvalidValueError for NaN and infinities.
  static std::string format_amount(double amount);
  // A record's CuotaTotal (the invoice's VAT total) and ImporteTotal (base plus VAT) as
  // text. The fingerprint and every XML writer take them from here, so the record states
  // exactly what its fingerprint covers.
  static std::string cuota_total_text(const Invoice& invoice);
  static std::string importe_total_text(const Invoice& invoice);
  // "%d-%m-%Y" of the date part; the clock part is ignored.
  static std::string format_date(const LocalDateTime& dt);
  static std::string format_date(const date::year_month_day& day);
  static std::string format_date(const DateTime& dt) { return format_date(dt.local); }
  // The time stamp's own digits "%Y-%m-%dT%H:%M:%S+" + tz_offset + ":00"; fractions dropped.
  static std::string format_timestamp(const LocalDateTime& dt, const std::string& tz_offset);
  static std::string format_timestamp(const ZonedDateTime& dt, const std::string& tz_offset);
  static std::string format_timestamp(const DateTime& dt, const std::string& tz_offset) {
    return format_timestamp(dt.local, tz_offset);
  }
  // Event records' time stamp: the value's own digits with the offset of its own zone, or
  // Madrid's when it has none. The event fingerprint and the event XML share this text.
  static std::string format_event_timestamp(const DateTime& dt) {
    return format_timestamp(dt, madrid_offset_string(dt));
  }
};

}  // namespace nubelia
