// Page methods of the named snapshots of the invoice form: they read the page's values and
// shape the answers; the store is the templates service's.
#include "api/methods/template_methods.h"

#include "api/page_answers.h"
#include "api/page_values.h"

namespace nubelia::api {
namespace {

// Shared by the limit check in save_invoice_template and by the store's own refusal, so the page
// sees one reason whichever of them objects.
Json template_too_large(const std::string& why) {
  return Json{{"ok", false}, {"reason", "template_too_large"}, {"error", "the template is refused: " + why}};
}

// Turns a store error into an answer for save, load and delete alike. not_found leaves the switch
// and is answered without the store's message; the other codes pass it on.
Json template_refusal(FormTemplateError code, const std::string& message) {
  switch (code) {
    case FormTemplateError::template_too_large: return template_too_large(message);
    case FormTemplateError::store_full: return Json{{"ok", false}, {"reason", "store_full"}, {"error", message}};
    case FormTemplateError::store_unreadable:
      return Json{{"ok", false}, {"reason", "store_unreadable"}, {"error", message}};
    case FormTemplateError::not_found: break;
  }
  return refusal("not_found");
}

Json list_invoice_templates(const InvoiceFormTemplates& templates) {
  return Json{{"ok", true}, {"items", templates.list()}};
}

// The checks run from cheap to costly: the name, the payload's size and shape, then the store.
Json save_invoice_template(InvoiceFormTemplates& templates, const Json& name_arg, const Json& payload_arg) {
  const std::string name = page_text(name_arg);
  if (name.empty()) return refusal("name_required");
  // Measured on the raw argument, before page_payload processes it, so an oversized payload goes
  // no further.
  if (auto over = json_over_limits(payload_arg, kTemplateJsonLimits)) return template_too_large(*over);
  auto saved = templates.save(name, page_payload(payload_arg));
  if (!saved) return template_refusal(saved.code(), saved.message());
  return Json{{"ok", true}, {"id", saved.value()}};
}

Json load_invoice_template(const InvoiceFormTemplates& templates, const Json& template_id) {
  // The id is passed as a function, not a number, so its conversion, and the error for a value
  // that is no whole number, happen inside load when it asks for the id.
  auto loaded = templates.load([&] { return page_int(template_id); });
  if (!loaded) return template_refusal(loaded.code(), loaded.message());
  // The payload is moved because it may be large and the loaded template is not used again.
  return to_jsonable(
      Json{{"ok", true}, {"id", loaded->id}, {"name", loaded->name}, {"payload", std::move(loaded->payload)}});
}

Json delete_invoice_template(InvoiceFormTemplates& templates, const Json& template_id) {
  // Takes the id as a function for the same reason as load_invoice_template.
  auto removed = templates.remove([&] { return page_int(template_id); });
  if (!removed) return template_refusal(removed.code(), removed.message());
  return Json{{"ok", true}};
}

}  // namespace

// Each handler holds a shared pointer to the one store, so it lives as long as any of them. The
// pointer must not be null, since the handlers dereference it unchecked.
void register_template_methods(MethodRegistry& r, std::shared_ptr<InvoiceFormTemplates> templates) {
  r.add("list_invoice_templates", {}, {{"items", Json::array()}},
        [templates](const Args&) { return list_invoice_templates(*templates); });
  r.add("save_invoice_template", {loose("name"), loose("payload")}, Json::object(),
        [templates](const Args& a) { return save_invoice_template(*templates, a[0], a[1]); });
  r.add("load_invoice_template", {loose("template_id")}, Json::object(),
        [templates](const Args& a) { return load_invoice_template(*templates, a[0]); });
  r.add("delete_invoice_template", {loose("template_id")}, Json::object(),
        [templates](const Args& a) { return delete_invoice_template(*templates, a[0]); });
}

}  // namespace nubelia::api
