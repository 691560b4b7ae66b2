/*
 * Cleans, checks and converts text by byte or by UTF-8 character, whatever locale the process has
 * set. strip_unicode, to_lower_unicode and keep_alnum step through the text with code_point_at;
 * the last two look up characters beyond ASCII in the table from utf8_ctype and handle only ASCII
 * letters when there is none. spreadsheet_cell_text and without_spreadsheet_guard share the same
 * two tests, so a change to either test affects both writing and reading.
 */
#include "utils/text.h"

#include <clocale>
#include <cwctype>
#include <utility>

#include <locale.h>

namespace nubelia {

// Bytes from 0x80 up never match, so strip cannot cut into a UTF-8 character.
bool is_space_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}

std::string strip(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space_char(text[b])) ++b;
  while (e > b && is_space_char(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point starting at byte `i` and its length in bytes (a stray byte counts alone).
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  // The top bits of the first byte give the length: 110 means two, 1110 three, 11110 four. For
  // "ñ", bytes C3 B1, the length is 2 and the value (0x03 << 6) | 0x31 = 0xF1.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A character cut off by the end of the text counts as one byte, which keeps the reads below
  // inside the view.
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, len};
}

}  // namespace

std::string strip_unicode(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    auto [cp, len] = code_point_at(text, b);
    if (!is_unicode_space(cp)) break;
    b += len;
  }
  // `kept` is the end of the last character that is not white space: for "a b " it moves to 1,
  // then to 3, and the final blank is left out. In a text of white space alone `b` is already at
  // the end, so the result is empty.
  size_t e = b, kept = b;
  while (e < text.size()) {
    auto [cp, len] = code_point_at(text, e);
    e += len;
    if (!is_unicode_space(cp)) kept = e;
  }
  return std::string(text.substr(b, kept - b));
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c >> 5) == 6) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses forms longer than needed and surrogates: C0 AF decodes to 0x2F, below 0x80, and ED
    // A0 80 to 0xD800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// A UTF-8 character table of its own, so the process's locale does not matter.
locale_t utf8_ctype() {
  // Opened once and kept for the whole process; zero when none of the names is installed, so
  // callers test it before use.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  const locale_t loc = utf8_ctype();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = code_point_at(text, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else {
      // A stray byte has length 1 and is not looked up; otherwise 0xC1 would pass for "Á" and be
      // changed.
      const auto lower = loc && len > 1 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      if (lower == cp) {
        out.append(text.substr(i, len));  // unchanged bytes, even where they are not UTF-8
      } else {
        append_utf8(out, lower);
      }
    }
    i += len;
  }
  return out;
}

std::string remove_chars(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Compares single bytes, so `chars` should hold ASCII only; the bytes of a longer character
    // would also be removed from other characters.
    if (chars.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::string keep_alnum(std::string_view text, std::string_view also) {
  const locale_t loc = utf8_ctype();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = code_point_at(text, i);
    bool keep = false;
    if (cp < 0x80) {
      // `also` is searched for ASCII characters only; a longer character in it has no effect.
      const char c = static_cast<char>(cp);
      keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             also.find(c) != std::string_view::npos;
    } else if (loc && len > 1) {
      keep = ::iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
    }
    if (keep) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string utf8_prefix(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // Tested only where a character starts, so the last one stays whole: for "añb" and a count of
    // 2 the cut falls at byte 3, before "b".
    if (chars == count) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

namespace {

bool starts_like_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
}

// A sign, then digits with "." or "," among them.
bool plain_number(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != ',') {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::string spreadsheet_cell_text(std::string_view text) {
  // "-5+3" gets the apostrophe, because its second sign fails the number test.
  if (!starts_like_formula(text) || plain_number(text)) return std::string(text);
  return "'" + std::string(text);
}

std::string_view without_spreadsheet_guard(std::string_view cell) {
  // Mirrors the writer's tests: "'-5" keeps its apostrophe, since "-5" is written without one. The
  // result is a view into the caller's bytes.
  if (cell.size() >= 2 && cell[0] == '\'' && starts_like_formula(cell.substr(1)) && !plain_number(cell.substr(1))) {
    cell.remove_prefix(1);
  }
  return cell;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string normalise_line_breaks(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // Skips the LF of a pair, so "\r\n" gives one break while "\r\r\n" gives two.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace nubelia
