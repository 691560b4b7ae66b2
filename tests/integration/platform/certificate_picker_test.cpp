// The certificate picker through the real web view, offscreen: the page's call opens the
// native open dialog on the bridge's window, offering PKCS#12 files, and answers the choice.
#include <gtest/gtest.h>

#include "integration/platform/bridge_window.h"
#include "integration/platform/dialog_user.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia::test {
namespace {

class CertificatePicker : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    page_.open("call_sequence_page.html");
    page_.use_native_dialogs();
  }
  void TearDown() override {
    page_.close();
    set_log_to_stderr(true);
  }
  ScopedAppDataDir data_;
  BridgeWindow page_;
};

TEST_F(CertificatePicker, OffersPkcs12FilesAndAnswersTheUsersChoice) {
  TempDir dir;
  const std::string chosen = (dir / "firma.p12").string();
  write_file(chosen, "x");
  for (bool accept : {true, false}) {
    DialogUser user(accept ? chosen : std::string());
    const Json answers = page_.run_calls(Json::array({Json::array({"pick_certificate_file", {"Certificado"}})}));
    ASSERT_TRUE(answers.is_array()) << "the page's call never resolved";
    const Json expected = accept ? Json{{"ok", true}, {"path", chosen}} : Json{{"ok", false}, {"cancelled", true}};
    EXPECT_EQ(answers[0], expected);
    EXPECT_EQ(user.filters, (QStringList{"PKCS12 files (*.p12 *.pfx)"}));
    EXPECT_FALSE(user.save_mode);
  }
}

}  // namespace
}  // namespace nubelia::test
