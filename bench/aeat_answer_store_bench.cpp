// The store's growth when AEAT answers a submission of 1,000 records, beside the size of
// the answer itself: the queue reads each record's line of the answer and stores the
// batch's answers in one transaction, on a store of 1,000 pending records written as
// issuing writes them (their AEAT registration texts included).
//
// Counters: answer_bytes (AEAT's whole answer), growth_bytes (what the file grew by,
// its log emptied into it), growth_per_record and stored_per_record (the bytes of the
// answer line each record keeps). Time: reading and storing the answers (project_ms)
// beside the anchor of reading the same answer alone into line maps (anchor_ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "bench_chain_store.h"
#include "bench_interleaved.h"
#include "services/aeat/aeat_service.h"
#include "services/aeat/background_service.h"
#include "services/storage/storage_service.h"

namespace fs = std::filesystem;
using namespace nubelia;

namespace {

constexpr int kRecords = 1000;

// AEAT's answer to the submission of `sent`, as its schema has it: the header once, then
// one line per record naming its invoice; every tenth record accepted with errors, with
// AEAT's description.
std::string batch_answer(const std::vector<SentRecord>& sent) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope "
      "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:tikR=\"https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/"
      "tike/cont/ws/RespuestaSuministro.xsd\" "
      "xmlns:tik=\"https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/tike/"
      "cont/ws/SuministroInformacion.xsd\">\n<env:Header/>\n<env:Body Id=\"Body\">\n"
      "<tikR:RespuestaRegFactuSistemaFacturacion>\n<tikR:CSV>A-YDSW8NLFLANWPM</tikR:CSV>\n"
      "<tikR:DatosPresentacion>\n<tik:NIFPresentador>B12345674</tik:NIFPresentador>\n"
      "<tik:TimestampPresentacion>2026-03-07T09:15:02+01:00</tik:TimestampPresentacion>\n"
      "</tikR:DatosPresentacion>\n<tikR:Cabecera>\n<tik:ObligadoEmision>\n"
      "<tik:NombreRazon>Taller Ruiz, S.L.</tik:NombreRazon>\n<tik:NIF>B12345674</tik:NIF>\n"
      "</tik:ObligadoEmision>\n</tikR:Cabecera>\n<tikR:TiempoEsperaEnvio>60</tikR:TiempoEsperaEnvio>\n"
      "<tikR:EstadoEnvio>ParcialmenteCorrecto</tikR:EstadoEnvio>\n";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const AeatInvoiceId& id = sent[i].invoice;
    out += "<tikR:RespuestaLinea>\n<tikR:IDFactura>\n<tik:IDEmisorFactura>" + id.issuer_nif +
           "</tik:IDEmisorFactura>\n<tik:NumSerieFactura>" + id.number +
           "</tik:NumSerieFactura>\n<tik:FechaExpedicionFactura>" + id.issue_date +
           "</tik:FechaExpedicionFactura>\n</tikR:IDFactura>\n<tikR:Operacion>\n<tik:TipoOperacion>Alta"
           "</tik:TipoOperacion>\n</tikR:Operacion>\n";
    if (i % 10 == 9)
      out +=
          "<tikR:EstadoRegistro>AceptadoConErrores</tikR:EstadoRegistro>\n"
          "<tikR:CodigoErrorRegistro>2000</tikR:CodigoErrorRegistro>\n"
          "<tikR:DescripcionErrorRegistro>El cálculo de la huella suministrada es incorrecto."
          "</tikR:DescripcionErrorRegistro>\n";
    else
      out += "<tikR:EstadoRegistro>Correcto</tikR:EstadoRegistro>\n";
    out += "</tikR:RespuestaLinea>\n";
  }
  return out + "</tikR:RespuestaRegFactuSistemaFacturacion>\n</env:Body>\n</env:Envelope>\n";
}

std::uintmax_t store_bytes(const fs::path& db) {
  Database::release_file(db.string());
  std::uintmax_t size = fs::file_size(db);
  if (const fs::path wal = db.string() + "-wal"; fs::exists(wal)) size += fs::file_size(wal);
  return size;
}

void BM_AnswersOfAThousandRecordBatch(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("nubelia_aeat_answer_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path pristine = dir / "pristine.db";
  const fs::path work = dir / "work.db";
  bench::fill_chain_store(pristine.string(), kRecords, true);
  std::vector<SentRecord> sent;
  {
    StorageService store(pristine.string());
    auto db = store.database().connect();
    db.exec("UPDATE invoices SET environment = 'preproduction', aeat_status = 'pending'");
    SQLite::Statement q(db, "SELECT id, full_invoice_number, issuer_nif, issue_date FROM invoices ORDER BY id");
    while (q.executeStep()) {
      const std::string number = q.getColumn(1).getString();
      const std::string iso = q.getColumn(3).getString();  // YYYY-MM-DD, perhaps with a time
      const std::string day = iso.substr(8, 2) + "-" + iso.substr(5, 2) + "-" + iso.substr(0, 4);
      sent.push_back(
          {q.getColumn(0).getInt64(), number, AeatInvoiceId{q.getColumn(2).getString(), number, day}, false});
    }
  }
  const std::string answer = batch_answer(sent);

  std::vector<double> growth;
  std::uintmax_t before = 0;
  std::size_t stored = 0;
  bench::Interleaved work_items;
  work_items.prepare_project = [&] {
    Database::release_file(work.string());
    fs::remove(work.string() + "-wal");
    fs::copy_file(pristine, work, fs::copy_options::overwrite_existing);
    before = store_bytes(work);
  };
  work_items.project = [&] {
    StorageService store(work.string());
    const SubmissionAnswer read = read_submission_answer(sent, answer, "A-YDSW8NLFLANWPM");
    store.submissions().store_answers(read.answers);
    stored = 0;
    for (const auto& a : read.answers) stored += a.response.size();
  };
  work_items.after_project = [&] { growth.push_back(static_cast<double>(store_bytes(work) - before)); };
  work_items.anchor = [&] { benchmark::DoNotOptimize(AeatService::parse_batch_response(answer)); };
  bench::run_interleaved(state, work_items);

  const double grown = bench::median_of(growth);
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["growth_bytes"] = grown;
  state.counters["growth_per_record"] = grown / kRecords;
  state.counters["stored_per_record"] = static_cast<double>(stored) / kRecords;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

BENCHMARK(BM_AnswersOfAThousandRecordBatch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
