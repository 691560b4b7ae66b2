// What every backup step answers, in the order a user meets them, one row per step: a
// backup and its notice, the status, a forced backup with a failed upload, the listing, a
// restore and its event, the refusals, the schedule's switch and the retention.
#include <functional>

#include "services/backup/backup_fixture.h"
#include "services/backup/backup_internal.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// A refusal as the rows expect it: its code and its text.
template <class T>
Json refusal_of(const Outcome<T, BackupRefusal>& r) {
  // An outcome that went through becomes refused=false and carries no message, so a row that
  // expects a refusal shows a plain mismatch instead of asking a successful outcome for its code.
  if (r.ok()) return Json{{"refused", false}};
  return Json{{"refused", static_cast<int>(r.code())}, {"message", r.message()}};
}

}  // namespace

// The rows share one store, one clock and one set of backups, and each expected answer counts on
// what the rows before it left behind. Moving, adding or dropping a row changes file suffixes, the
// notice count and the status of the later ones.
TEST_F(BackupTest, EachStepAnswersAsPinned) {
  using namespace std::chrono;
  // The clock is set once and does not move again, so every backup here falls in the same second
  // and the file names differ by their suffix alone.
  const auto start = sys_days(year(2026) / 3 / 14) + hours(10);
  clock.set(start);
  // These two records, F-100001 and F-100002, are in the store before the first backup, so the
  // later restore does not report them as lacking.
  add_chain("B11111111", 2);
  std::vector<Json> notices, restores;
  auto h = hooks();
  // The restore notice has to be in the hooks before make_backups takes them. The notice for
  // backups made is set afterwards, on the maker.
  h.restored = restore_notice([&](const Json& detail) { restores.push_back(detail); });
  const auto backups = make_backups(h);
  const auto notice = backup_notice([&](const BackupMade& made) { notices.push_back(made.to_dict()); });
  backups.maker->set_on_backup_complete(notice);
  // Both stamps come from the service's own helper and not from literal text, so the rows do not
  // pin which hour the names show.
  const std::string stamp = backup_detail::local_text(start, "%Y%m%d_%H%M%S");
  const std::string iso = backup_detail::local_text(start, "%Y-%m-%dT%H:%M:%S");
  const std::string data = fs::absolute(fs::path(db_path).parent_path()).string();

  // Paths relative to their folder, a size as whether it is one, an upload error as its start.
  const auto plain = [&](Json made) {
    // A key that is absent or null is left as it is, so one function serves backup results,
    // listing entries and the record of what a restore left out.
    for (const char* key : {"local_path", "path", "kept_in"}) {
      if (!made.contains(key) || !made[key].is_string()) continue;
      std::string p = made[key];
      // rfind with position 0 is a starts-with test. A path in the backup folder, such as
      // backup_dir + "/x.nbk", becomes "<backups>/x.nbk", which hides the temporary folder that
      // differs on each run.
      if (p.rfind(backup_dir, 0) == 0) p = "<backups>" + p.substr(backup_dir.size());
      if (p.rfind(data, 0) == 0) p = "<data>" + p.substr(data.size());
      made[key] = p;
    }
    // The sealed size depends on how the snapshot compresses, so the rows pin just that it is
    // above zero.
    if (made.contains("size_bytes")) made["size_bytes"] = made["size_bytes"].get<std::uint64_t>() > 0;
    if (made.contains("upload_error") && made["upload_error"].is_string()) {
      // What follows the prefix is the transport's own wording and may vary. An error with another
      // start is kept whole, so the mismatch prints it.
      const std::string e = made["upload_error"];
      made["upload_error"] = e.rfind("Upload failed: ", 0) == 0 ? "Upload failed: ..." : e;
    }
    if (made.contains("created_at")) made["created_at"] = made["created_at"].is_string();
    return made;
  };
  const auto made_of = [&](const BackupResult& r) { return r.ok() ? plain(r->to_dict()) : refusal_of(r); };
  // The first backup of a second has no suffix and the next one gets _1. The third, made after the
  // key is back, gets _2 because both earlier files still exist.
  const std::string first = "nubelia_backup_" + stamp + ".nbk";
  const std::string second = "nubelia_backup_" + stamp + "_1.nbk";
  const auto listing = [&] {
    Json names = Json::array();
    for (const auto& entry : backups.maker->list_local_backups()) names.push_back(plain(entry));
    return names;
  };
  // The statuses are compared whole, so a field added to or dropped from the answer fails these
  // rows too. The later statuses are copies of this one with the changed fields set.
  const Json idle_status = {{"last_backup", nullptr},     {"is_busy", false},     {"idle_minutes", nullptr},
                            {"scheduler_running", false}, {"clock_moved", false}, {"clock_message", nullptr},
                            {"last_error", nullptr}};
  Json after_backup = idle_status;
  after_backup["last_backup"] = iso;
  Json after_forced = after_backup;
  // A plain backup leaves idle_minutes null, while the forced one turns it into a count, which is
  // 0 because the clock stands still.
  after_forced["idle_minutes"] = 0;
  Json refused_status = after_forced;
  // A refused backup adds its error but keeps last_backup at the earlier success.
  refused_status["last_error"] = kBackupKeyUnreadableText;
  // Built from the status after the forced backup and not from the refused one: the success that
  // follows the refusal must have cleared last_error by the time the schedule starts.
  Json running = after_forced;
  running["scheduler_running"] = true;

  // With no upload tried, the record has no upload_error or backup_id key at all. The forced row
  // shows both once an upload fails.
  const Json first_made = {{"success", true},    {"local_path", "<backups>/" + first},
                           {"filename", first},  {"size_bytes", true},
                           {"timestamp", stamp}, {"uploaded", false}};
  // The step runs later, inside the loop, but the expected value is worked out while the table is
  // built, so it may use only what is known before the first step.
  struct Row {
    const char* what;
    std::function<Json()> step;
    Json expected;
  };
  const std::vector<Row> rows = {
      {"status before any backup", [&] { return backups.schedule->get_backup_status(); }, idle_status},
      {"a backup kept here", [&] { return made_of(backups.maker->create_backup(false)); }, first_made},
      {"its notice", [&] { return plain(notices.back()); }, first_made},
      {"status after it", [&] { return backups.schedule->get_backup_status(); }, after_backup},
      {"a forced backup in the same second, uploads on, the server closed",
       [&] {
         *uploads = true;
         // The upload goes to a closed local port and fails, yet the backup counts as a success
         // because its file is kept here. The switch goes back off right after, for the rows that
         // follow.
         const BackupResult r = backups.maker->force_backup(true);
         *uploads = false;
         return made_of(r);
       },
       {{"success", true},
        {"local_path", "<backups>/" + second},
        {"filename", second},
        {"size_bytes", true},
        {"timestamp", stamp},
        {"uploaded", false},
        {"upload_error", "Upload failed: ..."},
        {"backup_id", nullptr}}},
      {"status after the forced one", [&] { return backups.schedule->get_backup_status(); }, after_forced},
      {"the listing, newest first", listing,
       Json::array(
           {{{"filename", second}, {"path", "<backups>/" + second}, {"size_bytes", true}, {"created_at", true}},
            {{"filename", first}, {"path", "<backups>/" + first}, {"size_bytes", true}, {"created_at", true}}})},
      {"a restore of the first backup over one more issuer",
       [&] {
         // This issuer arrives after both backups, so the restored file lacks its one record. Its
         // hash is "B22222222" plus "101", 12 characters, filled with 52 A's to 64. The backup
         // does hold an F-100001, but under B11111111, and number_taken is still expected false.
         add_chain("B22222222", 1);
         const RestoreResult r = backups.restore->restore_backup(backup_dir + "/" + first);
         if (!r.ok()) return refusal_of(r);
         return Json{{"lacks", plain(r->replaced_store_lacks.to_dict())},
                     {"carried", r->carried_over.to_dict()},
                     {"durability_doubt", r->durability_doubt ? Json(*r->durability_doubt) : Json()}};
       },
       {{"lacks",
         {{"missing_invoices", 1},
          {"invoices", Json::array({{{"full_invoice_number", "F-100001"},
                                     {"issuer_nif", "B22222222"},
                                     {"hash_value", std::string("B22222222101").append(52, 'A')},
                                     {"number_taken", false}}})},
          {"kept_in", "<data>/invoices.db.pre_restore_" + stamp},
          {"series", Json::array()}}},
        {"carried",
         {{"series", Json::array({{{"issuer_nif", "B22222222"}, {"series", "F"}, {"goes_on_after", "F-100001"}}})},
          {"chains",
           Json::array({{{"issuer_nif", "B22222222"}, {"chain", "invoices"}, {"goes_on_after", "F-100001"}}})},
          {"production_bindings", Json::array()},
          {"issuers", Json::array({{{"issuer_nif", "B22222222"}, {"name", "Issuer B22222222"}}})}}},
        {"durability_doubt", nullptr}}},
      {"its event",
       [&] { return restores.back(); },
       {{"backup_file", first}, {"pre_restore_copy", "invoices.db.pre_restore_" + stamp}}},
      {"a restore under a wrong password",
       [&] {
         // Just the presence of the phrase is pinned, beside the refusal code. Had the restore
         // gone through, there would be no message text to read and the row would fail there.
         Json r = refusal_of(backups.restore->restore_backup(backup_dir + "/" + first, std::string("not it")));
         r["message"] = r["message"].get<std::string>().find("authentication failed") != std::string::npos;
         return r;
       },
       {{"refused", static_cast<int>(BackupRefusal::failed)}, {"message", true}}},
      {"a backup without any password",
       [&] {
         // The fixture sets no custom password, so emptying the account key leaves nothing to seal
         // with. The key stays empty for the upload row below.
         backups.state->set_account_key("");
         return made_of(backups.maker->create_backup(false));
       },
       {{"refused", static_cast<int>(BackupRefusal::key_unreadable)}, {"message", kBackupKeyUnreadableText}}},
      {"status after the refusal", [&] { return backups.schedule->get_backup_status(); }, refused_status},
      {"an upload without the account key",
       [&] { return refusal_of(backups.transfer->upload_backup("bytes", "x.nbk")); },
       {{"refused", static_cast<int>(BackupRefusal::no_account_key)},
        {"message", "No backup account key: the backup stays on this machine"}}},
      {"a download of an id that leaves the folder",
       [&] {
         // The key is put back first, so that the refusal can be about the id, and so that the
         // next backup succeeds.
         backups.state->set_account_key("account-key");
         return refusal_of(backups.transfer->download_backup("../x"));
       },
       {{"refused", static_cast<int>(BackupRefusal::invalid_id)}, {"message", "Invalid backup id: ../x"}}},
      {"a backup again once the key is back",
       [&] { return made_of(backups.maker->create_backup(false)).value("filename", ""); },
       "nubelia_backup_" + stamp + "_2.nbk"},
      {"the notices so far", [&] { return Json(notices.size()); }, 3},
      {"the schedule started",
       [&] {
         // The notices were counted in the row before, so a backup made by the running schedule
         // could not upset that number.
         backups.schedule->start_idle_backup(30, 12, notice);
         return backups.schedule->get_backup_status();
       },
       running},
      {"the schedule stopped",
       [&] {
         backups.schedule->stop_scheduled_backups();
         return backups.schedule->get_backup_status()["scheduler_running"];
       },
       false},
      {"the retention keeping one",
       [&] {
         // Three files exist by now: the plain one, _1 and _2. Keeping one leaves _2, the last
         // made, although all three carry the same second in their names.
         backups.maker->cleanup_old_local_backups(1);
         return listing();
       },
       Json::array({{{"filename", "nubelia_backup_" + stamp + "_2.nbk"},
                     {"path", "<backups>/nubelia_backup_" + stamp + "_2.nbk"},
                     {"size_bytes", true},
                     {"created_at", true}}})},
  };
  // The steps run here, in table order. A mismatch does not end the loop, so after several
  // failures the first one is the place to look, as the later ones may follow from it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.step(), row.expected);
  }
}
