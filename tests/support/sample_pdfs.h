#pragma once
// Small real PDFs made with PoDoFo, and pdfsig's report of the signatures a PDF carries.
#include <gtest/gtest.h>
#include <podofo/podofo.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nubelia::test {

// A plain PDF of `pages` pages with `text` on each; the last one gets the given size.
inline void make_pdf(const std::filesystem::path& path, int pages, double last_width = 595.2756,
                     double last_height = 841.8898, const std::string& text = "Contrato, pagina ") {
  PoDoFo::PdfMemDocument doc;
  for (int i = 0; i < pages; ++i) {
    const bool last = i == pages - 1;
    PoDoFo::PdfRect size = last ? PoDoFo::PdfRect(0, 0, last_width, last_height)
                                : PoDoFo::PdfPage::CreateStandardPageSize(PoDoFo::ePdfPageSize_A4);
    PoDoFo::PdfPage* page = doc.CreatePage(size);
    PoDoFo::PdfPainter painter;
    painter.SetPage(page);
    painter.SetFont(doc.CreateFont("Helvetica", false, false, false,
                                   PoDoFo::PdfEncodingFactory::GlobalWinAnsiEncodingInstance(),
                                   PoDoFo::PdfFontCache::eFontCreationFlags_AutoSelectBase14, false));
    painter.DrawText(56, 700, PoDoFo::PdfString((text + std::to_string(i + 1)).c_str()));
    painter.FinishPage();
  }
  doc.Write(path.c_str());
}

// pdfsig's report, one block per signature.
inline std::vector<std::string> pdfsig_blocks(const std::filesystem::path& pdf) {
  auto tool = which("pdfsig");
  if (!tool) {
    ADD_FAILURE() << "pdfsig (poppler-utils) is needed by this test and is missing";
    return {};
  }
  auto r = run_process({*tool, pdf.string()});
  std::vector<std::string> blocks;
  std::regex head(R"(Signature #\d+:)");
  auto begin = std::sregex_iterator(r.out.begin(), r.out.end(), head);
  std::vector<size_t> starts;
  for (auto it = begin; it != std::sregex_iterator(); ++it) starts.push_back(it->position());
  for (size_t i = 0; i < starts.size(); ++i)
    blocks.push_back(r.out.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : r.out.size()) - starts[i]));
  if (blocks.empty()) blocks.push_back(r.out + r.err);
  return blocks;
}

}  // namespace nubelia::test
