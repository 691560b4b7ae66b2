#pragma once
// Reading signature fields with PoDoFo; shared by signing and verification.
#include <podofo/podofo.h>

#include <optional>
#include <string>
#include <vector>

namespace nubelia::pdfsig {

// Keeps PoDoFo's parser from writing its debug lines to the standard output.
void quiet_podofo();

// Follows an indirect reference (nullptr stays nullptr).
PoDoFo::PdfObject* resolve(PoDoFo::PdfMemDocument& doc, PoDoFo::PdfObject* obj);

// The field type of a field or widget (/FT, inherited from its parents), or "".
std::string field_type(PoDoFo::PdfObject* field);

// A form field by fully qualified name, or nullptr.
PoDoFo::PdfObject* find_field(PoDoFo::PdfMemDocument& doc, const std::string& name);

// Text of a PDF string (PDFDocEncoding or UTF-16), as UTF-8.
std::string text_of(const PoDoFo::PdfObject* obj);

struct EmbeddedSignature {
  std::string field_name;
  std::optional<std::string> name, reason, location, signed_at;  // /Name /Reason /Location /M
  std::string type;  // /Type of the signature dictionary ("Sig", "DocTimeStamp")
  std::string sub_filter;
  std::vector<long long> byte_range;
  std::string contents;  // the raw CMS bytes, padding included
  long long covered_end() const { return byte_range.size() == 4 ? byte_range[2] + byte_range[3] : 0; }
};

// Every signature field that holds a value, oldest first (by the end of what it covers).
std::vector<EmbeddedSignature> embedded_signatures(PoDoFo::PdfMemDocument& doc);

}  // namespace nubelia::pdfsig
