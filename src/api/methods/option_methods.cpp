// Invoice form option lists: emitter sources, Facturae shipping channels, VAT regime keys
// and invoice types. Codes only; the page labels them from the translation table. Each
// call builds a fresh list, so a page that edits one answer never changes the next.
#include <cstdio>

#include "api/methods/option_methods.h"
#include "models/invoice.h"

namespace nubelia::api {
namespace {

Json get_emitter_source_options() {
  return Json{{"ok", true}, {"allowed", {"normal", "tercero", "destinatario"}}, {"default", "normal"}};
}

Json get_shipping_channel_options() {
  return Json{{"ok", true}, {"allowed", {"private", "public"}}, {"default", "private"}};
}

Json get_clave_regimen_options() {
  Json codes = Json::array();
  for (int n = 1; n <= 20; ++n) {
    char code[4];
    std::snprintf(code, sizeof code, "%02d", n);
    codes.push_back(code);
  }
  return Json{{"ok", true}, {"codes", codes}, {"default", "01"}};
}

Json get_allowed_invoice_types() {
  Json types = Json::array();
  for (auto type : kInvoiceTypes) types.push_back(std::string(type));
  return Json{{"ok", true}, {"types", types}};
}

}  // namespace

void register_option_methods(MethodRegistry& r) {
  r.add({"get_allowed_invoice_types", {}, [](const Args&) { return get_allowed_invoice_types(); }});
  r.add({"get_clave_regimen_options", {}, [](const Args&) { return get_clave_regimen_options(); }});
  r.add({"get_shipping_channel_options", {}, [](const Args&) { return get_shipping_channel_options(); }});
  r.add({"get_emitter_source_options", {}, [](const Args&) { return get_emitter_source_options(); }});
}

}  // namespace nubelia::api
