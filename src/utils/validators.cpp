/*
 * Checks the form of tax numbers, IBANs, e-mail addresses and phone numbers without changing the
 * caller's text. The tax-number and IBAN checks first build a cleaned copy and then test its
 * length before reading it by position, so the length tests must stay ahead of the indexing.
 * validate_nif sorts a number into DNI, NIE or CIF by its shape and hands the first two to the
 * check-letter functions; validate_nif_control builds on it and adds the computed CIF control
 * character. An empty e-mail or phone passes as an optional field, while an empty tax number or
 * IBAN fails.
 */
#include "utils/validators.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "utils/text.h"

namespace nubelia {
namespace {

constexpr std::string_view kCheckLetters = "TRWAGMYFPDXBNJZSQVHLCKE";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The letter is picked by the number's remainder modulo 23: 12345678 leaves 14, which selects Z.
bool letter_matches(std::string_view digits, char letter) {
  std::uint64_t number = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Parsing must use up the whole text, so an empty text or a stray character among the digits
  // fails instead of being judged on its leading digits.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  return kCheckLetters[number % 23] == letter;
}

}  // namespace

bool validate_dni_letter(std::string_view dni) {
  if (dni.size() < 9) return false;
  return letter_matches(dni.substr(0, 8), dni[8]);
}

bool validate_nie_letter(std::string_view nie) {
  if (nie.size() < 9) return false;
  std::string number;
  switch (nie[0]) {
    case 'X': number = "0"; break;
    case 'Y': number = "1"; break;
    case 'Z': number = "2"; break;
    default: break;
  }
  // The digit for X, Y or Z goes in front of the seven digits, so X1234567 is computed as
  // 01234567, leaving remainder 19 and letter L.
  number += nie.substr(1, 7);
  return letter_matches(number, nie[8]);
}

std::string normalize_nif(std::string_view nif) { return remove_chars(to_upper_ascii(strip(nif)), "- "); }

bool validate_nif(std::string_view nif) {
  if (nif.empty()) return false;
  const std::string s = normalize_nif(nif);
  if (s.size() != 9) return false;
  const std::string_view v(s);
  if (all_digits(v.substr(0, 8)) && is_upper(v[8])) return validate_dni_letter(v);
  if ((v[0] == 'X' || v[0] == 'Y' || v[0] == 'Z') && all_digits(v.substr(1, 7)) && is_upper(v[8])) {
    return validate_nie_letter(v);
  }
  constexpr std::string_view kCifLetters = "ABCDEFGHJNPQRSUVW";
  return kCifLetters.find(v[0]) != std::string_view::npos && all_digits(v.substr(1, 7)) &&
         (is_digit(v[8]) || (v[8] >= 'A' && v[8] <= 'J'));
}

bool validate_nif_control(std::string_view nif) {
  if (!validate_nif(nif)) return false;
  const std::string s = normalize_nif(nif);
  // DNI and NIE numbers had their letter verified by validate_nif already, so only a CIF goes on
  // to the sum.
  if (std::string_view("XYZ").find(s[0]) != std::string_view::npos || is_digit(s[0])) return true;
  int sum = 0;
  for (int i = 1; i <= 7; ++i) {
    // Positions 1 to 7 are known to be digits here because validate_nif accepted the same
    // normalized text.
    const int digit = s[static_cast<std::size_t>(i)] - '0';
    if (i % 2 == 0) {
      sum += digit;
    } else {
      const int doubled = 2 * digit;
      sum += doubled / 10 + doubled % 10;
    }
  }
  // For B12345674 the doubled odd places give 2+6+1+5 and the even ones 2+4+6, in total 26, so the
  // control is 4 or its letter D. The outer modulo turns 10 into 0 when the sum ends in 0.
  const int control = (10 - sum % 10) % 10;
  const char as_digit = static_cast<char>('0' + control);
  const char as_letter = "JABCDEFGHI"[control];
  const char given = s[8];
  if (std::string_view("ABEH").find(s[0]) != std::string_view::npos) return given == as_digit;
  if (std::string_view("NPQRSW").find(s[0]) != std::string_view::npos) return given == as_letter;
  return given == as_digit || given == as_letter;
}

bool validate_iban(std::string_view iban) {
  if (iban.empty()) return false;
  const std::string s = remove_chars(to_upper_ascii(strip(iban)), " -");
  if (s.size() < 15 || s.size() > 34) return false;
  const std::string_view v(s);
  if (v.substr(0, 2) == "ES") return v.size() == 24 && all_digits(v.substr(2));
  if (!is_upper(v[0]) || !is_upper(v[1]) || !is_digit(v[2]) || !is_digit(v[3])) return false;
  for (char c : v.substr(4)) {
    if (!is_upper(c) && !is_digit(c)) return false;
  }
  return true;
}

// Text made only of blanks is not empty, so it is trimmed to nothing and refused for lack of an
// "@". A second "@" falls in the domain, whose character test refuses it.
bool validate_email(std::string_view email) {
  if (email.empty()) return true;
  const std::string s = strip(email);
  if (s.size() > kMaxEmailLength) return false;
  const auto at = s.find('@');
  if (at == std::string::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    char c = s[i];
    if (!is_letter(c) && !is_digit(c) && std::string_view("._%+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  const std::string_view domain = std::string_view(s).substr(at + 1);
  for (char c : domain) {
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-') return false;
  }
  // The top-level part follows the last dot: only letters can follow it.
  const auto dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto tld = domain.substr(dot + 1);
  if (tld.size() < 2) return false;
  for (char c : tld)
    if (!is_letter(c)) return false;
  return true;
}

bool is_plain_email_address(std::string_view address) {
  if (address.empty() || address.size() > kMaxEmailLength) return false;
  for (char c : address)
    if (is_space_char(c)) return false;
  const auto at = address.find('@');
  if (at == 0 || at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  // A dot after the first character of the domain and before its last.
  const std::string_view domain = address.substr(at + 1);
  // The size test comes first because size() - 2 is unsigned and would wrap on a shorter domain.
  // For "b.c" the inner part is ".", which passes.
  return domain.size() >= 3 && domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool validate_phone(std::string_view phone) {
  if (phone.empty()) return true;
  std::string s;
  for (char c : phone) {
    if (!is_space_char(c) && c != '-' && c != '(' && c != ')') s += c;
  }
  std::string_view v(s);
  // Only one leading "+" is dropped, and it does not count towards the length: "+34 612-345-678"
  // is judged as 11 digits.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  return v.size() >= 9 && v.size() <= 15 && all_digits(v);
}

}  // namespace nubelia
