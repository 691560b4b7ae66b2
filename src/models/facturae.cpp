/*
 * Converts the Facturae data of an invoice to and from a dictionary of four keys.
 */
#include "models/facturae.h"

namespace nubelia {
Json FacturaeData::to_dict() const {
  using model_values::text_or_null;
  Json d = Json::object();
  d["shipping_channel"] = text_or_null(shipping_channel);
  d["oficina_contable"] = text_or_null(oficina_contable);
  d["organo_gestor"] = text_or_null(organo_gestor);
  d["unidad_tramitadora"] = text_or_null(unidad_tramitadora);
  return d;
}

FacturaeData FacturaeData::from_dict(const Json& d) {
  using model_values::nullable_text;
  model_values::require_object(d, "Facturae data record");
  // The values are matched to the members by position. All four have the same type, so swapping
  // two would still compile and silently mix up the centres.
  return FacturaeData{nullable_text(d, "shipping_channel", "private"), nullable_text(d, "oficina_contable", ""),
                      nullable_text(d, "organo_gestor", ""), nullable_text(d, "unidad_tramitadora", "")};
}

}  // namespace nubelia
