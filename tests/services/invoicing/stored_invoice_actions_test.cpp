// What may be done to a stored invoice: cancelling it, deleting it and building its AEAT
// XML again, over a real store and the real issuing road.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "services/formats/xml_service.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/invoicing/stored_invoice_actions.h"
#include "services/storage/storage_service.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

struct StoredInvoiceActionsTest : IssuingTest {
  std::shared_ptr<InvoiceIssuing> invoices;
  std::unique_ptr<StoredInvoiceActions> actions;

  void SetUp() override {
    invoices = issuing_service(renderer);
    actions = std::make_unique<StoredInvoiceActions>(share_store(store, &StorageService::invoices),
                                                     share_store(store, &StorageService::submissions), invoices,
                                                     std::make_shared<XmlService>(), settings);
  }

  // A row written by an older version: its document as given, under an issuer of its own
  // (so each such row is its issuer's chain tail).
  std::int64_t stored_as(const Json& document, const std::string& issuer_nif) {
    auto db = store->database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, hash_value, generation_timestamp, aeat_status, "
                        "invoice_data) VALUES (?, ?, '2025-06-01T10:00:00+02:00', 'pending', ?)");
    q.bind(1, issuer_nif);
    q.bind(2, "HASH-" + issuer_nif);
    q.bind(3, document.dump());
    q.exec();
    return db.getLastInsertRowid();
  }

  // Issues invoice `number` of series F1-2025 and answers its row id.
  std::int64_t issued(const std::string& number) {
    Invoice invoice = issuing_invoice("B12345674", number);
    invoices->create_invoice(invoice, issuing_system(), "es", true, false).discard();
    const auto row = store->invoices().get_invoice_by_number(number, "F1-2025");
    EXPECT_TRUE(row) << "invoice " << number << " was not stored";
    return row ? row->id : 0;
  }
};

TEST_F(StoredInvoiceActionsTest, DeletionRefusalsAndWhatIsDeleted) {
  const std::int64_t first = issued("000001");
  const std::int64_t accepted = issued("000002");
  ASSERT_TRUE(store->submissions().update_aeat_status(accepted, "Correcto"));
  // The newest record went to AEAT and its answer was lost: AEAT may hold it.
  const std::int64_t unanswered = issued("000003");
  ASSERT_EQ(store->submissions().note_attempts({{unanswered, column(unanswered, "hash_value").get<std::string>()}}),
            (std::vector<SubmissionStore::AttemptNoted>{{true, false}}));
  const struct {
    const char* what;
    std::int64_t id;
    DeleteRefusal refused;
  } rows[] = {
      {"no such row", 9999, DeleteRefusal::not_found},
      {"AEAT accepted it", accepted, DeleteRefusal::aeat_accepted},
      {"a later record is chained to it", first, DeleteRefusal::not_chain_tail},
      {"sent to AEAT, no answer read", unanswered, DeleteRefusal::aeat_unanswered},
  };
  for (const auto& row : rows) {
    const DeleteResult result = actions->delete_invoice(row.id);
    EXPECT_FALSE(result) << row.what;
    EXPECT_EQ(result.code(), row.refused) << row.what;
  }
  EXPECT_EQ(count_rows(), 3);
  ASSERT_TRUE(store->submissions().update_aeat_status(unanswered, "Rechazado:4102"));
  ASSERT_TRUE(actions->delete_invoice(unanswered));

  const std::int64_t tail = issued("000004");
  const Json hash = column(tail, "hash_value");
  const DeleteResult deleted = actions->delete_invoice(tail);
  ASSERT_TRUE(deleted) << deleted.message();
  EXPECT_EQ(deleted.value(), (DeletedInvoice{tail, "F1-2025-000004", "B12345674", hash.get<std::string>(), "Local"}));
  EXPECT_FALSE(store->invoices().get_invoice_by_id(tail));
  EXPECT_EQ(actions->delete_invoice(tail).code(), DeleteRefusal::not_found);
}

TEST_F(StoredInvoiceActionsTest, CancellingRefusalsAndTheCancellingInvoice) {
  const std::int64_t id = issued("000001");
  const CancelResult cancelled = actions->cancel_invoice(id, issuing_system(), "es");
  ASSERT_TRUE(cancelled) << cancelled.message();
  ASSERT_TRUE(cancelled->invoice_id);
  EXPECT_EQ(cancelled->invoice_number.rfind("R1-", 0), 0u) << cancelled->invoice_number;
  const auto rectifying = store->invoices().get_invoice_by_id(*cancelled->invoice_id);
  ASSERT_TRUE(rectifying);
  EXPECT_EQ(rectifying->row.written_document()["full_invoice_number"], cancelled->invoice_number);

  const struct {
    const char* what;
    std::int64_t id;
    RectifyRefusal refused;
  } rows[] = {
      {"no such row", 9999, RectifyRefusal::original_not_found},
      {"cancelled already", id, RectifyRefusal::already_cancelled},
      {"a rectifying invoice", *cancelled->invoice_id, RectifyRefusal::already_rectified},
  };
  const std::int64_t before = count_rows();
  for (const auto& row : rows) {
    const CancelResult result = actions->cancel_invoice(row.id, issuing_system(), "es");
    EXPECT_FALSE(result) << row.what;
    EXPECT_EQ(result.code().kind, row.refused) << row.what;
    EXPECT_FALSE(result.message().empty()) << row.what;
  }
  EXPECT_EQ(count_rows(), before);
}

// The cancelling invoice states what the original states of its payment, bank details,
// logo, parties and tax treatment, and what is its own of the rest: number, dates, type,
// lines, description, the original it names, a fresh record type and mode, no Facturae
// data.
TEST_F(StoredInvoiceActionsTest, TheCancellingInvoiceTakesTheOriginalsTerms) {
  InvoiceFields f = issuing_invoice("B12345674", "000007");
  f.due_date = DateTime(LocalDateTime{date::local_days{date::year{2025} / 4 / 7}});
  f.banking = BankingInfo{"Banco Uno", "ES9121000418450200051332", "CAIXESBBXXX"};
  f.payment_type = "04";
  f.description = "Original";
  f.logo_path = "";
  f.irpf_rate = 15;
  f.clave_regimen = "07";
  f.recipient_type = "individual";
  f.emitter_source = "tercero";
  f.tercero_name = "Gestoría Sol";
  f.tercero_nif = "B87654323";
  f.facturae_data = FacturaeData{};
  f.environment = "preproduction";
  Invoice original(f);
  const IssueResult issued = invoices->create_invoice(original, issuing_system(), "es", true, false);
  ASSERT_TRUE(issued) << issued.message();
  const CancelResult cancelled = actions->cancel_invoice(issued->invoice_id, issuing_system(), "es");
  ASSERT_TRUE(cancelled) << cancelled.message();
  ASSERT_TRUE(cancelled->invoice_id);
  const Json doc = store->invoices().get_invoice_by_id(*cancelled->invoice_id).value().row.written_document();
  const struct {
    const char* key;
    Json expected;
  } keys[] = {
      {"invoice_type", "R1"},
      {"invoice_series", "R1-2025"},
      {"full_invoice_number", "R1-2025-000001"},
      {"description", "Anulación de factura F1-2025-000007"},
      {"payment_type", "04"},
      {"banking", {{"bank_name", "Banco Uno"}, {"iban", "ES9121000418450200051332"}, {"swift", "CAIXESBBXXX"}}},
      {"logo_path", ""},
      {"irpf_rate", 15.0},
      {"clave_regimen", "07"},
      {"recipient_type", "individual"},
      {"emitter_source", "tercero"},
      {"tercero_name", "Gestoría Sol"},
      {"tercero_nif", "B87654323"},
      {"due_date", nullptr},
      {"facturae_data", nullptr},
      {"environment", "local_compliance"},
      {"record_type", "S0"},
      {"original_invoice_series", "F1-2025"},
      {"original_invoice_number", "000007"},
      {"original_invoice_date", "2025-03-07T00:00:00"},
      {"rectification_reason", "01"},
  };
  for (const auto& key : keys) EXPECT_EQ(doc[key.key], key.expected) << key.key;
  EXPECT_EQ(doc["issuer"]["nif"], "B12345674");
  EXPECT_EQ(doc["recipient"]["nif"], "12345678Z");
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][0]["quantity"], -2);
  EXPECT_EQ(doc["items"][1]["quantity"], -1.5);
}

// Rows of older documents: a stored type that is itself rectifying refuses both the
// cancellation and a rectification; a deletion names the number and the issuer the
// document's own records hold as text (nothing for flat keys or numbers).
TEST_F(StoredInvoiceActionsTest, StoredShapesOfTypeNumberAndIssuer) {
  const struct {
    const char* what;
    Json document;
    RectifyRefusal refused;               // of the cancellation and of a rectification
    std::string full_number, issuer_nif;  // the deletion's answer
  } rows[] = {
      {"rectifying type with blanks",
       {{"invoice_type", " R2 "}, {"full_invoice_number", "R2-7"}, {"issuer", {{"nif", "B1"}}}},
       RectifyRefusal::already_rectified,
       "R2-7",
       "B1"},
      {"flat keys of an older version",
       {{"invoice_type", "R1"}, {"full_invoice_number", 7}, {"issuer_nif", "B2"}},
       RectifyRefusal::already_rectified,
       "",
       ""},
      {"issuer NIF stored as a number",
       {{"invoice_type", "R4"}, {"full_invoice_number", "R4-1"}, {"issuer", {{"nif", 12345678}}}},
       RectifyRefusal::already_rectified,
       "R4-1",
       ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::int64_t id = stored_as(row.document, "X" + std::to_string(++n));
    EXPECT_EQ(actions->cancel_invoice(id, issuing_system(), "es").code(), row.refused) << row.what;
    EXPECT_EQ(actions->rectify_invoice(id, "R3", issuing_system(), "es").code(), row.refused) << row.what;
    const DeleteResult deleted = actions->delete_invoice(id);
    ASSERT_TRUE(deleted) << row.what << ": " << deleted.message();
    EXPECT_EQ(deleted->full_invoice_number, row.full_number) << row.what;
    EXPECT_EQ(deleted->issuer_nif, row.issuer_nif) << row.what;
  }
}

// Two issuers number their cancellations alike (R1-2025-000001 each): each cancellation
// answers the row it stored, never the other issuer's row of the same number.
TEST_F(StoredInvoiceActionsTest, EachIssuersCancellationAnswersItsOwnRow) {
  for (const char* nif : {"B76543214", "B12345674"}) {
    SCOPED_TRACE(nif);
    Invoice invoice = issuing_invoice(nif, "000001");
    const IssueResult original = invoices->create_invoice(invoice, issuing_system(), "es", true, false);
    ASSERT_TRUE(original) << original.message();
    const CancelResult cancelled = actions->cancel_invoice(original->invoice_id, issuing_system(), "es");
    ASSERT_TRUE(cancelled) << cancelled.message();
    ASSERT_TRUE(cancelled->invoice_id);
    const auto rectifying = store->invoices().get_invoice_by_id(*cancelled->invoice_id);
    ASSERT_TRUE(rectifying);
    EXPECT_EQ(rectifying->row.written_document()["full_invoice_number"], cancelled->invoice_number);
    EXPECT_EQ(rectifying->row.written_document()["issuer"]["nif"], nif);
  }
}

TEST_F(StoredInvoiceActionsTest, RegeneratingTheRecordXml) {
  const std::int64_t local = issued("000001");
  EXPECT_EQ(actions->regenerate_record_xml(local, issuing_system()).code(), RecordXmlRefusal::local_mode);

  set_setting("verifactu_mode", "preproduction");
  const std::int64_t id = issued("000002");
  const std::int64_t accepted = issued("000003");
  ASSERT_TRUE(store->submissions().update_aeat_status(accepted, "AceptadoConErrores"));
  const struct {
    const char* what;
    std::int64_t id;
    RecordXmlRefusal refused;
  } rows[] = {
      {"no such row", 9999, RecordXmlRefusal::not_found},
      {"AEAT accepted it", accepted, RecordXmlRefusal::aeat_accepted},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(actions->regenerate_record_xml(row.id, issuing_system()).code(), row.refused) << row.what;
  }

  // The file and the stored XML come back from the record as chained: its own fingerprint.
  ASSERT_TRUE(store->submissions().update_invoice_xml(id, ""));
  const fs::path expected = invoices->aeat_xml_dir / "Factura_F1-2025-000002.xml";
  fs::remove(expected);
  const RegenerateResult written = actions->regenerate_record_xml(id, issuing_system());
  ASSERT_TRUE(written) << written.message();
  EXPECT_EQ(written.value(), expected.string());
  const std::string xml = read_file(expected);
  EXPECT_EQ(store->submissions().get_invoice_xml(id), xml);
  EXPECT_NE(xml.find(column(id, "hash_value").get<std::string>()), std::string::npos);

  // A copy for the user is the stored XML, named by series and number.
  const RecordXmlCopyResult copy = actions->record_xml_copy(id, issuing_system());
  ASSERT_TRUE(copy) << copy.message();
  EXPECT_EQ(copy.value(), (RecordXmlCopy{xml, "F1-2025-000002.xml"}));
  EXPECT_EQ(actions->record_xml_copy(9999, issuing_system()).code(), RecordXmlRefusal::not_found);
}

}  // namespace
