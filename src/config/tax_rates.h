#pragma once
// The VAT rates this application issues at, in one place: the rates in force on any day,
// those in force for a time only, and the general rate that a line, product, spending or
// template naming no rate takes. The rate check, the forms' and the import template's
// choices and the refusals that name the rates are all made from these lists.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace nubelia {

// In force on any day, in percent, highest first as the forms offer them.
inline constexpr std::array<double, 4> kVatRatesInForce = {21.0, 10.0, 4.0, 0.0};

// The general rate: what a line, product, spending or template that names no rate takes,
// and the only rate regime key 11 allows.
inline constexpr double kDefaultVatRate = 21.0;
static_assert(kDefaultVatRate == kVatRatesInForce.front(), "the general rate is in force on any day");

// A rate in force only on the days from `from` to `to`, both included (AEAT rules 1124, 1194).
struct DatedVatRate {
  double rate;
  date::year_month_day from;
  date::year_month_day to;
};
inline constexpr std::array<DatedVatRate, 3> kDatedVatRates = {{
    {5.0, {date::year{2022}, date::month{7}, date::day{1}}, {date::year{2024}, date::month{9}, date::day{30}}},
    {2.0, {date::year{2024}, date::month{10}, date::day{1}}, {date::year{2024}, date::month{12}, date::day{31}}},
    {7.5, {date::year{2024}, date::month{10}, date::day{1}}, {date::year{2024}, date::month{12}, date::day{31}}},
}};

// A rate as the forms and files write it: 21 -> "21", 7.5 -> "7.5".
std::string vat_rate_text(double rate);

// The rates of kVatRatesInForce as texts, highest first.
std::vector<std::string> vat_rate_texts();

// The rates of kVatRatesInForce in one text, highest first (lowest first when
// `lowest_first`), `comma` between them and `last` before the last one: "21, 10, 4 o 0".
std::string joined_vat_rates(bool lowest_first, std::string_view comma, std::string_view last);

// The dated rates, those of the same days together, in English:
// "5 from 1-7-2022 to 30-9-2024; 2 and 7.5 from 1-10-2024 to 31-12-2024".
std::string dated_vat_rates_text();

}  // namespace nubelia
