#pragma once
// Named snapshots of the invoice form, kept in "invoice_templates.json" in the data folder:
// a JSON array of {id, name, payload, created_at, updated_at} in creation order. Every call
// reads the file afresh; every change rewrites it whole, under a lock beside it, so running
// instances of the application never lose each other's saves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "utils/json.h"
#include "utils/json_limits.h"
#include "utils/outcome.h"

namespace nubelia {

// Caps of one invoice form template, far above a real one (a form of 200 lines is about
// 100 KB, 5 levels deep, some 60 names in its widest object); `bytes` counts its name and
// its form's JSON text on one line. A save over one is refused.
inline constexpr JsonLimits kTemplateJsonLimits{512u << 10, 16, 256, 50000};
// The templates' store file: a save that would make it longer is refused; a longer file is
// not read (it counts as unreadable, so no change replaces it).
inline constexpr std::uintmax_t kTemplateStoreMaxBytes = 4u << 20;

enum class FormTemplateError {
  template_too_large,
  // The store would grow over kTemplateStoreMaxBytes.
  store_full,
  // The file exists but cannot be taken as a store; a change would lose what it holds.
  store_unreadable,
  not_found,
};

// A stored template as load answers it. Values come as the file holds them.
struct FormTemplate {
  Json id;
  Json name;
  Json payload;  // {} when the entry has none
};

class InvoiceFormTemplates {
 public:
  // The templates in `folder`, the data folder (created on first use); "data" under the
  // working folder when it is empty.
  explicit InvoiceFormTemplates(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // {id, name, created_at} of every template, newest first; equal times keep their file
  // order, entries without a time go last. An unreadable store lists nothing.
  Json list() const;
  // Saves the form (an object within kTemplateJsonLimits, as the caller checked the value
  // it received) under `name`, not empty; a name already there in any case is updated in
  // place, else the new template takes the largest id present plus one. Answers the id.
  // The invoice number and series are not kept: they belong to each issued invoice.
  // template_too_large's text says which cap was passed.
  Outcome<Json, FormTemplateError> save(const std::string& name, Json payload);
  // `read_id` is asked only when the store holds templates: an empty store finds nothing,
  // whatever the caller was sent. What it throws passes unchanged.
  Outcome<FormTemplate, FormTemplateError> load(const std::function<std::int64_t()>& read_id) const;
  // Removes every entry of the id; the file is rewritten only when one went.
  Outcome<void, FormTemplateError> remove(const std::function<std::int64_t()>& read_id);

 private:
  // Changes of this process are serialised here; the lock file beside the store holds off
  // other instances.
  std::mutex change_mutex_;
  std::filesystem::path folder_;
};

}  // namespace nubelia
