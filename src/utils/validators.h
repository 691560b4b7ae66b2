#pragma once
// Format checks for Spanish tax numbers, IBANs, e-mail addresses and phone numbers. Each
// answers true or false and leaves the caller's text as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace nubelia {

// DNI (8 digits + check letter) or NIE (X/Y/Z + 7 digits + check letter) with the right
// letter, or a CIF by its shape (letter ABCDEFGHJNPQRSUVW, 7 digits, digit or A-J; the
// control character is not computed). Ends trimmed, upper-cased, hyphens and blanks removed.
bool validate_nif(std::string_view nif);

// validate_nif, and for a CIF its control character computed as well (a digit after A, B,
// E, H; a letter J..A after N, P, Q, R, S, W; either after the others). What AEAT checks of
// a third party's NIF in a record.
bool validate_nif_control(std::string_view nif);

// The one stored form of a tax number: trimmed, upper-cased, hyphens and blanks removed.
// Every place that stores an issuer's NIF uses it, so one issuer keeps one chain.
std::string normalize_nif(std::string_view nif);

// IBAN shape only (no mod-97 check): 15 to 34 characters after trimming, upper-casing and
// removing blanks and hyphens; a Spanish one is "ES" and 22 digits.
bool validate_iban(std::string_view iban);

// The longest e-mail address a mail server takes (a path of 256 octets less its brackets).
inline constexpr std::size_t kMaxEmailLength = 254;

// Empty is accepted (the address is optional); otherwise the trimmed text must be at most
// kMaxEmailLength characters of local@domain.tld with local [A-Za-z0-9._%+-]+, domain
// [A-Za-z0-9.-]+ and tld 2+ letters.
bool validate_email(std::string_view email);

// One address typed to send to: at most kMaxEmailLength characters, exactly one "@", no
// white space, and after the "@" some "." with at least one character on each side.
// Checked in one pass (no backtracking), whatever the length given.
bool is_plain_email_address(std::string_view address);

// Empty is accepted; otherwise, white space, hyphens and parentheses removed, an optional
// leading "+" and 9 to 15 digits.
bool validate_phone(std::string_view phone);

// The ninth character is the check letter of the first eight digits.
bool validate_dni_letter(std::string_view dni);
// The ninth character is the check letter of the NIE number (X=0, Y=1, Z=2).
bool validate_nie_letter(std::string_view nie);

}  // namespace nubelia
