#pragma once
// A stand-in for the web-view renderer in unit tests: writes a tiny fake PDF, reports a
// chosen number of errors and keeps the HTML it was given.
#include <memory>
#include <string>

#include "services/documents/pdf_renderer.h"

namespace nubelia::test {

// Writes a small fake PDF and reports `errors`; remembers what it was given.
class RecordingRenderer : public PdfRenderer {
 public:
  explicit RecordingRenderer(int error_count = 0) : errors(error_count) {}
  PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string& encoding) override {
    last_html = html;
    last_encoding = encoding;
    ++calls;
    dest << "%PDF-1.4 fake";
    return {errors, errors ? "broken" : ""};
  }
  int errors = 0;
  int calls = 0;
  std::string last_html, last_encoding;
};

}  // namespace nubelia::test
