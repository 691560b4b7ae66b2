// The look at a PDF from outside before the PDF library parses it: nesting that would
// overflow the library's recursive parser is refused wherever it hides (plain objects,
// compressed object streams, escaped names), and nothing inside strings, comments or
// stream data is taken for nesting.
#include "services/signing/pdf_shape_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/sample_pdfs.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;
using pdfsig::pdf_bytes_refusal;
using pdfsig::pdf_file_refusal;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// compressBound gives the worst-case size for the buffer; compress then overwrites `size` with the
// bytes it really wrote, so the resize must come after it or the stream would end in padding
// zeros.
std::string deflated(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// An object stream holding `body`, under the given filter entry.
std::string object_stream(const std::string& filter, const std::string& data) {
  // /Length is counted from `data` as passed in, so for compressed input it is the compressed
  // size. The result can hold zero bytes and must stay a std::string throughout.
  return "5 0 obj\n<< /Type /ObjStm /N 1 /First 4 " + filter + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

// Each refused row has a passing neighbour that fixes the boundary: 200 levels pass and 300 are
// refused. The 5000 small objects open 10000 levels in total but never more than two at once, so
// depth has to fall again at each closing bracket. In the escaped-parenthesis row, taking `\)` as
// the end of the string would expose 500 open dictionaries. Object streams whose filter is LZW, a
// reference or damaged are refused although their data holds no nesting: what cannot be unpacked
// does not pass.
TEST(PdfShapeCheck, NestingIsRefusedWhereverTheParserWouldMeetIt) {
  const std::string deep_dicts = repeat("<</A ", 300) + "1" + repeat(">>", 300);
  const std::string deep_arrays = repeat("[", 300) + "1" + repeat("]", 300);
  // Each piece opens a dictionary and an array, so 100 repeats make 200 levels.
  const std::string shallow = repeat("<</A [", 100) + "1" + repeat("]>>", 100);
  const struct {
    const char* name;
    std::string body;
    bool refused;
  } rows[] = {
      {"dictionaries 300 deep", "3 0 obj\n" + deep_dicts + "\nendobj\n", true},
      {"arrays 300 deep", "3 0 obj\n" + deep_arrays + "\nendobj\n", true},
      {"200 levels, mixed", "3 0 obj\n" + shallow + "\nendobj\n", false},
      {"many shallow objects", repeat("3 0 obj\n<< /A [1 2] >>\nendobj\n", 5000), false},
      {"an object's word does not close open levels", "3 0 obj\n" + repeat("<< obj endobj ", 300), true},
      {"brackets inside a literal string", "3 0 obj\n(" + repeat("<<[(", 500) + repeat(")", 500) + ")\nendobj\n",
       false},
      {"an escaped parenthesis keeps the string open", "3 0 obj\n(\\)" + repeat("<<", 500) + ")\nendobj\n", false},
      {"brackets inside a hex string", "3 0 obj\n<" + repeat("[", 500) + ">\nendobj\n", false},
      {"brackets inside a comment", "%" + repeat("<<", 500) + "\n3 0 obj 1 endobj\n", false},
      {"brackets inside stream data",
       "4 0 obj\n<< /Length 1000 >>\nstream\n" + repeat("<<[", 500) + "\nendstream\nendobj\n", false},
      {"a plain object stream", object_stream("", deep_dicts), true},
      {"a compressed object stream", object_stream("/Filter /FlateDecode", deflated(deep_dicts)), true},
      {"a compressed object stream, filter in a list", object_stream("/Filter [/Fl]", deflated(deep_arrays)), true},
      {"an escaped object stream type",
       "5 0 obj\n<< /Type /Obj#53tm /Filter /FlateDecode >>\nstream\n" + deflated(deep_dicts) + "\nendstream\nendobj\n",
       true},
      {"a shallow compressed object stream", object_stream("/Filter /FlateDecode", deflated(shallow)), false},
      {"an object stream under another filter", object_stream("/Filter /LZWDecode", "x"), true},
      {"an object stream whose filter is a reference", object_stream("/Filter 9 0 R", "x"), true},
      {"a damaged compressed object stream", object_stream("/Filter /FlateDecode", "not zlib"), true},
  };
  for (const auto& row : rows) {
    // A refusal is an optional text: empty means the bytes may go on to the parser, and a row that
    // is refused unexpectedly prints its reason.
    const auto refusal = pdf_bytes_refusal("%PDF-1.7\n" + row.body);
    EXPECT_EQ(refusal.has_value(), row.refused) << row.name << ": " << refusal.value_or("passed");
  }
}

TEST(PdfShapeCheck, FilesAreRefusedOverTheSizeCapAndWhenNoRegularFile) {
  TempDir dir;
  const fs::path real = dir.path() / "real.pdf";
  make_pdf(real, 3);
  // An ordinary PDF has to pass first, otherwise the refusals below could come from a check that
  // refuses everything.
  EXPECT_EQ(pdf_file_refusal(real), std::nullopt);

  // A sparse file: the cap is read from the size, before a byte is read.
  const fs::path huge = dir.path() / "huge.pdf";
  { std::ofstream(huge) << "%PDF-1.7\n"; }
  // One byte over the cap is the smallest size that must be refused; the file grows without its
  // content being written.
  fs::resize_file(huge, pdfsig::kMaxPdfBytes + 1);
  const auto too_large = pdf_file_refusal(huge);
  // Fatal on failure, because the next line dereferences the optional.
  ASSERT_TRUE(too_large.has_value());
  EXPECT_NE(too_large->find("64 MiB"), std::string::npos) << *too_large;

  // A folder and a missing path come back as refusals too, not as exceptions.
  EXPECT_TRUE(pdf_file_refusal(dir.path()).has_value());
  EXPECT_TRUE(pdf_file_refusal(dir.path() / "none.pdf").has_value());
}

}  // namespace
}  // namespace nubelia::test
