// The forms the pages get of stored invoice rows, read back through the real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/serializers.h"
#include "services/storage/storage_fixture.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

// Keys come in the record's own iteration order, so comparing the result with a fixed list checks
// the order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

class StoredInvoiceForms : public StorageTest {
 protected:
  // Inserts one row from defaults overlaid with the caller's columns and returns the id the tests
  // look it up by. The serial gives rows without a hash of their own distinct ones: form1, form2
  // and so on.
  std::int64_t invoice(const Json& extra, const std::string& data = R"({"invoice_number": "1", "subtotal": 10.0})") {
    Json cols = {{"hash_value", "form" + std::to_string(++serial_)}, {"invoice_type", "F1"}, {"invoice_data", data}};
    // Runs after the defaults are set, so a column named in both takes the caller's value, a null
    // included.
    for (auto it = extra.begin(); it != extra.end(); ++it) cols[it.key()] = it.value();
    return insert_row(cols);
  }

 private:
  int serial_ = 0;
};

TEST_F(StoredInvoiceForms, DetailFormIsTheDocumentWithTheRowAndThePreviousRecord) {
  const auto first = invoice(
      {{"hash_value", "P"}, {"previous_hash", nullptr}, {"full_invoice_number", "F-1"}, {"issue_date", "2026-03-07"}});
  // The previous_hash P equals the first row's hash_value; through that link the second form gets
  // F-1 and its date.
  const auto second = invoice({{"hash_value", "Q"},
                               {"previous_hash", "P"},
                               {"aeat_status", "Correcto"},
                               {"aeat_csv", "CSV1"},
                               {"pdf_path", "/x.pdf"}});
  const Json a = stored_invoice_form(*store.invoices().get_invoice_with_status(first));
  EXPECT_EQ(a["db_id"], first);
  EXPECT_EQ(a["previous_hash"], "");
  EXPECT_EQ(a["previous_invoice_number"], "");
  EXPECT_EQ(a["pdf_path"], "");
  // Unset submission columns stay null, while a null previous_hash or an unset pdf_path becomes an
  // empty string.
  EXPECT_TRUE(a["aeat_csv"].is_null());
  EXPECT_TRUE(a["aeat_submitted_at"].is_null());

  const Json b = stored_invoice_form(*store.invoices().get_invoice_by_id(second));
  // The document's own fields lead, then the row's follow in this fixed order.
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"invoice_number", "subtotal", "db_id", "hash_value", "previous_hash",
                                                  "aeat_status", "aeat_csv", "aeat_response", "aeat_submitted_at",
                                                  "pdf_path", "previous_invoice_number", "previous_invoice_date"}));
  EXPECT_EQ(b["hash_value"], "Q");
  EXPECT_EQ(b["previous_invoice_number"], "F-1");
  // Stored as 2026-03-07, the date reaches the page day first.
  EXPECT_EQ(b["previous_invoice_date"], "07-03-2026");
  EXPECT_EQ(b["aeat_status"], "Correcto");
  EXPECT_EQ(b["aeat_csv"], "CSV1");
  EXPECT_EQ(b["pdf_path"], "/x.pdf");
}

// A name the stored document already holds keeps its place and takes the row's value; a
// null document is an empty record; one that is no record fails the look-up.
TEST_F(StoredInvoiceForms, RowFieldsReplaceTheDocumentsOwnInPlace) {
  const auto id = invoice({{"hash_value", "H"}, {"aeat_status", nullptr}},
                          R"({"aeat_status": 5, "n": 1, "db_id": "stored", "pdf_path": "doc.pdf"})");
  // The null column wins over the document's 5 and the row id over "stored", both in place. The
  // list form sets no pdf_path, so doc.pdf survives here, unlike in the detail form below.
  EXPECT_EQ(api::listed_invoice_dict(store.invoices().get_all_invoices().at(0)).dump(),
            R"({"aeat_status":null,"n":1,"db_id":)" + std::to_string(id) + R"(,"pdf_path":"doc.pdf","id":)" +
                std::to_string(id) + R"(,"hash_value":"H","previous_hash":""})");
  const Json detail = stored_invoice_form(*store.invoices().get_invoice_by_id(id));
  EXPECT_EQ(keys_of(detail).front(), "aeat_status");
  EXPECT_EQ(detail["pdf_path"], "");  // the column's, not the document's

  // This is the JSON text null, not an SQL NULL in the column.
  const auto null_data = invoice({}, "null");
  EXPECT_EQ(store.invoices().get_invoice_by_id(null_data)->row.written_document(), Json::object());
  const auto list_data = invoice({}, "[1, 2]");
  // The look-up itself throws, before any form is built.
  EXPECT_THROW(store.invoices().get_invoice_by_id(list_data), nlohmann::json::type_error);
}

TEST_F(StoredInvoiceForms, ListFormCarriesTheIdTwice) {
  const auto local = invoice({{"environment", "local_compliance"}, {"previous_hash", nullptr}});
  const auto rows = store.invoices().get_all_invoices(100, 0, "local_compliance");
  // Stops the test here if no row matched, since rows[0] below needs one.
  ASSERT_EQ(rows.size(), 1u);
  const Json listed = api::listed_invoice_dict(rows[0]);
  EXPECT_EQ(listed["id"], listed["db_id"]);
  EXPECT_EQ(listed["id"], local);
  // With no aeat_status in the document, the row's is appended last.
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"invoice_number", "subtotal", "db_id", "id", "hash_value",
                                                       "previous_hash", "aeat_status"}));
}

}  // namespace
}  // namespace nubelia::test
