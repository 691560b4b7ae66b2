#include "models/facturae.h"

namespace nubelia {
namespace {

std::optional<std::string> kept(const Dict& d, const char* key, const char* def) {
  if (!model_values::find(d, key)) return std::string(def);
  return model_values::opt_text(d, key);
}

}  // namespace

Dict FacturaeData::to_dict() const {
  using model_values::text_or_null;
  Dict d = Dict::object();
  d["shipping_channel"] = text_or_null(shipping_channel);
  d["oficina_contable"] = text_or_null(oficina_contable);
  d["organo_gestor"] = text_or_null(organo_gestor);
  d["unidad_tramitadora"] = text_or_null(unidad_tramitadora);
  return d;
}

FacturaeData FacturaeData::from_dict(const Dict& d) {
  model_values::require_object(d, "Facturae data record");
  return FacturaeData{kept(d, "shipping_channel", "private"), kept(d, "oficina_contable", ""),
                      kept(d, "organo_gestor", ""), kept(d, "unidad_tramitadora", "")};
}

}  // namespace nubelia
