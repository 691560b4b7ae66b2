#pragma once
// Small text helpers for user-typed values (tax numbers, IBANs, addresses).
#include <string>
#include <string_view>

namespace nubelia {

// White space as the users' tools see it: blank, \t \n \v \f \r and the separators \x1c-\x1f.
bool is_space_char(char c);

// The text without white space at both ends.
std::string strip(std::string_view text);

// The text without Unicode white space at both ends (the ASCII set above, NEL, no-break
// and other Unicode spaces, line and paragraph separators).
std::string strip_unicode(std::string_view text);

// Whether the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// ASCII letters upper-cased; every other byte unchanged.
std::string to_upper_ascii(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// Letters lower-cased by the Unicode case tables (Á to á, Ñ to ñ); other characters, and
// bytes that are not UTF-8, unchanged. Without a UTF-8 character table only ASCII changes.
std::string to_lower_unicode(std::string_view text);

// A text cell of a CSV file that a spreadsheet may open. A text the spreadsheet would run as
// a formula (beginning with =, +, -, @, tab or CR) gets a leading apostrophe, so it is shown
// as the text it is; a plain number ("-12,50", "+34600111222") is left alone, as it runs
// nothing. Every CSV writer of the system passes its cells through it.
std::string spreadsheet_cell_text(std::string_view text);

// A cell read back from such a file: the apostrophe spreadsheet_cell_text added is dropped.
std::string_view without_spreadsheet_guard(std::string_view cell);

// The text without any of the given characters.
std::string remove_chars(std::string_view text, std::string_view chars);

// Only the letters and digits of a UTF-8 text (any script, by the Unicode character
// table) and the ASCII characters in `also`, in their order; bytes that are not UTF-8 go.
std::string keep_alnum(std::string_view text, std::string_view also = {});

// Number of Unicode characters of a UTF-8 text (continuation bytes not counted).
size_t utf8_length(std::string_view text);

// The first `count` characters of a UTF-8 text, never cutting a character in two.
std::string utf8_prefix(std::string_view text, size_t count);

// Line breaks as one LF: CR LF and a lone CR become LF.
std::string normalise_line_breaks(std::string_view raw);

// Appends the code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace nubelia
