#pragma once
// What a stored invoice document says as the version that wrote it left it: the number,
// series, type, dates, parties and figures the register, the lists, the exports and the
// lookups show or match as written, whatever the model's reader makes of them. Documents of
// older versions name their parties by flat keys ("issuer_nif", "recipient_name") beside or
// instead of the party records, and may hold numbers and figures as text or as numbers;
// the readers here take each shape.
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace nubelia {

// One value of a stored document as it was written: any JSON value, or none (its key is
// missing). A view: it lives no longer than the document it reads.
class WrittenValue {
 public:
  WrittenValue() = default;
  WrittenValue(const Json* value, const char* key) : value_(value), key_(key) {}

  // The key is there (whatever its value, null included).
  bool present() const { return value_ != nullptr; }
  // The value as stored; null when the key is missing.
  const Json& json() const;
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

 private:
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
  WrittenValue generation_timestamp() const { return value("generation_timestamp"); }
  WrittenValue pdf_path() const { return value("pdf_path"); }
  // The figures as stored, under the names the versions gave them.
  WrittenValue subtotal() const { return value("subtotal"); }
  WrittenValue base_amount() const { return value("base_amount"); }
  WrittenValue total_vat() const { return value("total_vat"); }
  WrittenValue vat_total() const { return value("vat_total"); }
  WrittenValue total_amount() const { return value("total_amount"); }
  WrittenValue total() const { return value("total"); }
  // The client's name under the key the oldest documents used.
  WrittenValue customer_name() const { return value("customer_name"); }

  WrittenParty issuer() const { return party("issuer", "issuer_nif", "issuer_name", "issuer_email"); }
  WrittenParty recipient() const { return party("recipient", "recipient_nif", "recipient_name", "recipient_email"); }
  // The lines, when `items` is a list; its entries that are no dictionary left out.
  std::vector<WrittenLine> lines() const;

 private:
  WrittenValue value(const char* key) const;
  WrittenParty party(const char* record, const char* nif, const char* name, const char* email) const;

  const Json* document_;
};

}  // namespace nubelia
