// The contract page methods through the dispatcher, JSON in and out, on a real store in a
// temporary data folder, signing with a throw-away certificate: the records the page
// receives, the workflow's answers, identifiers, verification, the PDF picker and the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api_test_support.h"
#include "api/bridge_fixture.h"
#include "api/methods/contract_methods.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/signing/signature_service.h"
#include "services/storage/storage_service.h"
#include "support/sample_pdfs.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Drives the contract page's calls by name and compares the JSON they answer. The fixture
// configures a user certificate and makes a second one for the counterparty, so contracts can be
// followed both from a local draft and from a received signed PDF. A contract is created after a
// scripted dialog has chosen its file, and later calls on the same id read back what earlier ones
// stored. The last test registers the methods with null services instead. The key list here is
// compared as a vector, so a reordered key fails just as a missing one does.
const std::vector<std::string> kRecordKeys = {
    "id",         "title",           "counterparty_name", "counterparty_email",
    "pdf_path",   "signed_pdf_path", "final_pdf_path",    "status",
    "created_at", "signed_at",       "sent_at",           "completed_at",
    "notes",      "status_display",  "can_sign",          "can_counter_sign",
    "can_send",   "can_complete",    "can_send_back",     "is_incoming"};

class ContractApi : public BridgePageTest {
 protected:
  // The base SetUp has to run first because the lines after it use api_. A failed ASSERT here is
  // fatal, so GoogleTest skips the test body instead of running it without certificates.
  void SetUp() override {
    BridgePageTest::SetUp();
    ASSERT_NE(api_->contracts(), nullptr);
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make PKCS#12 files";
    pki_ = std::make_unique<TestPki>(work_.path() / "pki");
    CertSpec user;
    user.subject = {{"CN", "USUARIA FIRMANTE"}};
    user.key_type = "rsa";
    const fs::path p12 = pki_->make_p12(pki_->issue("user", user), "user.p12", "clave-user");
    api_->secure_config()->set_certificate_path(p12.string());
    api_->secure_config()->set_certificate_password("clave-user");
    // The second certificate is never put in the configuration. Only signed_by_counterparty uses
    // it, which keeps the two signers of a received contract distinct.
    CertSpec other;
    other.subject = {{"CN", "CONTRAPARTE FIRMANTE"}};
    other.serial_hex = "02";
    other_p12_ = pki_->make_p12(pki_->issue("other", other), "other.p12", "clave-other");
  }
  // A real PDF outside the contracts folder.
  std::string pdf(const std::string& name) {
    const fs::path path = work_.path() / name;
    make_pdf(path, 1);
    return path.string();
  }
  // A PDF the counterparty signed, as one that arrives by mail.
  std::string signed_by_counterparty(const std::string& name) {
    // The unsigned source gets its own name, "plain-firmado.pdf" for "firmado.pdf", so signing
    // reads one file and writes another.
    const std::string plain = pdf("plain-" + name);
    const std::string out = (work_.path() / name).string();
    const std::string p12 = other_p12_.string();
    // The callback supplies the certificate path and password, so this service signs with the
    // counterparty's file while api_ keeps the user's. The path is captured by value and stays
    // valid for as long as the callback lives.
    SignatureService counterparty(nullptr, [p12] { return std::make_pair(p12, std::string("clave-other")); });
    const auto ok_signed = counterparty.sign_pdf(plain, out);
    const bool ok = ok_signed.ok();
    // Only the side that matches the outcome is read: the value on success, the message on
    // failure.
    const std::string message = ok ? ok_signed.value() : ok_signed.message();
    // EXPECT is used because ASSERT macros need a function returning void. After a failed signing
    // the path is still returned, and the test goes on to its own checks.
    EXPECT_TRUE(ok) << message;
    return out;
  }
  // The user chooses the file in the open dialog, then the page creates the contract.
  Json create(const std::string& method, const std::string& title, const std::string& file) {
    // One object serves as both window host and file dialogs. It is installed again on each call,
    // and its answer is replaced, so a test can create several contracts from different files.
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    dialogs_->answer = Json::array({file});
    EXPECT_EQ(call("pick_pdf_file")["ok"], true);
    // The answer goes back unchecked, so callers look at "ok" themselves before they rely on the
    // record.
    return call(method, Json::array({title, "Contraparte S.L.", "contraparte@example.org", file}));
  }

  // Members are destroyed in reverse order, so work_ outlives pki_, whose files lie below it.
  TempDir work_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<TestPki> pki_;
  fs::path other_p12_;
};

TEST_F(ContractApi, OutgoingContractsMoveThroughTheirSteps) {
  const Json created = create("create_contract", "Mantenimiento 2026", pdf("contrato.pdf"));
  ASSERT_EQ(created["ok"], true) << created;
  const Json draft = created["contract"];
  EXPECT_EQ(keys_of(draft), kRecordKeys);
  EXPECT_EQ(draft["status"], "draft");
  EXPECT_EQ(draft["status_display"], "Borrador");
  EXPECT_EQ(draft["can_sign"], true);
  // The id stays a JSON value so that it can be passed on as the number the page received. The
  // signing call below sends the same id as text, and both forms must reach the same contract.
  const Json id = draft["id"];

  // A draft without signatures is a completed check with a negative verdict: "ok" is true while
  // "intact" is false. A missing PDF, in the next test, gives "ok" false instead.
  const Json unsigned_check = call("verify_contract_integrity", Json::array({id}));
  EXPECT_EQ(unsigned_check,
            (Json{{"ok", true}, {"intact", false}, {"signatures", Json::array()}, {"error", "No signatures found"}}));

  const Json signed_answer = call("sign_contract", Json::array({std::to_string(id.get<std::int64_t>())}));
  ASSERT_EQ(signed_answer["ok"], true) << signed_answer;
  EXPECT_EQ(keys_of(signed_answer), (std::vector<std::string>{"ok", "message", "contract"}));
  EXPECT_EQ(signed_answer["contract"]["status_display"], "Firmado");
  EXPECT_EQ(signed_answer["contract"]["can_send"], true);
  // Reading the contract again must give the same record, so the signing answer shows the stored
  // state and not just a passing one.
  EXPECT_EQ(call("get_contract", Json::array({id}))["contract"], signed_answer["contract"]);

  // The service's refusals come back as its message, without a record.
  const Json again = call("sign_contract", Json::array({id}));
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"ok", "message"})) << again;
  // The record says can_send, yet the call itself is still refused. Only the keys are compared,
  // which leaves the wording of the message free.
  const Json no_mailer = call("send_contract", Json::array({id}));
  EXPECT_EQ(keys_of(no_mailer), (std::vector<std::string>{"ok", "message"})) << no_mailer;
  // Once signed, a contract can't be deleted; the untouched draft further down can.
  EXPECT_EQ(call("delete_contract", Json::array({id}))["ok"], false);

  const Json verified = call("verify_contract_integrity", Json::array({id}));
  EXPECT_EQ(verified["ok"], true);
  EXPECT_EQ(verified["intact"], true) << verified;
  // Still one signature, so the refused second signing added nothing to the file.
  EXPECT_EQ(verified["signatures"].size(), 1u);

  const Json other = create("create_contract", "Borrador", pdf("otro.pdf"));
  const Json deleted = call("delete_contract", Json::array({other["contract"]["id"]}));
  EXPECT_EQ(deleted["ok"], true);
  // An explicit null is expected. On a const JSON value operator[] requires the key to exist, so
  // the answer must carry "contract" even when no record is left.
  EXPECT_EQ(deleted["contract"], nullptr);
  // Two contracts were created and one was deleted; the signed one remains after its refused
  // deletion.
  EXPECT_EQ(call("list_contracts")["rows"].size(), 1u);
}

TEST_F(ContractApi, ReceivedContractsAreCounterSignedAndVerifiedOnTheirFinalCopy) {
  const Json imported = create("import_received_contract", "Arrendamiento", signed_by_counterparty("firmado.pdf"));
  ASSERT_EQ(imported["ok"], true) << imported;
  const Json received = imported["contract"];
  EXPECT_EQ(received["status_display"], "Recibido");
  EXPECT_EQ(received["can_counter_sign"], true);
  EXPECT_EQ(received["is_incoming"], true);

  const Json counter = call("counter_sign_contract", Json::array({received["id"]}));
  ASSERT_EQ(counter["ok"], true) << counter;
  const Json complete = counter["contract"];
  EXPECT_EQ(complete["status_display"], "Completado");
  EXPECT_EQ(complete["can_send_back"], true);
  const Json verified = call("verify_contract_integrity", Json::array({received["id"]}));
  EXPECT_EQ(verified["intact"], true) << verified;
  // One signature came with the imported PDF and the other from counter-signing, so the
  // counterparty's must survive the second signing.
  EXPECT_EQ(verified["signatures"].size(), 2u);

  // The final copy is what is verified: with it gone, the earlier copy does not stand in.
  ASSERT_TRUE(complete["final_pdf_path"].is_string());
  fs::remove(complete["final_pdf_path"].get<std::string>());
  EXPECT_EQ(call("verify_contract_integrity", Json::array({received["id"]})),
            (Json{{"ok", false}, {"reason", "pdf_missing"}, {"intact", false}, {"signatures", Json::array()}}));
}

TEST_F(ContractApi, IdentifiersThatAreNoWholeNumberAreRefused) {
  const Json invalid = {{"ok", false}, {"reason", "invalid_id"}};
  const Json no_verdict = {{"intact", false}, {"signatures", Json::array()}};
  // Verification answers carry "intact" and "signatures" even when refused, so the plain refusal
  // is merged with an empty verdict. The other methods answer the refusal alone.
  Json invalid_verdict = invalid;
  invalid_verdict.update(no_verdict);
  Json missing_verdict = {{"ok", false}, {"reason", "not_found"}};
  missing_verdict.update(no_verdict);
  // Text is accepted as an id only when it is a whole number: "1.5" is refused rather than cut to
  // 1, and null or an object gets the same answer. 999 and "999" are both well formed, but the new
  // store holds no such contract, so they give not_found.
  const struct {
    const char* method;
    Json args;
    Json answer;
  } rows[] = {
      {"get_contract", Json::array({"abc"}), invalid},
      {"sign_contract", Json::array({"abc"}), invalid},
      {"counter_sign_contract", Json::array({"1.5"}), invalid},
      {"delete_contract", Json::array({nullptr}), invalid},
      {"send_contract", Json::array({"x", "Asunto", "Cuerpo"}), invalid},
      {"send_back_contract", Json::array({Json::object()}), invalid},
      {"complete_contract", Json::array({"abc", "/tmp/final.pdf"}), invalid},
      {"verify_contract_integrity", Json::array({"abc"}), invalid_verdict},
      {"get_contract", Json::array({999}), {{"ok", false}, {"reason", "not_found"}}},
      {"verify_contract_integrity", Json::array({"999"}), missing_verdict},
  };
  for (const auto& row : rows) EXPECT_EQ(call(row.method, row.args), row.answer) << row.method << row.args;
}

TEST_F(ContractApi, ThePickerAsksForOnePdf) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  api_->set_window_host(dialogs);
  api_->set_file_dialogs(dialogs);
  // A dialog may answer a string, a list or null. From a list the first path is taken, so b.pdf
  // and c.pdf give b.pdf, while an empty list or null counts as cancelled. Without a window the
  // answer is an error even though a path is scripted.
  const struct {
    Json dialog_answer;
    std::vector<std::uint64_t> windows;
    Json answer;
  } rows[] = {
      {"/x/a.pdf", {7, 9}, {{"ok", true}, {"path", "/x/a.pdf"}}},
      {Json::array({"/x/b.pdf", "/x/c.pdf"}), {7}, {{"ok", true}, {"path", "/x/b.pdf"}}},
      {Json::array(), {7}, {{"ok", false}, {"cancelled", true}}},
      {nullptr, {7}, {{"ok", false}, {"cancelled", true}}},
      {"/x/a.pdf", {}, {{"ok", false}, {"error", "no window"}}},
  };
  for (const auto& row : rows) {
    dialogs->answer = row.dialog_answer;
    dialogs->windows = row.windows;
    EXPECT_EQ(call("pick_pdf_file", Json::array({"Elige el contrato"})), row.answer) << row.dialog_answer;
  }
  // The last row has no window, so the recorded 7 comes from an earlier request, made for the
  // first window in its list.
  EXPECT_EQ(dialogs->asked_window, 7u);
  EXPECT_EQ(dialogs->asked_types, (std::vector<std::string>{"PDF files (*.pdf)"}));
  EXPECT_FALSE(dialogs->asked_multiple);
}

TEST_F(ContractApi, CustomersWithANameAreOffered) {
  store().customers().save_customer("12345678Z", "Cliente Uno", "", "uno@example.org");
  store().customers().save_customer("87654321X", "", "", "sin-nombre@example.org");
  store().customers().save_customer("11111111H", "Cliente Dos", "", "");
  const Json rows = call("get_contracts_customers")["rows"];
  ASSERT_EQ(rows.size(), 2u) << rows;
  // The customer without a name is left out, and "Cliente Dos" comes first although it was saved
  // last. Its email is compared with what the store returns, so the test doesn't fix how an empty
  // one is represented.
  EXPECT_EQ(rows[0], (Json{{"name", "Cliente Dos"}, {"email", store().customers().get_customer("11111111H")->email}}));
  EXPECT_EQ(rows[1], (Json{{"name", "Cliente Uno"}, {"email", "uno@example.org"}}));
}

TEST_F(ContractApi, TheFolderIsShownThroughTheOpener) {
  auto opener = std::make_shared<RecordingOpener>();
  OpenerScope scope(api_->bridge_state(), opener);
  const std::string folder = api_->folders().data("contracts");
  EXPECT_EQ(call("open_contracts_folder"), (Json{{"ok", true}, {"path", folder}}));
  // When the opener reports failure, "ok" turns false but the path is still answered, so the page
  // can show where the folder is. The opener is asked on both calls, hence two entries below.
  opener->answer = false;
  EXPECT_EQ(call("open_contracts_folder"), (Json{{"ok", false}, {"path", folder}}));
  EXPECT_EQ(opener->opened, (std::vector<std::string>{folder, folder}));
}

TEST(ContractMethodsWithoutTheService, AnswerUnavailable) {
  api::MethodRegistry registry;
  TempDir dir;
  api::BridgeState bridge{DataFolders::moved_to(dir.path())};
  // The null pointers stand for services that could not be started; registration must still
  // succeed so that each call has an answer.
  api::register_contract_methods(registry, {nullptr, nullptr, "", bridge});
  const Json unavailable = {{"ok", false}, {"reason", "service_unavailable"}};
  Json no_verdict = unavailable;
  no_verdict.update(Json{{"intact", false}, {"signatures", Json::array()}});
  // The missing service is reported before arguments are looked at: get_contract with "abc" gives
  // service_unavailable here, not invalid_id. The list keeps an empty "rows" and verification its
  // empty verdict.
  const struct {
    const char* method;
    Json args;
    Json answer;
  } rows[] = {
      {"list_contracts", Json::array(), {{"ok", false}, {"reason", "service_unavailable"}, {"rows", Json::array()}}},
      {"get_contract", Json::array({"abc"}), unavailable},
      {"create_contract", Json::array({"t", "n", "e", "p"}), unavailable},
      {"import_received_contract", Json::array({"t", "n", "e", "p"}), unavailable},
      {"sign_contract", Json::array({1}), unavailable},
      {"counter_sign_contract", Json::array({1}), unavailable},
      {"delete_contract", Json::array({1}), unavailable},
      {"send_contract", Json::array({1}), unavailable},
      {"send_back_contract", Json::array({1}), unavailable},
      {"complete_contract", Json::array({1, "p"}), unavailable},
      {"verify_contract_integrity", Json::array({1}), no_verdict},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(api::dispatch(registry, row.method, row.args).result, row.answer) << row.method;
  }
}

}  // namespace
}  // namespace nubelia::test
