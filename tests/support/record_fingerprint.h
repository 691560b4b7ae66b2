#pragma once
// The fingerprint of a registration record rebuilt from the texts its own XML carries, the
// way an outside checker would, without the application's model of the invoice.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>

#include "services/verifactu/hash_service.h"

namespace nubelia::test {

// The text of the first element `name` (any prefix) after `from` in the document.
inline std::string element(const std::string& xml, const std::string& name, size_t from = 0) {
  std::smatch m;
  const std::string rest = xml.substr(from);
  if (!std::regex_search(rest, m, std::regex("<(\\w+:)?" + name + ">([^<]*)</"))) return "<missing " + name + ">";
  return m[2];
}

// The fingerprint rebuilt from a registration record's own fields, then "|" and the
// fingerprint the record states.
inline std::string fingerprint_from_xml(const std::string& xml) {
  const size_t chain = xml.find("Encadenamiento>");
  const size_t previous = xml.find("RegistroAnterior>");
  const size_t own_hash = xml.find("TipoHuella>");
  std::array<std::string, 8> values = {
      element(xml, "IDEmisorFactura"),
      element(xml, "NumSerieFactura"),
      element(xml, "FechaExpedicionFactura"),
      element(xml, "TipoFactura"),
      element(xml, "CuotaTotal"),
      element(xml, "ImporteTotal"),
      previous == std::string::npos ? std::string() : element(xml, "Huella", chain),
      element(xml, "FechaHoraHusoGenRegistro"),
  };
  EXPECT_NE(own_hash, std::string::npos);
  return HashService::digest_text(HashService::join_pairs(kInvoiceHashFields, values)) + "|" +
         element(xml, "Huella", own_hash);
}

}  // namespace nubelia::test
