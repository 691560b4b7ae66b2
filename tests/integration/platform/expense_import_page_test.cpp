// Entering a received invoice from its XML file through the real web view, offscreen: the
// page's call opens the native open dialog on the bridge's window offering XML files, the
// chosen file is read into a preview that stores nothing, and the confirmed preview is
// saved as a new expense.
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/platform/bridge_window.h"
#include "integration/platform/dialog_user.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

class ExpenseImportPage : public NativeDialogPageTest {
 protected:
  // The answers of `calls`, failing the test when the page never finished them.
  Json answers_of(const Json& calls) {
    const Json answers = page_.run_calls(calls);
    EXPECT_TRUE(answers.is_array()) << "the page's calls never resolved: " << calls;
    return answers.is_array() ? answers : Json::array({nullptr, nullptr, nullptr});
  }
  TempDir files_;
};

TEST_F(ExpenseImportPage, TheFileChosenInTheOpenDialogBecomesAPreviewThenAnExpense) {
  const fs::path chosen = files_ / "recibida.xml";
  fs::copy_file(fixture("received_invoices/facturae_received.xml"), chosen);
  const fs::path other = files_ / "otra.xml";
  fs::copy_file(chosen, other);

  std::string picked;
  {
    DialogUser user(chosen.string());
    const Json answers = answers_of(Json::array({Json::array({"pick_xml_file", {"Factura recibida"}})}));
    EXPECT_EQ(answers[0], (Json{{"ok", true}, {"path", chosen.string()}}));
    EXPECT_EQ(user.filters, (QStringList{"XML files (*.xml)", "All files (*.*)"}));
    EXPECT_FALSE(user.save_mode);
    picked = answers[0].value("path", "");
  }
  const Json previewed = answers_of(Json::array({Json::array({"import_spending_xml", Json::array({picked})}),
                                                 Json::array({"import_spending_xml", Json::array({other.string()})}),
                                                 Json::array({"get_spendings", Json::array()})}));
  EXPECT_EQ(previewed[0]["ok"], true) << previewed[0];
  EXPECT_EQ(previewed[0]["format"], "facturae");
  EXPECT_EQ(previewed[0]["spending_preview"]["supplier_nif"], "B76543214");
  // Only the file the user chose is read.
  EXPECT_EQ(previewed[1],
            (Json{{"ok", false}, {"reason", "file_error: not a file picked in the open dialog: " + other.string()}}));
  EXPECT_EQ(previewed[2], (Json{{"ok", true}, {"rows", Json::array()}}));

  const Json saved =
      answers_of(Json::array({Json::array({"save_spending", Json::array({previewed[0]["spending_preview"]})}),
                              Json::array({"get_spendings", Json::array()})}));
  EXPECT_EQ(saved[0]["ok"], true) << saved[0];
  ASSERT_EQ(saved[1]["rows"].size(), 1u) << saved[1];
  EXPECT_EQ(saved[1]["rows"][0]["supplier_nif"], "B76543214");
  EXPECT_EQ(saved[1]["rows"][0]["source_path"], chosen.string());
}

TEST_F(ExpenseImportPage, ACancelledDialogAnswersCancelled) {
  DialogUser user("");
  const Json answers = answers_of(Json::array({Json::array({"pick_xml_file", Json::array()})}));
  EXPECT_EQ(answers[0], (Json{{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(user.filters, (QStringList{"XML files (*.xml)", "All files (*.*)"}));
}

}  // namespace
}  // namespace nubelia::test
