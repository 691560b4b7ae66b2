/*
 * Writes a JSON value as text by walking it recursively and appending to a single string. Strings
 * are decoded from UTF-8 as they are copied, so malformed text is refused whether or not it ends
 * up escaped; floating-point numbers are laid out by hand from their shortest digits. A failure
 * anywhere throws through the whole walk, and the half-written string is dropped with it, so a
 * caller gets complete text or an exception.
 */
#include "utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>
#include "utils/json.h"

namespace nubelia {
namespace {

// Takes one UTF-16 unit, at most 0xffff: the buffer holds the six characters and the terminator,
// and a larger code point has to be split by the caller.
void append_u(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// Control characters and 0x7f are escaped even when ensure_ascii is false; that flag decides only
// how sequences of two or more bytes are written.
void dump_string(std::string& out, const std::string& s, bool ensure_ascii = true) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            append_u(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence, refusing overlong forms, surrogates and values past U+10FFFF.
    int len = 0;
    unsigned cp = 0, min = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
      min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
      min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
      min = 0x10000;
    } else
      throw std::invalid_argument("text is not valid UTF-8");
    // Checked before the loop below reads ahead, so a sequence cut off by the end of the text is
    // refused, not read past.
    if (i + len > n) throw std::invalid_argument("text is not valid UTF-8");
    for (int k = 1; k < len; ++k) {
      unsigned cc = p[i + k];
      if ((cc & 0xc0) != 0x80) throw std::invalid_argument("text is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The bytes c0 80, for example, decode to 0, which is below the minimum of 0x80 for two bytes.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      throw std::invalid_argument("text is not valid UTF-8");
    }
    if (!ensure_ascii) {
      out.append(s, i, static_cast<size_t>(len));
    } else if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xf600: the top ten bits give d83d and the low ten give de00.
      cp -= 0x10000;
      append_u(out, 0xd800 + (cp >> 10));
      append_u(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_u(out, cp);
    }
    i += len;
  }
  out += '"';
}

// The shortest digits that read back as the same double, laid out as a JSON reader of
// the earlier installations wrote them: positional between 1e-4 and 1e16, else d.ddde+XX.
void dump_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument("floating-point value out of range for JSON (NaN or infinity)");
  }
  if (v == 0) {
    // Negative zero also compares equal to 0, so the sign has to come from its sign bit.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+17"
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  // Leaves the bare digits, with exp placing the point after the first one: 1234.5 is
  // "1.2345e+03", so digits "12345" and exp 3.
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  if (neg) out += '-';
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      // 0.0012 has exp -3 and digits "12": two zeros go in after the point.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<size_t>(exp) + 1;
      // 1500 has digits "15" and int_len 4, so two zeros fill it up and ".0" marks it as
      // floating-point; 1234.5 has more digits than int_len and is split after the fourth.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char ebuf[16];
  // Two digits are a minimum, not a limit: 1.5e-7 ends in e-07 and 1e300 in e+300.
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
}

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// `level` is the depth of the container being written: its members are indented one level further
// and its closing bracket returns to `level`. An indent of 0 still breaks lines, just without
// spaces; a negative one keeps everything on one line.
void dump(std::string& out, const Json& v, int indent, int level, const JsonForm& form) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: dump_float(out, v.get<double>()); return;
    case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), form.ensure_ascii); return;
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      // Sorting iterators leaves the value itself untouched and copies no members.
      std::vector<Json::const_iterator> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
      if (form.sort_keys) {  // byte order of UTF-8 is code-point order
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      }
      bool first = true;
      for (const auto& it : members) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        dump_string(out, it.key(), form.ensure_ascii);
        out += ": ";
        dump(out, it.value(), indent, level + 1, form);
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        dump(out, item, indent, level + 1, form);
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      return;
    }
    // JSON has no notation for either, so they are refused rather than approximated.
    case Json::value_t::binary:
    case Json::value_t::discarded: throw std::invalid_argument("value cannot be written as JSON");
  }
}

}  // namespace

std::string dump_json(const Json& value, int indent) { return dump_json(value, indent, JsonForm{}); }

std::string dump_json(const Json& value, int indent, const JsonForm& form) {
  std::string out;
  dump(out, value, indent, 0, form);
  return out;
}

}  // namespace nubelia
