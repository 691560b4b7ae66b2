// Hostile files and paths through the dispatcher: files the page names but the user never
// chose, PDFs nested deep enough to overflow the PDF library, import files over the row and
// byte ceilings, and export destinations inside the application's own folders or over
// existing files. Each is refused (or kept from harm) within a bounded time, and the store,
// its chain, the records and every other file of the data folder stay as they were.
#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "api/api_test_support.h"
#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/documents/recording_renderer.h"
#include "services/storage/storage_service.h"
#include "support/record_fingerprint.h"
#include "support/sample_pdfs.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/timezone.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIssuer = "B12345674";
constexpr const char* kBatchHeader =
    "Referencia factura;NIF destinatario;Nombre destinatario;Fecha emisión;Concepto;"
    "Cantidad;Precio unitario;% IVA;Forma de pago\n";

// A PDF whose one page holds `depth` dictionaries inside each other: the shape that ran the
// PDF library's recursive parser out of stack.
std::string nested_pdf(int depth) {
  std::string nest;
  nest.reserve(static_cast<std::size_t>(depth) * 7);
  for (int i = 0; i < depth; ++i) nest += "<</A ";
  nest += "1";
  for (int i = 0; i < depth; ++i) nest += ">>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Nest " + nest + " >>");
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// What must not change: every file of the application folder (settings, records, documents,
// archives) but the live database's own, and the rows the store holds.
struct Snapshot {
  std::map<std::string, std::string> files;
  std::vector<std::string> invoices;  // id, number and fingerprint
  std::int64_t contracts = 0, products = 0, customers = 0, banks = 0, spendings = 0;
  bool operator==(const Snapshot&) const = default;
};

class HostileFilesApi : public BridgePageTest {
 protected:
  void SetUp() override {
    BridgePageTest::SetUp();
    api_->set_window_host(dialogs_);
    api_->set_file_dialogs(dialogs_);
    set_clock_for_tests([] { return SysTime{date::sys_days{date::year{2025} / 3 / 5}} + std::chrono::hours(10); });
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make PKCS#12 files";
    pki_ = std::make_unique<TestPki>(work_.path() / "pki");
    CertSpec user;
    user.subject = {{"CN", "USUARIA FIRMANTE"}};
    user.key_type = "rsa";
    const fs::path p12 = pki_->make_p12(pki_->issue("user", user), "user.p12", "clave-user");
    api_->secure_config()->set_certificate_path(p12.string());
    api_->secure_config()->set_certificate_password("clave-user");

    IssuerData d;
    d.nif = kIssuer;
    d.name = "Taller Ruiz S.L.";
    d.address = "Calle Mayor 1";
    store().issuers().save_issuer(d);
    // Two invoices issued from a chosen file: the chain and its records that must survive.
    const std::string batch =
        write("lote.csv",
              std::string(kBatchHeader) +
                  "A;12345678Z;Uno;05/03/2025;Servicio;1;10;21;01\nB;12345678Z;Dos;05/03/2025;Servicio;2;5;21;01\n");
    pick(batch);
    const Json issued = call("import_invoice_csv", Json::array({batch}));
    ASSERT_EQ(issued["generated"], 2) << issued;
  }
  void TearDown() override {
    set_clock_for_tests({});
    BridgePageTest::TearDown();
  }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = work_.path() / name;
    write_file(path, content);
    return path.string();
  }
  // The user chooses `path` in the open dialog.
  void pick(const std::string& path) {
    dialogs_->answer = Json::array({path});
    ASSERT_EQ(call("pick_pdf_file")["ok"], true);
  }
  // The user chooses `folder` in the folder dialog.
  void pick_folder(const fs::path& folder) {
    dialogs_->answer = Json::array({folder.string()});
    ASSERT_EQ(call("pick_directory")["ok"], true);
  }
  // The call's answer; a call still running after two minutes is a hang.
  Json bounded_call(const std::string& method, const Json& args) {
    auto running = std::async(std::launch::async, [&] { return api_->call(method, args); });
    if (running.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << method << " did not answer within two minutes";
      std::abort();  // the call holds the fixture: nothing safe is left to do
    }
    const auto out = running.get();
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }

  std::int64_t count(const char* table) {
    return store().database().connect().execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
  }
  Snapshot snapshot() {
    Snapshot s;
    for (const auto& entry : fs::recursive_directory_iterator(data_.folder())) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.starts_with("invoices.db")) continue;
      s.files[entry.path().string()] = read_file(entry.path());
    }
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT id, full_invoice_number, hash_value FROM invoices ORDER BY id");
    while (q.executeStep()) {
      s.invoices.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
                           q.getColumn(2).getString());
    }
    s.contracts = count("contracts");
    s.products = count("products");
    s.customers = count("customers");
    s.banks = count("saved_bank_accounts");
    s.spendings = count("spendings");
    return s;
  }
  // Every invoice answered as issued is there, and its chain holds with each fingerprint
  // rebuilt from the record's own fields.
  void expect_chain_whole() {
    EXPECT_EQ(count("invoices"), 2);
    EXPECT_TRUE(store().invoices().verify_hash_chain(kIssuer));
    auto db = store().database().connect();
    SQLite::Statement q(db, "SELECT id FROM invoices ORDER BY id");
    while (q.executeStep()) {
      const auto xml = store().submissions().get_invoice_xml(q.getColumn(0).getInt64()).value_or("");
      const auto both = fingerprint_from_xml(xml);
      EXPECT_EQ(both.substr(0, both.find('|')), both.substr(both.find('|') + 1));
    }
  }

  TempDir work_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }
  std::unique_ptr<TestPki> pki_;
};

TEST_F(HostileFilesApi, FilesTheUserNeverChoseAreNotRead) {
  const std::string unpicked_pdf = work_.path() / "contrato.pdf";
  make_pdf(unpicked_pdf, 1);
  const std::string settings = data_.settings_file().string();
  const Json contract = {{"ok", false}, {"reason", "file_not_picked"}};
  const struct {
    const char* method;
    Json args;
    Json answer;  // the members compared
  } rows[] = {
      {"import_csv", Json::array({"products", "/etc/passwd"}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"import_csv", Json::array({"customers", "/proc/self/status"}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"import_csv", Json::array({"banks", settings}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"import_csv", Json::array({"invoices", "/etc/passwd"}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"parse_invoice_csv", Json::array({"/etc/passwd"}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"parse_invoice_csv", Json::array({settings}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"import_invoice_csv", Json::array({"/proc/self/status"}), {{"ok", false}, {"reason", "file_not_picked"}}},
      {"create_contract", Json::array({"T", "N", "n@example.org", unpicked_pdf}), contract},
      {"create_contract", Json::array({"T", "N", "n@example.org", "/etc/passwd"}), contract},
      {"import_received_contract", Json::array({"T", "N", "n@example.org", unpicked_pdf}), contract},
      {"complete_contract", Json::array({1, unpicked_pdf}), contract},
      {"import_spending_xml",
       Json::array({"/etc/passwd"}),
       {{"ok", false}, {"reason", "file_error: not a file picked in the open dialog: /etc/passwd"}}},
  };
  const Snapshot before = snapshot();
  for (const auto& row : rows) {
    const Json answer = bounded_call(row.method, row.args);
    for (const auto& [key, value] : row.answer.items()) {
      EXPECT_EQ(answer.value(key, Json()), value) << row.method << row.args << " answered " << answer;
    }
    EXPECT_EQ(snapshot(), before) << row.method << row.args;
  }
  expect_chain_whole();
  // A save-dialog answer is a place to write, not a file to read.
  dialogs_->answer = Json::array({unpicked_pdf});
  ASSERT_EQ(call("pick_directory")["ok"], true);
  EXPECT_EQ(call("create_contract", Json::array({"T", "N", "n@example.org", unpicked_pdf}))["reason"],
            "file_not_picked");
}

TEST_F(HostileFilesApi, HostileChosenFilesAreRefusedWhole) {
  const std::string nested = write("anidado.pdf", nested_pdf(50'000));
  ASSERT_GT(nested.size(), 0u);
  std::string many_rows = "code,name,price\n";
  for (int i = 0; i <= 100'000; ++i) many_rows += "P" + std::to_string(i) + ",Producto,1\n";
  const std::string products = write("productos.csv", many_rows);
  std::string million = kBatchHeader;
  million.reserve(40u << 20);
  for (int i = 0; i < 1'000'000; ++i) million += "A;12345678Z;Uno;05/03/2025;S;1;1;21;01\n";
  const std::string invoices = write("millon.csv", million);
  const std::string huge = write("enorme.csv", "nif,name\n");
  fs::resize_file(huge, (64u << 20) + 1);  // sparse: the ceiling is read from the size

  const struct {
    const char* method;
    std::string file;
    Json args;
    const char* reason;   // null: no reason member, the text below is in `message`
    const char* message;  // a part of the message that names the refusal or its ceiling
  } rows[] = {
      {"create_contract", nested, Json::array({"T", "N", "n@example.org", nested}), nullptr, "levels deep"},
      {"import_received_contract", nested, Json::array({"T", "N", "n@example.org", nested}), nullptr, "levels deep"},
      {"import_csv", products, Json::array({"products", products}), "too_many_rows", "100000 rows"},
      {"parse_invoice_csv", invoices, Json::array({invoices}), "too_many_rows", "100000 rows"},
      {"import_invoice_csv", invoices, Json::array({invoices}), "too_many_rows", "100000 rows"},
      {"import_csv", huge, Json::array({"customers", huge}), "file_too_large", "64 MiB"},
      {"import_csv", invoices, Json::array({"invoices", invoices}), "too_many_rows", "100000 rows"},
  };
  const Snapshot before = snapshot();
  for (const auto& row : rows) {
    pick(row.file);
    const Json answer = bounded_call(row.method, row.args);
    EXPECT_EQ(answer["ok"], false) << row.method << " answered " << answer;
    if (row.reason) {
      EXPECT_EQ(answer.value("reason", Json()), row.reason) << row.method << answer;
    }
    EXPECT_NE(answer.value("message", "").find(row.message), std::string::npos) << row.method << answer;
    EXPECT_EQ(snapshot(), before) << row.method;
  }
  EXPECT_TRUE(scripts_with("import:progress").empty());
  expect_chain_whole();
}

TEST_F(HostileFilesApi, AStoredContractReplacedByANestedPdfIsNotSigned) {
  const std::string good = work_.path() / "contrato.pdf";
  make_pdf(good, 1);
  pick(good);
  const Json created = call("create_contract", Json::array({"Obra", "Cliente S.L.", "c@example.org", good}));
  ASSERT_EQ(created["ok"], true) << created;
  const std::string stored = created["contract"]["pdf_path"];
  write_file(stored, nested_pdf(50'000));
  const Snapshot before = snapshot();

  const Json signed_answer = bounded_call("sign_contract", Json::array({created["contract"]["id"]}));
  EXPECT_EQ(signed_answer["ok"], false) << signed_answer;
  EXPECT_NE(signed_answer.value("message", "").find("levels deep"), std::string::npos) << signed_answer;
  EXPECT_EQ(call("get_contract", Json::array({created["contract"]["id"]}))["contract"]["status"], "draft");
  const Json verified = bounded_call("verify_contract_integrity", Json::array({created["contract"]["id"]}));
  EXPECT_EQ(verified["intact"], false) << verified;
  EXPECT_EQ(snapshot(), before);
  expect_chain_whole();
}

TEST_F(HostileFilesApi, ExportsStayOutOfTheApplicationFoldersAndReplaceNothing) {
  // The user picked the folder that holds the data folder (and the settings file).
  const fs::path home = data_.folder();
  const fs::path data = home / "data";
  pick_folder(home);
  // And, for the methods that take a folder, the application's own folders themselves.
  for (const fs::path& own : {data, data / "invoices", data / "contracts"}) pick_folder(own);
  // The invoice's record on file, which no export may replace.
  const fs::path records = data / "invoices" / "local_xml";
  fs::create_directories(records);
  const std::string record = (records / "Factura_A.xml").string();
  if (!fs::exists(record)) write_file(record, "<RegistroAlta>firmado</RegistroAlta>");
  const std::int64_t invoice_id = store().database().connect().execAndGet("SELECT MIN(id) FROM invoices").getInt64();
  const struct {
    const char* method;
    Json args;
  } refused[] = {
      {"save_invoice_xml", Json::array({invoice_id, record})},
      {"save_invoice_xml", Json::array({invoice_id, (data / "invoices" / "nuevo.xml").string()})},
      {"export_register_csv", Json::array({2025, kIssuer, (data / "invoices.db.pre_restore_1.csv").string()})},
      {"export_aeat_records", Json::array({2025, (data / "invoices_archive_1.zip").string(), kIssuer})},
      {"export_report_csv", Json::array({2025, 1, kIssuer, (data / "informe.csv").string()})},
      {"export_report_csv", Json::array({2025, 1, kIssuer, (data / "contracts" / "informe.csv").string()})},
      {"download_csv_template", Json::array({"products", (data / "invoices").string()})},
      {"export_database", Json::array({data.string()})},
      {"export_database", Json::array({(data / "contracts").string()})},
  };
  const Snapshot before = snapshot();
  for (const auto& row : refused) {
    const Json answer = bounded_call(row.method, row.args);
    EXPECT_EQ(answer, (Json{{"ok", false}, {"reason", "protected_folder"}})) << row.method << row.args;
    EXPECT_EQ(snapshot(), before) << row.method << row.args;
  }

  // Outside the application's folders a picked folder takes exports, and an existing file
  // there (a shell profile, an earlier export) is never replaced: the export takes the next
  // free name.
  const TempDir elsewhere;
  pick_folder(elsewhere.path());
  const fs::path profile = elsewhere.path() / ".bashrc";
  write_file(profile, "alias ll='ls -l'\n");
  const fs::path earlier = elsewhere.path() / "registro.csv";
  write_file(earlier, "earlier export\n");
  const fs::path templ = elsewhere.path() / "products_template.xlsx";
  write_file(templ, "an earlier template\n");
  const struct {
    const char* method;
    Json args;
    fs::path kept;
    fs::path written;
  } numbered[] = {
      {"save_invoice_xml", Json::array({invoice_id, profile.string()}), profile, elsewhere.path() / ".bashrc_2"},
      {"export_register_csv", Json::array({2025, kIssuer, earlier.string()}), earlier,
       elsewhere.path() / "registro_2.csv"},
      {"export_report_csv", Json::array({2025, 1, kIssuer, earlier.string()}), earlier,
       elsewhere.path() / "registro_3.csv"},
      {"download_csv_template", Json::array({"products", elsewhere.path().string()}), templ,
       elsewhere.path() / "products_template_2.xlsx"},
  };
  for (const auto& row : numbered) {
    const std::string kept = read_file(row.kept);
    const Json answer = bounded_call(row.method, row.args);
    ASSERT_EQ(answer["ok"], true) << row.method << answer;
    EXPECT_EQ(answer["path"], row.written.string()) << row.method;
    EXPECT_EQ(read_file(row.kept), kept) << row.method;
    EXPECT_FALSE(read_file(row.written).empty()) << row.method;
  }
  // The save dialog answers the same file twice: the second text goes beside the first.
  dialogs_->answer = Json::array({(elsewhere.path() / "nota.txt").string()});
  EXPECT_EQ(call("save_text_file", Json::array({"uno", "nota.txt"}))["path"], (elsewhere.path() / "nota.txt").string());
  EXPECT_EQ(call("save_text_file", Json::array({"dos", "nota.txt"}))["path"],
            (elsewhere.path() / "nota_2.txt").string());
  EXPECT_EQ(read_file(elsewhere.path() / "nota.txt"), "uno");
  // No temporary file is left behind.
  for (const auto& name : files_below(elsewhere.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  expect_chain_whole();
}

TEST_F(HostileFilesApi, ALongImportTellsThePageHowFarItHasCome) {
  std::string rows = "code,name,price\n";
  for (int i = 0; i < 250; ++i) rows += "P" + std::to_string(i) + ",Producto " + std::to_string(i) + ",1\n";
  const std::string file = write("productos.csv", rows);
  pick(file);
  const Json answer = bounded_call("import_csv", Json::array({"products", file}));
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["imported"], 250);
  std::vector<std::string> expected;
  for (int at : {0, 100, 200}) {
    expected.push_back(
        api::EventEmitter::event_script("import:progress", {{"kind", "products"}, {"current", at}, {"total", 250}}));
  }
  expected.push_back(api::EventEmitter::event_script(
      "import:progress", {{"kind", "products"}, {"current", 250}, {"total", 250}, {"done", true}}));
  EXPECT_EQ(scripts_with("import:progress"), expected);
}

}  // namespace
}  // namespace nubelia::test
