#pragma once
// A look at a PDF from outside before the PDF library parses it. The library reads nested
// dictionaries and arrays by recursion, so a small file that nests them tens of thousands
// deep overflows the stack and ends the process; and it holds the whole document in memory.
// This scan reads the bytes once, without recursion, and refuses a file over the size cap or
// one that opens more than kMaxPdfNesting dictionaries and arrays inside each other, in its
// objects or in its compressed object streams. It is conservative: what it cannot read with
// certainty (an object stream under a compression it does not undo) is refused too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nubelia::pdfsig {

inline constexpr std::uintmax_t kMaxPdfBytes = 64ull << 20;  // 64 MiB
inline constexpr int kMaxPdfNesting = 256;

// Why the bytes are not safe to parse (too deeply nested, an unreadable object stream), or
// nullopt.
std::optional<std::string> pdf_bytes_refusal(std::string_view bytes, int max_depth = kMaxPdfNesting);

// The file at `path`: not a regular file, over kMaxPdfBytes, or refused by
// pdf_bytes_refusal(); nullopt when the PDF library may parse it. The text names the cap
// that was passed.
std::optional<std::string> pdf_file_refusal(const std::filesystem::path& path);

}  // namespace nubelia::pdfsig
