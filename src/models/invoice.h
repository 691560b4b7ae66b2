#pragma once
// The invoice as the system issues it, its lines, and its stored dictionary form.
//
// An invoice's figures are made by one function, compute_figures, from its lines: each
// line's amount is quantity x unit price rounded once to the cent; per VAT rate the base is
// the sum of its line amounts and the VAT that base x rate / 100 rounded once; IRPF is
// withheld on the whole base; every total is the sum of rounded parts. Quantities, prices
// and rates keep the digits they were given; only euro amounts are rounded (utils/money.h).
// Every record, document and answer reads these figures.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tax_rates.h"
#include "models/banking.h"
#include "models/facturae.h"
#include "models/parties.h"
#include "models/value_readers.h"
#include "utils/money.h"

namespace nubelia {

// One line of an invoice or a quote.
struct InvoiceItem {
  std::string description;
  // Units; whole in most invoices, but a fractional quantity (1.5 hours) is kept as given,
  // and negative on a rectifying invoice.
  double quantity = 1;
  double unit_price = 0.0;            // euros, without VAT
  double vat_rate = kDefaultVatRate;  // percent: 21.0 means 21 %
  std::string regime_code = "01";     // AEAT VAT regime key of the line
  std::string operation_type = "S1";  // AEAT operation qualification

  // The line's amount: quantity x unit price, rounded once to the cent.
  Money amount() const { return Money::product(quantity, unit_price); }
  // The line's own VAT (its amount x rate / 100, rounded once) and the two added. Shown
  // beside the line; the invoice's VAT is taken per rate, on the sum of the lines' amounts.
  Money vat() const { return amount().percent(vat_rate); }
  double sum_no_vat() const { return amount().to_double(); }
  double vat_amount() const { return vat().to_double(); }
  double total_with_vat() const { return (amount() + vat()).to_double(); }

  // Nine keys; the three amounts in cents, the total the sum of the other two.
  Json to_dict() const;
  // Never fails on values: unreadable numbers take 1 / 0.0 / 21.0. Quantities keep their
  // fraction and text may use a decimal comma. Throws InvalidValueError only when `d` is
  // not a dictionary.
  static InvoiceItem from_dict(const Json& d);

  friend bool operator==(const InvoiceItem&, const InvoiceItem&) = default;
};

// The AEAT VAT regime key of a line: the invoice's own key, else the issuer's default, else
// the line's (a single digit gains a leading zero), else "01".
std::string resolve_regime_key(std::string_view invoice_key, std::string_view issuer_key, const InvoiceItem* item);

// One group of an invoice's VAT breakdown: the lines of one rate under one regime key.
struct TaxFigures {
  double rate = 0;
  std::string regime;
  Money base;  // sum of the group's line amounts
  Money vat;   // base x rate / 100, rounded once
};

// The figures of an invoice or a quote.
struct InvoiceFigures {
  std::vector<Money> line_amounts;  // in line order
  std::vector<TaxFigures> taxes;    // in order of first appearance
  Money subtotal;                   // sum of the groups' bases
  Money total_vat;                  // sum of the groups' VAT
  Money irpf;                       // subtotal x IRPF rate / 100, rounded once; 0 at a rate <= 0
  Money total_verifactu;            // subtotal + VAT: AEAT's ImporteTotal, never less IRPF
  Money total;                      // subtotal + VAT - IRPF: what documents show
};

// The one computation of the figures from lines (see the file's head). Lines are grouped by
// rate and by the regime key resolve_regime_key gives them with the two keys passed. Throws
// InvalidValueError for a number that is not finite or an amount beyond 64-bit cents.
InvoiceFigures compute_figures(const std::vector<InvoiceItem>& items, double irpf_rate,
                               std::string_view invoice_regime = {}, std::string_view issuer_regime = {});
// The groups of one rate added up across regime keys (no regime), in order of first
// appearance; 0 and -0 are one rate. What documents and reports show per rate.
std::vector<TaxFigures> taxes_by_rate(const std::vector<TaxFigures>& taxes);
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
// Payment code ("01".."05") -> language ("es", "en", "ca") -> name: the codes an invoice's
// payment may take. Built on first use, never changed after.
const Json& payment_types();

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

// The invoice-level terms of a document, read into `f` as a stored invoice's are: its type,
// description, payment code and bank details; what the document lacks keeps the record's
// defaults. Throws InvalidValueError for bank details that are no dictionary.
void read_invoice_terms(const Json& d, InvoiceFields& f);

class Invoice : public InvoiceFields {
 public:
  // Completes the record: Madrid generation time stamp (and its offset) when absent, empty
  // issuer, recipient and bank details when absent. Throws when the Madrid zone is missing.
  explicit Invoice(InvoiceFields fields);

  // Series, "-" and number; the number alone when the series is empty.
  std::string full_invoice_number() const;
  // The day of the operation the record declares: for a rectifying invoice that names the
  // rectified invoice's date, that date (the operation it corrects took place then, and
  // AEAT judges its VAT rates on it); else the issue date.
  date::year_month_day operation_day() const;
  // The operation day when the record must state it (FechaOperacion): when it is not the
  // issue date.
  std::optional<date::year_month_day> stated_operation_day() const;
  // The invoice's figures (compute_figures with its own and its issuer's regime keys).
  InvoiceFigures figures() const;
  // The regime key of a line (or of the invoice, with no line).
  std::string regime_key(const InvoiceItem* item) const;
  // The figures as doubles of exact cents, for readers that print or store them.
  double subtotal() const;   // sum of the bases
  double total_vat() const;  // sum of the VAT per rate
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
