#pragma once
// What only a Facturae e-invoice to a public administration needs: the shipping channel
// and the DIR3 codes of the receiving administration's three centres.
#include <optional>
#include <string>

#include "models/value_readers.h"

namespace nubelia {

struct FacturaeData {
  // "private" or "public"; only the exact text "public" marks a public-administration invoice.
  std::optional<std::string> shipping_channel = "private";
  std::optional<std::string> oficina_contable = "";    // role "01"
  std::optional<std::string> organo_gestor = "";       // role "02"
  std::optional<std::string> unidad_tramitadora = "";  // role "03"

  bool is_public() const { return shipping_channel == std::optional<std::string>("public"); }

  // The four keys, values as held (null when absent).
  Json to_dict() const;
  // A present key keeps its value, null included; a missing key takes the default.
  // Throws InvalidValueError when `d` is not a dictionary.
  static FacturaeData from_dict(const Json& d);

  friend bool operator==(const FacturaeData&, const FacturaeData&) = default;
};

}  // namespace nubelia
