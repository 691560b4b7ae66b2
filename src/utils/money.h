#pragma once
// An amount in euros held as whole cents, and the one rounding rule for money: a value is
// read in decimal from the digits it was given (the shortest text of its double, which is
// the text the page or the store wrote) and rounded once to the cent, half away from zero
// (2.675 -> 2.68, 1.995 -> 2.00, -0.125 -> -0.13). Sums of amounts are exact.
#include <compare>
#include <cstdint>
#include <string>

namespace nubelia {

class Money {
 public:
  constexpr Money() = default;
  static constexpr Money from_cents(std::int64_t cents) { return Money(cents); }
  // The euro value rounded to the cent. Throws InvalidValueError for a value that is not
  // finite or is beyond what cents in 64 bits hold.
  static Money from_euros(double euros);
  // a x b rounded once to the cent (a line's amount: quantity x unit price).
  static Money product(double a, double b);
  // This amount x percent / 100 rounded once to the cent (VAT or withholding on a base).
  Money percent(double rate) const;

  constexpr std::int64_t cents() const { return cents_; }
  // The double nearest to the amount; its "%.2f" and its shortest text give the amount back.
  double to_double() const { return static_cast<double>(cents_) / 100.0; }
  // "-12.34": sign only below zero, two decimals, no grouping.
  std::string text() const;

  constexpr Money operator-() const { return Money(-cents_); }
  constexpr Money& operator+=(Money other) {
    cents_ += other.cents_;
    return *this;
  }
  constexpr Money& operator-=(Money other) {
    cents_ -= other.cents_;
    return *this;
  }
  friend constexpr Money operator+(Money a, Money b) { return a += b; }
  friend constexpr Money operator-(Money a, Money b) { return a -= b; }
  friend constexpr bool operator==(Money, Money) = default;
  friend constexpr auto operator<=>(Money, Money) = default;

 private:
  constexpr explicit Money(std::int64_t cents) : cents_(cents) {}
  std::int64_t cents_ = 0;
};

// A value rounded to `decimals` places by the money rule (decimal digits, half away from
// zero), as text: "%.Nf" without the binary tie; "-0.00" is "0.00". Any magnitude; a value
// that is not finite prints as printf does.
std::string decimal_fixed_text(double value, int decimals);

}  // namespace nubelia
