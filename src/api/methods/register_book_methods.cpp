// Page methods of the register books: export_register_csv, generate_register_pdf,
// export_received_register_csv, generate_received_register_pdf.
#include "api/methods/report_methods.h"

#include <filesystem>

#include "api/methods/report_method_support.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "services/documents/report_pdf_service.h"
#include "services/reports/report_export_service.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using namespace report_support;

// One row per page method. The two flags select the data, the file name, the file type and the
// writer in register_file; the name is both what the method is registered under and the start of
// its failure text.
struct RegisterBook {
  const char* method;
  bool received;
  bool pdf;
};

// Settles issuer and year, makes sure there is something to write, then settles the destination
// and writes. An empty year is therefore refused before a path is resolved.
Json register_file(const ReportContext& ctx, const Args& a, const RegisterBook& book) {
  const ReportsService& reports = *ctx.reports;
  const Json issuer = reports.report_issuer(page_text(a[1]));
  // From here on the NIF is the one in the issuer's record, not the text the page sent, so count,
  // rows and file name agree on the issuer.
  const std::string nif = text_of(issuer, "nif");
  const std::int64_t year = page_int(a[0]);
  // The issued register's CSV is written row by row as the year is read; only its count is
  // taken beforehand. The other books are built whole.
  const bool streamed = !book.received && !book.pdf;
  // For the streamed book this holds the count alone, under the key the full register uses, so the
  // check below serves both. It has no rows and must not be handed to a writer.
  const Json data = streamed ? Json{{"total_invoices", reports.count_register_invoices(static_cast<int>(year), nif)}}
                    : book.received ? reports.get_received_register_data(static_cast<int>(year), issuer)
                                    : reports.get_register_data(static_cast<int>(year), issuer, nif);
  if (count_of(data, book.received ? "total_spendings" : "total_invoices") == 0) return refusal("no_data");

  // The issued register of 2024 as CSV for an issuer without a NIF is named
  // Nubelia_LibroRegistro_2024_NIF.csv.
  const std::string name = std::string(book.received ? "Nubelia_LibroRecibidas_" : "Nubelia_LibroRegistro_") +
                           std::to_string(year) + "_" + (nif.empty() ? "NIF" : nif) + (book.pdf ? ".pdf" : ".csv");
  const SaveTarget target = resolve_save_path(ctx, page_text(a[2]), name, book.pdf ? kPdfTypes : kCsvTypes);
  // Tested before the empty path, so a refusal keeps its reason and is not answered as cancelled.
  if (target.refusal) return refusal(target.refusal);
  if (target.path.empty()) return cancelled();

  const fs::path file = write_page_export(target.path, [&](const fs::path& temporary) {
    if (book.pdf) {
      const std::string logo = resolve_logo_path(issuer);
      if (book.received) {
        ctx.pdfs.generate_received_register_pdf(data, temporary.string(), logo);
      } else {
        ctx.pdfs.generate_register_pdf(data, temporary.string(), logo);
      }
    } else if (book.received) {
      ctx.exports->export_received_register_csv(data, temporary.string());
    } else {
      // Here the writer is in control: it calls the outer lambda with its own row visitor, and the
      // lambda starts the read. These rows come from a read separate from the count above.
      ctx.exports->export_register_csv_from(
          [&](const std::function<void(int, const Json&)>& visit) {
            // The service hands over each invoice as an rvalue while the writer's visitor takes a
            // const reference; the inner lambda joins the two signatures.
            return reports.for_each_register_invoice(static_cast<int>(year), nif,
                                                     [&visit](int quarter, Json&& inv) { visit(quarter, inv); });
          },
          temporary.string());
    }
  });
  return written(file.string());
}

}  // namespace

void register_register_book_methods(MethodRegistry& r, const ReportContext& ctx) {
  const Json none = Json::object();
  const std::vector<ParamSpec> register_params = {loose("year"), loose("issuer_nif", ""), loose("dest_path", "")};
  for (const RegisterBook book :
       {RegisterBook{"export_register_csv", false, false}, RegisterBook{"generate_register_pdf", false, true},
        RegisterBook{"export_received_register_csv", true, false},
        RegisterBook{"generate_received_register_pdf", true, true}}) {
    // The row is captured by value because the loop variable is gone by the time the page calls;
    // its method pointer stays valid, as it points to a string literal.
    r.add(book.method, register_params, none, [ctx, book](const Args& a) {
      return answer_or_failure(std::string(book.method) + " failed", [&] { return register_file(ctx, a, book); });
    });
  }
}

}  // namespace nubelia::api
