// Calls page methods of a real bridge object with generated arguments, the way the page
// would: either a JSON value built from the input and handed to the dispatcher, or the
// input's bytes as the argument text the web channel parses. Whatever comes in, the call
// must answer; a failure escaping the dispatcher, a sanitizer report or a crash is a find.
//
// Everything runs inside a temporary folder made at start: the data folder, the settings
// file, the working folder (so a relative path a method is given lands there) and the
// temporary files. No text the fuzzer makes holds "/" or "\", so no path leaves it, and
// without a session bus no secret reaches the desktop keyring.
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
};

Bridge* bridge = nullptr;

void remove_folder() {
  std::error_code ec;
  if (bridge) fs::remove_all(bridge->folder, ec);
}

std::string make_text(FuzzedDataProvider& in) {
  std::string text;
  if (in.ConsumeBool()) {
    text = kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
  } else {
    text = in.ConsumeRandomLengthString(64);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  nubelia::set_log_to_stderr(false);

  nubelia::set_opener(std::make_shared<SilentOpener>());
  bridge->api = new nubelia::api::AppApi();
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
  FuzzedDataProvider in(data, size);
  const std::string method = bridge->methods[in.ConsumeIntegralInRange<std::size_t>(0, bridge->methods.size() - 1)];
  const auto& api = *bridge->api;
  if (in.ConsumeBool()) {
    // The rest of the input as the argument text of the web channel.
    const std::string text = in.ConsumeRemainingBytesAsString();
    const auto handler = [&api](const std::string& m, const Json& args) {
      return holds_path_separator(args) ? nubelia::api::CallOutcome{} : call(api, m, args);
    };
    check(nubelia::api::answer_page_call(handler, method, text), method);
  } else {
    Json args = Json::array();
    for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) args.push_back(make_value(in, 1));
    check(call(api, method, args), method);
  }
  return 0;
}
