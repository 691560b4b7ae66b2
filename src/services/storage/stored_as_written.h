#pragma once
// What a stored invoice document says as the version that wrote it left it: the number,
// series, type, dates, parties and figures the register, the lists, the exports and the
// lookups show or match as written, whatever the model's reader makes of them. Documents of
// older versions name their parties by flat keys ("issuer_nif", "recipient_name") beside or
// instead of the party records, and may hold numbers and figures as text or as numbers;
// the readers here take each shape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "utils/json.h"

namespace nubelia {

// One value of a stored document as it was written: any JSON value, or none (its key is
// missing). A view: it lives no longer than the document it reads. It is read only through
// the typed readings below, each the one rule its callers share.
class WrittenValue {
 public:
  WrittenValue() = default;

  // The key is there (whatever its value, null included).
  bool present() const { return value_ != nullptr; }
  // A dictionary.
  bool is_dictionary() const;
  // Present and null.
  bool is_null() const;
  // Present and neither a list nor a dictionary.
  bool is_single_value() const;
  // The text when the value is a text; none for any other kind or a missing key.
  std::optional<std::string> text_value() const;
  // The number when the value is a whole number; none otherwise.
  std::optional<std::int64_t> whole_number() const;
  // As a date (safe_parse_date): none when not set or unreadable.
  std::optional<DateTime> date() const;
  // Its JSON text ("null" for a missing key); throws for a text that is not UTF-8.
  std::string json_text() const;
  // A copy of the value whole (null for a missing key), for an answer that shows it as
  // stored (the client breakdown, the issuer of the newest record); nothing reads it further.
  Json shown_whole() const;
  // Present and not null, false, 0 or empty.
  bool is_set() const;
  // As stored text: a text as it is, null or missing as "", anything else its JSON text.
  std::string text() const;
  // As shown: "" when not set, else its printed form (a text as it is).
  std::string shown() const;
  // A text as it is; "" for a missing key and a value of any other kind.
  std::string string() const;
  // As an amount when set: a number, or text holding one; nullopt when not set. Throws
  // InvalidValueError naming the key for a set value that is no number.
  std::optional<double> set_amount() const;
  // As printed: `missing` for a missing key, "" for null, else its printed form (a text as
  // it is, a number in decimal, true as "True").
  std::string printed_or(const std::string& missing = {}) const;
  // A text as it is; "" for a missing key or null. Throws InvalidValueError naming the key
  // for a value of any other kind.
  std::string strict_text() const;
  // Throws InvalidValueError naming the key unless the value is a dictionary, null or
  // missing (the three a record may be).
  void require_dictionary_or_none() const;
  // As a report figure (read_report_number); nothing for a missing key.
  std::optional<double> report_number() const;
  // As the reports read a line's quantity, price or rate: 0 for a missing key, else as a
  // report figure.
  std::optional<double> line_number() const;

 private:
  friend class StoredAsWritten;
  friend struct WrittenLine;
  WrittenValue(const Json* value, const char* key) : value_(value), key_(key) {}

  const Json* value_ = nullptr;
  const char* key_ = "";
};

// A party (issuer or recipient) as written: its record (the current shape) and the flat
// keys of older versions beside it.
struct WrittenParty {
  WrittenValue record;
  WrittenValue nif, name, email;  // inside the record; missing when it is no dictionary
  WrittenValue flat_nif, flat_name, flat_email;

  // The record's value when it is set, else the flat key's (the shown forms): what the
  // register shows of either shape.
  std::string shown_nif() const { return either(nif, flat_nif); }
  std::string shown_name() const { return either(name, flat_name); }
  std::string shown_email() const { return either(email, flat_email); }

 private:
  std::string either(const WrittenValue& nested, const WrittenValue& flat) const;
};

// One line of the document as written (a line that is no dictionary is none).
struct WrittenLine {
  WrittenValue description, quantity, unit_price, vat_rate;

  // The values of `line`, a dictionary (a view over it).
  static WrittenLine of(const Json& line);
  // The same of one of a document's report_lines: throws InvalidValueError for a line that
  // is not a dictionary.
  static WrittenLine of_report_line(const Json& line);
};

// The base, VAT and withholding of a stored invoice as the reports add them up.
struct WrittenAmounts {
  double subtotal = 0.0;
  double vat = 0.0;
  double irpf = 0.0;
};

// The reader of one stored document (a view over it). The document of a stored row is an
// object; any other value reads as a document with nothing in it.
class StoredAsWritten {
 public:
  explicit StoredAsWritten(const Json& document) : document_(&document) {}

  WrittenValue invoice_series() const { return value("invoice_series"); }
  WrittenValue invoice_number() const { return value("invoice_number"); }
  WrittenValue full_invoice_number() const { return value("full_invoice_number"); }
  WrittenValue invoice_type() const { return value("invoice_type"); }
  WrittenValue issue_date() const { return value("issue_date"); }
  WrittenValue due_date() const { return value("due_date"); }
  WrittenValue generation_timestamp() const { return value("generation_timestamp"); }
  WrittenValue pdf_path() const { return value("pdf_path"); }
  // The number a listing shows: its `full_invoice_number` when the key is there, else its
  // `invoice_number` (as printed_or: a missing key or null shows as "").
  std::string listed_number() const;
  // The figures as stored, under the names the versions gave them.
  WrittenValue subtotal() const { return value("subtotal"); }
  WrittenValue base_amount() const { return value("base_amount"); }
  WrittenValue total_vat() const { return value("total_vat"); }
  WrittenValue vat_total() const { return value("vat_total"); }
  WrittenValue total_amount() const { return value("total_amount"); }
  WrittenValue total() const { return value("total"); }
  WrittenValue irpf_amount() const { return value("irpf_amount"); }
  WrittenValue irpf_rate() const { return value("irpf_rate"); }
  WrittenValue items() const { return value("items"); }
  // The AEAT state a listing of the document carries.
  WrittenValue aeat_status() const { return value("aeat_status"); }
  // The client's name under the key the oldest documents used.
  WrittenValue customer_name() const { return value("customer_name"); }

  WrittenParty issuer() const { return party("issuer", "issuer_nif", "issuer_name", "issuer_email"); }
  WrittenParty recipient() const { return party("recipient", "recipient_nif", "recipient_name", "recipient_email"); }
  // The lines, when `items` is a list; its entries that are no dictionary left out.
  std::vector<WrittenLine> lines() const;
  // The document is a dictionary (what an invoice must be to be read by the reports).
  bool is_dictionary() const { return document_->is_object(); }

  // The figures as the reports and their documents read them.
  //
  // How many `items` there are, none when absent; throws InvalidValueError when the
  // document is not a dictionary or `items` not a list.
  std::size_t report_line_count() const;
  // The `items` entry `index` (below report_line_count()); throws as report_line_count
  // does, and for an entry that is not a dictionary.
  WrittenLine report_line(std::size_t index) const;
  // The first of `items` as a listing's export shows it: none when `items` is missing, null,
  // an empty dictionary or an empty list. Throws InvalidValueError when it is anything else
  // but a list, and as WrittenLine::of_report_line for a first entry.
  std::optional<WrittenLine> first_listed_line() const;
  // One stored figure, when the document holds one that reads (as read_report_number);
  // throws InvalidValueError when the document is not a dictionary.
  std::optional<double> recorded_figure(const char* key) const;
  std::optional<double> recorded_subtotal() const { return recorded_figure("subtotal"); }
  std::optional<double> recorded_total_vat() const { return recorded_figure("total_vat"); }
  std::optional<double> recorded_irpf_amount() const { return recorded_figure("irpf_amount"); }
  // The withholding rate the figures are made with: 0 when absent or unreadable.
  double recorded_irpf_rate() const;
  // The document holds `key` with a value that is neither null nor a figure that reads (as
  // read_report_number): a stored amount that is no number, which the reports pass over for
  // the figure the lines give. False for a document that is not a dictionary.
  bool holds_unreadable_figure(const char* key) const;
  // The figures made from the stored lines as an invoice makes them (compute_figures); a
  // line whose quantity or price cannot be read counts as nothing, an unreadable rate as 0
  // (or, `without_unreadable_rates`, the line as nothing: the VAT breakdown leaves it out).
  // `unreadable_rates`, when given, is set when a line's rate could not be read. Throws as
  // report_lines does, and for a line that is not a dictionary.
  InvoiceFigures line_figures(bool without_unreadable_rates = false, bool* unreadable_rates = nullptr) const;
  // The base, VAT and withholding the document holds (its `subtotal`, `total_vat` and
  // `irpf_amount`, as stored): the reports add up the figures of the records, never
  // figures worked out again from the lines. A figure the record lacks, or holds in a form
  // that does not read, comes from the lines (line_figures).
  WrittenAmounts recorded_amounts() const;
  // The withholding of recorded_amounts alone: the one reading of a record's IRPF that the
  // reports, the registers, their exports and the dashboard share.
  double recorded_irpf() const;

 private:
  WrittenValue value(const char* key) const;
  WrittenParty party(const char* record, const char* nif, const char* name, const char* email) const;
  const Json& report_items() const;

  const Json* document_;
};

// A stored figure read as a number: a number as it is, text with a decimal point (blanks
// around allowed); anything else gives nothing.
std::optional<double> read_report_number(const Json& value);

}  // namespace nubelia
