#pragma once
// The margins a document's CSS @page rule asks for, read so that a renderer whose own print
// settings would override them (a web view printing to PDF) can print with them.
#include <optional>
#include <string_view>

namespace nubelia {

struct PageMargins {
  double top_mm = 0, right_mm = 0, bottom_mm = 0, left_mm = 0;
  friend bool operator==(const PageMargins&, const PageMargins&) = default;
};

// The `margin` of the first @page rule of `html`, in millimetres, written with one to four
// lengths as CSS allows (mm, cm, in, pt, px or a bare 0). None when the document has no such
// rule or its value is not one of those forms.
std::optional<PageMargins> css_page_margins(std::string_view html);

}  // namespace nubelia
