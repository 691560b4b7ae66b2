/*
 * Keeps named invoice forms as entries of one JSON array in one file, read anew on every call,
 * with no copy held in memory between calls. Listing and loading read that file without taking a
 * lock. Saving and removing go through change_template_store, which holds its locks from the read
 * to the write and replaces the whole file. A file that cannot be read looks empty to the readers
 * but makes every change refuse, so its content is not overwritten. Size limits apply to each
 * template and to the whole store.
 */
#include "services/invoicing/invoice_form_templates.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "config/secure_config.h"
#include "models/value_readers.h"
#include "utils/atomic_file.h"
#include "utils/file_lock.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreName = "invoice_templates.json";

// What a store written within the caps can hold: its list and each entry wrap the form.
constexpr JsonLimits kStoreReadLimits{kTemplateStoreMaxBytes, kTemplateJsonLimits.depth + 2,
                                      kTemplateJsonLimits.object_keys, kTemplateStoreMaxBytes};

// The logger is looked up on the first call and kept for the later ones.
auto& templates_log() {
  static auto logger = get_logger("services.invoice_form_templates");
  return logger;
}

// An empty `folder` means "data" under the current working directory. The folder is created on
// reads too, so listing templates can bring it into being.
fs::path template_store_path(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::current_path() / "data" : folder;
  fs::create_directories(dir);
  return dir / kStoreName;
}

// The entries of the store. `unreadable` holds why a file that exists could not be taken
// as a store (not readable, not JSON); such a file counts as empty but must not be
// replaced by a change, which would lose whatever it holds.
struct TemplateStore {
  fs::path path;
  Json entries = Json::array();
  std::optional<std::string> unreadable;
};

// Read failures do not leave this function as exceptions; they end up in `unreadable`. A missing
// file leaves that unset, which is what lets the first save create the store.
TemplateStore read_template_store(const fs::path& path) {
  TemplateStore store{path, Json::array(), std::nullopt};
  std::error_code ec;
  // Only a file known to be missing returns here. When the existence check itself fails, the
  // throwing checks below run, so the store is not mistaken for an absent one and overwritten.
  if (!fs::exists(store.path, ec) && !ec) return store;
  try {
    if (!fs::is_regular_file(store.path)) throw std::runtime_error(store.path.string() + " is not a file");
    // The size is tested before the file is opened, so an oversized one is never loaded into
    // memory.
    if (const auto size = fs::file_size(store.path); size > kTemplateStoreMaxBytes)
      throw std::runtime_error(store.path.string() + " is " + std::to_string(size) + " bytes long, more than the " +
                               std::to_string(kTemplateStoreMaxBytes) + " a store may hold");
    std::ifstream in(store.path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + store.path.string());
    std::ostringstream text;
    // An empty file sets the fail bit of `text`, not the bad bit of `in`, so it passes the check
    // below and arrives as empty content.
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + store.path.string());
    const std::string content = text.str();
    try {
      Json parsed = parse_json_within(content, kStoreReadLimits);
      // Valid JSON of another shape is an empty store.
      if (parsed.is_array()) store.entries = std::move(parsed);
    } catch (const std::exception&) {
      // A file of nothing but white space holds nothing that a change could lose.
      if (!strip(content).empty()) throw;
      // `unreadable` stays unset here, so the next save may replace the blank file.
      templates_log()->warn("{} read failed\nempty file", kStoreName);
    }
  } catch (const std::exception& e) {
    templates_log()->warn("{} read failed\n{}: {}", kStoreName, typeid(e).name(), e.what());
    // Readers go on with no entries, while the reason kept in `unreadable` stops
    // change_template_store.
    store.entries = Json::array();
    store.unreadable = e.what();
  }
  return store;
}

// Writes the store unless its text would be over kTemplateStoreMaxBytes; then the file is
// left as it is and the refusal comes back.
Outcome<void, FormTemplateError> write_template_store(const fs::path& path, const Json& entries) {
  // The text measured is the very text written, indentation included. Exactly
  // kTemplateStoreMaxBytes is still accepted, matching the `>` in read_template_store, so a store
  // written here is not refused for its size when read back.
  const std::string text = dump_json(entries, 2, JsonForm{.ensure_ascii = false});
  if (text.size() > kTemplateStoreMaxBytes) {
    return {FormTemplateError::store_full, std::string(kStoreName) + " would be " + std::to_string(text.size()) +
                                               " bytes long, more than the " + std::to_string(kTemplateStoreMaxBytes) +
                                               " it may hold: delete templates first"};
  }
  write_file_atomically(path, text);
  return {};
}

// A missing name or one that is not text counts as "", so a damaged entry does not stop the name
// search in `save`.
std::string member_text(const Json& entry, const char* key) {
  const Json* v = model_values::find(entry, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An entry's id as it takes part in numbering: a whole number, 0 when missing or not one.
std::int64_t numbering_id(const Json& entry) {
  // An id stored as text, such as "7", counts as 0 and so has no say in the next number.
  const Json* v = model_values::find(entry, "id");
  if (!v || !v->is_number()) return 0;
  return model_values::whole_number(*v).value_or(0);
}

// Only a numeric id can match: an entry whose id is the text "7" is not found by 7.
bool has_id(const Json& entry, std::int64_t id) {
  const Json* v = model_values::find(entry, "id");
  return v && v->is_number() && *v == Json(id);
}

// A change reads, changes and writes the store under two locks: the mutex for the calls of
// this process (each runs on a worker thread of its own) and a lock file beside the store
// for other running instances, so no save is lost to an overlapping one.
template <class Result, class Change>
Result change_template_store(std::mutex& mutex, const fs::path& folder, Change&& change) {
  std::lock_guard guard(mutex);
  // Creates the folder as well, so it has to come before the lock file, which lies in it.
  const fs::path path = template_store_path(folder);
  FileLock lock(fs::path(path) += ".lock");
  // Read only once both locks are held; entries read earlier could lack another instance's save,
  // and writing them back would drop it.
  TemplateStore store = read_template_store(path);
  if (store.unreadable) {
    return {FormTemplateError::store_unreadable,
            std::string(kStoreName) + " cannot be read (" + *store.unreadable +
                "); it is left as it is so nothing in it is lost: repair or remove it first"};
  }
  // `change` writes the file itself, so the write still happens under both locks.
  return change(store);
}

}  // namespace

// Gives id, name and creation time of each entry, without the forms, newest first. Missing members
// become null or "", so an incomplete entry is still listed.
Json InvoiceFormTemplates::list() const {
  const Json entries = read_template_store(template_store_path(folder_)).entries;
  struct Item {
    Json item;
    std::optional<std::string> created;
  };
  std::vector<Item> items;
  for (const auto& e : entries) {
    const Json* id = model_values::find(e, "id");
    const Json* created = model_values::find(e, "created_at");
    Json item = {{"id", id ? *id : Json(nullptr)},
                 {"name", model_values::find(e, "name") ? *model_values::find(e, "name") : Json("")},
                 {"created_at", created ? *created : Json("")}};
    items.push_back(
        {std::move(item), created && created->is_string() ? std::optional(created->get<std::string>()) : std::nullopt});
  }
  // The times `save` writes run from year to second with fixed widths, so comparing them as text
  // orders them by time: "2024-10-01T08:00:00" comes before "2024-09-30T23:59:59" in the list.
  // Entries without a text date go last, and ties keep their file order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (!a.created || !b.created) return a.created.has_value() && !b.created.has_value();
    return *a.created > *b.created;
  });
  Json list = Json::array();
  for (auto& i : items) list.push_back(std::move(i.item));
  return list;
}

// Creates a template, or replaces the one of the same name, and returns its id. `payload` is taken
// by value, so erasing from it leaves the caller's form alone.
Outcome<Json, FormTemplateError> InvoiceFormTemplates::save(const std::string& name, Json payload) {
  // Number and series are dropped before anything is measured or stored, so a saved template does
  // not carry them at its top level.
  payload.erase("invoice_number");
  payload.erase("invoice_series");
  return change_template_store<Outcome<Json, FormTemplateError>>(
      change_mutex_, folder_, [&](TemplateStore& store) -> Outcome<Json, FormTemplateError> {
        // Counts bytes of the name plus the form in compact text: a name of 10 bytes and a form of
        // 200 make 210. The check runs inside the change, so an unreadable store is reported
        // before an oversized template.
        const std::size_t size = name.size() + dump_json(payload, -1, JsonForm{.ensure_ascii = false}).size();
        if (size > kTemplateJsonLimits.bytes)
          return {FormTemplateError::template_too_large, "its name and form take " + std::to_string(size) +
                                                             " bytes of text, more than " +
                                                             std::to_string(kTemplateJsonLimits.bytes)};
        Json& entries = store.entries;
        const std::string now = local_now_text("%Y-%m-%dT%H:%M:%S");
        // Letter case does not tell names apart: saving "HOTEL" replaces the form stored as
        // "Hotel" and takes over the new spelling.
        const std::string wanted = to_lower_unicode(name);
        auto same_name = std::find_if(entries.begin(), entries.end(), [&](const Json& e) {
          return to_lower_unicode(strip_unicode(member_text(e, "name"))) == wanted;
        });
        Json id;
        // A replaced template keeps its id and its created_at; only updated_at moves on, so it
        // also keeps its place in `list`.
        if (same_name != entries.end()) {
          const Json* found = model_values::find(*same_name, "id");
          id = found ? *found : Json(nullptr);
          auto target = std::find_if(entries.begin(), entries.end(), [&](const Json& e) {
            const Json* v = model_values::find(e, "id");
            return e.is_object() && (v ? *v : Json(nullptr)) == id;
          });
          (*target)["name"] = name;
          (*target)["payload"] = payload;
          (*target)["updated_at"] = now;
        } else {
          // Ids 1, 2 and 5 give 6, and an empty store gives 1. Starting from 0 also covers a store
          // whose ids are all unusable.
          std::int64_t largest = 0;
          for (const auto& e : entries) largest = std::max(largest, numbering_id(e));
          id = largest + 1;
          entries.push_back(
              Json{{"id", id}, {"name", name}, {"payload", payload}, {"created_at", now}, {"updated_at", now}});
        }
        // The entries were changed in memory only, so when the store would be too large the
        // refusal leaves the file as it was.
        if (auto written = write_template_store(store.path, entries); !written)
          return {written.code(), written.message()};
        return id;
      });
}

// `read_id` is called only when the store has entries: with none, the answer is not_found whatever
// the id, even one that `read_id` would reject by throwing.
Outcome<FormTemplate, FormTemplateError> InvoiceFormTemplates::load(
    const std::function<std::int64_t()>& read_id) const {
  const Json entries = read_template_store(template_store_path(folder_)).entries;
  if (entries.empty()) return {FormTemplateError::not_found, "no such template"};
  const std::int64_t id = read_id();
  // The first entry with the id wins. A missing name comes back as "", and a missing or empty form
  // as an empty object.
  for (const auto& e : entries) {
    if (!has_id(e, id)) continue;
    const Json* payload = model_values::find(e, "payload");
    return FormTemplate{*model_values::find(e, "id"),
                        model_values::find(e, "name") ? *model_values::find(e, "name") : Json(""),
                        payload && truth_value(*payload) ? *payload : Json::object()};
  }
  return {FormTemplateError::not_found, "no such template"};
}

// Takes out each entry that has the id, not just the first, and keeps the others in their order.
Outcome<void, FormTemplateError> InvoiceFormTemplates::remove(const std::function<std::int64_t()>& read_id) {
  return change_template_store<Outcome<void, FormTemplateError>>(
      change_mutex_, folder_, [&](TemplateStore& store) -> Outcome<void, FormTemplateError> {
        if (store.entries.empty()) return {FormTemplateError::not_found, "no such template"};
        // Runs with both locks held and before any write, so an exception from it leaves the file
        // unchanged.
        const std::int64_t id = read_id();
        Json kept = Json::array();
        for (auto& e : store.entries)
          if (!has_id(e, id)) kept.push_back(std::move(e));
        // Moving elements out does not shorten store.entries, so equal sizes mean that nothing
        // matched. With three entries and one match, 2 against 3 goes on to the write; without a
        // match, the file is not rewritten.
        if (kept.size() == store.entries.size()) return {FormTemplateError::not_found, "no such template"};
        return write_template_store(store.path, kept);
      });
}

}  // namespace nubelia
