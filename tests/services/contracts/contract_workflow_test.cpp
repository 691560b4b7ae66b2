// The contract workflow over a real SQLite file, real PDFs and real signatures: both roads
// through the status machine, file names, and what is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "services/contracts/contract_fixture.h"
#include "support/outcome_text.h"
#include "utils/text.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

using ContractWorkflow = ContractFixture;

// Takes contracts from creation or import to completion and checks the answer, the stored row and
// the files on disk after each step. Outgoing contracts are created, signed, sent and completed
// with a returned PDF; incoming ones arrive already signed and are counter-signed. The service
// under test and the direct access to the store share one database, which lets a test set a status
// or a path that the service would not set by itself here. Further tests cover file naming, name
// clashes within a second, unreadable files, deletion and the order of refusals.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Three contracts run side by side: one outgoing, one incoming and a spare draft that exists to be
// deleted. The step table then mixes allowed moves with refused ones and checks the status after
// each.
TEST_F(ContractWorkflow, BothRoadsFollowTheStatusMachine) {
  // The blanks around title, name and address are there to show that stored values are trimmed,
  // while the punctuation inside the title is kept.
  auto [draft, m1] = new_contract(service_->create_contract("  Alquiler local: C/ Mayor 3 (bajo) ", " Ana ",
                                                            " ana@example.org ", pdf("upload.pdf").string(), "nota"));
  ASSERT_TRUE(draft) << m1;
  EXPECT_EQ(m1, "Contract created successfully");
  EXPECT_EQ(draft->title, "Alquiler local: C/ Mayor 3 (bajo)");
  EXPECT_EQ(draft->counterparty_email, "ana@example.org");
  EXPECT_EQ(draft->notes, "nota");
  auto [incoming, m2] = new_contract(
      service_->import_received_contract("Servicios 2026", "Luis", "", signed_by_counterparty("in.pdf").string()));
  ASSERT_TRUE(incoming) << m2;
  EXPECT_EQ(m2, "Contract imported with 1 existing signature(s)");
  auto [spare, m3] =
      new_contract(service_->create_contract("Borrador", "Eva", "eva@example.org", pdf("spare.pdf").string()));
  ASSERT_TRUE(spare) << m3;
  // Plain copies of the ids, because the lambdas in the step table capture them by reference and
  // run later.
  const long long out = *draft->id, in = *incoming->id, other = *spare->id;
  // Made before the steps start: this is the counterparty's copy that completes the outgoing
  // contract.
  const fs::path returned = signed_by_counterparty("returned.pdf");

  // One move and what must hold after it. The id names the contract whose row is checked, which
  // for the unknown id is the untouched outgoing draft.
  struct Step {
    const char* what;
    std::function<ContractResult()> run;
    bool ok;
    std::string message;  // a prefix of the answer
    long long id;
    const char* status;  // afterwards
  };
  // The steps build on each other and must stay in this order: each refusal relies on the status
  // left by the last successful step. Completing is refused while the outgoing contract is a
  // draft, for example, and accepted once it has been signed and marked as sent.
  const std::vector<Step> steps = {
      {"sign an unknown id", [&] { return service_->sign_contract(999); }, false, "Contract not found", out, "draft"},
      {"complete a draft", [&] { return service_->mark_completed(out, returned.string()); }, false,
       "Contract cannot be completed in current status: Borrador", out, "draft"},
      {"send without a mail service", [&] { return service_->send_contract(out); }, false,
       "Email service not configured", out, "draft"},
      {"sign the draft", [&] { return service_->sign_contract(out); }, true, "Contract signed successfully", out,
       "user_signed"},
      {"sign again", [&] { return service_->sign_contract(out); }, false,
       "Contract cannot be signed in current status: Firmado", out, "user_signed"},
      {"delete a signed contract", [&] { return service_->delete_contract(out); }, false,
       "Only draft contracts can be deleted", out, "user_signed"},
      {"counter-sign an outgoing contract", [&] { return service_->counter_sign_contract(out); }, false,
       "Contract cannot be counter-signed in current status: Firmado", out, "user_signed"},
      {"mailed (the mail itself is tested against a real SMTP server)",
       [&] {
         // Moves the status in the store in place of a real mail, since this fixture's service has
         // no mail service. The lambda turns the outcome into the result type the other steps
         // return.
         if (storage_->contracts().update_contract_status(out, "sent")) return ContractResult(std::string());
         return ContractResult(ContractRefusal::failed, "");
       },
       true, "", out, "sent"},
      {"complete with a missing file", [&] { return service_->mark_completed(out, (work_ / "none.pdf").string()); },
       false, "Final PDF not found: " + (work_ / "none.pdf").string(), out, "sent"},
      {"complete with the returned PDF", [&] { return service_->mark_completed(out, returned.string()); }, true,
       "Contract marked as completed", out, "fully_signed"},
      {"sign a received contract", [&] { return service_->sign_contract(in); }, false,
       "Contract cannot be signed in current status: Recibido", in, "received"},
      {"delete a received contract", [&] { return service_->delete_contract(in); }, false,
       "Only draft contracts can be deleted", in, "received"},
      {"counter-sign the received contract", [&] { return service_->counter_sign_contract(in); }, true,
       "Contract counter-signed successfully", in, "fully_signed"},
      {"counter-sign again", [&] { return service_->counter_sign_contract(in); }, false,
       "Contract cannot be counter-signed in current status: Completado", in, "fully_signed"},
      {"delete the draft", [&] { return service_->delete_contract(other); }, true, "Contract deleted", other, ""},
      {"delete it again", [&] { return service_->delete_contract(other); }, false, "Contract not found", other, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Splits the result into success and text, so one pair of checks serves both accepted and
    // refused steps.
    auto [ok, message] = said(step.run());
    EXPECT_EQ(ok, step.ok) << message;
    EXPECT_TRUE(starts_with(message, step.message)) << message;
    // Reads the row afresh from the store after each step. A deleted contract has no row and
    // counts as an empty status, which is what the two delete steps at the end expect.
    auto row = storage_->contracts().get_contract(step.id);
    EXPECT_EQ(row ? contract_status_value(row->status) : "", step.status);
  }

  // Outgoing files: the upload, its signed version and the returned copy, named after it.
  const Contract done = *service_->get_contract(out);
  // The name is a date and time stamp, the title without its colon, slash and brackets, and a
  // suffix for the role of the file.
  const std::string original = fs::path(*done.pdf_path).filename().string();
  EXPECT_TRUE(std::regex_match(original, std::regex(R"(\d{8}_\d{6}_Alquiler local C Mayor 3 bajo_original\.pdf)")))
      << original;
  // The signed file keeps the stamp of the upload, so the two differ in the suffix alone.
  EXPECT_EQ(fs::path(*done.signed_pdf_path).filename().string(),
            std::regex_replace(original, std::regex("_original"), "_signed"));
  // The returned copy carries two stamps: the one from the upload and a second one after the word
  // final.
  EXPECT_TRUE(std::regex_match(fs::path(*done.final_pdf_path).filename().string(),
                               std::regex(R"(\d{8}_\d{6}_Alquiler local C Mayor 3 bajo_final_\d{8}_\d{6}\.pdf)")));
  // The outgoing road has passed through signing, sending and completion, and each has left its
  // date.
  EXPECT_TRUE(done.signed_at && done.sent_at && done.completed_at);
  // The report has one entry per file. The signed file carries the user's signature, and the final
  // one the counterparty's, because the returned PDF was made from a separate document.
  auto outgoing = service_->verify_contract_signatures(out);
  EXPECT_EQ(outgoing["signed"]["signature_count"], 1) << outgoing.dump(2);
  EXPECT_EQ(outgoing["signed"]["signatures"][0]["signer_name"], "USUARIA FIRMANTE");
  EXPECT_EQ(outgoing["signed"]["signatures"][0]["reason"], "Firma de contrato");
  EXPECT_EQ(outgoing["final"]["signature_count"], 1);

  // Incoming: the received copy stays; the counter-signed file carries both signatures.
  const Contract both = *service_->get_contract(in);
  // An imported contract is signed on arrival, so the same file serves as both its original and
  // its signed version.
  EXPECT_EQ(both.signed_pdf_path, both.pdf_path);
  EXPECT_EQ(both.counterparty_email, "");
  // This road skips the user's first signature and the sending, so neither date may be set.
  EXPECT_FALSE(both.signed_at || both.sent_at);
  EXPECT_TRUE(std::regex_match(fs::path(*both.final_pdf_path).filename().string(),
                               std::regex(R"(\d{8}_\d{6}_Servicios 2026_countersigned_\d{8}_\d{6}\.pdf)")));
  auto received = service_->verify_contract_signatures(in);
  EXPECT_EQ(received["final"]["valid"], true) << received.dump(2);
  // An assertion and not an expectation: the next line reads the second signature, which must
  // exist. The counter-signature comes after the counterparty's, hence index 1.
  ASSERT_EQ(received["final"]["signature_count"], 2);
  EXPECT_EQ(received["final"]["signatures"][1]["reason"], "Contrafirma de contrato");

  // Three contracts were made and the spare draft was deleted, which leaves the two completed
  // ones.
  EXPECT_EQ(service_->get_all_contracts().size(), 2u);
  EXPECT_EQ(service_->get_contracts_by_status(ContractStatus::FULLY_SIGNED).size(), 2u);
  // Deleting the draft took its PDF from the disk as well as its row.
  EXPECT_FALSE(fs::exists(*spare->pdf_path));
}

// Letters outside ASCII survive, punctuation is dropped and blanks at the ends go. A title of 60
// letters is cut to 50, and one made of punctuation leaves nothing between the underscores.
TEST_F(ContractWorkflow, FileNamesKeepTheSafePartOfTheTitle) {
  const struct {
    std::string title, safe;
  } rows[] = {
      {"Alquiler local: C/ Mayor 3 (bajo)", "Alquiler local C Mayor 3 bajo"},
      {"  Año 2025: ñandú ", "Año 2025 ñandú"},
      {"!!!", ""},
      {std::string(60, 'a'), std::string(50, 'a')},
      {"Contrato_original de obra", "Contrato_original de obra"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    auto [c, message] =
        new_contract(service_->create_contract(row.title, "Ana", "ana@example.org", pdf("t.pdf").string()));
    ASSERT_TRUE(c) << message;
    // The cut applies to the file name; the stored title keeps its full length and its
    // punctuation.
    EXPECT_EQ(c->title, strip_unicode(row.title));
    const std::string name = fs::path(*c->pdf_path).filename().string();
    // Skips the stamp, whose 15 characters are eight date digits, an underscore and six time
    // digits. For the title of exclamation marks the remainder is __original.pdf.
    EXPECT_EQ(name.substr(15), "_" + row.safe + "_original.pdf");
    EXPECT_EQ(fs::path(*c->pdf_path).parent_path(), service_->contracts_dir());
  }
  // Every "_original" of the name becomes "_signed".
  auto last = service_->get_all_contracts();
  // Searches by title instead of relying on the order in which the list comes back.
  auto it =
      std::find_if(last.begin(), last.end(), [](const Contract& c) { return c.title == "Contrato_original de obra"; });
  ASSERT_NE(it, last.end());
  ASSERT_TRUE(service_->sign_contract(*it->id).ok());
  EXPECT_EQ(fs::path(*service_->get_contract(*it->id)->signed_pdf_path).filename().string().substr(15),
            "_Contrato_signed de obra_signed.pdf");
}

// Three uploads share a title and a source path but differ in content, so a copy that overwrote an
// earlier one would show up as wrong bytes.
TEST_F(ContractWorkflow, SameTitleInTheSameSecondKeepsEveryFile) {
  std::vector<Contract> made;
  std::vector<std::string> sources;  // each upload's bytes, as the page handed them over
  for (int i = 0; i < 3; ++i) {
    const fs::path source = pdf("same.pdf", "Version " + std::to_string(i) + ", pagina ");
    // The bytes must be read now, because the next round writes its PDF over the same source path.
    sources.push_back(read_file(source));
    auto [c, message] = new_contract(service_->create_contract("Obra", "Ana", "ana@example.org", source.string()));
    ASSERT_TRUE(c) << message;
    made.push_back(*c);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(read_file(*made[i].pdf_path), sources[i]) << "contract " << i << " lost its file";
    // Compares each path with those before it, which covers every pair once.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(made[i].pdf_path, made[j].pdf_path);
  }
  // The stamp has a second's resolution: same-second names differ by a number.
  const auto name = [](const Contract& c) { return fs::path(*c.pdf_path).filename().string(); };
  // The clock may tick between two uploads. The numbered name is expected only when both stamps
  // match, so the test does not depend on its timing.
  if (name(made[0]).substr(0, 15) == name(made[1]).substr(0, 15)) {
    EXPECT_EQ(name(made[1]).substr(15), "_Obra_2_original.pdf");
  }
  EXPECT_EQ(files_in_contracts_folder(), 3u);  // no temporary file left behind
}

TEST_F(ContractWorkflow, FilesThatAreNotReadablePdfsAreRefusedAndNothingIsCopied) {
  // Puts one contract in the sent status, from which completion is allowed. A draft would be
  // refused for its status, and the refusals below are to concern the file.
  auto [sent, m] = new_contract(service_->create_contract("Obra", "Ana", "ana@example.org", pdf("ok.pdf").string()));
  ASSERT_TRUE(sent) << m;
  ASSERT_TRUE(storage_->contracts().update_contract_status(*sent->id, "sent"));
  write_file(work_ / "notes.pdf", "just some text, not a PDF\n");
  const std::string whole = read_file(signed_by_counterparty("whole.pdf"));
  // Keeps the first nine bytes, so the file still begins like a PDF, then adds 200 zero bytes and
  // 40 bytes from the middle of the original. It therefore gets a different refusal from the plain
  // text file.
  write_file(work_ / "damaged.pdf", whole.substr(0, 9) + std::string(200, '\0') + whole.substr(whole.size() / 2, 40));
  // A folder with a PDF name does exist, so it is answered as not being a PDF and not as missing.
  fs::create_directories(work_ / "folder.pdf");
  const size_t files_before = files_in_contracts_folder();

  const struct {
    const char* file;
    const char* reason;
  } files[] = {{"notes.pdf", "The file is not a PDF: "},
               {"damaged.pdf", "The PDF is damaged and cannot be read: "},
               {"folder.pdf", "The file is not a PDF: "}};
  for (const auto& f : files) {
    const std::string path = (work_ / f.file).string();
    const std::string reason = f.reason + path;
    SCOPED_TRACE(f.file);
    // Creating, importing and completing must all give the same code and text for the same bad
    // file.
    for (const ContractCreated& refused : {service_->create_contract("Obra", "Ana", "ana@example.org", path),
                                           service_->import_received_contract("Obra", "Ana", "", path)}) {
      EXPECT_EQ(refused.code(), ContractRefusal::pdf_refused);
      EXPECT_EQ(refused.message(), reason);
    }
    EXPECT_EQ(service_->mark_completed(*sent->id, path), (ContractResult{ContractRefusal::pdf_refused, reason}));
  }
  // Nine refusals later, the folder holds as many files as before, the list still has one contract
  // and its status is unchanged.
  EXPECT_EQ(files_in_contracts_folder(), files_before);
  EXPECT_EQ(service_->get_all_contracts().size(), 1u);
  EXPECT_EQ(service_->get_contract(*sent->id)->status, ContractStatus::SENT);

  // A readable PDF without any signature cannot come in as received.
  const ContractCreated unsigned_import =
      service_->import_received_contract("Obra", "Ana", "", pdf("plain.pdf").string());
  EXPECT_EQ(unsigned_import.code(), ContractRefusal::no_signatures);
  EXPECT_EQ(unsigned_import.message(), "The received PDF has no digital signatures. Use 'New Contract' instead.");
  EXPECT_EQ(files_in_contracts_folder(), files_before);
}

TEST_F(ContractWorkflow, DeletingRemovesOnlyFilesOfTheContractsFolder) {
  auto [c, m] = new_contract(service_->create_contract("Obra", "Ana", "ana@example.org", pdf("mine.pdf").string()));
  ASSERT_TRUE(c) << m;
  // A row that names a file elsewhere (edited, or written by another version).
  const fs::path outside = pdf("outside.pdf");
  // The status is written as draft again, since drafts are the ones that may be deleted. The row
  // now names one file inside the contracts folder and one outside it.
  ASSERT_TRUE(storage_->contracts().update_contract_status(*c->id, "draft", {.signed_pdf_path = outside.string()}));
  // Deletion still succeeds: the foreign path is left alone and does not block removing the row
  // and the contract's own PDF.
  EXPECT_EQ(service_->delete_contract(*c->id), ContractResult(std::string("Contract deleted")));
  EXPECT_FALSE(fs::exists(*c->pdf_path));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(service_->get_contract(*c->id));
}

// The first row has both a blank title and a missing file, and the file is what gets reported, so
// that check comes first. The other rows use a good PDF and leave out one field each; a blank
// address counts as missing.
TEST_F(ContractWorkflow, RefusalsComeBeforeAnyCopy) {
  const std::string ok_pdf = pdf("ok.pdf").string();
  const struct {
    std::string title, name, email, path, message;
    ContractRefusal code;
  } rows[] = {
      {"  ", "Ana", "a@x.es", (work_ / "missing.pdf").string(),
       "PDF file not found: " + (work_ / "missing.pdf").string(), ContractRefusal::pdf_missing},
      {"  ", "Ana", "a@x.es", ok_pdf, "Contract title is required", ContractRefusal::incomplete},
      {"Obra", "", "a@x.es", ok_pdf, "Counterparty name is required", ContractRefusal::incomplete},
      {"Obra", "Ana", " ", ok_pdf, "Counterparty email is required", ContractRefusal::incomplete},
  };
  for (const auto& r : rows) {
    const ContractCreated created = service_->create_contract(r.title, r.name, r.email, r.path);
    EXPECT_FALSE(created);
    EXPECT_EQ(created.code(), r.code);
    EXPECT_EQ(created.message(), r.message);
  }
  // Valid PDFs were offered in three of the four rows, yet none reached the folder.
  EXPECT_EQ(files_in_contracts_folder(), 0u);
}

}  // namespace
