#pragma once
// The invoice as the system issues it, its lines, and its stored dictionary form.
//
// Amounts are computed unrounded from the lines every time they are read; they are rounded
// to cents only where they are written (dictionary, fingerprint, document, AEAT record).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/banking.h"
#include "models/facturae.h"
#include "models/parties.h"
#include "models/value_readers.h"

namespace nubelia {

// One line of an invoice or a quote.
struct InvoiceItem {
  std::string description;
  // Units; whole in most invoices, but a fractional quantity (1.5 hours) is kept as given,
  // and negative on a rectifying invoice.
  double quantity = 1;
  double unit_price = 0.0;            // euros, without VAT
  double vat_rate = 21.0;             // percent: 21.0 means 21 %
  std::string regime_code = "01";     // AEAT VAT regime key of the line
  std::string operation_type = "S1";  // AEAT operation qualification

  // Subtotal without VAT: quantity x unit price.
  double sum_no_vat() const { return quantity * unit_price; }
  // The rate is divided first; this order fixes the last bit and so the rare rounding case.
  double vat_amount() const { return sum_no_vat() * (vat_rate / 100.0); }
  double total_with_vat() const { return sum_no_vat() + vat_amount(); }

  // Nine keys; the three amounts each rounded to cents on their own.
  Json to_dict() const;
  // Never fails on values: unreadable numbers take 1 / 0.0 / 21.0. Quantities keep their
  // fraction and text may use a decimal comma. Throws InvalidValueError only when `d` is
  // not a dictionary.
  static InvoiceItem from_dict(const Json& d);

  friend bool operator==(const InvoiceItem&, const InvoiceItem&) = default;
};

// Totals over lines in list order, with compensated summation so ten lines of 0.1 make 1.0.
double lines_sum_no_vat(const std::vector<InvoiceItem>& items);
double lines_vat_amount(const std::vector<InvoiceItem>& items);
// IRPF withheld on a base at a rate in percent; nothing at a rate of zero or below.
double irpf_withholding(double base, double irpf_rate);
// Series, "-" and number, untrimmed; the number alone when the series is empty. The text
// records and AEAT name the invoice by (NumSerieFactura).
std::string join_invoice_number(const std::string& series, const std::string& number);

inline constexpr char kRecipientCompany[] = "company";
inline constexpr char kRecipientIndividual[] = "individual";

// AEAT invoice types: standard, simplified, substitute, rectifying R1..R5.
inline constexpr std::string_view kInvoiceTypes[] = {"F1", "F2", "F3", "R1", "R2", "R3", "R4", "R5"};
// Who issued the invoice: the issuer itself, a third party on its behalf, the recipient.
inline constexpr std::string_view kEmitterSources[] = {"normal", "tercero", "destinatario"};
// VERI*FACTU mode in which an invoice is recorded.
inline constexpr std::string_view kEnvironments[] = {"local_compliance", "preproduction", "production"};

// Stored emitter source: trimmed, lower-cased; unknown values are "normal". Throws
// InvalidValueError for a non-empty value that is not text.
std::string normalize_emitter_source(const Json& value);
// Stored environment: trimmed, lower-cased; unknown values ("disabled") are
// "local_compliance". Throws InvalidValueError for a non-empty value that is not text.
std::string normalize_environment(const Json& value);
// Stored regime key: digits 1..20 become two digits ("1" -> "01", 7 -> "07"); anything
// else is empty text.
std::string normalize_clave_regimen(const Json& value);

// The fields of an invoice, for construction by name:
//   Invoice inv({.invoice_number = "000001", .items = {...}});
struct InvoiceFields {
  std::string invoice_number;
  std::string invoice_series;
  DateTime issue_date = DateTime::local_now();  // machine local time, no zone
  std::optional<DateTime> due_date;
  std::optional<Issuer> issuer;        // completed to an empty issuer when absent
  std::optional<Recipient> recipient;  // completed to an empty recipient when absent
  std::vector<InvoiceItem> items;
  std::optional<BankingInfo> banking;  // completed to empty bank details when absent
  std::string invoice_type = "F1";
  std::string record_type = "S0";
  std::string description;
  // Europe/Madrid time with its offset; taken from the Madrid clock when absent.
  std::optional<DateTime> generation_timestamp;
  std::string timezone_offset = "01";  // "01" winter, "02" summer
  std::string payment_type = "01";     // "01" transfer .. "05" online platform
  std::string original_invoice_series;
  std::string original_invoice_number;
  // The rectified invoice's issue date; with its series and number it names that invoice
  // in the AEAT record. Stored only when known.
  std::optional<DateTime> original_invoice_date;
  std::string rectification_reason;
  std::optional<std::string> logo_path;
  double irpf_rate = 0.0;  // percent withheld
  // Null (absent) or empty only when the page sent it so; stored as sent.
  std::optional<std::string> recipient_type = std::string(kRecipientCompany);
  std::optional<FacturaeData> facturae_data;  // only for public-administration invoices
  std::string emitter_source = "normal";
  std::optional<std::string> tercero_name;
  std::optional<std::string> tercero_nif;
  std::string environment = "local_compliance";
  std::string clave_regimen;  // empty: the issuer's default key, then the line's key
};

class Invoice : public InvoiceFields {
 public:
  // Completes the record: Madrid generation time stamp (and its offset) when absent, empty
  // issuer, recipient and bank details when absent. Throws when the Madrid zone is missing.
  explicit Invoice(InvoiceFields fields);

  // Series, "-" and number; the number alone when the series is empty.
  std::string full_invoice_number() const;
  double subtotal() const;   // sum of the lines' bases
  double total_vat() const;  // sum of the lines' VAT
  bool irpf_applies() const { return irpf_rate > 0; }
  // Withholding on the subtotal; negative for a negative subtotal.
  double irpf_amount() const;
  // Base plus VAT, never less IRPF: what AEAT, the fingerprint and the QR code carry.
  double total_amount_verifactu() const;
  // Base plus VAT less IRPF: what the documents show and the dictionary stores.
  double total_amount() const;

  // The 31-key stored form (32 with the rectified invoice's date when it is known).
  Json to_dict() const;
  // Tolerant of missing keys and unreadable dates; throws InvalidValueError for malformed
  // nested records, lines, IRPF rate, emitter source or environment.
  static Invoice from_dict(const Json& d);

 private:
  void complete();
};

}  // namespace nubelia
