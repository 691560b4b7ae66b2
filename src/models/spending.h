#pragma once
// A received invoice or other expense: money going out of the business. Entered by hand,
// generated from a recurring template, or imported from a supplier's XML. Its VAT, IRPF
// and total may come given (an import's figures are authoritative) or be derived from the
// base and the rates.
#include <optional>
#include <string>
#include <string_view>

#include "config/tax_rates.h"
#include "models/value_readers.h"  // _coerce_float

namespace nubelia {

// Payment status of a spending; anything else becomes "pending".
inline constexpr std::string_view kSpendingStatus[] = {"pending", "partial", "paid", "overdue"};
// Where a spending came from and the format of its source document; not enforced.
inline constexpr std::string_view kSpendingSources[] = {"manual", "recurring", "import"};
inline constexpr std::string_view kSpendingFormats[] = {"", "manual", "facturae", "verifactu"};

struct SpendingFields {
  std::string supplier_nif;
  std::string supplier_name;
  std::string invoice_number;  // the supplier's number
  std::string issue_date;      // "YYYY-MM-DD" as imports write it; not checked
  std::string due_date;
  std::string concept_;  // NOLINT(readability-identifier-naming): "concept" is a C++ keyword
  std::string category;
  double base = 0.0;
  double vat_rate = kDefaultVatRate;  // percent
  std::optional<double> vat_amount;   // absent: derived from base and rate
  double irpf_rate = 0.0;             // percent
  std::optional<double> irpf_amount;  // absent: derived from base and rate
  std::optional<double> total;        // absent: base + VAT - IRPF
  double vat_deductible_pct = 100.0;  // share of the VAT that may be offset, 0..100
  std::string currency = "EUR";
  std::string status = "pending";
  std::string source = "manual";
  std::string source_format;
  std::string source_path;
  std::string raw_xml;
  std::string notes;
  std::optional<long long> id;            // absent until stored
  std::optional<std::string> created_at;  // as the database wrote them
  std::optional<std::string> updated_at;

  friend bool operator==(const SpendingFields&, const SpendingFields&) = default;
};

class Spending : public SpendingFields {
 public:
  // Completes the record: derives the absent amounts (each rounded to cents), rounds given
  // ones, holds the deductible share between 0 and 100 and replaces an unknown status.
  explicit Spending(SpendingFields fields = {});

  // Input VAT that may be offset in the VAT return: the VAT amount times the deductible
  // share, rounded to cents.
  double deductible_vat_amount() const;
  // Whether the base, VAT, IRPF and total each fit the 12 whole digits an invoice's amounts
  // have (record_amount_fits); no expense is stored with one past them.
  bool amounts_fit() const;

  // Twenty-five keys; amounts and the deductible share rounded to cents, rates as held.
  Json to_dict() const;
  // Never fails on values: unreadable numbers take their defaults (a decimal comma is
  // read), empty texts take theirs, and a VAT amount, IRPF amount or total that is missing
  // or null is derived. A null dictionary gives a spending of defaults; throws
  // InvalidValueError for anything else that is not a dictionary.
  static Spending from_dict(const Json& d);

  friend bool operator==(const Spending&, const Spending&) = default;

 private:
  void complete();
};

}  // namespace nubelia
