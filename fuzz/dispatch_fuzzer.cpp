// Calls page methods of a real bridge object with generated arguments, the way the page
// would: either a JSON value built from the input and handed to the dispatcher, or the
// input's bytes as the argument text the web channel parses. Whatever comes in, the call
// must answer; a failure escaping the dispatcher, a sanitizer report or a crash is a find.
//
// Everything runs inside a temporary folder made at start: the data folder, the settings
// file, the working folder (so a relative path a method is given lands there) and the
// temporary files. The paths the fuzzer sends are its own list of hostile entries inside
// that folder (a FIFO, a link to a device, a folder, a sparse file past every cap...) and
// its long texts; every other text it makes has its "/" and "\" replaced, so no path
// leaves the folder.
// Without a session bus no secret reaches the desktop keyring.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "api/app_api.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/os_utils.h"

namespace {

namespace fs = std::filesystem;
using nubelia::Json;

// Methods left out, each because it reaches beyond the temporary folder or ends the bridge.
// A new method that reaches the network or the desktop belongs here too.
const std::set<std::string> kExcluded = {
    "reveal_path_in_os",          // opens the OS file browser on a folder
    "generate_and_send_invoice",  // submits to AEAT once a certificate is present
    "trigger_queue_now",          // the same
    "toggle_background_service",  // starts the submission queue
    "quit_app",                   // shuts the services down for every later input
    "relaunch_app",               // starts a copy of this process, which fuzzes in turn
    "shutdown",                   // the same
};

// Texts the methods look for, so inputs reach past the first checks.
const char* const kWords[] = {
    "",
    " ",
    "0",
    "1",
    "-1",
    "2.5",
    "1,5",
    "1e309",
    "nan",
    "true",
    "F1",
    "F2",
    "R1",
    "R4",
    "A-2025",
    "F1-2025",
    "2025",
    "01-01-2025",
    "2025-01-01",
    "31-02-2025",
    "B12345678",
    "12345678Z",
    "X0000000T",
    "ES",
    "es",
    "en",
    "dark",
    "light",
    "classic",
    "S",
    "N",
    "01",
    "E1",
    "21",
    "IVA",
    "EUR",
    "logo.png",
    "out.xml",
    "..",
    ".",
    "\xc3\xb1",
    "\xff",
    "\xe2\x82\xac",
    "0000000000000000000000000000000000000000000000000000000000000000",
};
const char* const kNames[] = {
    "invoice_type",
    "invoice_number",
    "invoice_series",
    "invoice_date",
    "due_date",
    "issuer",
    "issuer_nif",
    "issuer_name",
    "recipient",
    "recipient_type",
    "nif",
    "name",
    "address",
    "postal_code",
    "town",
    "province",
    "email",
    "phone",
    "items",
    "description",
    "quantity",
    "unit_price",
    "price",
    "vat_rate",
    "irpf_rate",
    "clave_regimen",
    "notes",
    "logo_path",
    "payment_type",
    "iban",
    "swift",
    "bank_name",
    "code",
    "label",
    "emitter_source",
    "facturae",
    "facturae_data",
    "local_compliance",
    "stock_enabled",
    "is_manager",
    "id",
    "account_id",
    "series",
    "hash",
    "rectified_invoice_id",
    "reason",
    "amount",
    "lines",
    "customer_nif",
};

// Long texts: a method must answer them as fast as short ones (an address, a number, a
// date, a path, a link of 100,000 characters). None starts with "/" or holds "/..", so as a
// path each stays inside the working folder.
std::vector<std::string> long_texts() {
  const std::string many(100000, 'a');
  return {many,
          many + "@example.es",
          "a@" + many + ".es",
          std::string(100000, '9'),
          std::string(5000, '1') + "-" + std::string(5000, '0'),
          "2025-01-01" + std::string(100000, ' ') + "10:00",
          "https://example.es/" + many,
          "https://example.es\n" + many,
          std::string(100000, '.'),
          std::string(100000, '@')};
}

// A hostile entry in the temporary folder and how to make it again (a method may remove or
// replace it).
struct HostilePath {
  std::string name;
  enum { fifo, device_link, folder, sparse_file, self_link, dangling_link, empty_file } kind;
};

const HostilePath kHostilePaths[] = {
    {"fifo.p12", HostilePath::fifo},
    {"fifo.xml", HostilePath::fifo},
    {"fifo.csv", HostilePath::fifo},
    {"zero.p12", HostilePath::device_link},
    {"zero.db", HostilePath::device_link},
    {"zero.xlsx", HostilePath::device_link},
    {"folder.pdf", HostilePath::folder},
    {"folder.nbk", HostilePath::folder},
    {"sparse.xml", HostilePath::sparse_file},
    {"sparse.png", HostilePath::sparse_file},
    {"sparse.db", HostilePath::sparse_file},
    {"loop.csv", HostilePath::self_link},
    {"dangling.json", HostilePath::dangling_link},
    {"empty.p12", HostilePath::empty_file},
};

// Past every read cap of the system, yet taking no room on disk (and small enough that a
// method copying it does not fill the disk).
constexpr off_t kSparseBytes = off_t{256} << 20;

void make_hostile(const fs::path& at, const HostilePath& entry) {
  std::error_code ec;
  switch (entry.kind) {
    case HostilePath::fifo: ::mkfifo(at.c_str(), 0600); break;
    case HostilePath::device_link: fs::create_symlink("/dev/zero", at, ec); break;
    case HostilePath::folder: fs::create_directory(at, ec); break;
    case HostilePath::self_link: fs::create_symlink(at.filename(), at, ec); break;
    case HostilePath::dangling_link: fs::create_symlink("missing", at, ec); break;
    case HostilePath::sparse_file:
    case HostilePath::empty_file: {
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      if (entry.kind == HostilePath::sparse_file && ::ftruncate(fd, kSparseBytes) != 0) std::perror("ftruncate");
      ::close(fd);
      break;
    }
  }
}

// Makes again whatever the last input removed or replaced.
void restore_hostile_paths(const fs::path& folder) {
  for (const auto& entry : kHostilePaths) {
    const fs::path at = folder / entry.name;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      const bool same = entry.kind == HostilePath::fifo          ? S_ISFIFO(st.st_mode)
                        : entry.kind == HostilePath::folder      ? S_ISDIR(st.st_mode)
                        : entry.kind == HostilePath::sparse_file ? S_ISREG(st.st_mode) && st.st_size == kSparseBytes
                        : entry.kind == HostilePath::empty_file  ? S_ISREG(st.st_mode) && st.st_size == 0
                                                                 : S_ISLNK(st.st_mode);
      if (same) continue;
      std::error_code ec;
      fs::remove_all(at, ec);
    }
    make_hostile(at, entry);
  }
}

// Folders, files and links the methods open go nowhere: no desktop handler is started.
class SilentOpener : public nubelia::Opener {
 public:
  bool open_path(const std::string&) override { return true; }
  bool open_url(const std::string&) override { return true; }
};

struct Bridge {
  fs::path folder;
  nubelia::api::AppApi* api = nullptr;
  std::vector<std::string> methods;
  std::vector<std::string> long_texts;
  std::vector<std::string> paths;  // the hostile entries, absolute, relative and through ".."
  fs::path hostile;                // their folder
};

Bridge* bridge = nullptr;

void remove_folder() {
  std::error_code ec;
  if (bridge) fs::remove_all(bridge->folder, ec);
}

std::string make_text(FuzzedDataProvider& in) {
  std::string text;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return bridge->paths[in.ConsumeIntegralInRange<std::size_t>(0, bridge->paths.size() - 1)];
    case 1: return bridge->long_texts[in.ConsumeIntegralInRange<std::size_t>(0, bridge->long_texts.size() - 1)];
    case 2:
    case 3:
    case 4: text = kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)]; break;
    default: text = in.ConsumeRandomLengthString(64);
  }
  for (char& c : text)
    if (c == '/' || c == '\\') c = '_';
  return text;
}

// A value `depth` levels below the argument list; once in a while much deeper than the
// page's caps allow, built without recursion.
Json make_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 6 ? 6 : 9)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return in.ConsumeIntegralInRange<int>(-3, 200);
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5:
    case 6: return make_text(in);
    case 7: {
      Json list = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) list.push_back(make_value(in, depth + 1));
      return list;
    }
    case 8: {
      Json object = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
        std::string name =
            in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)] : make_text(in);
        object[name] = make_value(in, depth + 1);
      }
      return object;
    }
    default: {
      Json root = Json::array();
      Json* at = &root;
      for (int n = in.ConsumeIntegralInRange<int>(1, 3000); n > 1; --n) {
        at->push_back(Json::array());
        at = &at->back();
      }
      return root;
    }
  }
}

bool holds_path_separator(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* at = pending.back();
    pending.pop_back();
    if (at->is_string() && at->get_ref<const std::string&>().find_first_of("/\\") != std::string::npos) return true;
    if (at->is_object()) {
      for (const auto& [name, member] : at->get_ref<const Json::object_t&>()) {
        if (name.find_first_of("/\\") != std::string::npos) return true;
        pending.push_back(&member);
      }
    } else if (at->is_array()) {
      for (const auto& item : *at) pending.push_back(&item);
    }
  }
  return false;
}

// A rejection names its kind; an answer can be written for the page as the web channel does.
void check(const nubelia::api::CallOutcome& out, const std::string& method) {
  if (!out.resolved && out.kind.empty()) {
    std::fprintf(stderr, "%s rejected without a kind: %s\n", method.c_str(), out.error.c_str());
    std::abort();
  }
  (void)out.result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The dispatcher answers every call: a failure it lets out ends the run.
nubelia::api::CallOutcome call(const nubelia::api::AppApi& api, const std::string& method, const Json& args) {
  try {
    return api.call(method, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s let a failure out: %s\n", method.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s let an unknown failure out\n", method.c_str());
  }
  std::abort();
}

// The bridge's calls as the web channel hands them on, but for a call whose arguments hold a
// path separator: it is answered empty without running, since a path taken from the input
// could name a file outside the fuzzer's own folders.
class FuzzedCalls : public nubelia::api::PageCalls {
 public:
  explicit FuzzedCalls(const nubelia::api::AppApi& api) : api_(api) {}
  nubelia::api::CallOutcome call(const std::string& method, const Json& args) const override {
    return holds_path_separator(args) ? nubelia::api::CallOutcome{} : ::call(api_, method, args);
  }

 private:
  const nubelia::api::AppApi& api_;
};

}  // namespace

// The run's own paths (corpus folders, inputs, artifact prefix, dictionary) as absolute
// paths, so that they still name the same files once the working folder is the temporary
// one. libFuzzer reads its arguments after this initialisation.
void resolve_run_paths(int* argc, char*** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  const char* const path_flags[] = {"-artifact_prefix=",    "-exact_artifact_path=", "-dict=",
                                    "-merge_control_file=", "-features_dir=",        "-data_flow_trace="};
  texts.assign(*argv, *argv + *argc);
  for (std::size_t i = 1; i < texts.size(); ++i) {
    std::string& arg = texts[i];
    if (arg.empty()) continue;
    if (arg[0] != '-') {
      arg = fs::absolute(arg).string();
      continue;
    }
    for (const char* flag : path_flags) {
      const std::string_view name(flag);
      if (arg.compare(0, name.size(), name) != 0 || arg.size() == name.size()) continue;
      const std::string value = arg.substr(name.size());
      arg = std::string(name) + fs::absolute(value).string();
    }
  }
  pointers.clear();
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  *argv = pointers.data();
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  resolve_run_paths(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nubelia-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  if (!made) {
    std::perror("no temporary folder");
    std::abort();
  }
  bridge = new Bridge{fs::canonical(made), nullptr, {}};
  const std::string folder = bridge->folder.string();
  for (const char* variable :
       {"NUBELIA_DATA_DIR", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR", "TEMP", "TMP"})
    setenv(variable, folder.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("CERT_PASSWORD");
  if (chdir(folder.c_str()) != 0) {
    std::perror("cannot enter the temporary folder");
    std::abort();
  }
  std::atexit(remove_folder);
  bridge->long_texts = long_texts();
  bridge->hostile = bridge->folder / "hostile";
  fs::create_directory(bridge->hostile);
  restore_hostile_paths(bridge->hostile);
  for (const auto& entry : kHostilePaths) {
    bridge->paths.push_back((bridge->hostile / entry.name).string());
    bridge->paths.push_back("hostile/" + entry.name);
    bridge->paths.push_back((bridge->hostile / ".." / "hostile" / entry.name).string());
  }
  bridge->paths.push_back(bridge->hostile.string());
  bridge->paths.push_back(bridge->folder.string() + "/");
  nubelia::set_log_to_stderr(false);

  bridge->api =
      new nubelia::api::AppApi(nullptr, nubelia::api::OutsidePeers::loopback(), nubelia::DataFolders::resolve());
  bridge->api->set_opener(std::make_shared<SilentOpener>());
  // Should a relaunch slip past the list below, it starts a program that does nothing.
  bridge->api->set_relaunch_command([] { return std::vector<std::string>{"true"}; });
  std::set<std::string> registered;
  for (const auto& method : bridge->api->registry().names()) {
    registered.insert(method);
    if (!kExcluded.count(method)) bridge->methods.push_back(method);
  }
  for (const auto& method : kExcluded) {
    if (!registered.count(method)) {
      std::fprintf(stderr, "excluded method %s is not registered: update the list\n", method.c_str());
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  restore_hostile_paths(bridge->hostile);
  FuzzedDataProvider in(data, size);
  const std::string method = bridge->methods[in.ConsumeIntegralInRange<std::size_t>(0, bridge->methods.size() - 1)];
  const auto& api = *bridge->api;
  if (in.ConsumeBool()) {
    // The rest of the input as the argument text of the web channel.
    const std::string text = in.ConsumeRemainingBytesAsString();
    check(nubelia::api::answer_page_call(FuzzedCalls(api), method, text), method);
  } else {
    Json args = Json::array();
    for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) args.push_back(make_value(in, 1));
    check(call(api, method, args), method);
  }
  return 0;
}
