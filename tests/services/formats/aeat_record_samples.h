/*
 * Builds ready-made invoice records for tests: sample_record wraps the given fields in an Invoice,
 * adds sample_system and a fixed hash, and returns the finished record. A test gets a variant by
 * changing the result of sample_fields before passing it in, or by giving the three arguments
 * about the previous record. The functions share no state, so each call returns independent
 * objects.
 */
#pragma once
// Sample invoice records for the AEAT document tests.
#include <chrono>
#include <string>
#include <vector>

#include "models/verifactu.h"

namespace nubelia::test {

inline LocalDateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return LocalDateTime{date::local_days{date::year{y} / date::month{m} / date::day{d}}} + std::chrono::hours{hh} +
         std::chrono::minutes{mm} + std::chrono::seconds{ss};
}

inline InvoiceItem line(double quantity, double price, double rate, std::string regime = "01") {
  InvoiceItem item;
  item.description = "Servicio";
  item.quantity = quantity;
  item.unit_price = price;
  item.vat_rate = rate;
  item.regime_code = std::move(regime);
  return item;
}

// An F1 invoice of issuer B12345678 to A87654321, issued 5 March 2026, generated at 10:15.
inline InvoiceFields sample_fields() {
  InvoiceFields f;
  f.invoice_number = "000042";
  f.invoice_series = "2026";
  f.issue_date = DateTime(at(2026, 3, 5));
  Issuer issuer;
  issuer.name = "Estudio Nube S.L.";
  issuer.nif = "B12345678";
  f.issuer = issuer;
  Recipient recipient;
  recipient.name = "Cliente & Hijos \"SA\"";
  recipient.nif = "A87654321";
  f.recipient = recipient;
  f.items = {line(2, 100.0, 21.0)};
  f.description = "Diseño web";
  // The one-hour offset here and timezone_offset below state the same offset in two forms and must
  // be changed together.
  f.generation_timestamp = DateTime(ZonedDateTime{at(2026, 3, 5, 10, 15), std::chrono::hours{1}});
  f.timezone_offset = "01";
  return f;
}

inline SystemInfo sample_system() {
  SystemInfo si;
  si.producer_name = "Nubelia Software S.L.";
  si.producer_nif = "B99999999";
  si.system_name = "Nubelia";
  si.system_id = "NB";
  si.version = "1.0.0";
  si.installation_number = "INST-0001";
  return si;
}

inline VerifactuRecord sample_record(InvoiceFields fields = sample_fields(), std::string previous_hash = "",
                                     std::string previous_number = "", std::string previous_date = "") {
  // Copied first because the next line moves fields into the Invoice, after which their contents
  // can no longer be relied on.
  std::optional<DateTime> generated = fields.generation_timestamp;
  VerifactuRecordFields r{Invoice(std::move(fields))};
  r.generation_timestamp = generated;
  // Not computed from the fields, so it stays the same whatever a test changes in them.
  r.hash_value = std::string(64, 'A');
  r.previous_hash = std::move(previous_hash);
  r.previous_invoice_number = std::move(previous_number);
  r.previous_invoice_date = std::move(previous_date);
  r.system_info = sample_system();
  return VerifactuRecord(std::move(r));
}

}  // namespace nubelia::test
