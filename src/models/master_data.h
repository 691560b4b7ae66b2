#pragma once
// The master data kept for reuse on invoices: the issuers of the roster, customers, products
// and saved bank accounts, as their stores take and hand them out. Plain values without checks; the page's forms are
// read by the readers in party_form_reader.h.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nubelia {

// A figure of a column SQLite types loosely (numeric affinity): a whole value comes back as
// an integer, a fraction as a real, and a text no number could be read from stays text. The
// lists show each as it is stored (10, 12.5, "n/a", null), so the form is kept.
using StoredFigure = std::variant<std::monostate, std::int64_t, double, std::string>;

// An issuer of the roster with its fiscal settings, as it is saved.
struct RosterIssuer {
  std::string nif;
  std::string name;
  std::string address, email, phone, postal_code, town, province, notes;
  std::string activity_type = "business";
  double irpf_rate = 15.0;
  std::string default_clave_regimen = "01";
  bool is_manager = false;

  friend bool operator==(const RosterIssuer&, const RosterIssuer&) = default;
};

// A customer of the customer list: one per NIF (the empty NIF at most once). Texts are as
// stored, a null column as the empty text.
struct Customer {
  std::int64_t id = 0;
  std::string nif;
  std::string name;
  std::string address;
  std::string email;
  std::string phone;
  std::string notes;

  friend bool operator==(const Customer&, const Customer&) = default;
};

// A product of the catalogue, one per code, with its stock settings (a null stock column
// reads as 0).
struct Product {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  StoredFigure price;
  StoredFigure vat_rate;
  std::string notes;
  std::int64_t stock_enabled = 0;
  std::int64_t stock_quantity = 0;
  std::int64_t low_stock_threshold = 0;

  friend bool operator==(const Product&, const Product&) = default;
};

// A bank account saved for reuse, one per IBAN and issuer. The label, bank, IBAN and SWIFT
// keep a null of older files as null; the issuer's NIF and name read a null as "".
struct BankAccount {
  std::int64_t id = 0;
  std::optional<std::string> label;
  std::optional<std::string> bank_name;
  std::optional<std::string> iban;
  std::optional<std::string> swift;
  std::string issuer_nif;
  std::string issuer_name;

  friend bool operator==(const BankAccount&, const BankAccount&) = default;
};

}  // namespace nubelia
