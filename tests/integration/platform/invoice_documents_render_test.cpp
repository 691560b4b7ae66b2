// Invoice documents rendered by the real web-view renderer: page size and count, the
// printed text, and the QR code read back from the rendered page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "integration/platform/pdf_checks.h"
#include "integration/platform/qt_test_app.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/document_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "services/documents/pdf_renderer.h"
#include "support/app_data_support.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

class InvoiceDocumentsRender : public DocumentRendererSuite {
 protected:
  void SetUp() override {
    write_file(settings_.settings_file(), R"({"verifactu_mode": "production"})");
    const auto settings = std::make_shared<const SecureConfig>("secure_config.json", nullptr);
    qr_ = std::make_shared<QrService>(false, setting_reader(settings, "verifactu_mode"));
    service_ = DocumentService(qr_, document_renderer(), DocumentSettings::of(settings));
  }

  static Invoice full_invoice(std::vector<InvoiceItem> items, const std::string& type = "F1") {
    InvoiceFields f = document_invoice(std::move(items), type);
    f.banking = BankingInfo{"Banco Uno", "ES9121000418450200051332", "CAIXESBBXXX"};
    f.irpf_rate = 15;
    f.description = "Reforma del local";
    return Invoice(f);
  }

  ScopedAppDataDir settings_;
  TempDir dir_;
  std::shared_ptr<QrService> qr_;
  DocumentService service_;
};

}  // namespace

TEST_F(InvoiceDocumentsRender, EachA4LayoutPrintsItsDataAndAReadableQrCode) {
  const Invoice inv =
      full_invoice({{"Consultoría técnica", 2, 250.0, 21.0}, {"Desplazamiento & dietas", 1, 100.0, 10.0}});
  for (const char* layout : {"default", "modern", "elegant"}) {
    const auto pdf = dir_ / (std::string(layout) + ".pdf");
    service_.generate_invoice_pdf(inv, pdf.string(), "es", layout);
    EXPECT_TRUE(fs::exists(dir_ / (std::string(layout) + ".html"))) << layout;
    const auto f = facts(pdf);
    EXPECT_EQ(f.pages, 1) << layout;
    EXPECT_NEAR(f.width, 595.28, 1.0) << layout;
    EXPECT_NEAR(f.height, 841.89, 1.0) << layout;
    for (const char* expected :
         {"Taller Ruiz", "B12345674", "Calle Mayor 1, Madrid", "Cliente Uno", "12345678Z", "Avda. Sol 2, Sevilla",
          "A-7", "05/03/2025", "Consultoría técnica", "Desplazamiento & dietas", "500.00 €", "600.00 €", "105.00 €",
          "-90.00 €", "625.00 €", "VERI*FACTU", "ES9121000418450200051332"})
      EXPECT_NE(f.text.find(expected), std::string::npos) << layout << ": " << expected << "\n" << f.text;
    // The elegant layout has no VAT table: with mixed rates it lists each rate's VAT.
    const char* vat = std::string(layout) == "elegant" ? "IVA 10% (100.00 €) 10.00 €" : "115.00 €";
    EXPECT_NE(f.text.find(vat), std::string::npos) << layout << ": " << vat;
    EXPECT_EQ(decoded_qr(pdf), qr_->generate_qr_url(inv)) << layout;
  }
}

TEST_F(InvoiceDocumentsRender, TicketIsEightyMillimetresWide) {
  InvoiceFields f = document_invoice({{"Café con leche", 2, 1.5, 10.0}, {"Tostada", 1, 2.2, 10.0}}, "F2");
  f.invoice_series = "";
  const Invoice inv(f);
  const auto pdf = dir_ / "T-7.pdf";
  service_.generate_invoice_pdf(inv, pdf.string(), "es", "modern");
  const auto got = facts(pdf);
  EXPECT_EQ(got.pages, 1);
  EXPECT_NEAR(got.width, 226.77, 1.0);
  EXPECT_NEAR(got.height, 841.89, 1.0);
  for (const char* expected : {"TICKET SIMPLIFICADO", "Taller Ruiz", "Nº: 7", "05/03/2025 09:30", "Café con leche",
                               "3.00", "IVA: (10%)", "0.52 €", "5.72 €", "¡Gracias por su compra!", "VERI*FACTU"})
    EXPECT_NE(got.text.find(expected), std::string::npos) << expected << "\n" << got.text;
  EXPECT_EQ(got.text.find("Cliente Uno"), std::string::npos);
  EXPECT_EQ(decoded_qr(pdf), qr_->generate_qr_url(inv));
}

namespace {

// A picture extracted from a PDF (pdfimages' PBM, PGM or PPM output), as dark or light
// pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<bool> dark;
};

Picture read_netpbm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 1;
  in >> magic >> width >> height;
  if (magic != "P4") in >> max;
  in.get();
  Picture p{width, height, std::vector<bool>(static_cast<size_t>(width) * height)};
  if (magic == "P4") {
    const int row_bytes = (width + 7) / 8;
    std::vector<unsigned char> row(row_bytes);
    for (int y = 0; y < height; ++y) {
      in.read(reinterpret_cast<char*>(row.data()), row_bytes);
      for (int x = 0; x < width; ++x) p.dark[y * width + x] = (row[x / 8] >> (7 - x % 8)) & 1;
    }
  } else {
    const int channels = magic == "P6" ? 3 : 1;
    std::vector<unsigned char> px(static_cast<size_t>(width) * height * channels);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    for (size_t i = 0; i < p.dark.size(); ++i) p.dark[i] = px[i * channels] < max / 2;
  }
  return p;
}

// The printed side, in millimetres, of the QR symbol on page 1: the one square picture on
// the page, measured from its first to its last dark column at the resolution it is
// printed at (so the light border around the symbol does not count).
double printed_qr_symbol_mm(const fs::path& pdf) {
  auto list = run_process({tool("pdfimages", "poppler-utils"), "-list", "-f", "1", "-l", "1", pdf.string()});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  const auto prefix = pdf.parent_path() / (pdf.stem().string() + "-img");
  auto extract = run_process({tool("pdfimages", "poppler-utils"), "-f", "1", "-l", "1", pdf.string(), prefix.string()});
  EXPECT_EQ(extract.exit_code, 0) << extract.err;
  // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
  const std::regex row(
      R"(^\s*1\s+(\d+)\s+image\s+(\d+)\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\S+\s+\S+\s+\d+\s+\d+\s+([\d.]+)\s+([\d.]+))");
  std::istringstream lines(list.out);
  std::string line;
  double found = -1;
  int squares = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row) || m[2] != m[3]) continue;
    ++squares;
    char name[16];
    std::snprintf(name, sizeof name, "-%03d", std::stoi(m[1]));
    fs::path file;
    for (const char* ext : {".pbm", ".pgm", ".ppm"})
      if (fs::exists(prefix.string() + name + ext)) file = prefix.string() + name + ext;
    EXPECT_FALSE(file.empty()) << line;
    if (file.empty()) continue;
    const Picture picture = read_netpbm(file);
    int first = picture.width, last = -1;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x)
        if (picture.dark[y * picture.width + x]) first = std::min(first, x), last = std::max(last, x);
    // pdfimages gives the resolutions in whole pixels per inch.
    const double ppi = (std::stod(m[4]) + std::stod(m[5])) / 2;
    EXPECT_NEAR(std::stod(m[4]), std::stod(m[5]), 1.0) << "the QR code is printed square";
    found = (last - first + 1) / ppi * 25.4;
  }
  EXPECT_EQ(squares, 1) << list.out;
  return found;
}

}  // namespace

// AEAT asks for the QR symbol between 30 and 40 mm square, "QR tributario:" above it; the
// VERI*FACTU legend stays where each layout puts it.
TEST_F(InvoiceDocumentsRender, QrCodeIsPrintedBetweenThirtyAndFortyMillimetres) {
  struct Case {
    const char* name;
    const char* layout;
    const char* type;
  };
  const std::vector<Case> cases = {{"default", "default", "F1"},
                                   {"modern", "modern", "F1"},
                                   {"elegant", "elegant", "F1"},
                                   {"ticket", "modern", "F2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Invoice inv = full_invoice({{"Consultoría técnica", 2, 250.0, 21.0}}, c.type);
    const auto pdf = dir_ / (std::string("qr-") + c.name + ".pdf");
    service_.generate_invoice_pdf(inv, pdf.string(), "en", c.layout);
    const double side = printed_qr_symbol_mm(pdf);
    RecordProperty(std::string("qr_mm_") + c.name, std::to_string(side));
    EXPECT_GE(side, 30.0);
    EXPECT_LE(side, 40.0);
    const auto f = facts(pdf);
    EXPECT_EQ(f.pages, 1);
    const size_t title = f.text.find("QR tributario:");
    EXPECT_NE(title, std::string::npos) << f.text;
    EXPECT_NE(f.text.find("VERI*FACTU"), std::string::npos) << f.text;
    EXPECT_EQ(decoded_qr(pdf), qr_->generate_qr_url(inv));
  }
}

TEST_F(InvoiceDocumentsRender, LongInvoiceSpansPages) {
  std::vector<InvoiceItem> items;
  for (int i = 1; i <= 120; ++i) items.push_back({"Línea de trabajo " + std::to_string(i), 1, 10.0, 21.0});
  const Invoice inv = full_invoice(items);
  for (const char* layout : {"default", "modern", "elegant"}) {
    const auto pdf = dir_ / (std::string("long-") + layout + ".pdf");
    service_.generate_invoice_pdf(inv, pdf.string(), "en", layout);
    const auto f = facts(pdf);
    EXPECT_GE(f.pages, 2) << layout;
    EXPECT_NEAR(f.height, 841.89, 1.0) << layout;
    for (const char* expected : {"Línea de trabajo 1 ", "Línea de trabajo 120", "1200.00 €", "1272.00 €"})
      EXPECT_NE(f.text.find(expected), std::string::npos) << layout << ": " << expected;
  }
}

TEST_F(InvoiceDocumentsRender, MixedRateInvoiceShowsEachRate) {
  const Invoice inv = full_invoice(
      {{"Libro", 1, 100.0, 4.0}, {"Menú", 1, 50.0, 10.0}, {"Servicio", 2, 250.0, 21.0}, {"Prensa", 1, 20.0, 10.5}});
  const auto pdf = dir_ / "mixed.pdf";
  service_.generate_invoice_pdf(inv, pdf.string(), "es", "default");
  const auto f = facts(pdf);
  EXPECT_EQ(f.pages, 1);
  for (const char* expected :
       {"IVA (4 %)", "4.00 €", "IVA (10 %)", "5.00 €", "IVA (10.5 %)", "2.10 €", "IVA (21 %)", "105.00 €", "116.10 €"})
    EXPECT_NE(f.text.find(expected), std::string::npos) << expected << "\n" << f.text;
}

namespace {

// Where anything is printed on page 1, in millimetres from the sheet's left and top edges:
// the first and last columns and rows of a 100 dpi grey picture of the page that are not
// white.
struct InkBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};

InkBox ink_box_mm(const fs::path& pdf) {
  const auto prefix = pdf.parent_path() / (pdf.stem().string() + "-ink");
  auto r = run_process({tool("pdftoppm", "poppler-utils"), "-r", "100", "-gray", "-f", "1", "-l", "1", "-singlefile",
                        pdf.string(), prefix.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(prefix.string() + ".pgm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  EXPECT_EQ(magic, "P5");
  std::vector<unsigned char> px(static_cast<size_t>(width) * height);
  in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (px[static_cast<size_t>(y) * width + x] < max - 5)
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  const double mm = 25.4 / 100;
  return {x0 * mm, y0 * mm, (width - 1 - x1) * mm, (height - 1 - y1) * mm};
}

// The height, in points, of the first word on page 1 that reads `word` exactly (pdftotext's
// word boxes: for one font family the height follows the font size); 0 when there is none.
double word_height_pt(const fs::path& pdf, const std::string& word) {
  auto r = run_process({tool("pdftotext", "poppler-utils"), "-bbox", "-f", "1", "-l", "1", pdf.string(), "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::regex box(
      "<word xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" yMax=\"([\\d.]+)\">([^<]*)</word>");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), box), end; it != end; ++it)
    if ((*it)[5] == word) return std::stod((*it)[4]) - std::stod((*it)[2]);
  return 0;
}

}  // namespace

// A printer's unprintable border must not cut the QR code or its caption: every layout is
// printed inside the margins its @page rule gives, and AEAT's caption above the code is at
// least as large as the invoice's own data (its issuer's NIF, its number and its total).
TEST_F(InvoiceDocumentsRender, EachLayoutKeepsItsMarginsAndACaptionAsLargeAsItsData) {
  struct Case {
    const char* name;
    const char* layout;
    const char* type;
    double margin_mm;  // the layout's @page margin
    const char* number;
  };
  const std::vector<Case> cases = {{"default", "default", "F1", 10, "A-7"},
                                   {"modern", "modern", "F1", 12, "A-7"},
                                   {"elegant", "elegant", "F1", 14, "A-7"},
                                   {"ticket", "modern", "F2", 3, "A-7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Invoice inv = full_invoice({{"Consultoría técnica", 2, 250.0, 21.0}}, c.type);
    const auto pdf = dir_ / (std::string("margins-") + c.name + ".pdf");
    service_.generate_invoice_pdf(inv, pdf.string(), "es", c.layout);
    const InkBox ink = ink_box_mm(pdf);
    RecordProperty(std::string("ink_left_mm_") + c.name, std::to_string(ink.left));
    RecordProperty(std::string("ink_top_mm_") + c.name, std::to_string(ink.top));
    // A pixel of the 100 dpi picture is a quarter of a millimetre.
    EXPECT_GE(ink.left, c.margin_mm - 0.5);
    EXPECT_GE(ink.top, c.margin_mm - 0.5);
    EXPECT_GE(ink.right, c.margin_mm - 0.5);

    const double caption = word_height_pt(pdf, "tributario:");
    ASSERT_GT(caption, 0);
    char total[32];
    std::snprintf(total, sizeof total, "%.2f", inv.total_amount());
    for (const std::string& data : {std::string("B12345674"), std::string(c.number), std::string(total)}) {
      const double height = word_height_pt(pdf, data);
      if (data == c.number && height == 0) continue;  // the ticket prints the number after "Nº:"
      ASSERT_GT(height, 0) << data;
      EXPECT_GE(caption + 0.05, height) << data;
    }
  }
}
