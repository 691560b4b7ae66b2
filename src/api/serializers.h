#pragma once
// Conversion of backend values into page values, and the JSON text the page receives.
//
// Everything the page sees is built of null, text, numbers, booleans, objects with text
// keys and arrays. `to_jsonable` turns any backend value into such a tree; `text_form`
// gives the plain text of a value, used for object keys and for kinds JSON cannot hold.
#include <chrono>
#include <concepts>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "models/budget.h"
#include "models/master_data.h"
#include "services/storage/budget_store.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/issuer_store.h"
#include "services/storage/stock_ledger_store.h"
#include "utils/json.h"
#include "utils/timezone.h"

namespace nubelia::api {

// Bridge values keep the order in which members were built.

// A decimal held as its digits ("12.50"); the page gets the nearest double.
struct ExactDecimal {
  std::string digits;
};

// Shortest text that reads back as the same double, always with a point or an exponent:
// 1.0, 0.1, 1e-05, 1e+16, 1234.5.
std::string float_text(double value);

// ---- text form -------------------------------------------------------------------------
std::string text_form(std::string_view text);
inline std::string text_form(const std::string& text) { return text; }
inline std::string text_form(const char* text) { return text ? text : ""; }
std::string text_form(bool value);
std::string text_form(std::nullptr_t);
std::string text_form(double value);
inline std::string text_form(float value) { return text_form(static_cast<double>(value)); }
std::string text_form(const ExactDecimal& value);
std::string text_form(const date::year_month_day& value);
std::string text_form(const LocalDateTime& value);
std::string text_form(const ZonedDateTime& value);
std::string text_form(const Json& value);  // a JSON text stays itself, others their JSON text
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string text_form(T value) {
  return std::to_string(value);
}
template <class T>
requires(!std::is_arithmetic_v<T> && !std::convertible_to<T, std::string_view> &&
         requires(std::ostream & os, const T& v) { os << v; }) std::string text_form(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// ---- to_jsonable -----------------------------------------------------------------------
namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept Mapping = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
}
&&!std::ranges::range<T>;
template <class T>
concept HasToDict = requires(const T& v) {
  v.to_dict();
};
}  // namespace detail

Json to_jsonable(const Json& value);  // a copy; keys are already text
inline Json to_jsonable(std::nullptr_t) { return nullptr; }
inline Json to_jsonable(std::monostate) { return nullptr; }
inline Json to_jsonable(std::string_view v) { return std::string(v); }
inline Json to_jsonable(const std::string& v) { return v; }
inline Json to_jsonable(const char* v) { return v ? Json(v) : Json(nullptr); }
inline Json to_jsonable(bool v) { return v; }
inline Json to_jsonable(double v) { return v; }
inline Json to_jsonable(float v) { return static_cast<double>(v); }
Json to_jsonable(const ExactDecimal& value);
Json to_jsonable(const date::year_month_day& value);
Json to_jsonable(const LocalDateTime& value);
Json to_jsonable(const ZonedDateTime& value);

// Declared first so that each template sees the others, whatever the nesting.
template <std::integral T>
requires(!std::same_as<T, bool>) Json to_jsonable(T v);
template <class T>
Json to_jsonable(const std::optional<T>& v);
template <class... T>
Json to_jsonable(const std::variant<T...>& v);
template <detail::Mapping M>
requires(!std::same_as<M, Json>) Json to_jsonable(const M& m);
template <std::ranges::range R>
requires(!detail::Mapping<R> && !std::same_as<R, Json> && !std::convertible_to<R, std::string_view>) Json
    to_jsonable(const R& r);
template <detail::TupleLike T>
requires(!detail::HasToDict<T>) Json to_jsonable(const T& t);
template <detail::HasToDict T>
Json to_jsonable(const T& record);
template <class T>
requires(!detail::HasToDict<T> && !std::ranges::range<T> && !detail::TupleLike<T> && !detail::Mapping<T> &&
         !std::is_arithmetic_v<T> && !detail::IsOptional<T>::value && requires(const T& v) { text_form(v); }) Json
    to_jsonable(const T& v);

template <std::integral T>
requires(!std::same_as<T, bool>) Json to_jsonable(T v) { return v; }

template <class T>
Json to_jsonable(const std::optional<T>& v) {
  return v ? to_jsonable(*v) : Json(nullptr);
}

template <class... T>
Json to_jsonable(const std::variant<T...>& v) {
  return std::visit([](const auto& x) { return to_jsonable(x); }, v);
}

template <detail::Mapping M>
requires(!std::same_as<M, Json>) Json to_jsonable(const M& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[text_form(k)] = to_jsonable(v);
  return out;
}

template <std::ranges::range R>
requires(!detail::Mapping<R> && !std::same_as<R, Json> && !std::convertible_to<R, std::string_view>) Json
    to_jsonable(const R& r) {
  Json out = Json::array();
  for (const auto& item : r) out.push_back(to_jsonable(item));
  return out;
}

template <detail::TupleLike T>
requires(!detail::HasToDict<T>) Json to_jsonable(const T& t) {
  Json out = Json::array();
  std::apply([&](const auto&... items) { (out.push_back(to_jsonable(items)), ...); }, t);
  return out;
}

template <detail::HasToDict T>
Json to_jsonable(const T& record) {
  return to_jsonable(record.to_dict());
}

// Anything else: its text form.
template <class T>
requires(!detail::HasToDict<T> && !std::ranges::range<T> && !detail::TupleLike<T> && !detail::Mapping<T> &&
         !std::is_arithmetic_v<T> && !detail::IsOptional<T>::value && requires(const T& v) { text_form(v); }) Json
    to_jsonable(const T& v) {
  return text_form(v);
}

// The JSON text handed to the page: ASCII only, ", " and ": " separators, member order
// kept, doubles in their shortest form with a point or exponent, NaN and infinities as
// script tokens. Throws std::invalid_argument for a value it cannot write.
std::string page_json(const Json& value);

// ---- master data -----------------------------------------------------------------------
//
// The rows of the customer, product and saved-account lists, keys in the order the page has
// always had them.

// id, nif, name, address, email, phone, notes.
Json customer_dict(const Customer& customer);
// id, code, name, price, vat_rate, notes, stock_enabled, stock_quantity, low_stock_threshold.
Json product_dict(const Product& product);
// id, label, bank_name, iban, swift, issuer_nif, issuer_name.
Json bank_account_dict(const BankAccount& account);
// An issuer of the roster: id, nif, name, address, email, phone, postal_code, town, province,
// notes, activity_type, irpf_rate, default_clave_regimen, is_manager, created_at.
Json issuer_dict(const StoredIssuer& issuer);

// ---- stored invoice rows ---------------------------------------------------------------
//
// The forms the pages get of a stored invoice, made from its row: the document as it was
// stored (nested parties, or the flat keys of older versions) beside the row's columns.

// The list form: the document with db_id, id, hash_value, previous_hash and aeat_status
// set on it, in this order (a name the document already holds keeps its place).
Json listed_invoice_dict(const StoredInvoiceRow& row);

// The budget an invoice came from, by invoice id: the budget's number and the slot the
// invoice fills ("initial", "final", "full").
using InvoiceBudgets = std::map<std::int64_t, std::pair<std::string, std::string>>;

// One row of the invoice register. Throws for a stored amount that is no number.
Json invoice_register_row(const StoredInvoiceRow& row, const InvoiceBudgets& budgets);

// The register's detail answer of a stored invoice, with the PDF the caller found (or made
// again: `pdf_remade`). Throws for a stored amount that is no number.
Json invoice_register_detail(const StoredInvoiceView& view, const std::string& pdf_path, bool pdf_remade);
// ---- ledger rows -----------------------------------------------------------------------
//
// The forms the pages get of the rows of the payment, stock and other ledgers, key by key
// in the order the pages have always had them.

// id, product_code, quantity_change, reason, source_type, source_id, balance_after (null
// when none was recorded), created_at.
Json stock_movement_dict(const StockMovement& movement);
// {ok: true, balance_after}, or {ok: false, reason} for a product that is not there.
Json stock_adjusted_dict(const StockAdjusted& adjusted);

// ---- budgets ---------------------------------------------------------------------------
//
// The forms the budget pages get of a quote.

// The budget's dictionary form with full_budget_number after it.
Json budget_dict(const Budget& budget);
// One row of the budget list: id, budget_number, series (both stripped), full_budget_number,
// issue_date (cut at its "T"), valid_until, customer_name, total_amount, status ("draft"
// when empty), created_at, initial_invoice_id, final_invoice_id.
Json budget_list_row(const ListedBudget& row);

}  // namespace nubelia::api
