// Backup and restore of a database of about 50 MB: snapshot, compression, key derivation
// and encryption one way; decryption, checks and the file replacement the other. Beside
// each the anchor of its unavoidable work: for the backup SQLite's online backup of the same
// file into a file, gzip at level 9 and AES-256-GCM over it; for the restore the key's
// derivation, AES-256-GCM, gunzip and a synced write of the database beside the live one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <openssl/evp.h>

#include "bench_backup_settings.h"
#include "services/backup/backup_format.h"
#include "services/backup/backups.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_service.h"

namespace fs = std::filesystem;

namespace {

// About 50 MB of rows (the counter db_MB reports the file's size).
constexpr int kRows = 50000;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("nubelia_backup_bench_" + std::to_string(getpid()));
  std::unique_ptr<nubelia::StorageService> store;
  nubelia::Backups backups;
  std::string backup_path;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fs::remove_all(fx->dir);
    fs::create_directories(fx->dir / "data");
    const std::string db_path = (fx->dir / "data" / "invoices.db").string();
    fx->store = std::make_unique<nubelia::StorageService>(db_path);
    {
      auto db = fx->store->database().connect();
      SQLite::Transaction tx(db);
      SQLite::Statement q(db,
                          "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issuer_nif, "
                          "hash_value, previous_hash, invoice_data, environment, aeat_status) "
                          "VALUES ('B', ?, ?, 'B12345674', ?, '', ?, 'local_compliance', 'Local')");
      // Invoice documents of realistic, partly repetitive text, as stored rows are, each with
      // the status the store writes for a record of local mode: a restored file of rows the
      // store wrote has none left for its start-up to mark.
      for (int i = 1; i <= kRows; ++i) {
        const std::string n = std::to_string(i);
        q.bind(1, n);
        q.bind(2, "B-" + n);
        // A 64-character fingerprint of its own per row (the column is unique).
        const std::string digits = std::string(8 - std::min<std::size_t>(8, n.size()), '0') + n;
        q.bind(3, std::string(56, 'A') + digits);
        q.bind(4, R"({"lines":[{"description":"Servicio profesional )" + n + R"(","quantity":1,"unit_price":)" + n +
                      R"(}],"recipient":{"name":"Cliente )" + std::to_string(i * 7919 % 100003) + R"("}})" +
                      std::string(400, static_cast<char>('a' + i % 26)));
        q.exec();
        q.reset();
      }
      tx.commit();
    }
    nubelia::BackupHooks hooks;
    hooks.settings = nubelia::bench::bench_backup_settings();
    fx->backups =
        nubelia::Backups::make(db_path, "account", "https://127.0.0.1:9", (fx->dir / "backups").string(), hooks);
    return fx;
  }();
  return *f;
}

void BM_CreateBackup50MB(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    const auto result = fx.backups.maker->create_backup(false);
    if (!result.ok()) {
      state.SkipWithError(result.message().c_str());
      break;
    }
    fx.backup_path = result->local_path;
  }
  state.counters["db_MB"] = static_cast<double>(fs::file_size(fx.store->database().path())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CreateBackup50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Anchor: snapshot, gzip -9 and AES-256-GCM with a key already derived, nothing else.
void BM_AnchorSnapshotGzip9AesGcm50MB(benchmark::State& state) {
  auto& fx = fixture();
  const unsigned char key[32] = {7};
  const unsigned char nonce[12] = {9};
  for (auto _ : state) {
    auto source = nubelia::Database::connect_to(fx.store->database().path());
    const fs::path copy = fx.dir / "data" / "anchor_copy.db";
    fs::remove(copy);
    std::ofstream(copy).close();
    nubelia::copy_database_to_file(source, copy.string());
    std::ifstream in(copy, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string snapshot = read.str();
    fs::remove(copy);
    const std::string compressed = nubelia::gzip_compress(snapshot, 0);
    std::string sealed(compressed.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                      reinterpret_cast<const unsigned char*>(compressed.data()), static_cast<int>(compressed.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + compressed.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_AnchorSnapshotGzip9AesGcm50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreBackup50MB(benchmark::State& state) {
  auto& fx = fixture();
  if (fx.backup_path.empty()) fx.backup_path = fx.backups.maker->create_backup(false)->local_path;
  for (auto _ : state) {
    const auto result = fx.backups.restore->restore_backup(fx.backup_path);
    if (!result.ok()) state.SkipWithError(result.message().c_str());
  }
}
BENCHMARK(BM_RestoreBackup50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Anchor: the backup file read, its key derived, decrypted and decompressed, and the
// database written to a new file and synced, nothing else.
void BM_AnchorDecryptGunzipWrite50MB(benchmark::State& state) {
  auto& fx = fixture();
  if (fx.backup_path.empty()) fx.backup_path = fx.backups.maker->create_backup(false)->local_path;
  const fs::path target = fx.dir / "data" / "anchor_restored.db";
  for (auto _ : state) {
    std::ifstream in(fx.backup_path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string snapshot = nubelia::decrypt_backup_bytes(bytes.str(), "bench password");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, snapshot.data(), snapshot.size()) != static_cast<ssize_t>(snapshot.size()) ||
        ::fsync(fd) != 0)
      state.SkipWithError("writing the anchor's file failed");
    ::close(fd);
  }
  fs::remove(target);
}
BENCHMARK(BM_AnchorDecryptGunzipWrite50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
