#include "services/verifactu/registration_record_scan.h"

#include <string.h>

#include <cstdint>

#include "utils/text.h"

namespace nubelia {
namespace {

constexpr auto kNone = std::string_view::npos;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Just past the next opening tag `name` (with or without a namespace prefix) from `from`;
// kNone when there is none. Text holds no '<' of its own (it is escaped), so a match is
// always a tag.
// The first `name` in `xml` from `from` on; kNone when there is none. glibc's memmem skips
// ahead on the whole name, where a search by its first letter stops at every other tag.
size_t find_name(std::string_view xml, std::string_view name, size_t from) {
  if (from > xml.size()) return kNone;
  const void* found = ::memmem(xml.data() + from, xml.size() - from, name.data(), name.size());
  return found ? static_cast<size_t>(static_cast<const char*>(found) - xml.data()) : kNone;
}

size_t after_open_tag(std::string_view xml, std::string_view name, size_t from) {
  for (size_t at = find_name(xml, name, from); at != kNone; at = find_name(xml, name, at + name.size())) {
    const size_t end = at + name.size();
    if (end >= xml.size() || at == 0 || (xml[end] != '>' && xml[end] != ' ' && xml[end] != '/')) continue;
    size_t start = at;
    if (xml[start - 1] == ':') {
      start -= 1;
      while (start > 0 && is_name_char(xml[start - 1])) --start;
      if (start == at - 1) continue;  // ":" with no prefix before it
    }
    if (start == 0 || xml[start - 1] != '<') continue;
    const size_t close = xml.find('>', end);
    if (close == kNone || xml[close - 1] == '/') return kNone;  // no content to read
    return close + 1;
  }
  return kNone;
}

// The text of the element whose content starts at `at`, up to its closing tag, with the
// entities read; absent when the element holds markup or an entity this does not know.
std::optional<std::string> element_text(std::string_view xml, size_t at) {
  const size_t end = xml.find('<', at);
  if (end == kNone || end + 1 >= xml.size() || xml[end + 1] != '/') return std::nullopt;
  const std::string_view raw = xml.substr(at, end - at);
  if (raw.find('&') == kNone) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == kNone) return std::nullopt;
    const std::string_view entity = raw.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      std::uint32_t cp = 0;
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (cp > 0x10FFFF) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    i = semi;
  }
  return out;
}

}  // namespace

std::optional<RegistrationRecordScan> scan_registration_record(std::string_view xml) {
  RegistrationRecordScan scan;
  size_t at = after_open_tag(xml, "RegistroAlta", 0);
  if (at == kNone) return std::nullopt;
  // The fields in the order the record's schema gives them, each after the one before.
  const auto next = [&](std::string_view name, std::string& into) {
    at = after_open_tag(xml, name, at);
    if (at == kNone) return false;
    auto text = element_text(xml, at);
    if (!text) return false;
    into = std::move(*text);
    return true;
  };
  auto& v = scan.fingerprint_values;
  if (!next("IDEmisorFactura", v[0]) || !next("NumSerieFactura", v[1]) || !next("FechaExpedicionFactura", v[2]) ||
      !next("TipoFactura", v[3]) || !next("CuotaTotal", v[4]) || !next("ImporteTotal", v[5]))
    return std::nullopt;
  v[0] = strip(v[0]);
  v[1] = strip(v[1]);
  // The link: the previous record's Huella, or none for the chain's first record; either
  // lies before the record's time stamp, so only that stretch is searched for them.
  at = after_open_tag(xml, "Encadenamiento", at);
  if (at == kNone) return std::nullopt;
  const size_t generated = after_open_tag(xml, "FechaHoraHusoGenRegistro", at);
  if (generated == kNone) return std::nullopt;
  const std::string_view linked = xml.substr(0, generated);
  if (const size_t previous = after_open_tag(linked, "RegistroAnterior", at); previous != kNone) {
    at = previous;
    if (!next("Huella", v[6])) return std::nullopt;
  } else if (after_open_tag(linked, "PrimerRegistro", at) == kNone) {
    return std::nullopt;
  }
  if (!next("FechaHoraHusoGenRegistro", v[7]) || !next("TipoHuella", scan.stated_fingerprint) ||
      !next("Huella", scan.stated_fingerprint))
    return std::nullopt;
  return scan;
}

}  // namespace nubelia
