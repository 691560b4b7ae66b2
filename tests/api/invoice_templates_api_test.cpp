// Page methods of the invoice form templates over invoice_templates.json in a temporary
// data folder, called through the dispatcher with JSON in and out.
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/bridge_fixture.h"
#include "api/methods/template_methods.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/file_lock.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// The family alone: a registry holding only the template methods, over a fresh data folder.
class InvoiceTemplates : public ::testing::Test {
 protected:
  // The members are declared further down but are already built when this body runs. The templates
  // work on the temporary folder, which data_ keeps for as long as the fixture lives.
  InvoiceTemplates() {
    register_template_methods(registry_, std::make_shared<InvoiceFormTemplates>(data_.folders().data()));
  }
  // Several tests provoke read failures that are logged; stderr is muted for them and restored in
  // TearDown, as the setting outlives the fixture.
  void SetUp() override { set_log_to_stderr(false); }
  void TearDown() override { set_log_to_stderr(true); }
  CallOutcome call_method(const std::string& method, const Json& args) const {
    return dispatch(registry_, method, args);
  }
  // Takes the arguments as JSON text and fails the test if the method name is not known to the
  // registry. The other helpers pass Json values and return the result without that check.
  Json call(const std::string& method, const std::string& args = "[]") {
    auto out = call_method(method, Json::parse(args));
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }
  fs::path data_dir() const { return data_.folder() / "data"; }
  fs::path store_path() const { return data_dir() / "invoice_templates.json"; }
  // Makes the folder first, since a test may write the store before any method has run.
  void write_store(const std::string& text) {
    fs::create_directories(data_dir());
    test::write_file(store_path(), text);
  }
  std::string store_text() const { return test::read_file(store_path()); }
  Json stored() const { return Json::parse(store_text()); }
  Json save(const Json& name, const Json& payload = Json::object()) {
    return call_method("save_invoice_template", Json::array({name, payload})).result;
  }
  Json run(const char* method, const Json& arg) { return call_method(method, Json::array({arg})).result; }
  test::ScopedAppDataDir data_;
  MethodRegistry registry_;
  // The answer is kept in a variable because a range-for over call(...)["items"] would walk a part
  // of a temporary that is already destroyed.
  std::vector<Json> listed_ids() {
    std::vector<Json> ids;
    const Json answer = call("list_invoice_templates");
    for (const auto& item : answer["items"]) ids.push_back(item["id"]);
    return ids;
  }
  static Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }
  // Matches the start of the line, level included, so the same message logged at another level is
  // not counted.
  static int warnings(const test::LogCapture& capture) {
    int n = 0;
    for (const auto& line : capture.lines())
      if (line.rfind("warning - invoice_templates.json read failed", 0) == 0) ++n;
    return n;
  }
};

// An entry as a hand-written store holds it.
Json entry(int id, const std::string& name, const std::string& created) {
  // Both times are the same ISO text, which sorts by time when compared as text. The payload
  // carries the name, so a loaded entry can be told from the others.
  return Json{
      {"id", id}, {"name", name}, {"payload", {{"customer", name}}}, {"created_at", created}, {"updated_at", created}};
}

}  // namespace

TEST_F(InvoiceTemplates, FirstSaveWritesTheStoreInItsFormat) {
  // Holds an invoice number and series on purpose: they belong to one invoice and must not come
  // back with the template. The accents and the euro sign check how text is written.
  const Json payload = {{"customer_name", "Ñoño Pérez"},
                        {"invoice_number", "7"},
                        {"invoice_series", "F1-2025"},
                        {"items", {{{"description", "Cuota €"}, {"quantity", 1}, {"unit_price", 40.5}}}}};
  EXPECT_EQ(save(" Mensual ", payload), (Json{{"ok", true}, {"id", 1}}));

  const std::string text = store_text();
  // Pins the layout down to the opening of the payload: two blanks per level and the keys in the
  // order they were set, with the name trimmed.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": 1,\n    \"name\": \"Mensual\",\n    \"payload\": {\n      ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"Ñoño Pérez\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Cuota €\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), ']');
  const Json e = stored()[0];
  EXPECT_EQ(test::keys_of(e), (std::vector<std::string>{"id", "name", "payload", "created_at", "updated_at"}));
  EXPECT_TRUE(std::regex_match(e["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // On a first save both times are equal; an update moves only updated_at, as the next test
  // checks.
  EXPECT_EQ(e["created_at"], e["updated_at"]);
  EXPECT_FALSE(e["payload"].contains("invoice_number"));
  EXPECT_FALSE(e["payload"].contains("invoice_series"));

  const Json loaded = run("load_invoice_template", 1);
  EXPECT_EQ(loaded["name"], "Mensual");
  EXPECT_EQ(loaded["payload"], e["payload"]);
  EXPECT_EQ(loaded["payload"]["items"][0]["unit_price"], 40.5);
  // The change went through a temporary file renamed over the store: nothing else is left.
  std::set<std::string> files;
  // Looks only at names containing the store's own, so other files in the data folder do not
  // matter. The lock file is expected to stay after the change.
  for (const auto& f : fs::directory_iterator(data_dir()))
    if (f.path().filename().string().find("invoice_templates") != std::string::npos)
      files.insert(f.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"invoice_templates.json", "invoice_templates.json.lock"}));
}

TEST_F(InvoiceTemplates, ASaveUnderAKnownNameInAnyCaseUpdatesThatEntry) {
  // Names are compared without outer blanks, on the stored side too (" Trimestral "), and without
  // regard to case, also beyond ASCII: "ñANDÚ" finds "Ñandú". The entry then takes the new
  // spelling, trimmed.
  struct Case {
    std::vector<std::string> stored_names;
    Json name;
    int id;  // the answered id; a new entry when past the stored ones
    const char* stored_as;
  } cases[] = {
      {{"Mensual", "Otro"}, "  MENSUAL  ", 1, "MENSUAL"},
      {{"Otro", "Ñandú"}, "ñANDÚ", 2, "ñANDÚ"},
      {{" Trimestral "}, "trimestral", 1, "trimestral"},
      {{"Mensual"}, "Mensual 2", 2, "Mensual 2"},
  };
  for (const auto& c : cases) {
    Json entries = Json::array();
    int id = 0;
    for (const auto& n : c.stored_names) {
      ++id;
      // Ids run from 1 in file order, so the entry with id n is at index n - 1. The dates lie
      // years back, so updated_at is sure to differ after a save although times are kept in whole
      // seconds.
      entries.push_back(entry(id, n, "2020-01-0" + std::to_string(id) + "T08:00:00"));
    }
    write_store(entries.dump());
    const Json payload = {{"notes", "nuevo"}, {"invoice_number", "9"}};
    EXPECT_EQ(save(c.name, payload), (Json{{"ok", true}, {"id", c.id}})) << c.name;

    const Json after = stored();
    // An id past the stored ones means a new entry: "Mensual 2" beside one stored template gets id
    // 2 and is appended at index 1.
    const bool added = c.id > static_cast<int>(entries.size());
    ASSERT_EQ(after.size(), entries.size() + (added ? 1 : 0)) << c.name;
    const Json& e = after[c.id - 1];
    EXPECT_EQ(e["id"], c.id);
    EXPECT_EQ(e["name"], c.stored_as);
    // The payload is replaced, not merged: the old customer key is gone, and the invoice number is
    // left out on an update too.
    EXPECT_EQ(e["payload"], (Json{{"notes", "nuevo"}})) << c.name;
    if (!added) {
      EXPECT_EQ(e["created_at"], entries[c.id - 1]["created_at"]) << c.name;
      EXPECT_NE(e["updated_at"], e["created_at"]) << c.name;
    }
    // The other entries stay as they were, in their place.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (static_cast<int>(i) != c.id - 1) {
        EXPECT_EQ(after[i], entries[i]) << c.name;
      }
    }
  }
}

TEST_F(InvoiceTemplates, AnEmptyNameIsRefusedWithoutTouchingTheStore) {
  // Null counts as an empty name, and the blanks that are trimmed include the wide space U+3000.
  for (const Json& name : {Json("   "), Json(""), Json(nullptr), Json(" \t\u3000")}) {
    EXPECT_EQ(save(name, {{"notes", "x"}}), refused("name_required")) << name;
  }
  // The refusal comes before anything is written, so not even an empty store appears.
  EXPECT_FALSE(fs::exists(store_path()));
  // The blank between the brackets would be lost in a rewrite, so equal text afterwards means the
  // file was not written.
  write_store("[ ]");
  EXPECT_EQ(save("  "), refused("name_required"));
  EXPECT_EQ(store_text(), "[ ]");
  // A name that is not text is a failure, not a refusal.
  const Json odd = save(5);
  EXPECT_EQ(odd["ok"], false);
  EXPECT_TRUE(odd.contains("error"));
}

TEST_F(InvoiceTemplates, IdsFollowTheLargestPresent) {
  // The next id is the largest one present plus 1. With 1, 2, 3 stored, deleting 3 leaves 2 as the
  // largest and id 3 is given again; deleting 2 or 1 leaves 3, so the next is 4.
  const std::pair<int, int> cases[] = {{3, 3}, {2, 4}, {1, 4}};  // deleted id, id of the next new name
  for (const auto& [deleted, next] : cases) {
    fs::remove(store_path());
    for (const char* n : {"A", "B", "C"}) save(n);
    EXPECT_EQ(run("delete_invoice_template", deleted), (Json{{"ok", true}}));
    EXPECT_EQ(save("D"), (Json{{"ok", true}, {"id", next}})) << deleted;
    EXPECT_EQ(stored().size(), 3u);
  }
  // Entries without a usable id count as 0.
  write_store(R"([{"name": "sin id"}, {"id": "7", "name": "texto"}, {"id": 2.0, "name": "dos"}])");
  // The missing id and the text "7" count as 0, while 2.0 counts as 2, so the new entry gets 3.
  EXPECT_EQ(save("nuevo"), (Json{{"ok", true}, {"id", 3}}));
}

TEST_F(InvoiceTemplates, TheListIsNewestFirstWithTiesInFileOrderAndNoPayload) {
  Json entries = Json::array({entry(1, "uno", "2024-01-01T10:00:00"), entry(2, "dos", "2024-03-01T09:00:00"),
                              entry(3, "tres", "2024-01-01T10:00:00"), Json{{"id", 4}, {"name", "sin fecha"}},
                              entry(5, "cinco", "2024-02-01T00:00:00"), Json{{"created_at", "2023-12-31T00:00:00"}}});
  write_store(entries.dump());
  const Json items = call("list_invoice_templates")["items"];
  // March, February, then ids 1 and 3 with the same January time in file order, then the entry of
  // 2023 that has no id. Id 4 has no date, reads as "" and so comes last.
  EXPECT_EQ(listed_ids(), (std::vector<Json>{2, 5, 1, 3, nullptr, 4}));
  for (const auto& item : items) EXPECT_EQ(test::keys_of(item), (std::vector<std::string>{"id", "name", "created_at"}));
  // Missing fields are filled in: null for the id and empty text for the name or the date.
  EXPECT_EQ(items[4], (Json{{"id", nullptr}, {"name", ""}, {"created_at", "2023-12-31T00:00:00"}}));
  EXPECT_EQ(items[5], (Json{{"id", 4}, {"name", "sin fecha"}, {"created_at", ""}}));

  // Saving again keeps a template's place, which follows its creation.
  EXPECT_EQ(save("UNO", {{"x", 1}})["id"], 1);
  EXPECT_EQ(listed_ids(), (std::vector<Json>{2, 5, 1, 3, nullptr, 4}));
}

TEST_F(InvoiceTemplates, AStoreOfAnotherShapeIsEmptyAndOnlyAnUnreadableOneIsKept) {
  // Valid JSON that is not a list counts as an empty store without a warning, and the next save
  // replaces it. Broken JSON or bytes that are not UTF-8 also read as empty, but then changes are
  // refused. An empty file warns yet may be replaced.
  struct Case {
    std::string content;
    bool warned;  // "read failed" logged
    bool kept;    // changes are refused so the file is not lost
  } cases[] = {
      {R"({"id": 1, "name": "objeto"})", false, false},
      {"null", false, false},
      {"false", false, false},
      {"[{\"id\": 1, \"name\": \"roto\"", true, true},
      {"[\"\xff\"]", true, true},  // not UTF-8
      {"", true, false},           // holds nothing to lose
  };
  for (const auto& c : cases) {
    write_store(c.content);
    test::LogCapture capture("services.invoice_form_templates");
    EXPECT_EQ(call("list_invoice_templates"), (Json{{"ok", true}, {"items", Json::array()}})) << c.content;
    EXPECT_EQ(run("load_invoice_template", 1), refused("not_found")) << c.content;
    // Two warnings, as the list and the load above each read the file. The count is taken before
    // the save, which would read it again.
    EXPECT_EQ(warnings(capture), c.warned ? 2 : 0) << c.content;

    const Json saved = save("nuevo", {{"notes", "n"}});
    if (c.kept) {
      EXPECT_EQ(saved["ok"], false) << c.content;
      EXPECT_EQ(saved["reason"], "store_unreadable") << c.content;
      EXPECT_NE(saved["error"].get<std::string>().find("invoice_templates.json"), std::string::npos);
      EXPECT_EQ(run("delete_invoice_template", 1)["reason"], "store_unreadable");
      // Compared byte for byte, after both a save and a delete were refused.
      EXPECT_EQ(store_text(), c.content);
    } else {
      EXPECT_EQ(saved, (Json{{"ok", true}, {"id", 1}})) << c.content;
      EXPECT_EQ(stored().size(), 1u);
    }
  }
}

TEST_F(InvoiceTemplates, DeleteRemovesEveryEntryOfTheIdAndRewritesOnlyOnAChange) {
  // All on one line, unlike the layout the service writes, so any rewrite would show in the text.
  const std::string text =
      R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 1, "name": "a otra vez"}, {"id": 3, "name": "c"}])";
  write_store(text);
  EXPECT_EQ(run("delete_invoice_template", 9), refused("not_found"));
  EXPECT_EQ(store_text(), text);
  // The id may be sent as text. Both entries with id 1 go in one call.
  EXPECT_EQ(run("delete_invoice_template", "1"), (Json{{"ok", true}}));
  EXPECT_EQ(listed_ids(), (std::vector<Json>{2, 3}));
  EXPECT_EQ(stored()[0]["name"], "b");
}

TEST_F(InvoiceTemplates, TemplateIdsAreReadAsWholeNumbers) {
  // Text must be a whole number, with blanks around it allowed, while a JSON number is cut to its
  // whole part: 2.7 finds 2, but "2.5" is an error. A valid id that is not stored is not_found.
  struct Case {
    Json template_id;
    Json answer_id;  // null: not found; "error": the failure answer
  } cases[] = {
      {"2", 2}, {" 2 ", 2}, {2.7, 2}, {3, 3}, {9, nullptr}, {"dos", "error"}, {"2.5", "error"}, {nullptr, "error"},
  };
  write_store(Json::array({entry(1, "uno", "2024-01-01T00:00:00"), entry(2, "dos", "2024-01-02T00:00:00"),
                           Json{{"id", 3}, {"name", "vacía"}, {"payload", Json::array()}}})
                  .dump());
  for (const auto& c : cases) {
    const Json out = run("load_invoice_template", c.template_id);
    if (c.answer_id.is_null()) {
      EXPECT_EQ(out, refused("not_found")) << c.template_id;
    } else if (c.answer_id == "error") {
      // A failure carries an error text and no reason, which sets it apart from a refusal.
      EXPECT_EQ(test::keys_of(out), (std::vector<std::string>{"ok", "error"})) << c.template_id;
      EXPECT_EQ(run("delete_invoice_template", c.template_id)["ok"], false) << c.template_id;
    } else {
      EXPECT_EQ(out["ok"], true) << c.template_id;
      EXPECT_EQ(out["id"], c.answer_id) << c.template_id;
    }
  }
  EXPECT_EQ(run("load_invoice_template", 2),
            (Json{{"ok", true}, {"id", 2}, {"name", "dos"}, {"payload", {{"customer", "dos"}}}}));
  // The stored payload is a list, which is no form; it is answered as an empty object.
  EXPECT_EQ(run("load_invoice_template", 3)["payload"], Json::object());
  // An empty store has no id to find, whatever the page sends.
  fs::remove(store_path());
  EXPECT_EQ(run("load_invoice_template", "dos"), refused("not_found"));
  EXPECT_EQ(run("delete_invoice_template", "dos"), refused("not_found"));
}

// A form of objects inside one another, `depth` in all.
Json nested_form(std::size_t depth) {
  // The innermost empty object counts as depth 1 and each turn wraps one more around it, so a
  // depth of 3 takes two turns.
  Json form = Json::object();
  for (std::size_t i = 1; i < depth; ++i) form = Json{{"inner", std::move(form)}};
  return form;
}

Json form_with_names(std::size_t names) {
  Json form = Json::object();
  for (std::size_t i = 0; i < names; ++i) form["k" + std::to_string(i)] = 1;
  return form;
}

// A store of one entry padded to exactly `bytes` of text.
std::string store_of_length(std::size_t bytes) {
  // Measures the text with empty notes and fills up the rest, as each x adds one byte. The
  // requested length must be at least that of the bare text, since the subtraction is unsigned.
  Json store = Json::array({entry(1, "grande", "2024-01-01T00:00:00")});
  store[0]["payload"]["notes"] = "";
  const std::size_t bare = store.dump().size();
  store[0]["payload"]["notes"] = std::string(bytes - bare, 'x');
  return store.dump();
}

TEST_F(InvoiceTemplates, EachCapRefusesTheSaveAndLeavesTheStoreAsItIs) {
  constexpr auto caps = kTemplateJsonLimits;
  constexpr std::size_t store_cap = kTemplateStoreMaxBytes;
  // The name counts towards the size cap, so its 9 bytes are taken off the room for the notes
  // below.
  const std::string name = "plantilla";
  // {"notes": "..."} on one line takes 13 bytes besides the text.
  const std::size_t notes_at_cap = caps.bytes - name.size() - 13;
  // Most caps are tried one past the limit and right at it, so a limit that is off by one fails.
  // The store cases start 200000 bytes below the cap: a form of 300000 bytes would pass it, one of
  // 100000 fits.
  struct Case {
    const char* what;
    Json form;
    std::string store;   // the store before the save; empty: one small template saved first
    const char* reason;  // nullptr: saved
  } cases[] = {
      {"size over", {{"notes", std::string(notes_at_cap + 1, 'x')}}, "", "template_too_large"},
      {"size at the cap", {{"notes", std::string(notes_at_cap, 'x')}}, "", nullptr},
      {"depth over", nested_form(caps.depth + 1), "", "template_too_large"},
      {"depth at the cap", nested_form(caps.depth), "", nullptr},
      {"names over", form_with_names(caps.object_keys + 1), "", "template_too_large"},
      {"names at the cap", form_with_names(caps.object_keys), "", nullptr},
      // The form and its list count two.
      {"values over", {{"items", std::vector<int>(caps.values - 1, 0)}}, "", "template_too_large"},
      {"values at the cap", {{"items", std::vector<int>(caps.values - 2, 0)}}, "", nullptr},
      {"store would grow over its cap",
       {{"notes", std::string(300000, 'x')}},
       store_of_length(store_cap - 200000),
       "store_full"},
      {"store stays within its cap",
       {{"notes", std::string(100000, 'x')}},
       store_of_length(store_cap - 200000),
       nullptr},
      {"store over its cap is not read", {{"notes", "x"}}, store_of_length(store_cap + 1), "store_unreadable"},
  };
  for (const auto& c : cases) {
    fs::remove(store_path());
    // Only the cases about the store's own size bring a file; the others start from a small store
    // made by the service itself.
    if (c.store.empty()) {
      ASSERT_EQ(save("base", {{"customer", "x"}})["ok"], true) << c.what;
    } else {
      write_store(c.store);
    }
    const std::string before = store_text();
    const Json out = save(name, c.form);
    if (!c.reason) {
      EXPECT_EQ(out["ok"], true) << c.what << ": " << out.value("error", "");
      continue;
    }
    // Unlike a plain refusal, a refusal by a cap comes with an error text beside its reason.
    EXPECT_EQ(test::keys_of(out), (std::vector<std::string>{"ok", "reason", "error"})) << c.what;
    EXPECT_EQ(out["ok"], false) << c.what;
    EXPECT_EQ(out["reason"], c.reason) << c.what;
    EXPECT_EQ(store_text(), before) << c.what;
  }
  // A store over its cap reads as an empty one, as an unreadable one does.
  EXPECT_EQ(call("list_invoice_templates"), (Json{{"ok", true}, {"items", Json::array()}}));
  // Relies on the file the last case left behind, which is over the cap; a case added after it
  // would change what is read here.
  EXPECT_EQ(run("load_invoice_template", 1), refused("not_found"));
}

TEST_F(InvoiceTemplates, AFolderThatCannotBeMadeIsEachMethodsFailure) {
  fs::remove_all(data_dir());
  // A plain file takes the folder's name, so the folder can neither be made nor opened.
  test::write_file(data_dir(), "not a folder");
  const std::pair<const char*, Json> cases[] = {
      {"list_invoice_templates", Json::array()},
      {"save_invoice_template", Json::array({"A", Json::object()})},
      {"load_invoice_template", Json::array({1})},
      {"delete_invoice_template", Json::array({1})},
  };
  for (const auto& [method, args] : cases) {
    const Json out = call_method(method, args).result;
    EXPECT_EQ(out["ok"], false) << method;
    EXPECT_TRUE(out["error"].is_string()) << method;
    if (std::string(method) == "list_invoice_templates") {
      // Even a failed list answers with an empty items list, so a caller can go through it without
      // a check.
      EXPECT_EQ(out["items"], Json::array());
    }
  }
}

TEST_F(InvoiceTemplates, OverlappingChangesLoseNothing) {
  constexpr int kThreads = 6, kEach = 5;
  // A template that another thread deletes meanwhile; no new template can take its id.
  write_store(Json::array({entry(1000, "temporal", "2024-01-01T00:00:00")}).dump());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each name is used once over all threads, so a save never updates another's entry and
        // every one of them has to add its own.
        const Json out = save("plantilla " + std::to_string(t) + "-" + std::to_string(i), {{"n", i}});
        EXPECT_EQ(out["ok"], true) << out;
      }
    });
  }
  std::thread deleter([this] {
    // Only the first deletion finds the entry; the later ones answer not_found, which is why the
    // result is not looked at. While the entry is there new ids start at 1001, and once it is gone
    // 30 saves cannot count up to 1000 from 1.
    for (int i = 0; i < kEach; ++i) run("delete_invoice_template", 1000);
  });
  for (auto& th : threads) th.join();
  deleter.join();
  std::set<std::int64_t> ids;
  std::set<std::string> names;
  for (const auto& e : stored()) {
    ids.insert(e["id"].get<std::int64_t>());
    names.insert(e["name"].get<std::string>());
  }
  // A change overwritten by another thread would leave fewer than 6 * 5 = 30 names, and two saves
  // that read the same largest id would leave fewer than 30 ids.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_FALSE(names.count("temporal"));
  // The lock beside the store is free again once the changes are done.
  EXPECT_TRUE(FileLock(store_path().string() + ".lock", false).owns_lock());
}

}  // namespace nubelia::api
