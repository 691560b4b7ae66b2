/*
 * Stores, reads and removes secrets through the Secret Service on Linux or the login keychain on
 * macOS, behind one interface. Callers get their store from default_credential_store(), which
 * picks the backend once and then hands the same object, or null, to everyone. Both backends find
 * an item by settings file and setting name, so a load must pass the same two texts as the store
 * before it. An absent secret leaves the error text untouched, while a failed call fills it, and
 * callers tell the two apart by that.
 */
#include "config/credential_store.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "utils/logging.h"

#if defined(NUBELIA_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#endif

namespace nubelia {
namespace {

// On macOS this text is part of the search key, so changing it would hide the items already
// stored. In the Secret Service it appears just in the label.
constexpr const char* kService = "Nubelia";

}  // namespace

#if defined(NUBELIA_HAVE_LIBSECRET)
namespace {

// The attribute names must match those passed in the calls below, and the null entry ends the
// list. With SECRET_SCHEMA_NONE the schema name also takes part in matching, so renaming it would
// lose the stored items.
const SecretSchema* nubelia_schema() {
  static const SecretSchema schema = {"app.nubelia.Setting",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"settings_file", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of the error and frees it, so the caller must not touch the pointer afterwards.
// A null error gives the fallback text, which store() needs when the call reports failure without
// details.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown Secret Service error";
  if (err) g_error_free(err);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> load(const std::string& file, const std::string& name, std::string& error) override {
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(nubelia_schema(), nullptr, &err, "settings_file", file.c_str(),
                                               "setting", name.c_str(), nullptr);
    if (err) {
      error = "Secret Service lookup of " + name + " failed: " + take_error(err);
      return std::nullopt;
    }
    // Null without an error means that no item matched, so `error` stays as it was.
    if (!value) return std::nullopt;
    std::string out(value);
    // The library owns the buffer's format and wipes it on release, hence the copy first and this
    // call instead of a plain free.
    secret_password_free(value);
    return out;
  }

  bool store(const std::string& file, const std::string& name, const std::string& secret, std::string& error) override {
    GError* err = nullptr;
    // The label is for people browsing their keyring: the setting "probe" would show as "Nubelia
    // probe". Lookup goes by the attributes, and storing with equal attributes replaces the old
    // secret.
    std::string label = std::string(kService) + " " + name;
    gboolean ok =
        secret_password_store_sync(nubelia_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &err, "settings_file", file.c_str(), "setting", name.c_str(), nullptr);
    if (!ok || err) {
      error = "Secret Service could not store " + name + ": " + take_error(err);
      return false;
    }
    return true;
  }

  bool remove(const std::string& file, const std::string& name, std::string& error) override {
    GError* err = nullptr;
    secret_password_clear_sync(nubelia_schema(), nullptr, &err, "settings_file", file.c_str(), "setting", name.c_str(),
                               nullptr);
    // The call's boolean result is ignored because it is also false when nothing matched; an error
    // alone counts as failure.
    if (err) {
      error = "Secret Service could not remove " + name + ": " + take_error(err);
      return false;
    }
    return true;
  }
};

// glib finds the session bus through DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus;
// without either it would try to autolaunch one, which a desktop app must not do.
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset. The error_code overload below makes an unreadable runtime
  // folder yield false instead of throwing.
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  if (!session_bus_present()) return nullptr;
  auto store = std::make_shared<SecretServiceStore>();
  std::string error;
  // A trial lookup shows whether a service answers. Finding no such item leaves `error` empty and
  // passes; a failed call rejects the store.
  store->load("", "probe", error);
  if (!error.empty()) {
    get_logger("config.credential_store")
        ->info("No Secret Service answers; secrets stay in the settings file ({})", error);
    return nullptr;
  }
  return store;
}
#endif  // NUBELIA_HAVE_LIBSECRET

#if defined(__APPLE__)
namespace {

// Text that does not fit 512 bytes with its terminator, or cannot be converted, comes back empty.
std::string cf_text(CFStringRef s) {
  if (!s) return {};
  char buf[512];
  if (CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return buf;
  return {};
}

std::string status_text(OSStatus status) {
  CFStringRef msg = SecCopyErrorMessageString(status, nullptr);
  std::string text = msg ? cf_text(msg) : "keychain error " + std::to_string(status);
  if (msg) CFRelease(msg);
  return text;
}

// Returns a reference the caller must release. The length is passed explicitly, so the text needs
// no terminator.
CFStringRef cf(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size()),
                                 kCFStringEncodingUTF8, false);
}

// Generic password items of the login keychain: service "Nubelia", account
// "<setting>@<settings file>".
class KeychainStore final : public CredentialStore {
 public:
  std::optional<std::string> load(const std::string& file, const std::string& name, std::string& error) override {
    CFMutableDictionaryRef q = query(file, name);
    CFDictionarySetValue(q, kSecReturnData, kCFBooleanTrue);
    // One match at most makes the result a single data object rather than an array, which the cast
    // below relies on.
    CFDictionarySetValue(q, kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef data = nullptr;
    OSStatus st = SecItemCopyMatching(q, &data);
    // Released before the status is examined, so the early returns below leak nothing.
    CFRelease(q);
    if (st == errSecItemNotFound) return std::nullopt;
    if (st != errSecSuccess) {
      error = "keychain lookup of " + name + " failed: " + status_text(st);
      return std::nullopt;
    }
    auto d = static_cast<CFDataRef>(data);
    std::string out(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), static_cast<size_t>(CFDataGetLength(d)));
    CFRelease(data);
    return out;
  }

  bool store(const std::string& file, const std::string& name, const std::string& secret, std::string& error) override {
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()), static_cast<CFIndex>(secret.size()));
    CFMutableDictionaryRef q = query(file, name);
    // The update call wants the search and the changes apart: `q` says which item, `attrs` holds
    // just the new value.
    CFMutableDictionaryRef attrs =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(attrs, kSecValueData, data);
    OSStatus st = SecItemUpdate(q, attrs);
    // Update comes first because adding an existing item fails as a duplicate. When there is none,
    // the same query plus the value describes the item to create.
    if (st == errSecItemNotFound) {
      CFDictionarySetValue(q, kSecValueData, data);
      st = SecItemAdd(q, nullptr);
    }
    CFRelease(attrs);
    CFRelease(q);
    CFRelease(data);
    if (st != errSecSuccess) {
      error = "keychain could not store " + name + ": " + status_text(st);
      return false;
    }
    return true;
  }

  bool remove(const std::string& file, const std::string& name, std::string& error) override {
    CFMutableDictionaryRef q = query(file, name);
    OSStatus st = SecItemDelete(q);
    CFRelease(q);
    // A missing item counts as removed, so repeating a removal succeeds.
    if (st != errSecSuccess && st != errSecItemNotFound) {
      error = "keychain could not remove " + name + ": " + status_text(st);
      return false;
    }
    return true;
  }

 private:
  // Builds the search shared by load, store and remove; the caller releases it. With file
  // "/a/s.json" and name "probe" the account is "probe@/a/s.json".
  static CFMutableDictionaryRef query(const std::string& file, const std::string& name) {
    CFMutableDictionaryRef q =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef service = cf(kService);
    CFStringRef account = cf(name + "@" + file);
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q, kSecAttrService, service);
    CFDictionarySetValue(q, kSecAttrAccount, account);
    // The dictionary's type callbacks retain its values, so these local references can go now.
    CFRelease(service);
    CFRelease(account);
    return q;
  }
};

}  // namespace
#endif  // __APPLE__

std::shared_ptr<CredentialStore> default_credential_store() {
  static std::once_flag once;
  static std::shared_ptr<CredentialStore> store;
  // The choice holds for the life of the process, including null: a Secret Service that starts
  // later is not noticed. The keychain is taken without a trial lookup.
  std::call_once(once, [] {
#if defined(__APPLE__)
    store = std::make_shared<KeychainStore>();
#elif defined(NUBELIA_HAVE_LIBSECRET)
    store = make_secret_service_store();
#endif
  });
  return store;
}

}  // namespace nubelia
