// The import's own check of Spanish tax numbers: NIF and NIE with their control letter,
// CIF by form only (its control character is not examined here).
#include "services/imports/tax_number.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "utils/text.h"

namespace nubelia::imports {

namespace {

// Only ASCII digits pass, which keeps the subtraction of U'0' in control_letter within 0 to 9.
bool all_digits(std::u32string_view text) {
  for (char32_t c : text) {
    if (c < U'0' || c > U'9') return false;
  }
  return true;
}

// The control letter of an 8-digit number text.
std::string control_letter(std::u32string_view digits) {
  unsigned long number = 0;
  for (char32_t c : digits) number = number * 10 + static_cast<unsigned long>(c - U'0');
  // The remainder, 0 to 22, indexes the 23 letters: 12345678 leaves 14, which is Z.
  return std::string(1, TaxNumberCheck::kNifLetters[number % 23]);
}

}  // namespace

CheckedText TaxNumberCheck::validate_spanish_nif(std::string_view nif) {
  if (nif.empty()) return {ImportRefusal::missing, "NIF is required"};
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(strip_unicode(nif));
  upper.toUpper(icu::Locale::getRoot());
  // Spaces and hyphens go before the length is measured, so "12345678-z" is checked as
  // "12345678Z".
  upper.findAndReplace(u" ", u"");
  upper.findAndReplace(u"-", u"");
  // UTF-32 makes each element one whole character, so the length and the index 8 hold for
  // non-ASCII input too.
  std::u32string text(static_cast<size_t>(upper.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  upper.toUTF32(reinterpret_cast<UChar32*>(text.data()), static_cast<int32_t>(text.size()), status);
  if (text.size() != 9) return {ImportRefusal::invalid, "NIF must be 9 characters, got " + std::to_string(text.size())};

  const std::u32string_view t(text);
  const char32_t first = t[0];
  std::string given;
  icu::UnicodeString(static_cast<UChar32>(t[8])).toUTF8String(given);
  if (first == U'X' || first == U'Y' || first == U'Z') {
    if (!all_digits(t.substr(1, 7))) return {ImportRefusal::invalid, "NIE must have 7 digits after the prefix letter"};
    // The prefix letter stands for a leading digit, X for 0, Y for 1 and Z for 2: X1234567 is
    // computed as 01234567, which leaves 19 and so the letter L.
    std::u32string number(1, U'0' + (first - U'X'));
    number += t.substr(1, 7);
    const std::string letter = control_letter(number);
    if (letter != given) return {ImportRefusal::invalid, "Invalid NIE checksum. Expected letter: " + letter};
    return letter;
  }
  if (std::u32string_view(U"ABCDEFGHJNPQRSUVW").find(first) != std::u32string_view::npos) {
    if (!all_digits(t.substr(1, 7))) return {ImportRefusal::invalid, "CIF must have 7 digits after the letter"};
    // The ninth character may be anything here; the empty text tells the caller that no letter was
    // worked out.
    return std::string();
  }
  if (!all_digits(t.substr(0, 8))) return {ImportRefusal::invalid, "NIF must start with 8 digits"};
  // Tested before the checksum so that a ninth digit gets its own message.
  if (!u_isalpha(static_cast<UChar32>(t[8]))) return {ImportRefusal::invalid, "NIF must end with a letter"};
  const std::string letter = control_letter(t.substr(0, 8));
  if (letter != given) return {ImportRefusal::invalid, "Invalid NIF checksum. Expected letter: " + letter};
  return letter;
}

}  // namespace nubelia::imports
