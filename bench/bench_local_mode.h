#pragma once
// A throw-away data folder in local-compliance mode with a throw-away signing certificate,
// for the benchmarks that issue invoices end to end. Restores the settings when it ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/storage/storage_service.h"

namespace nubelia::bench {

class LocalModeFolder {
 public:
  explicit LocalModeFolder(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / ("nubelia_" + name + "_bench_" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    set_app_data_dir_override(dir_);
    settings_ = std::make_shared<SecureConfig>();
    auto& settings = settings_;
    settings->set("verifactu_mode", "local_compliance");
    const std::string d = dir_.string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=BENCH -days 2 -keyout " + d +
                            "/k.pem -out " + d + "/c.pem >/dev/null 2>&1 && openssl pkcs12 -export -inkey " + d +
                            "/k.pem -in " + d + "/c.pem -out " + d + "/b.p12 -passout pass:bench >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (ok_) {
      settings->set("certificate_path", d + "/b.p12");
      settings->set("certificate_password", "bench");
    }
  }
  ~LocalModeFolder() {
    set_app_data_dir_override(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LocalModeFolder(const LocalModeFolder&) = delete;
  LocalModeFolder& operator=(const LocalModeFolder&) = delete;

  // False when the openssl command could not make the certificate.
  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The folder's settings store, for the services the benchmark builds.
  std::shared_ptr<SecureConfig> settings() const { return settings_; }
  // Issuing on the database file `database` into the folder `invoices` of this one, under
  // its settings, with the delivery that signs its PDFs (no PDF is made again here).
  std::shared_ptr<InvoiceIssuing> issuing(const std::string& database, const std::string& invoices,
                                          std::shared_ptr<PdfRenderer> renderer) const {
    InvoiceStores stores = InvoiceStores::of(std::make_shared<StorageService>((dir_ / database).string()));
    const std::filesystem::path folder = dir_ / invoices;
    auto signer = std::make_shared<InvoiceDelivery>(stores.invoices, settings_, folder, stores.certificates);
    return std::make_shared<InvoiceIssuing>(std::move(stores), folder.string(), settings_, std::move(renderer), signer);
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<SecureConfig> settings_;
  bool ok_ = false;
};

}  // namespace nubelia::bench
