// Page methods of the quarterly report: get_quarterly_report_data, generate_report_pdf,
// export_report_csv, export_report_xlsx, open_reports_folder.
#include "api/methods/report_methods.h"

#include <filesystem>

#include "api/methods/report_method_support.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "models/value_readers.h"
#include "services/documents/report_pdf_service.h"
#include "services/reports/report_export_service.h"
#include "utils/os_utils.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using namespace report_support;

// The value under `key`, or 0 when absent, empty or zero.
Json figure(const Json& record, const char* key) {
  // A missing key comes back as a null pointer, so empty_value must be asked before the pointer is
  // dereferenced.
  const Json* value = model_values::find(record, key);
  // A value that is not empty goes out with its own JSON type, unconverted; the stand-by figure is
  // the integer 0.
  return empty_value(value) ? Json(0) : *value;
}

// The page's year, quarter and issuer NIF. The NIF is read first, as it always was, so a
// call with several faulty values keeps its answer; the file names keep the whole numbers.
struct PageQuarter {
  QuarterRequest request;
  std::int64_t year = 0, quarter = 0;
};

// Positions 0, 1 and 2 hold year, quarter and NIF in both parameter lists registered below, so the
// preview and the file methods can share this reader. Reordering one of the lists would mix the
// values up here.
PageQuarter page_quarter(const Args& a) {
  PageQuarter q;
  q.request.issuer_nif = page_text(a[2]);
  q.year = page_int(a[0]);
  q.quarter = page_int(a[1]);
  q.request.year = static_cast<int>(q.year);
  q.request.quarter = static_cast<int>(q.quarter);
  return q;
}

// Builds the answer key by key instead of passing the report's data on, so its shape does not
// depend on what the quarter holds: without a period the page gets {}, without VAT rows it gets
// [].
Json get_quarterly_report_data(const ReportContext& ctx, const Args& a) {
  // The figures alone: the quarter's invoices are folded as they are read, never listed.
  const QuarterlyReport report = ctx.reports->quarterly_report(page_quarter(a).request, QuarterUse::preview).value();
  const Json& data = report.data;
  // value() hands back a temporary; binding it to a const reference keeps it alive to the end of
  // the function, so figure() can read it in the loops below.
  const Json& totals = data.value("totals", Json::object());
  const Json& irpf = data.value("irpf_summary", Json::object());
  // These pointers lead into the report's data and are null for a missing key. The report has to
  // stay alive until the preview has copied what they point to.
  const Json* period = model_values::find(data, "period");
  const Json* vat = model_values::find(data, "vat_breakdown");
  // Clients go out as a count, without their rows. The type is tested first because size() of a
  // JSON text or number is 1, which would be reported as one client; a list of three gives 3.
  const Json* clients = model_values::find(data, "client_breakdown");
  Json preview = {{"ok", true},
                  {"period", empty_value(period) ? Json::object() : *period},
                  {"issuer", {{"nif", report.nif}, {"name", text_of(report.issuer, "name")}}},
                  {"totals", Json::object()},
                  {"vat_breakdown", empty_value(vat) ? Json::array() : *vat},
                  {"irpf_summary", Json::object()},
                  {"client_count", clients && (clients->is_array() || clients->is_object()) ? clients->size() : 0}};
  // Each key is set even if the report lacks it, so the page can read preview.totals.count and get
  // 0 instead of undefined.
  for (const char* key : {"count", "subtotal", "total_vat", "total_irpf", "total_amount"}) {
    preview["totals"][key] = figure(totals, key);
  }
  for (const char* key : {"total_invoices", "invoice_count", "pct_with_irpf", "total_withheld"}) {
    preview["irpf_summary"][key] = figure(irpf, key);
  }
  return to_jsonable(preview);
}

// Decides five things in quarterly_file: how the quarter is read, the extension, the name's
// prefix, the file types offered and the writer. Whatever is neither pdf nor xlsx takes the CSV
// branch there, so a new value needs its own case in each of them.
enum class Output { pdf, csv, xlsx };

// The quarter is read before the destination is settled, so one without data is refused before a
// path is resolved or a file written.
Json quarterly_file(const ReportContext& ctx, const Args& a, Output output) {
  // The printed report takes the quarter's list whole; the spreadsheet files are written
  // row by row from a second read, so neither holds the quarter.
  const PageQuarter asked = page_quarter(a);
  // The use passed here has to match the writer chosen further down: the PDF writer prints from
  // report.data alone, while the spreadsheet writers are handed the reports service too, to read
  // the rows again.
  const auto read = ctx.reports->quarterly_report(
      asked.request, output == Output::pdf ? QuarterUse::document : QuarterUse::spreadsheet);
  if (!read) return refusal("no_data");
  const QuarterlyReport& report = read.value();
  const char* extension = output == Output::pdf ? ".pdf" : output == Output::xlsx ? ".xlsx" : ".csv";
  // The NIF in the name is the one the report settled on, which need not be the text the page
  // sent. Quarter 2 of 2024 without a NIF gives Nubelia_Report_Q2_2024_NIF.pdf, or
  // Nubelia_Export_Q2_2024_NIF.csv.
  const std::string name = std::string(output == Output::pdf ? "Nubelia_Report_Q" : "Nubelia_Export_Q") +
                           std::to_string(asked.quarter) + "_" + std::to_string(asked.year) + "_" +
                           (report.nif.empty() ? "NIF" : report.nif) + extension;
  const auto& types = output == Output::pdf ? kPdfTypes : output == Output::xlsx ? kXlsxTypes : kCsvTypes;
  // Two outcomes end the call without a file: a refusal with its reason, and an empty path,
  // answered as cancelled. The refusal is tested first so that its reason is not lost behind an
  // empty path.
  const SaveTarget target = resolve_save_path(ctx, page_text(a[3]), name, types);
  if (target.refusal) return refusal(target.refusal);
  if (target.path.empty()) return cancelled();

  // The writers get the temporary path and not target.path. The answer must name the path
  // write_page_export returns, since the temporary one is known inside the lambda alone.
  const fs::path file = write_page_export(target.path, [&](const fs::path& temporary) {
    if (output == Output::pdf) {
      ctx.pdfs.generate_quarterly_pdf(report.data, temporary.string(), resolve_logo_path(report.issuer));
    } else if (output == Output::xlsx) {
      ctx.exports->export_xlsx_from(*ctx.reports, report, temporary.string());
    } else {
      ctx.exports->export_csv_from(*ctx.reports, report, temporary.string());
    }
  });
  return written(file.string());
}

Json open_reports_folder(const ReportContext& ctx) {
  const std::string folder = ctx.bridge.folders().data("reports");
  // The path is answered whether or not the folder opened, so the page can still show where the
  // reports are.
  return Json{{"ok", open_folder(*ctx.bridge.opener(), folder)}, {"path", folder}};
}

}  // namespace

void register_quarterly_report_methods(MethodRegistry& r, const ReportContext& ctx) {
  const Json none = Json::object();
  r.add("get_quarterly_report_data", {loose("year"), loose("quarter"), loose("issuer_nif", "")}, none,
        [ctx](const Args& a) {
          return answer_or_failure("get_quarterly_report_data failed",
                                   [&] { return get_quarterly_report_data(ctx, a); });
        });
  // One list for the three file methods, as quarterly_file reads them by position; dest_path is
  // a[3] and is the empty text when the page leaves it out.
  const std::vector<ParamSpec> quarter_params = {loose("year"), loose("quarter"), loose("issuer_nif", ""),
                                                 loose("dest_path", "")};
  r.add("generate_report_pdf", quarter_params, none, [ctx](const Args& a) {
    return answer_or_failure("generate_report_pdf failed", [&] { return quarterly_file(ctx, a, Output::pdf); });
  });
  r.add("export_report_csv", quarter_params, none, [ctx](const Args& a) {
    return answer_or_failure("_run_quarterly_export(csv) failed", [&] { return quarterly_file(ctx, a, Output::csv); });
  });
  r.add("export_report_xlsx", quarter_params, none, [ctx](const Args& a) {
    return answer_or_failure("_run_quarterly_export(xlsx) failed",
                             [&] { return quarterly_file(ctx, a, Output::xlsx); });
  });
  r.add("open_reports_folder", {}, none, [ctx](const Args&) {
    return answer_or_failure("open_reports_folder failed", [&] { return open_reports_folder(ctx); });
  });
}

}  // namespace nubelia::api
