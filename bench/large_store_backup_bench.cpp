// Backup, restore and import of a store above 2 GiB (NUBELIA_LARGE_STORE_MB, default 2600),
// each beside the anchor of its unavoidable work, with the peak memory of each printed:
// the backup beside SQLite's online backup of the same store into a file followed by gzip at
// level 9 and AES-256-GCM of that file, in pieces; the restore beside the backup file
// decrypted and decompressed into a file that is synced; the import beside the online backup
// of the chosen file into a synced file. Memory stays flat whatever the size (aim: under 200
// MB).
//
// BM_ImportBesideTheOnlineBackup/<MB>: the import of a chosen store of about that size
// (950: 0.93 GB; 2600: past 2 GiB; made once into the cache folder as the large store) into
// a data folder whose live store is a fresh one, beside SQLite's online backup of the same
// file into a file that is then synced, in turns (NUBELIA_BENCH_ROUNDS rounds, 3 unless
// given), their medians compared (aim: within 3x). Each side starts with the chosen file out
// of the system's cache, as a file copied in some time before its import is.
// The store is made once into the cache folder (NUBELIA_BENCH_CACHE, as the chain stores);
// the work folder goes to the temporary folder and is removed at the end. Needs about five
// times the store's size of free disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <openssl/evp.h>

#include "bench_backup_settings.h"
#include "bench_interleaved.h"
#include "services/backup/backup_format.h"
#include "services/backup/backups.h"
#include "services/maintenance/database_transfer.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_service.h"
#include "utils/atomic_file.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t store_megabytes() {
  const char* given = std::getenv("NUBELIA_LARGE_STORE_MB");
  return given && *given ? std::strtoull(given, nullptr, 10) : 2600;
}

// The process's peak resident memory since the last reset, in megabytes (VmHWM).
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// Drops the file's pages from the system's cache (it is read from the disk again).
void out_of_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Starts a new peak from what is resident now ("5" to clear_refs, Linux 4.0 on).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A store of this application's schema holding about `megabytes` of invoice documents of
// realistic, partly repetitive text, made once into the cache folder.
std::string large_store(std::uint64_t megabytes) {
  const char* given = std::getenv("NUBELIA_BENCH_CACHE");
  const fs::path dir = given && *given ? fs::path(given) : fs::temp_directory_path() / "nubelia_bench_cache";
  fs::create_directories(dir);
  const fs::path path = dir / ("large_store_" + std::to_string(megabytes) + "mb.db");
  if (fs::exists(path)) return path.string();
  const fs::path partial = dir / ("large_store_" + std::to_string(megabytes) + "mb.partial.db");
  fs::remove(partial);
  {
    nubelia::StorageService store(partial.string());
    auto db = store.database().connect();
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issuer_nif, "
                        "hash_value, previous_hash, invoice_data, environment, aeat_status) "
                        "VALUES ('L', ?, ?, 'B12345674', ?, '', ?, 'local_compliance', 'Local')");
    constexpr std::size_t kRowBytes = 64 * 1024;
    const std::uint64_t rows = megabytes * 1024 * 1024 / kRowBytes;
    std::string text;
    for (std::uint64_t i = 1; i <= rows; ++i) {
      const std::string n = std::to_string(i);
      text.clear();
      for (std::uint64_t k = 0; text.size() < kRowBytes; ++k)
        text += "Linea " + std::to_string(k) + " de la factura " + n + ": servicio " +
                std::to_string((i * 7919 + k * 104729) % 1000003) + " euros; ";
      q.bind(1, n);
      q.bind(2, "L-" + n);
      q.bind(3, std::string(64 - std::min<std::size_t>(64, n.size()), 'A') + n);
      q.bind(4, text);
      q.exec();
      q.reset();
    }
    tx.commit();
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(partial.string() + suffix);
  fs::rename(partial, path);
  return path.string();
}

struct Rig {
  fs::path dir = fs::temp_directory_path() / ("nubelia_large_backup_bench_" + std::to_string(getpid()));
  std::string source;  // the cached large store, never written here
  std::string live;    // the live store: a copy of the large one
  nubelia::Backups backups;
  std::string backup_path;

  Rig() : source(large_store(store_megabytes())) {
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    live = (dir / "data" / "invoices.db").string();
    fs::copy_file(source, live);
    nubelia::BackupHooks hooks;
    hooks.settings = nubelia::bench::bench_backup_settings();
    backups = nubelia::Backups::make(live, "account", "https://127.0.0.1:9", (dir / "backups").string(), hooks);
  }
  ~Rig() {
    backups = {};
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

std::unique_ptr<Rig>& current_rig() {
  static std::unique_ptr<Rig> r;
  return r;
}

Rig& rig() {
  auto& r = current_rig();
  if (!r) r = std::make_unique<Rig>();
  return *r;
}

void report(benchmark::State& state, double project_ms, double project_mb, double anchor_ms, double anchor_mb) {
  state.counters["project_ms"] = project_ms;
  state.counters["anchor_ms"] = anchor_ms;
  state.counters["ratio"] = anchor_ms > 0 ? project_ms / anchor_ms : 0;
  state.counters["project_peak_mb"] = project_mb;
  state.counters["anchor_peak_mb"] = anchor_mb;
  state.counters["peak_aim_mb"] = 200;
  state.counters["store_mb"] = static_cast<double>(fs::file_size(rig().live)) / (1024.0 * 1024.0);
  state.counters["load"] = nubelia::bench::load_average();
}

template <typename Work>
std::pair<double, double> timed(Work&& work) {
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  work();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {ms, peak_mb()};
}

// The anchor's seal: gzip -9 and AES-256-GCM of the file at `path`, in 1 MiB pieces, into
// `out`.
void gzip_and_seal(const std::string& path, const fs::path& out_path) {
  std::ifstream in(path, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary);
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  const unsigned char key[32] = {7};
  const unsigned char nonce[12] = {9};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  std::string plain(1 << 20, '\0'), packed(1 << 20, '\0'), sealed(1 << 20, '\0');
  for (bool last = false; !last;) {
    in.read(plain.data(), static_cast<std::streamsize>(plain.size()));
    const auto n = static_cast<uInt>(in.gcount());
    last = n == 0;
    zs.next_in = reinterpret_cast<Bytef*>(plain.data());
    zs.avail_in = n;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(packed.data());
      zs.avail_out = static_cast<uInt>(packed.size());
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      const int produced = static_cast<int>(packed.size() - zs.avail_out);
      int len = 0;
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                        reinterpret_cast<const unsigned char*>(packed.data()), produced);
      out.write(sealed.data(), len);
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  int len = 0;
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data());
  out.write(sealed.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  deflateEnd(&zs);
}

// A copy of the database at `from` by SQLite's online backup into a new file at `to`, synced.
void online_copy(const std::string& from, const fs::path& to) {
  fs::remove(to);
  std::ofstream(to).close();
  {
    SQLite::Database source = nubelia::open_database(from, SQLite::OPEN_READONLY);
    nubelia::copy_database_to_file(source, to.string());
  }
  nubelia::sync_file(to);
}

void BM_BackupOfALargeStore(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    std::string failure;
    const auto [project_ms, project_mb] = timed([&] {
      const auto made = r.backups.maker->create_backup(false);
      if (made.ok())
        r.backup_path = made->local_path;
      else
        failure = made.message();
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const fs::path copy = r.dir / "anchor_copy.db";
    const auto [anchor_ms, anchor_mb] = timed([&] {
      online_copy(r.live, copy);
      gzip_and_seal(copy.string(), r.dir / "anchor.nbk");
    });
    fs::remove(copy);
    fs::remove(r.dir / "anchor.nbk");
    report(state, project_ms, project_mb, anchor_ms, anchor_mb);
    state.counters["backup_mb"] = static_cast<double>(fs::file_size(r.backup_path)) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_BackupOfALargeStore)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RestoreOfALargeBackup(benchmark::State& state) {
  auto& r = rig();
  if (r.backup_path.empty()) r.backup_path = r.backups.maker->create_backup(false)->local_path;
  for (auto _ : state) {
    std::string failure;
    const auto [project_ms, project_mb] = timed([&] {
      const auto restored = r.backups.restore->restore_backup(r.backup_path);
      if (!restored.ok()) failure = restored.message();
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const fs::path target = r.dir / "anchor_restored.db";
    const auto [anchor_ms, anchor_mb] = timed([&] {
      std::ifstream in(r.backup_path, std::ios::binary);
      std::string head(nubelia::kBackupHeadSize, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      const auto total = fs::file_size(r.backup_path);
      std::string tag(nubelia::kBackupTagSize, '\0');
      {
        std::ifstream tail(r.backup_path, std::ios::binary);
        tail.seekg(static_cast<std::streamoff>(total - nubelia::kBackupTagSize));
        tail.read(tag.data(), static_cast<std::streamsize>(tag.size()));
      }
      std::uint64_t left = total - nubelia::kBackupHeadSize - nubelia::kBackupTagSize;
      std::ofstream out(target, std::ios::binary);
      nubelia::decrypt_backup_stream(
          head, tag,
          [&](char* buf, std::size_t room) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
            in.read(buf, static_cast<std::streamsize>(n));
            left -= n;
            return n;
          },
          "bench password",
          [&](const char* piece, std::size_t n) { out.write(piece, static_cast<std::streamsize>(n)); },
          ~std::uint64_t{0});
      out.close();
      nubelia::sync_file(target);
    });
    fs::remove(target);
    report(state, project_ms, project_mb, anchor_ms, anchor_mb);
  }
}
BENCHMARK(BM_RestoreOfALargeBackup)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportOfALargeStore(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    std::string failure;
    const auto [project_ms, project_mb] = timed([&] {
      const auto imported = nubelia::import_database_file(r.source, r.live);
      if (imported.code != nubelia::DatabaseImportCode::imported) failure = "the import was refused";
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const fs::path copy = r.dir / "anchor_import.db";
    const auto [anchor_ms, anchor_mb] = timed([&] { online_copy(r.source, copy); });
    fs::remove(copy);
    report(state, project_ms, project_mb, anchor_ms, anchor_mb);
  }
}
BENCHMARK(BM_ImportOfALargeStore)->Unit(benchmark::kMillisecond)->Iterations(1);

// The seconds each step of an import took, from the import's own progress.
class StepTimes : public nubelia::DatabaseImportProgress {
 public:
  void reached(nubelia::DatabaseImportStep step, std::uint64_t, std::uint64_t) override {
    if (began_ && step == current_) return;  // a piece of the copy
    close();
    current_ = step;
    began_ = std::chrono::steady_clock::now();
  }
  // The import is over: its last step ends.
  void close() {
    if (began_) {
      seconds_[static_cast<int>(current_)] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - *began_).count();
    }
    began_.reset();
  }
  double seconds(nubelia::DatabaseImportStep step) const { return seconds_[static_cast<int>(step)]; }

 private:
  nubelia::DatabaseImportStep current_ = nubelia::DatabaseImportStep::checking;
  std::optional<std::chrono::steady_clock::time_point> began_;
  double seconds_[4] = {};
};

void BM_ImportBesideTheOnlineBackup(benchmark::State& state) {
  const std::string chosen = large_store(static_cast<std::uint64_t>(state.range(0)));
  const fs::path dir = fs::temp_directory_path() / ("nubelia_import_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  const std::string live = (dir / "data" / "invoices.db").string();
  const fs::path copy = dir / "anchor_import.db";
  double peak = 0;
  std::string failure;
  nubelia::bench::Interleaved work;
  work.prepare_project = [&] {
    // A fresh live store each round; what an earlier round left (its safety copy, the
    // imported file) goes first.
    fs::remove_all(dir / "data");
    fs::create_directories(dir / "data");
    nubelia::Database::forget_schema_state(live);
    { nubelia::StorageService fresh(live); }
    nubelia::Database::release_file(live);
    out_of_cache(chosen);
    reset_peak();
  };
  StepTimes steps;  // summed over the rounds
  work.project = [&] {
    const auto imported = nubelia::import_database_file(chosen, live, &steps);
    steps.close();
    if (imported.code != nubelia::DatabaseImportCode::imported) failure = "the import was refused";
  };
  work.after_project = [&] { peak = std::max(peak, peak_mb()); };
  work.prepare_anchor = [&] { out_of_cache(chosen); };
  work.anchor = [&] { online_copy(chosen, copy); };
  work.ratio_aim = 3;
  nubelia::bench::run_interleaved(state, work, nubelia::bench::interleaved_rounds(3));
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.counters["project_peak_mb"] = peak;
  state.counters["store_mb"] = static_cast<double>(fs::file_size(chosen)) / (1024.0 * 1024.0);
  // Each step's mean over the rounds.
  const double rounds = nubelia::bench::interleaved_rounds(3);
  state.counters["check_s"] = steps.seconds(nubelia::DatabaseImportStep::checking) / rounds;
  state.counters["copy_s"] = steps.seconds(nubelia::DatabaseImportStep::copying) / rounds;
  state.counters["copy_check_s"] = steps.seconds(nubelia::DatabaseImportStep::checking_copy) / rounds;
  state.counters["replace_s"] = steps.seconds(nubelia::DatabaseImportStep::replacing) / rounds;
  nubelia::Database::release_file(live);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_ImportBesideTheOnlineBackup)->Arg(950)->Arg(2600)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return nubelia::bench::run_benchmarks_then(argc, argv, [] { current_rig().reset(); });
}
