#include "services/signing/pdf_shape_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace nubelia::pdfsig {
namespace {

namespace fs = std::filesystem;

// What one object stream may inflate to, and all of them together.
constexpr std::size_t kMaxInflatedStream = 64u << 20;
constexpr std::size_t kMaxInflatedTotal = 256u << 20;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

bool is_regular(char c) { return !is_space(c) && !is_delimiter(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with the "#xx" escapes of names written out, so "/Obj#53tm" reads as "/ObjStm".
std::string unescaped_names(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_name(std::string_view dict, std::string_view name) {
  for (std::size_t at = dict.find(name); at != std::string_view::npos; at = dict.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end == dict.size() || !is_regular(dict[end])) return true;
  }
  return false;
}

enum class StreamFilters { none, flate, other };

// The /Filter of a stream dictionary: none, FlateDecode alone, or anything else (other
// filters, a chain, an indirect reference).
StreamFilters filters_of(std::string_view dict) {
  std::size_t at = std::string_view::npos;
  for (std::size_t p = dict.find("/Filter"); p != std::string_view::npos; p = dict.find("/Filter", p + 1)) {
    if (p + 7 == dict.size() || !is_regular(dict[p + 7])) {
      at = p + 7;
      break;
    }
  }
  if (at == std::string_view::npos) return StreamFilters::none;
  while (at < dict.size() && is_space(dict[at])) ++at;
  int names = 0;
  bool flate = true;
  const bool list = at < dict.size() && dict[at] == '[';
  if (list) ++at;
  while (at < dict.size()) {
    while (at < dict.size() && is_space(dict[at])) ++at;
    if (at >= dict.size() || dict[at] != '/') break;
    std::size_t end = at + 1;
    while (end < dict.size() && is_regular(dict[end])) ++end;
    const std::string_view name = dict.substr(at + 1, end - at - 1);
    ++names;
    flate = flate && (name == "FlateDecode" || name == "Fl");
    at = end;
    if (!list) break;
  }
  if (list && (at >= dict.size() || dict[at] != ']')) return StreamFilters::other;
  if (names == 0) return StreamFilters::other;  // an indirect reference or something unread
  return names == 1 && flate ? StreamFilters::flate : StreamFilters::other;
}

// The zlib data inflated, up to `cap` bytes; nullopt when it is damaged or larger.
std::optional<std::string> inflated(std::string_view data, std::size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  std::string out;
  char buffer[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > cap) return std::nullopt;
    if (rc == Z_STREAM_END) return out;
    // A stream cut short after its data (no trailing checksum) still gives its text.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return out;
    if (rc != Z_OK) return std::nullopt;
  }
}

class Scanner {
 public:
  explicit Scanner(int max_depth) : max_depth_(max_depth) {}

  // `streams`: whether "stream" starts raw data (the file) or is a plain word (the text
  // inflated from an object stream, which holds no streams).
  std::optional<std::string> scan(std::string_view b, bool streams) {
    int depth = 0;
    std::size_t object_start = 0;
    std::size_t i = 0;
    while (i < b.size()) {
      const char c = b[i];
      if (c == '%') {
        while (i < b.size() && b[i] != '\n' && b[i] != '\r') ++i;
      } else if (c == '(') {
        i = past_literal_string(b, i);
      } else if (c == '<' && i + 1 < b.size() && b[i + 1] == '<') {
        if (++depth > max_depth_) return too_deep();
        i += 2;
      } else if (c == '<') {
        while (i < b.size() && b[i] != '>') ++i;
        ++i;
      } else if (c == '>' && i + 1 < b.size() && b[i + 1] == '>') {
        if (depth > 0) --depth;
        i += 2;
      } else if (c == '[') {
        if (++depth > max_depth_) return too_deep();
        ++i;
      } else if (c == ']') {
        if (depth > 0) --depth;
        ++i;
      } else if (is_regular(c) || c == '/') {
        const std::size_t start = i;
        ++i;
        while (i < b.size() && is_regular(b[i])) ++i;
        const std::string_view word = b.substr(start, i - start);
        // The depth is never reset at an object's end: a word cannot hide an open level.
        if (word == "obj") {
          object_start = i;
        } else if (word == "stream" && streams) {
          if (auto refusal = past_stream(b, object_start, start, i)) return refusal;
        }
      } else {
        ++i;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> too_deep() const {
    return "The PDF nests its dictionaries and arrays more than " + std::to_string(max_depth_) + " levels deep";
  }

  static std::size_t past_literal_string(std::string_view b, std::size_t i) {
    int open = 0;
    for (; i < b.size(); ++i) {
      if (b[i] == '\\') {
        ++i;
      } else if (b[i] == '(') {
        ++open;
      } else if (b[i] == ')' && --open == 0) {
        return i + 1;
      }
    }
    return b.size();
  }

  // Moves `i` past the data of a stream whose keyword ends at `i`; an object stream's
  // data is inflated and scanned for its own nesting.
  std::optional<std::string> past_stream(std::string_view b, std::size_t object_start, std::size_t keyword,
                                         std::size_t& i) {
    std::size_t data = i;
    if (data < b.size() && b[data] == '\r') ++data;
    if (data < b.size() && b[data] == '\n') ++data;
    const std::size_t end = b.find("endstream", data);
    i = end == std::string_view::npos ? b.size() : end + 9;
    const std::string dict = unescaped_names(b.substr(object_start, keyword - object_start));
    if (!has_name(dict, "/ObjStm")) return std::nullopt;
    const std::string_view raw = b.substr(data, (end == std::string_view::npos ? b.size() : end) - data);
    switch (filters_of(dict)) {
      case StreamFilters::none: return scan(raw, false);
      case StreamFilters::other: return "The PDF holds an object stream in a form that cannot be checked";
      case StreamFilters::flate: break;
    }
    const auto text = inflated(raw, std::min(kMaxInflatedStream, kMaxInflatedTotal - inflated_total_));
    if (!text) return "The PDF holds an object stream that cannot be read or is too large";
    inflated_total_ += text->size();
    return scan(*text, false);
  }

  int max_depth_;
  std::size_t inflated_total_ = 0;
};

}  // namespace

std::optional<std::string> pdf_bytes_refusal(std::string_view bytes, int max_depth) {
  return Scanner(max_depth).scan(bytes, true);
}

std::optional<std::string> pdf_file_refusal(const fs::path& path) {
  // O_NONBLOCK: a FIFO at the name must not hold the call; it is refused as no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "The file is not a PDF: " + path.string();
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "The file is not a PDF: " + path.string();
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPdfBytes) {
    return "The PDF is larger than " + std::to_string(kMaxPdfBytes >> 20) + " MiB: " + path.string();
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  if (auto refusal = pdf_bytes_refusal(bytes)) return *refusal + ": " + path.string();
  return std::nullopt;
}

}  // namespace nubelia::pdfsig
